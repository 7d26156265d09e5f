// The screen agent's video path, next to ffmpeg, on a private Xvfb.
//
// At 1280x720, 1920x1080 and 2560x1440, on a screen in full-screen motion (a small X
// client of this program scrolls a picture 4 rows every 16 ms), ours captures with the
// X11 grabber (MIT-SHM grab, cursor, conversion to NV12) and encodes with the H.264
// encoder (x264, ultrafast, zerolatency, Constrained Baseline) at 30 fps and the default
// bitrate. Per frame it reports, p50 and p99:
//   total   = capture + convert + encode: from the start of the grab to the access unit;
//   encode  = from the frame handed over to the access unit;
// The grabber stamps a frame when its grab is done; with the screen always dirty and
// buffers free it starts the next grab one frame interval after the last stamp, so a
// frame's capture + convert is its stamp minus the previous stamp minus the interval
// (frames after a dropped or late one are left out of the total).
// The peer, in the same run, is ffmpeg -f x11grab ... -pix_fmt yuv420p -c:v libx264 -preset ultrafast
// -tune zerolatency -profile:v baseline at the same size, rate and bitrate (-maxrate and
// -bufsize as our one-second VBV). For both: CPU time per frame (user + system of the
// whole process) and the sustained rate. Each size runs on 2 cores (taskset -c 0,1) and
// on all. Then a still screen (1920x1080) for MG_BENCH_STILL_SECS (default 60): our CPU
// against ffmpeg's, as a share of one core.
//
// Goals: at 1080p on 2 cores a total p99 under 16 ms; CPU per frame within 1.1x of
// ffmpeg's; a still screen under 1% of a core.
//
// Environment: MG_BENCH_VIDEO_SECS (each motion run, default 10), MG_BENCH_STILL_SECS.
// Needs Xvfb, ffmpeg and taskset (scripts/setup.sh).
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/deskagent/media/h264encoder.h"
#include "pkg/deskagent/x11/xcbgrabber.h"
#include "test/support/tempdir.h"
#include "test/support/xdisplay.h"

namespace {

using namespace std::chrono_literals;
using namespace mossgate;
using namespace mossgate::deskagent;
using benchsupport::pct;

constexpr int kFPS = 30;

int envInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : def;
}

std::int64_t monoNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

double cpuSeconds(const rusage& r) {
  return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
         static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

// --- The scrolling client (a child process) ---------------------------------------

// A picture of w x h: a text-like band of glyph cells over a smooth gradient, and a
// photo-like band of waves, so that every scroll step changes most macroblocks.
std::vector<std::uint32_t> picture(int w, int h) {
  std::vector<std::uint32_t> px(static_cast<std::size_t>(w) * h);
  std::uint32_t seed = 12345;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      int r = x * 255 / w, g = y * 255 / h, b = 128;
      if ((y / 200) % 2 == 0) {
        // glyph cells 8 x 16: dark strokes in a pseudo-random pattern
        const std::uint32_t cell = static_cast<std::uint32_t>((y / 16) * 4099 + (x / 8) * 131);
        const std::uint32_t bits = cell * 2654435761u;
        if (((bits >> ((x % 8) + (y % 16) / 4 * 8)) & 1) && (y % 16) < 12) r = g = b = 20;
      } else {
        seed = seed * 1103515245 + 12345;
        r = (r + static_cast<int>(60 * std::sin(x * 0.05 + y * 0.02))) & 255;
        g = (g + static_cast<int>((seed >> 16) & 15)) & 255;
        b = static_cast<int>(128 + 100 * std::cos(y * 0.03)) & 255;
      }
      px[static_cast<std::size_t>(y) * w + x] = static_cast<std::uint32_t>(r << 16 | g << 8 | b);
    }
  }
  return px;
}

// Shows the picture full-screen and, unless still, scrolls it 4 rows every 16 ms until
// killed; a still picture is drawn once.
int scroller(const std::string& display, bool still) {
  int screenNum = 0;
  xcb_connection_t* c = xcb_connect(display.c_str(), &screenNum);
  if (xcb_connection_has_error(c)) return 1;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const int w = screen->width_in_pixels, h = screen->height_in_pixels;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {screen->black_pixel, 1};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(c, win);
  // The picture twice, one above the other, so that a scroll wraps seamlessly.
  const xcb_pixmap_t pm = xcb_generate_id(c);
  xcb_create_pixmap(c, screen->root_depth, pm, win, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(2 * h));
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, pm, 0, nullptr);
  const auto px = picture(w, h);
  const int strip = 32;
  for (int copy = 0; copy < 2; ++copy) {
    for (int y = 0; y < h; y += strip) {
      const int rows = std::min(strip, h - y);
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pm, gc, static_cast<std::uint16_t>(w), static_cast<std::uint16_t>(rows),
                    0, static_cast<std::int16_t>(copy * h + y), 0, screen->root_depth,
                    static_cast<std::uint32_t>(rows * w * 4),
                    reinterpret_cast<const std::uint8_t*>(px.data() + static_cast<std::size_t>(y) * w));
    }
  }
  int off = 0;
  for (bool first = true;; first = false) {
    if (first || !still) {
      xcb_copy_area(c, pm, win, gc, 0, static_cast<std::int16_t>(off), 0, 0, static_cast<std::uint16_t>(w),
                    static_cast<std::uint16_t>(h));
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));  // a round trip: drawn
    }
    if (xcb_connection_has_error(c)) return 1;
    off = (off + 4) % h;
    std::this_thread::sleep_for(still ? 1000ms : 16ms);
  }
}

// --- Ours (a child process, so that taskset and the CPU count cover only it) ------------

// Prints "frames outputs rate cpuPerFrameMs totalP50 totalP99 encP50 encP99 cpuShare
// settledShare" (shares in % of one core; settled: from 2 s on).
int ours(const std::string& display, int w, int h, int secs) {
  std::mutex mu;
  std::vector<std::int64_t> stamps;   // grab done, ns, in order of frames
  std::map<std::int64_t, std::int64_t> outAt;  // grab stamp -> unit out
  auto enc = H264Encoder::make(w, h, kFPS, 0, [&](H264Encoder::Output o) {
    const std::int64_t now = monoNanos();
    std::lock_guard lk(mu);
    outAt[o.pts.value * 100'000 / 9] = now;
  });
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().c_str());
    return 1;
  }
  XcbGrabber g(display);
  GrabHandlers handlers;
  handlers.onFrame = [&](PixelBufferRef b, MediaTime t) {
    {
      std::lock_guard lk(mu);
      stamps.push_back(t.value * 100'000 / 9);
    }
    (*enc)->encode(std::move(b), t);
  };
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  const auto t0 = std::chrono::steady_clock::now();
  auto s = g.open({.width = w, .height = h, .fps = kFPS, .windowID = {}}, handlers, {});
  if (!s) {
    std::fprintf(stderr, "grab: %s\n", s.error().reason.c_str());
    return 1;
  }
  // The share of a core from 2 s on, once the session and the first key frame are done.
  std::this_thread::sleep_for(std::chrono::seconds(std::min(secs, 2)));
  rusage rSettled{};
  getrusage(RUSAGE_SELF, &rSettled);
  const auto tSettled = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(secs - std::min(secs, 2)));
  (*s)->stop();
  std::this_thread::sleep_for(200ms);  // the last frame's unit
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  getrusage(RUSAGE_SELF, &r1);
  const double settledWall = std::chrono::duration<double>(std::chrono::steady_clock::now() - tSettled).count();
  const double settledShare = settledWall > 0.5 ? (cpuSeconds(r1) - cpuSeconds(rSettled)) / settledWall * 100 : 0.0;
  enc->reset();
  const double cpu = cpuSeconds(r1) - cpuSeconds(r0);

  const std::int64_t interval = frameInterval(kFPS).count();
  std::vector<double> total, encode;
  for (std::size_t i = 0; i < stamps.size(); ++i) {
    auto it = outAt.find(stamps[i]);
    if (it == outAt.end()) continue;
    const double encMs = static_cast<double>(it->second - stamps[i]) / 1e6;
    encode.push_back(encMs);
    if (i == 0 || outAt.find(stamps[i - 1]) == outAt.end()) continue;
    const std::int64_t capture = stamps[i] - stamps[i - 1] - interval;
    if (capture < 0 || capture > interval) continue;  // late or paced by something else
    total.push_back(static_cast<double>(capture) / 1e6 + encMs);
  }
  const double outputs = static_cast<double>(outAt.size());
  std::printf("%zu %.0f %.2f %.3f %.2f %.2f %.2f %.2f %.3f %.3f\n", stamps.size(), outputs, outputs / wall,
              outputs > 0 ? cpu * 1000 / outputs : 0.0, pct(total, 0.5), pct(total, 0.99), pct(encode, 0.5),
              pct(encode, 0.99), cpu / wall * 100, settledShare);
  return 0;
}

// --- The parent ------------------------------------------------------------------------

struct Run {
  int exit = -1;
  double cpu = 0;  // seconds, the whole process tree that was waited for
  double wall = 0;
  std::string out;
};

// Runs argv to its end, its standard output kept, its error dropped.
Run measured(const std::vector<std::string>& argv) {
  Run r;
  const auto t0 = std::chrono::steady_clock::now();
  benchsupport::Child c = benchsupport::spawn(argv, true);
  if (c.pid < 0) return r;
  close(c.in);
  char buf[4096];
  for (ssize_t n; (n = read(c.out, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  close(c.out);
  int st = 0;
  rusage ru{};
  wait4(c.pid, &st, 0, &ru);
  r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  r.cpu = cpuSeconds(ru);
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string self() {
  char buf[4096];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

struct Ours {
  bool ok = false;
  double frames = 0, outputs = 0, rate = 0, cpuMs = 0, p50 = 0, p99 = 0, e50 = 0, e99 = 0, share = 0, settled = 0;
};

Ours runOurs(const std::vector<std::string>& prefix, const std::string& display, int w, int h, int secs) {
  std::vector<std::string> argv = prefix;
  for (const std::string& a : {self(), std::string("--ours"), display, std::to_string(w), std::to_string(h),
                               std::to_string(secs)})
    argv.push_back(a);
  const Run r = measured(argv);
  Ours o;
  std::istringstream in(r.out);
  in >> o.frames >> o.outputs >> o.rate >> o.cpuMs >> o.p50 >> o.p99 >> o.e50 >> o.e99 >> o.share >> o.settled;
  o.ok = r.exit == 0 && !in.fail();
  return o;
}

struct Theirs {
  bool ok = false;
  double frames = 0, rate = 0, cpuMs = 0, share = 0;
};

Theirs runFFmpeg(const std::vector<std::string>& prefix, const std::string& display, int w, int h, int secs,
                 const std::string& progress) {
  const std::string kbit = std::to_string(H264Encoder::defaultBitrate(w, h, kFPS) / 1000) + "k";
  std::vector<std::string> argv = prefix;
  for (const std::string& a :
       {std::string("ffmpeg"), std::string("-nostdin"), std::string("-v"), std::string("error"), std::string("-progress"),
        progress, std::string("-f"), std::string("x11grab"), std::string("-framerate"), std::to_string(kFPS),
        std::string("-video_size"), std::to_string(w) + "x" + std::to_string(h), std::string("-i"), display + ".0+0,0",
        std::string("-t"), std::to_string(secs), std::string("-pix_fmt"), std::string("yuv420p"), std::string("-c:v"), std::string("libx264"), std::string("-preset"),
        std::string("ultrafast"), std::string("-tune"), std::string("zerolatency"), std::string("-profile:v"),
        std::string("baseline"), std::string("-b:v"), kbit, std::string("-maxrate"), kbit, std::string("-bufsize"), kbit,
        std::string("-f"), std::string("null"), std::string("-")})
    argv.push_back(a);
  const Run r = measured(argv);
  Theirs t;
  std::ifstream in(progress);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("frame=")) t.frames = std::atof(line.c_str() + 6);
  }
  t.ok = r.exit == 0 && t.frames > 0;
  t.rate = t.frames / std::max(1.0, static_cast<double>(secs));
  t.cpuMs = t.frames > 0 ? r.cpu * 1000 / t.frames : 0;
  t.share = r.cpu / r.wall * 100;
  return t;
}

struct Scroller {
  benchsupport::Child child;
  explicit Scroller(const std::string& display, bool still) {
    child = benchsupport::spawn({self(), "--scroll", display, still ? "still" : "motion"}, true);
    std::this_thread::sleep_for(1500ms);  // drawn and moving
  }
  ~Scroller() { benchsupport::stop(child); }
};

int parent() {
  if (!testsupport::XDisplay::available()) {
    std::fprintf(stderr, "Xvfb is not installed (scripts/setup.sh)\n");
    return 1;
  }
  const int secs = envInt("MG_BENCH_VIDEO_SECS", 10);
  const int stillSecs = envInt("MG_BENCH_STILL_SECS", 60);
  const unsigned cores = std::thread::hardware_concurrency();
  testsupport::TempDir tmp;
  const std::string progress = (tmp.path() / "progress.txt").string();
  int rc = 0;
  bool goal1080 = true, goalCPU = true;
  std::printf("desk video: capture + convert + encode at %d fps, %d s per run, against ffmpeg x11grab + libx264\n",
              kFPS, secs);
  for (auto [w, h] : {std::pair{1280, 720}, std::pair{1920, 1080}, std::pair{2560, 1440}}) {
    auto d = testsupport::XDisplay::start({.width = w, .height = h, .depth = 24});
    if (!d) {
      std::fprintf(stderr, "Xvfb: %s\n", d.error().c_str());
      return 1;
    }
    Scroller scroll((*d)->name(), false);
    for (bool two : {true, false}) {
      const std::vector<std::string> prefix =
          two ? std::vector<std::string>{"taskset", "-c", "0,1"} : std::vector<std::string>{};
      const Ours o = runOurs(prefix, (*d)->name(), w, h, secs);
      const Theirs t = runFFmpeg(prefix, (*d)->name(), w, h, secs, progress);
      const std::string cfg = std::to_string(w) + "x" + std::to_string(h) + (two ? " 2 cores" : " all " + std::to_string(cores));
      if (!o.ok || !t.ok) {
        std::printf("%-18s failed (ours %s, ffmpeg %s)\n", cfg.c_str(), o.ok ? "ok" : "failed", t.ok ? "ok" : "failed");
        rc = 1;
        continue;
      }
      std::printf("%-18s ours: total p50 %.2f ms p99 %.2f ms, encode p50 %.2f ms p99 %.2f ms, %.1f frames/s, "
                  "CPU %.2f ms/frame | ffmpeg: %.1f frames/s, CPU %.2f ms/frame | CPU ratio %.2f\n",
                  cfg.c_str(), o.p50, o.p99, o.e50, o.e99, o.rate, o.cpuMs, t.rate, t.cpuMs, o.cpuMs / t.cpuMs);
      if (w == 1920 && two && o.p99 >= 16) goal1080 = false;
      if (o.cpuMs > 1.1 * t.cpuMs) goalCPU = false;
    }
  }
  {
    auto d = testsupport::XDisplay::start({.width = 1920, .height = 1080, .depth = 24});
    if (!d) return 1;
    Scroller still((*d)->name(), true);
    Ours o;
    std::thread oursThread([&] { o = runOurs({}, (*d)->name(), 1920, 1080, stillSecs); });
    const Theirs t = runFFmpeg({}, (*d)->name(), 1920, 1080, stillSecs, progress);
    oursThread.join();
    if (!o.ok || !t.ok) {
      std::printf("still screen: failed\n");
      rc = 1;
    } else {
      std::printf("still 1920x1080 %d s: ours %.3f%% of a core (%.0f frames; %.3f%% from 2 s on), ffmpeg %.3f%% of a "
                  "core (%.0f frames)\n",
                  stillSecs, o.share, o.outputs, o.settled, t.share, t.frames);
      std::printf("goal still screen < 1%% of a core: %.3f%% (%s)\n", o.share, o.share < 1 ? "met" : "missed");
    }
  }
  std::printf("goal 1080p p99 < 16 ms on 2 cores: %s\n", goal1080 ? "met" : "missed");
  std::printf("goal CPU per frame within 1.1x of ffmpeg's: %s\n", goalCPU ? "met" : "missed");
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 3 && a[0] == "--scroll") return scroller(a[1], a[2] == "still");
  if (a.size() == 5 && a[0] == "--ours") return ours(a[1], std::stoi(a[2]), std::stoi(a[3]), std::stoi(a[4]));
  return parent();
}
