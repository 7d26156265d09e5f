// The whole screen agent on one private X display (Xvfb), driven by the daemon's own agent
// socket server: the time from the server's "key" to the receiving client's KeyPress, p50
// and p99, against direct libxdo injection (the floor) in the same run; and the time from a
// change of the screen (the root window's background, as xsetroot sets it) to the first
// access unit that reaches the server. The aims: p99 within 1 ms of the floor, and a change
// within one frame interval plus the encode time.
#include <poll.h>
#include <stdlib.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "bench/x11_receiver.h"
#include "pkg/deskagent/agent/controller.h"
#include "pkg/deskagent/loop/mainloop.h"
#include "pkg/deskhost/agentsock/server.h"
#include "test/support/tempdir.h"
#include "test/support/xdisplay.h"

// Last: Xlib's macros (Status, Bool, None) would clash with the names above.
extern "C" {
#include <xdo.h>
}

namespace {

using namespace std::chrono_literals;
namespace bs = mossgate::benchsupport;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 500;
constexpr int kWidth = 1280, kHeight = 720;
constexpr int kFps = 30;

using Figures = bs::DeliveryFigures;

std::unique_ptr<mossgate::testsupport::XDisplay> gDisplay;
bs::XReceiver gReceiver;
std::unique_ptr<mossgate::deskhost::Server> gServer;
xdo_t* gXdo = nullptr;
Figures keyOurs, keyXdo, change;

// Access units as the server hands them on.
std::mutex gMu;
std::condition_variable gCv;
std::uint64_t gUnits = 0;

void BM_KeyAgent(benchmark::State& state) {
  bs::timeDelivery(state, gReceiver, XCB_KEY_PRESS, keyOurs, [](int) {
    (void)gServer->Key(0x41, true);
    (void)gServer->Key(0x41, false);
  });
}
void BM_KeyXdo(benchmark::State& state) {
  bs::timeDelivery(state, gReceiver, XCB_KEY_PRESS, keyXdo, [](int) {
    xdo_send_keysequence_window_down(gXdo, CURRENTWINDOW, "a", 0);
    xdo_send_keysequence_window_up(gXdo, CURRENTWINDOW, "a", 0);
  });
}

// A screen change: the root background set and cleared, as xsetroot -solid does.
void BM_ScreenChangeToUnit(benchmark::State& state) {
  xcb_connection_t* c = xcb_connect(gDisplay->name().c_str(), nullptr);
  const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  // The receiver's window covers the screen: change it instead of the root.
  const xcb_window_t w = gReceiver.w;
  std::vector<double> samples;
  std::uint32_t pixel = 0x202020;
  for (auto _ : state) {
    std::this_thread::sleep_for(100ms);  // past the idle frames of the last change
    std::unique_lock lk(gMu);
    const std::uint64_t before = gUnits;
    lk.unlock();
    pixel ^= 0x00ff80;
    const auto t0 = Clock::now();
    xcb_change_window_attributes(c, w, XCB_CW_BACK_PIXEL, &pixel);
    xcb_clear_area(c, 0, w, 0, 0, 0, 0);
    xcb_flush(c);
    lk.lock();
    const bool got = gCv.wait_for(lk, 2s, [&] { return gUnits > before; });
    const double t = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!got) state.SkipWithError("no access unit arrived");
    samples.push_back(t);
    state.SetIterationTime(t);
  }
  (void)s;
  xcb_disconnect(c);
  change = {bs::pct(samples, 0.5), bs::pct(samples, 0.99)};
  state.counters["p50_ms"] = change.p50 * 1e3;
  state.counters["p99_ms"] = change.p99 * 1e3;
}

BENCHMARK(BM_KeyAgent)->UseManualTime()->Iterations(kSamples)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyXdo)->UseManualTime()->Iterations(kSamples)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ScreenChangeToUnit)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using mossgate::testsupport::XDisplay;
  namespace da = mossgate::deskagent;
  if (!XDisplay::available()) {
    std::fprintf(stderr, "Xvfb is not installed (scripts/setup.sh installs it)\n");
    return 1;
  }
  auto d = XDisplay::start({.width = kWidth, .height = kHeight, .depth = 24});
  if (!d) {
    std::fprintf(stderr, "no display: %s\n", d.error().c_str());
    return 1;
  }
  gDisplay = std::move(*d);
  const std::string name = gDisplay->name();
  if (!gReceiver.open(name, kWidth, kHeight)) return 1;
  gXdo = xdo_new(name.c_str());
  if (gXdo == nullptr) return 1;

  mossgate::testsupport::TempDir dir;
  const std::string path = (dir / "agent.sock").string();
  auto server = mossgate::deskhost::Server::Listen(path, mossgate::deskhost::Config{});
  if (!server) {
    std::fprintf(stderr, "no server: %s\n", server.error().c_str());
    return 1;
  }
  gServer = std::move(*server);
  da::MainLoop main;
  auto agent = da::Agent::make({.socketPath = path, .synthetic = false, .hostDir = std::nullopt, .display = name,
                                .requiredTeam = std::nullopt},
                               main);
  agent->start();
  const auto limit = Clock::now() + 10s;
  while (!gServer->status().Connected && Clock::now() < limit) std::this_thread::sleep_for(10ms);
  if (!gServer->status().Connected) {
    std::fprintf(stderr, "the agent did not connect\n");
    return 1;
  }
  auto rc = gServer->StartVideo({.Width = 0, .Height = 0, .FPS = kFps, .BitrateBps = 0},
                                [](const mossgate::deskhost::agent::AccessUnit&) {
                                  std::lock_guard lk(gMu);
                                  ++gUnits;
                                  gCv.notify_all();
                                });
  if (!rc) {
    std::fprintf(stderr, "no video: %s\n", rc.error().c_str());
    return 1;
  }

  bs::SummaryReporter reporter;
  const bool ok = bs::runBenchmarks(argc, argv, reporter);
  gServer->StopVideo();
  agent.reset();
  (void)gServer->Close();
  xdo_free(gXdo);
  if (!ok) return 1;

  std::printf("key to KeyPress:   agent p50 %7.1f us p99 %7.1f us | libxdo p50 %7.1f us p99 %7.1f us | p99 +%.1f us\n",
              keyOurs.p50 * 1e6, keyOurs.p99 * 1e6, keyXdo.p50 * 1e6, keyXdo.p99 * 1e6,
              (keyOurs.p99 - keyXdo.p99) * 1e6);
  std::printf("change to unit:    p50 %.1f ms p99 %.1f ms (frame interval %.1f ms)\n", change.p50 * 1e3,
              change.p99 * 1e3, 1000.0 / kFps);
  return 0;
}
