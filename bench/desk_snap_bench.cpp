// Computer-use snapshots on a private Xvfb, next to ffmpeg's x11grab.
//
// The screen shows a busy still picture (glyph-like cells over gradients, and a band of
// waves). Ours: Snapshotter::snap over the X11 grabber, from the call to the payload in
// `done` (capture with the cursor, NV12 back to BGRX, crop, box scale, JPEG at quality
// 70, payload). Cases: a 2560x1440 screen to a 1280x720 JPEG, and a 1920x1080 screen at
// full size. The peer, in the same run on the same screen: ffmpeg -f x11grab -frames:v 1
// -vf scale=WxH -q:v 5 writing one JPEG; its figure includes its own process start and
// X connection, which ours (a running agent) does not pay per snapshot beyond its own
// connection. p50 and p99 of each, and of ours the encoding steps alone (crop, scale, JPEG,
// payload on the picture in memory).
//
// Goal: ours under 60 ms (p99) at 2560x1440.
// Environment: MG_BENCH_SNAP_RUNS (ours per case, default 40; ffmpeg runs a quarter).
// Needs Xvfb and ffmpeg (scripts/setup.sh).
#include <signal.h>
#include <time.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/deskagent/agent/snapshotter.h"
#include "pkg/deskagent/x11/xcbgrabber.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"
#include "test/support/xdisplay.h"

namespace {

using namespace std::chrono_literals;
using namespace mossgate;
using namespace mossgate::deskagent;
using benchsupport::pct;

double nowMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The busy picture: glyph-like cells over gradients, and every third band of 240 rows
// waves, as 0x00RRGGBB.
std::vector<std::uint32_t> pattern(int w, int h) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int r = x * 255 / w, g = y * 255 / h, b = 160;
      if ((y / 240) % 3 != 2) {
        const std::uint32_t bits = static_cast<std::uint32_t>((y / 16) * 4099 + (x / 8) * 131) * 2654435761u;
        if (((bits >> ((x % 8) + (y % 16) / 4 * 8)) & 1) && (y % 16) < 12) r = g = b = 24;
      } else {
        r = static_cast<int>(128 + 100 * std::sin(x * 0.05 + y * 0.02));
        b = static_cast<int>(128 + 100 * std::cos(y * 0.03));
      }
      px[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint32_t>(r << 16 | g << 8 | b);
    }
  }
  return px;
}

// A full-screen window with a busy picture, kept while the object lives.
class Picture {
 public:
  explicit Picture(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const int w = s->width_in_pixels, h = s->height_in_pixels;
    const xcb_window_t win = xcb_generate_id(c_);
    const std::uint32_t values[] = {s->black_pixel, 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, static_cast<std::uint16_t>(w),
                      static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, win);
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, win, 0, nullptr);
    const std::vector<std::uint32_t> px = pattern(w, h);
    for (int y0 = 0; y0 < h; y0 += 16) {
      const int rows = std::min(16, h - y0);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, win, gc, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y0), 0, s->root_depth,
                    static_cast<std::uint32_t>(rows * w * 4),
                    reinterpret_cast<const std::uint8_t*>(px.data() + static_cast<std::size_t>(y0) * w));
    }
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }
  ~Picture() { xcb_disconnect(c_); }
  bool ok() const { return xcb_connection_has_error(c_) == 0; }

 private:
  xcb_connection_t* c_;
};

struct Figures {
  std::vector<double> ms;
  std::size_t bytes = 0;
  bool ok = true;
};

Figures runOurs(const std::string& display, int mw, int mh, int runs) {
  XcbGrabber grabber(display);
  X11SnapScreen screen(grabber);
  Snapshotter snapper(screen);
  SnapRequest req;
  req.maxWidth = mw;
  req.maxHeight = mh;
  Figures f;
  for (int i = 0; i < runs + 2; ++i) {
    req.id = "b" + std::to_string(i);
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Snapshotter::Result> got;
    const double t0 = nowMs();
    snapper.snap(req, nullptr, [&](Snapshotter::Result r) {
      std::lock_guard lk(mu);
      got = std::move(r);
      cv.notify_all();
    });
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return got.has_value(); });
    const double t = nowMs() - t0;
    if (!got || !*got) {
      std::fprintf(stderr, "ours: %s\n", got ? (*got).error().reason.c_str() : "no answer");
      f.ok = false;
      return f;
    }
    f.bytes = (*got)->size();
    if (i >= 2) f.ms.push_back(t);  // the first two warm the caches
  }
  return f;
}

// Crop, scale, JPEG and payload alone, on the picture held in memory: the share of ours
// that is not capture.
Figures runEncode(int sw, int sh, int mw, int mh, int runs) {
  StillImage img(sw, sh);
  const std::vector<std::uint32_t> px = pattern(sw, sh);
  std::memcpy(img.data(), px.data(), px.size() * 4);
  SnapRequest req;
  req.id = "e0";
  req.maxWidth = mw;
  req.maxHeight = mh;
  Figures f;
  for (int i = 0; i < runs; ++i) {
    const double t0 = nowMs();
    const Snapshotter::Result r = Snapshotter::encode(req, img, sw, sh);
    f.ms.push_back(nowMs() - t0);
    if (!r) f.ok = false;
  }
  return f;
}

Figures runFFmpeg(const std::string& display, int screenW, int screenH, int w, int h, int runs,
                  const std::string& out) {
  Figures f;
  for (int i = 0; i < runs; ++i) {
    platform::RunRequest req;
    req.argv = {"ffmpeg", "-nostdin", "-v", "error", "-f", "x11grab", "-video_size",
                std::to_string(screenW) + "x" + std::to_string(screenH), "-i", display + ".0+0,0", "-frames:v", "1",
                "-vf", "scale=" + std::to_string(w) + ":" + std::to_string(h), "-q:v", "5", "-y", out};
    req.limit = 20s;
    const double t0 = nowMs();
    const platform::RunResult r = platform::Run(req);
    const double t = nowMs() - t0;
    if (r.exitCode != 0) {
      std::fprintf(stderr, "ffmpeg: %s\n", r.out.c_str());
      f.ok = false;
      return f;
    }
    f.ms.push_back(t);
  }
  return f;
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  if (!testsupport::XDisplay::available()) {
    std::fprintf(stderr, "Xvfb is not installed (scripts/setup.sh)\n");
    return 1;
  }
  const char* env = std::getenv("MG_BENCH_SNAP_RUNS");
  const int runs = std::max(4, env && *env ? std::atoi(env) : 40);
  testsupport::TempDir tmp;
  int rc = 0;
  bool goal = false;
  std::printf("desk snap: snapshot to JPEG payload, %d runs (ffmpeg %d), against ffmpeg x11grab -frames:v 1 "
              "(ffmpeg's figure includes its process start)\n",
              runs, std::max(4, runs / 4));
  struct Case {
    int sw, sh, w, h;
  };
  for (const Case c : {Case{2560, 1440, 1280, 720}, Case{1920, 1080, 1920, 1080}}) {
    auto d = testsupport::XDisplay::start({.width = c.sw, .height = c.sh, .depth = 24});
    if (!d) {
      std::fprintf(stderr, "Xvfb: %s\n", d.error().c_str());
      return 1;
    }
    Picture pic((*d)->name());
    if (!pic.ok()) return 1;
    const Figures o = runOurs((*d)->name(), c.w, c.h, runs);
    const Figures t = runFFmpeg((*d)->name(), c.sw, c.sh, c.w, c.h, std::max(4, runs / 4), (tmp.path() / "ff.jpg").string());
    const Figures e = runEncode(c.sw, c.sh, c.w, c.h, runs);
    if (!o.ok || !t.ok || !e.ok) {
      std::printf("%dx%d -> %dx%d failed\n", c.sw, c.sh, c.w, c.h);
      rc = 1;
      continue;
    }
    const double o50 = pct(o.ms, 0.5), o99 = pct(o.ms, 0.99), t50 = pct(t.ms, 0.5), t99 = pct(t.ms, 0.99);
    std::printf("%4dx%-4d -> %4dx%-4d ours: p50 %.1f ms p99 %.1f ms (%zu bytes) | ffmpeg: p50 %.1f ms p99 %.1f ms "
                "| p50 ratio %.2f | of ours, crop + scale + JPEG alone: p50 %.1f ms p99 %.1f ms\n",
                c.sw, c.sh, c.w, c.h, o50, o99, o.bytes, t50, t99, o50 / t50, pct(e.ms, 0.5), pct(e.ms, 0.99));
    if (c.sw == 2560) goal = o99 < 60;
  }
  std::printf("goal 2560x1440 -> 1280x720 p99 < 60 ms: %s\n", goal ? "met" : "missed");
  return rc;
}
