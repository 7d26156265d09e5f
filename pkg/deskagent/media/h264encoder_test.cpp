// The x264 encoder: its rate settings, key frames, durations and hand-over slot, and
// what real decoders make of its output (ffprobe and ffmpeg).
#include "pkg/deskagent/media/h264encoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/deskagent/core/annexb.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"
#include "test/support/wait.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;
using Output = H264Encoder::Output;

// Outputs as they arrive; wait(n) blocks until n have arrived.
class Outputs {
 public:
  H264Encoder::OutputFn fn() {
    return [this](Output o) {
      std::lock_guard lk(mu_);
      all_.push_back(std::move(o));
      cv_.notify_all();
    };
  }
  bool wait(std::size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return all_.size() >= n; });
  }
  std::vector<Output> all() {
    std::lock_guard lk(mu_);
    return all_;
  }
  Output at(std::size_t i) {
    std::lock_guard lk(mu_);
    return all_.at(i);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Output> all_;
};

// A frame of moving stripes, different for every n.
PixelBufferRef frame(PixelFormat f, int w, int h, int n) {
  auto b = std::make_shared<PixelBuffer>(f, w, h);
  for (int p = 0; p < b->planeCount(); ++p) {
    for (int y = 0; y < b->planeHeight(p); ++y) {
      std::uint8_t* row = b->plane(p) + static_cast<std::size_t>(y) * b->stride(p);
      for (int x = 0; x < b->stride(p); ++x) row[x] = static_cast<std::uint8_t>((x + y + n * 8) / 16 * 40 + p * 60);
    }
  }
  return b;
}

MediaTime at30(int n) { return MediaTime{n, 30}; }

std::unique_ptr<H264Encoder> make(int w, int h, int fps, int bitrate, Outputs& outs, H264Encoder::Options o = {}) {
  auto e = H264Encoder::make(w, h, fps, bitrate, outs.fn(), std::move(o));
  EXPECT_TRUE(e) << e.error();
  return e ? std::move(*e) : nullptr;
}

std::vector<int> types(const Output& o) { return AnnexB::nalTypes(o.annexB); }

TEST(H264EncoderTest, DefaultBitrates) {
  struct Case {
    int w, h, fps, want;
  };
  for (const Case& c : {Case{1920, 1080, 30, 6'220'800}, Case{640, 360, 15, 1'000'000},
                        Case{2560, 1440, 60, 20'000'000}}) {
    EXPECT_EQ(H264Encoder::defaultBitrate(c.w, c.h, c.fps), c.want) << c.w << "x" << c.h;
  }
  Outputs outs;
  auto e = make(1920, 1080, 30, 0, outs);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->bitrate(), 6'220'800);
  auto neg = make(640, 360, 15, -5, outs);
  ASSERT_TRUE(neg);
  EXPECT_EQ(neg->bitrate(), 1'000'000);
  EXPECT_FALSE(e->hardware());
}

TEST(H264EncoderTest, LowLatencyFirstThenTheExplicitLimit) {
  Outputs outs;
  auto low = make(640, 360, 30, 4'000'000, outs);
  ASSERT_TRUE(low);
  EXPECT_TRUE(low->lowLatency());
  EXPECT_EQ(low->dataRateLimit(), 500'000);  // the bitrate over one second
  EXPECT_EQ(low->keyIntervalMax(), 300);

  std::vector<bool> tries;
  H264Encoder::Options o;
  o.openHook = [&](bool lowLatencyRC) {
    tries.push_back(lowLatencyRC);
    return lowLatencyRC ? -12 : 0;
  };
  auto plain = make(640, 360, 30, 4'000'000, outs, o);
  ASSERT_TRUE(plain);
  EXPECT_EQ(tries, (std::vector<bool>{true, false}));
  EXPECT_FALSE(plain->lowLatency());
  EXPECT_EQ(plain->dataRateLimit(), 750'000);

  // Both attempts failing: the second failure is the error, with its code.
  tries.clear();
  o.openHook = [&](bool lowLatencyRC) {
    tries.push_back(lowLatencyRC);
    return lowLatencyRC ? -12 : -7;
  };
  auto none = H264Encoder::make(640, 360, 30, 4'000'000, outs.fn(), o);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "encoder: x264 session not created (code -7)");
  EXPECT_EQ(tries.size(), 2u);
  // Sizes x264 cannot encode (odd ones for 4:2:0, which it opens and then crashes on)
  // are creation errors.
  for (auto [w, h] : {std::pair{641, 360}, std::pair{640, 361}, std::pair{0, 360}, std::pair{8194, 360}}) {
    auto bad = H264Encoder::make(w, h, 30, 0, outs.fn());
    ASSERT_FALSE(bad) << w << "x" << h;
    EXPECT_EQ(bad.error(), "encoder: x264 session not created (code -1)");
  }
}

TEST(H264EncoderTest, KeyFramesCarrySetsAndOthersSlicesOnly) {
  Outputs outs;
  auto e = make(320, 240, 30, 0, outs);
  ASSERT_TRUE(e);
  for (int n = 0; n < 4; ++n) {
    e->encode(frame(PixelFormat::BGRA, 320, 240, n), at30(n));
    ASSERT_TRUE(outs.wait(n + 1));
  }
  e->requestKeyframe();
  e->encode(frame(PixelFormat::BGRA, 320, 240, 4), at30(4));
  ASSERT_TRUE(outs.wait(5));
  const auto all = outs.all();
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool key = i == 0 || i == 4;
    EXPECT_EQ(all[i].keyframe, key) << i;
    const std::vector<int> t = types(all[i]);
    // Two slices a frame (one per sliced thread), behind the sets on key frames.
    EXPECT_EQ(t, key ? (std::vector<int>{7, 8, 5, 5}) : (std::vector<int>{1, 1})) << i;
    ASSERT_GE(all[i].annexB.size(), 5u);
    EXPECT_EQ(std::memcmp(all[i].annexB.data(), AnnexB::startCode.data(), 4), 0);
  }
}

TEST(H264EncoderTest, AFailedForcedFrameForcesTheNextOne) {
  Outputs outs;
  std::atomic<int> frames{0};
  H264Encoder::Options o;
  o.encodeHook = [&] { return frames++ == 2 ? -3 : 0; };  // the third frame fails
  auto e = make(320, 240, 30, 0, outs, o);
  ASSERT_TRUE(e);
  for (int n = 0; n < 2; ++n) {
    e->encode(frame(PixelFormat::BGRA, 320, 240, n), at30(n));
    ASSERT_TRUE(outs.wait(n + 1));
  }
  e->requestKeyframe();
  e->encode(frame(PixelFormat::BGRA, 320, 240, 2), at30(2));  // forced, fails
  ASSERT_TRUE(testsupport::eventually([&] { return frames.load() == 3; }));
  // The request is re-armed once the failure is known: a frame handed over just before
  // that may still go without it, the one after takes it.
  e->encode(frame(PixelFormat::BGRA, 320, 240, 3), at30(3));
  ASSERT_TRUE(outs.wait(3));
  e->encode(frame(PixelFormat::BGRA, 320, 240, 4), at30(4));
  ASSERT_TRUE(outs.wait(4));
  const auto all = outs.all();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].pts, at30(3));
  EXPECT_TRUE(all[2].keyframe || all[3].keyframe);
}

TEST(H264EncoderTest, FPSChangesTheNextDurationNotTheKeyInterval) {
  Outputs outs;
  auto e = make(320, 240, 30, 0, outs);
  ASSERT_TRUE(e);
  e->encode(frame(PixelFormat::BGRA, 320, 240, 0), at30(0));
  ASSERT_TRUE(outs.wait(1));
  e->setFPS(0);
  e->setFPS(-3);
  e->setBitrate(0);
  e->setBitrate(-1);
  EXPECT_EQ(e->fps(), 30);
  EXPECT_EQ(e->bitrate(), H264Encoder::defaultBitrate(320, 240, 30));
  e->setFPS(60);
  e->setBitrate(2'000'000);
  e->encode(frame(PixelFormat::BGRA, 320, 240, 1), at30(1));
  ASSERT_TRUE(outs.wait(2));
  EXPECT_EQ(outs.at(0).duration, (MediaTime{1, 30}));
  EXPECT_EQ(outs.at(1).duration, (MediaTime{1, 60}));
  EXPECT_EQ(outs.at(1).pts, at30(1));
  EXPECT_FALSE(outs.at(1).keyframe);
  EXPECT_EQ(e->fps(), 60);
  EXPECT_EQ(e->bitrate(), 2'000'000);
  EXPECT_EQ(e->keyIntervalMax(), 300);
  // The low-latency VBV follows the bitrate (kept, it would cap the raise).
  EXPECT_EQ(e->dataRateLimit(), 250'000);
}

TEST(H264EncoderTest, TheExplicitLimitKeepsItsCreationValue) {
  Outputs outs;
  H264Encoder::Options o;
  o.openHook = [](bool lowLatencyRC) { return lowLatencyRC ? -1 : 0; };
  auto e = make(320, 240, 30, 4'000'000, outs, o);
  ASSERT_TRUE(e);
  e->setBitrate(2'000'000);
  e->setFPS(15);
  e->encode(frame(PixelFormat::BGRA, 320, 240, 0), at30(0));
  ASSERT_TRUE(outs.wait(1));
  EXPECT_EQ(e->dataRateLimit(), 750'000);
  EXPECT_EQ(e->keyIntervalMax(), 300);
  EXPECT_EQ(outs.at(0).duration, (MediaTime{1, 15}));
}

TEST(H264EncoderTest, TenSecondsOfPresentationTimeForceAKeyFrame) {
  Outputs outs;
  auto e = make(320, 240, 30, 0, outs);
  ASSERT_TRUE(e);
  // Sparse frames, as when an idle screen is re-encoded: 0 s, 4 s, 9.9 s, then 10 s.
  const std::vector<std::pair<MediaTime, bool>> steps = {
      {{0, 90000}, true}, {{360000, 90000}, false}, {{891000, 90000}, false}, {{900000, 90000}, true},
      {{901000, 90000}, false}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    e->encode(frame(PixelFormat::BGRA, 320, 240, static_cast<int>(i)), steps[i].first);
    ASSERT_TRUE(outs.wait(i + 1));
    EXPECT_EQ(outs.at(i).keyframe, steps[i].second) << i;
  }
}

TEST(H264EncoderTest, ANewerFrameReplacesAWaitingOneAndKeepsItsKeyRequest) {
  Outputs outs;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  int seen = 0;
  auto fn = outs.fn();
  auto e = H264Encoder::make(320, 240, 30, 0, [&](Output o) {
    std::unique_lock lk(gateMu);
    ++seen;
    gateCv.notify_all();
    // The first output holds the encoder's thread until the test opens the gate.
    gateCv.wait(lk, [&] { return open; });
    lk.unlock();
    fn(std::move(o));
  });
  ASSERT_TRUE(e);
  (*e)->encode(frame(PixelFormat::BGRA, 320, 240, 0), at30(0));
  {
    std::unique_lock lk(gateMu);
    ASSERT_TRUE(gateCv.wait_for(lk, 20s, [&] { return seen == 1; }));
  }
  (*e)->requestKeyframe();
  (*e)->encode(frame(PixelFormat::BGRA, 320, 240, 1), at30(1));  // forced, then replaced
  (*e)->encode(frame(PixelFormat::BGRA, 320, 240, 2), at30(2));
  {
    std::lock_guard lk(gateMu);
    open = true;
  }
  gateCv.notify_all();
  ASSERT_TRUE(outs.wait(2));
  std::this_thread::sleep_for(200ms);
  const auto all = outs.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE(all[0].keyframe);
  EXPECT_TRUE(all[1].keyframe);
}

// What ffprobe reads of a raw H.264 file: "profile,width,height,frames".
std::string probe(const std::string& path) {
  platform::RunRequest r;
  r.argv = {"ffprobe", "-v",           "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
            "stream=profile,width,height,nb_read_frames", "-of", "csv=p=0", path};
  r.limit = 60s;
  r.combined = false;
  auto res = platform::Run(r);
  EXPECT_EQ(res.exitCode, 0) << res.errOut;
  while (!res.out.empty() && (res.out.back() == '\n' || res.out.back() == ',')) res.out.pop_back();
  return res.out;
}

TEST(H264EncoderTest, InputFormatsAndSizesDecodeAtTheEncoderSize) {
  struct Case {
    const char* name;
    PixelFormat format;
    int w, h;
  };
  const std::vector<Case> cases = {{"bgra", PixelFormat::BGRA, 320, 240},
                                   {"bgra scaled", PixelFormat::BGRA, 640, 400},
                                   {"nv12", PixelFormat::NV12, 320, 240},
                                   {"nv12 scaled", PixelFormat::NV12, 200, 150}};
  testsupport::TempDir dir;
  for (const Case& c : cases) {
    Outputs outs;
    auto e = make(320, 240, 30, 0, outs);
    ASSERT_TRUE(e);
    const std::string path = (dir.path() / "out.h264").string();
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    for (int n = 0; n < 10; ++n) {
      e->encode(frame(c.format, c.w, c.h, n), at30(n));
      ASSERT_TRUE(outs.wait(n + 1)) << c.name;
    }
    for (const Output& o : outs.all()) f.write(reinterpret_cast<const char*>(o.annexB.data()), o.annexB.size());
    f.close();
    EXPECT_EQ(probe(path), "Constrained Baseline,320,240,10") << c.name;
  }
}

}  // namespace
}  // namespace mossgate::deskagent
