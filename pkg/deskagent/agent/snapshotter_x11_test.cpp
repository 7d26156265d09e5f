// Snapshots of a private Xvfb through the real X11 grabber, read back by programs we did
// not write: djpeg decodes the JPEG, jpeginfo checks it.
#include <xcb/xcb.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/deskagent/agent/snapshotter.h"
#include "pkg/deskagent/x11/xcbgrabber.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"
#include "test/support/xdisplay.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;
using testsupport::XDisplay;

platform::RunResult run(const XDisplay& d, std::vector<std::string> argv) {
  platform::RunRequest req;
  req.argv = std::move(argv);
  req.env = d.env();
  req.limit = 20s;
  return platform::Run(req);
}

Snapshotter::Result snapNow(Snapshotter& s, const std::string& json) {
  auto obj = base::parseJSON(json);
  auto req = SnapRequest::parse(obj.value_or(base::Json::object()));
  if (!req) return std::unexpected(SnapError{"(bad request)"});
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Snapshotter::Result> got;
  s.snap(*req, nullptr, [&](Snapshotter::Result r) {
    std::lock_guard lk(mu);
    got = std::move(r);
    cv.notify_all();
  });
  std::unique_lock lk(mu);
  cv.wait_for(lk, 15s, [&] { return got.has_value(); });
  return got.value_or(std::unexpected(SnapError{"(no answer)"}));
}

// The payload's sizes and its JPEG, as djpeg and jpeginfo see them.
struct Decoded {
  int width = 0, height = 0, pointWidth = 0, pointHeight = 0;  // from the payload
  int jpegWidth = 0, jpegHeight = 0;                           // from djpeg's picture
  bool jpeginfoOK = false;
  double r = 0, g = 0, b = 0;  // mean colour
};

Decoded readBack(const XDisplay& d, const testsupport::TempDir& dir, const base::Bytes& payload) {
  Decoded out;
  const std::size_t n = payload.at(0);
  auto u16 = [&](std::size_t at) { return payload.at(at) << 8 | payload.at(at + 1); };
  out.width = u16(1 + n);
  out.height = u16(3 + n);
  out.pointWidth = u16(5 + n);
  out.pointHeight = u16(7 + n);
  const std::string jpg = (dir / "snap.jpg").string(), ppm = (dir / "snap.ppm").string();
  {
    std::ofstream f(jpg, std::ios::binary);
    f.write(reinterpret_cast<const char*>(payload.data() + 9 + n), static_cast<std::streamsize>(payload.size() - 9 - n));
  }
  const platform::RunResult info = run(d, {"/usr/bin/jpeginfo", "-c", jpg});
  out.jpeginfoOK = info.exitCode == 0 && info.out.find(" OK") != std::string::npos;
  EXPECT_TRUE(out.jpeginfoOK) << info.out;
  const platform::RunResult dj = run(d, {"/usr/bin/djpeg", "-pnm", "-outfile", ppm, jpg});
  EXPECT_EQ(dj.exitCode, 0) << dj.out;
  std::ifstream f(ppm, std::ios::binary);
  std::string magic;
  int maxval = 0;
  f >> magic >> out.jpegWidth >> out.jpegHeight >> maxval;
  f.get();
  EXPECT_EQ(magic, "P6");
  std::vector<unsigned char> px(static_cast<std::size_t>(std::max(out.jpegWidth, 0)) * std::max(out.jpegHeight, 0) * 3);
  f.read(reinterpret_cast<char*>(px.data()), static_cast<std::streamsize>(px.size()));
  if (!f || px.empty()) return out;
  double sum[3] = {0, 0, 0};
  for (std::size_t i = 0; i < px.size(); i += 3)
    for (int k = 0; k < 3; ++k) sum[k] += px[i + k];
  const double count = static_cast<double>(px.size() / 3);
  out.r = sum[0] / count;
  out.g = sum[1] / count;
  out.b = sum[2] / count;
  return out;
}

class SnapshotterX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!XDisplay::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
    auto d = XDisplay::start({.width = 1280, .height = 800});
    ASSERT_TRUE(d.has_value()) << d.error();
    display_ = std::move(*d);
  }
  XDisplay& d() { return *display_; }
  std::unique_ptr<XDisplay> display_;
  testsupport::TempDir dir_;
};

TEST_F(SnapshotterX11, RootColourReadsBackThroughDjpegAndJpeginfo) {
  const platform::RunResult set = run(d(), {"/usr/bin/xsetroot", "-solid", "#336699"});
  ASSERT_EQ(set.exitCode, 0) << set.out;
  XcbGrabber grabber(d().name());
  X11SnapScreen screen(grabber);
  Snapshotter s(screen);

  struct Case {
    std::string json;
    int w, h;
  } const cases[] = {
      {R"({"id":"01","mw":4096,"mh":4096})", 1280, 800},  // the whole display, not redrawn
      {R"({"id":"02"})", 1280, 800},
      {R"({"id":"03","mw":640,"mh":640})", 640, 400},
      {R"({"id":"04","mw":300,"mh":300,"rx0":0,"ry0":0,"rx1":0.25,"ry1":0.5})", 240, 300},  // 320 x 400 kept
  };
  for (const auto& c : cases) {
    auto r = snapNow(s, c.json);
    ASSERT_TRUE(r) << c.json << ": " << r.error().reason;
    const Decoded got = readBack(d(), dir_, *r);
    EXPECT_EQ(got.width, c.w) << c.json;
    EXPECT_EQ(got.height, c.h) << c.json;
    EXPECT_EQ(got.jpegWidth, c.w) << c.json;
    EXPECT_EQ(got.jpegHeight, c.h) << c.json;
    EXPECT_EQ(got.pointWidth, 1280);
    EXPECT_EQ(got.pointHeight, 800);
    // #336699 = (51, 102, 153); the cursor covers a few pixels.
    EXPECT_NEAR(got.r, 51, 6) << c.json;
    EXPECT_NEAR(got.g, 102, 6) << c.json;
    EXPECT_NEAR(got.b, 153, 6) << c.json;
  }
}

TEST_F(SnapshotterX11, RegionOverAWindowReturnsItsColour) {
  xcb_connection_t* c = xcb_connect(d().name().c_str(), nullptr);
  ASSERT_EQ(xcb_connection_has_error(c), 0);
  xcb_screen_t* scr = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {0xE0A020, 1};  // background (224, 160, 32), override-redirect
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, scr->root, 160, 100, 320, 200, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    scr->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  XcbGrabber grabber(d().name());
  X11SnapScreen screen(grabber);
  Snapshotter s(screen);
  // The window covers x 160..479 and y 100..299 of 1280 x 800.
  auto r = snapNow(s, R"({"id":"0a","rx0":0.125,"ry0":0.125,"rx1":0.375,"ry1":0.375})");
  ASSERT_TRUE(r) << r.error().reason;
  const Decoded got = readBack(d(), dir_, *r);
  EXPECT_EQ(got.width, 320);
  EXPECT_EQ(got.height, 200);
  EXPECT_NEAR(got.r, 224, 6);
  EXPECT_NEAR(got.g, 160, 6);
  EXPECT_NEAR(got.b, 32, 6);
  xcb_disconnect(c);
}

TEST(SnapshotterNoDisplay, WithoutDisplayNoSessionAndBadRegionFirst) {
  const char* saved = std::getenv("DISPLAY");
  const std::string keep = saved ? saved : "";
  ::unsetenv("DISPLAY");
  XcbGrabber grabber;
  X11SnapScreen screen(grabber);
  Snapshotter s(screen);
  const auto none = snapNow(s, R"({"id":"0b"})");
  const auto bad = snapNow(s, R"({"id":"0c","rx0":0.2})");
  if (saved) ::setenv("DISPLAY", keep.c_str(), 1);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().reason, "no_gui_session");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().reason, "bad_region");
}

}  // namespace
}  // namespace mossgate::deskagent
