// The snapshotter over a fake screen: the order of its checks, what each reason word
// answers, and the payload it builds (decoded again with TurboJPEG).
#include "pkg/deskagent/agent/snapshotter.h"

#include <turbojpeg.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/deskagent/agent/syntheticsource.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;

class FakeScreen final : public SnapScreen {
 public:
  bool session = true;
  std::function<std::expected<SnapShot, CaptureError>()> next;
  std::atomic<int> captures{0};
  std::atomic<int> sessionChecks{0};
  bool hasSession() override {
    ++sessionChecks;
    return session;
  }
  std::expected<SnapShot, CaptureError> capture() override {
    ++captures;
    return next();
  }
};

// A w x h picture, left half red, right half blue.
SnapShot halves(int w, int h, std::int64_t pw, std::int64_t ph) {
  SnapShot s{StillImage(w, h), pw, ph};
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = s.image.data() + y * s.image.stride() + x * 4;
      p[0] = x < w / 2 ? 0 : 255;
      p[1] = 0;
      p[2] = x < w / 2 ? 255 : 0;
    }
  }
  return s;
}

// A snapshot frame's payload, read back.
struct Payload {
  std::string id;
  int width = 0, height = 0, pointWidth = 0, pointHeight = 0;
  base::Bytes jpeg;
  // The JPEG decoded to RGB.
  int jw = 0, jh = 0;
  std::vector<std::uint8_t> rgb;
  std::array<int, 3> at(int x, int y) const {
    const std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * jw + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

Payload readPayload(const base::Bytes& b) {
  Payload p;
  const std::size_t n = b.at(0);
  p.id.assign(b.begin() + 1, b.begin() + 1 + static_cast<std::ptrdiff_t>(n));
  auto u16 = [&](std::size_t at) { return b.at(at) << 8 | b.at(at + 1); };
  p.width = u16(1 + n);
  p.height = u16(3 + n);
  p.pointWidth = u16(5 + n);
  p.pointHeight = u16(7 + n);
  p.jpeg.assign(b.begin() + 9 + static_cast<std::ptrdiff_t>(n), b.end());
  tjhandle h = tjInitDecompress();
  int sub = 0, cs = 0;
  if (tjDecompressHeader3(h, p.jpeg.data(), p.jpeg.size(), &p.jw, &p.jh, &sub, &cs) == 0) {
    p.rgb.resize(static_cast<std::size_t>(p.jw) * p.jh * 3);
    if (tjDecompress2(h, p.jpeg.data(), p.jpeg.size(), p.rgb.data(), p.jw, 0, p.jh, TJPF_RGB, 0) != 0) p.rgb.clear();
  }
  tjDestroy(h);
  return p;
}

bool near(std::array<int, 3> c, int r, int g, int b, int tol = 12) {
  return std::abs(c[0] - r) <= tol && std::abs(c[1] - g) <= tol && std::abs(c[2] - b) <= tol;
}

// Collects the one answer of a snap and the thread it came on.
class Answer {
 public:
  Snapshotter::Done done() {
    return [this](Snapshotter::Result r) {
      std::lock_guard lk(mu_);
      ++calls_;
      result_ = std::move(r);
      thread_ = std::this_thread::get_id();
      cv_.notify_all();
    };
  }
  bool ready() {
    std::lock_guard lk(mu_);
    return result_.has_value();
  }
  Snapshotter::Result wait() {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, 10s, [&] { return result_.has_value(); });
    if (!result_) return std::unexpected(SnapError{"(no answer)"});
    return *result_;
  }
  std::thread::id thread() {
    std::lock_guard lk(mu_);
    return thread_;
  }
  int calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Snapshotter::Result> result_;
  std::thread::id thread_;
  int calls_ = 0;
};

SnapRequest request(std::string json) {
  auto obj = base::parseJSON(json);
  EXPECT_TRUE(obj.has_value()) << json;
  auto r = SnapRequest::parse(obj.value_or(base::Json::object()));
  EXPECT_TRUE(r.has_value()) << json;
  return r.value_or(SnapRequest{});
}

std::string reasonOf(const Snapshotter::Result& r) { return r ? std::string("(success)") : r.error().reason; }

TEST(Snapshotter, BadRegionComesFirstInEveryMode) {
  const SnapRequest req = request(R"({"id":"ab12","rx0":0.1})");
  ASSERT_TRUE(req.badRegion);
  SyntheticSource synthetic;
  for (bool withSynthetic : {true, false}) {
    for (bool session : {true, false}) {
      FakeScreen screen;
      screen.session = session;
      Snapshotter s(screen);
      Answer a;
      s.snap(req, withSynthetic ? &synthetic : nullptr, a.done());
      ASSERT_TRUE(a.ready()) << "answered before snap returned";
      EXPECT_EQ(reasonOf(a.wait()), "bad_region") << withSynthetic << session;
      EXPECT_EQ(screen.captures, 0);
      EXPECT_EQ(screen.sessionChecks, 0);
    }
  }
}

TEST(Snapshotter, SyntheticPictureIsGreyWithTheSquareOnThePointer) {
  FakeScreen screen;
  screen.session = false;  // never asked
  SyntheticSource synthetic;
  synthetic.setMouse({0.5, 0.5});
  Snapshotter s(screen);
  Answer a;
  s.snap(request(R"({"id":"00ff"})"), &synthetic, a.done());
  ASSERT_TRUE(a.ready());
  EXPECT_EQ(a.thread(), std::this_thread::get_id());
  auto r = a.wait();
  ASSERT_TRUE(r) << r.error().reason;
  const Payload p = readPayload(*r);
  EXPECT_EQ(p.id, "00ff");
  EXPECT_EQ(p.width, 1280);
  EXPECT_EQ(p.height, 720);
  EXPECT_EQ(p.pointWidth, 1280);
  EXPECT_EQ(p.pointHeight, 720);
  ASSERT_EQ(p.jw, 1280);
  ASSERT_EQ(p.jh, 720);
  ASSERT_FALSE(p.rgb.empty());
  EXPECT_TRUE(near(p.at(640, 360), 0, 217, 0)) << p.at(640, 360)[1];
  EXPECT_TRUE(near(p.at(626, 346), 0, 217, 0));
  EXPECT_TRUE(near(p.at(653, 373), 0, 217, 0));
  for (auto [x, y] : {std::pair{0, 0}, {1279, 0}, {0, 719}, {1279, 719}, {600, 360}, {640, 400}})
    EXPECT_TRUE(near(p.at(x, y), 128, 128, 128)) << x << "," << y;
  EXPECT_EQ(screen.captures, 0);
  EXPECT_EQ(screen.sessionChecks, 0);
}

TEST(Snapshotter, SyntheticImageFollowsThePointerAndClips) {
  auto green = [](const StillImage& img, int x, int y) {
    const std::uint8_t* p = img.data() + y * img.stride() + x * 4;
    return p[0] == 0 && p[1] == 217 && p[2] == 0;
  };
  const StillImage a = Snapshotter::syntheticImage(1280, 720, {0, 0});
  EXPECT_TRUE(green(a, 0, 0));
  EXPECT_TRUE(green(a, 15, 15));
  EXPECT_FALSE(green(a, 16, 16));
  const StillImage b = Snapshotter::syntheticImage(100, 50, {1, 1});
  EXPECT_TRUE(green(b, 99, 49));
  EXPECT_FALSE(green(b, 83, 49));
  const StillImage c = Snapshotter::syntheticImage(0, -5, {std::nan(""), 2});
  EXPECT_EQ(c.width(), 1);
  EXPECT_EQ(c.height(), 1);
  EXPECT_FALSE(green(c, 0, 0));
}

TEST(Snapshotter, NoSessionAnswersAtOnceWithoutCapture) {
  FakeScreen screen;
  screen.session = false;
  Snapshotter s(screen);
  Answer a;
  s.snap(request(R"({"id":"1"})"), nullptr, a.done());
  ASSERT_TRUE(a.ready());
  EXPECT_EQ(reasonOf(a.wait()), "no_gui_session");
  EXPECT_EQ(screen.captures, 0);
}

TEST(Snapshotter, CaptureIsFittedAndSendsTheDisplaysPointSize) {
  struct Case {
    const char* what;
    std::string json;
    int w, h;
    std::int64_t pw, ph;
    int wantW, wantH, wantPW, wantPH;
  } const cases[] = {
      {"retina into the default box", R"({"id":"a1"})", 2880, 1800, 1440, 900, 1280, 800, 1440, 900},
      {"fits already", R"({"id":"a2","mw":4096})", 1000, 500, 1000, 500, 1000, 500, 1000, 500},
      {"the point size is at least 1", R"({"id":"a3","mw":64,"mh":64})", 100, 100, 0, -3, 64, 64, 1, 1},
      // The right half of 2880 x 1800 is 1440 x 1800, fitted into 1280 x 1280.
      {"a region keeps the whole display's point size", R"({"id":"a4","rx0":0.5,"ry0":0,"rx1":1,"ry1":1})", 2880,
       1800, 1440, 900, 1024, 1280, 1440, 900},
  };
  for (const auto& c : cases) {
    FakeScreen screen;
    screen.next = [&c] { return halves(c.w, c.h, c.pw, c.ph); };
    Snapshotter s(screen);
    Answer a;
    s.snap(request(c.json), nullptr, a.done());
    auto r = a.wait();
    ASSERT_TRUE(r) << c.what << ": " << r.error().reason;
    EXPECT_NE(a.thread(), std::this_thread::get_id()) << "a real capture answers from the snapshot queue";
    EXPECT_EQ(a.calls(), 1);
    const Payload p = readPayload(*r);
    EXPECT_EQ(p.width, c.wantW) << c.what;
    EXPECT_EQ(p.height, c.wantH) << c.what;
    EXPECT_EQ(p.jw, c.wantW) << c.what;
    EXPECT_EQ(p.jh, c.wantH) << c.what;
    EXPECT_EQ(p.pointWidth, c.wantPW) << c.what;
    EXPECT_EQ(p.pointHeight, c.wantPH) << c.what;
    ASSERT_FALSE(p.rgb.empty());
    if (std::string(c.what).starts_with("a region")) {
      EXPECT_TRUE(near(p.at(10, 10), 0, 0, 255)) << "only the blue half is kept";
      EXPECT_TRUE(near(p.at(p.jw - 10, p.jh - 10), 0, 0, 255));
    } else {
      EXPECT_TRUE(near(p.at(10, 10), 255, 0, 0));
      EXPECT_TRUE(near(p.at(p.jw - 10, 10), 0, 0, 255));
    }
  }
}

TEST(Snapshotter, CaptureFailuresAnswerTheirWords) {
  struct Case {
    CaptureError error;
    const char* want;
  } const cases[] = {
      {SnapError{"no_permission"}, "no_permission"},
      {SnapError{"no_display"}, "no_display"},
      {std::string("the X connection broke"), "capture_failed"},
  };
  for (const auto& c : cases) {
    FakeScreen screen;
    screen.next = [&c]() -> std::expected<SnapShot, CaptureError> { return std::unexpected(c.error); };
    Snapshotter s(screen);
    Answer a;
    testing::internal::CaptureStderr();
    s.snap(request(R"({"id":"b1"})"), nullptr, a.done());
    auto r = a.wait();
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reasonOf(r), c.want);
    if (std::holds_alternative<std::string>(c.error)) {
      EXPECT_NE(log.find(" agent: aicu: snapshot failed: the X connection broke\n"), std::string::npos) << log;
    } else {
      EXPECT_EQ(log, "");
    }
  }
}

TEST(Snapshotter, PayloadReachingTheFrameLimitIsEncodeFailed) {
  // The payload is 1 + id + 8 + JPEG bytes; the hook pads the JPEG to just below and to
  // exactly the 8 MiB bound.
  const std::string id = "c0ffee";
  const std::size_t header = 1 + id.size() + 8;
  for (auto [jpegSize, want] : {std::pair{Snapshotter::maxPayload - 1 - header, "(success)"},
                                std::pair{Snapshotter::maxPayload - header, "encode_failed"},
                                std::pair{Snapshotter::maxPayload + 4096, "encode_failed"}}) {
    FakeScreen screen;
    screen.next = [] { return halves(64, 64, 64, 64); };
    Snapshotter s(screen);
    s.setJpegHookForTesting([n = jpegSize](base::Bytes& jpeg) { jpeg.resize(n, 0); });
    Answer a;
    s.snap(request(R"({"id":")" + id + R"("})"), nullptr, a.done());
    auto r = a.wait();
    EXPECT_EQ(reasonOf(r), want) << jpegSize;
    if (r) {
      EXPECT_EQ(r->size(), Snapshotter::maxPayload - 1);
    }
  }
}

TEST(Snapshotter, EncodeRefusesWhatCannotBeCutOrSent) {
  SnapRequest req;
  req.id = "d1";
  // An empty picture leaves nothing to crop.
  EXPECT_EQ(reasonOf(Snapshotter::encode(req, StillImage(), 10, 10)), "crop_failed");
  // A point size the payload cannot carry.
  EXPECT_EQ(reasonOf(Snapshotter::encode(req, StillImage(8, 8), 70000, 10)), "encode_failed");
  // A box of no size fits nothing.
  req.maxWidth = 0;
  EXPECT_EQ(reasonOf(Snapshotter::encode(req, StillImage(8, 8), 8, 8)), "encode_failed");
}

TEST(Snapshotter, SeveralSnapshotsInFlightEachAnswerOnce) {
  FakeScreen screen;
  screen.next = [] { return halves(320, 200, 320, 200); };
  Snapshotter s(screen);
  std::vector<std::unique_ptr<Answer>> answers;
  for (int i = 0; i < 8; ++i) {
    answers.push_back(std::make_unique<Answer>());
    s.snap(request(R"({"id":")" + std::to_string(i) + R"("})"), nullptr, answers.back()->done());
  }
  for (int i = 0; i < 8; ++i) {
    auto r = answers[i]->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(readPayload(*r).id, std::to_string(i));
    EXPECT_EQ(answers[i]->calls(), 1);
  }
}

}  // namespace
}  // namespace mossgate::deskagent
