// Input injection on one private X display (Xvfb) with one receiving client (a window of
// this program's own connection that holds the focus): the time from posting to the
// receiver's delivery of a key press and of a pointer move, p50 and p99, through the
// injector and XTestSink, against libxdo (xdotool's library) in the same run; then 2000
// mixed characters typed (ASCII, accents, CJK, emoji, line breaks and tabs) by both, timed
// until the receiver has every key event. The aim is p50 under 0.5 ms and no slower than
// libxdo.
#include <poll.h>
#include <stdlib.h>
#include <xcb/xcb.h>

extern "C" {
#include <xdo.h>
}

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "bench/x11_receiver.h"
#include "pkg/deskagent/agent/injector.h"
#include "pkg/deskagent/x11/xtestsink.h"
#include "test/support/xdisplay.h"

namespace {

using namespace std::chrono_literals;
namespace bs = mossgate::benchsupport;
using mossgate::deskagent::Injector;
using mossgate::deskagent::XTestSink;
using Clock = std::chrono::steady_clock;

constexpr int kSamples = 1000;
constexpr int kWidth = 1920, kHeight = 1080;

using Figures = bs::DeliveryFigures;

std::unique_ptr<mossgate::testsupport::XDisplay> gDisplay;
bs::XReceiver gReceiver;
std::unique_ptr<XTestSink> gSink;
std::unique_ptr<Injector> gInjector;
xdo_t* gXdo = nullptr;
Figures keyOurs, keyXdo, moveOurs, moveXdo;
double typeOurs = 0, typeXdo = 0;
int typedOurs = 0, typedXdo = 0;

void BM_KeyInjector(benchmark::State& state) {
  bs::timeDelivery(state, gReceiver, XCB_KEY_PRESS, keyOurs, [](int) {
    gInjector->key(65, true);
    gInjector->key(65, false);
  });
}
void BM_KeyXdo(benchmark::State& state) {
  bs::timeDelivery(state, gReceiver, XCB_KEY_PRESS, keyXdo, [](int) {
    xdo_send_keysequence_window_down(gXdo, CURRENTWINDOW, "a", 0);
    xdo_send_keysequence_window_up(gXdo, CURRENTWINDOW, "a", 0);
  });
}
void BM_MoveInjector(benchmark::State& state) {
  bs::timeDelivery(state, gReceiver, XCB_MOTION_NOTIFY, moveOurs, [](int i) { gInjector->abs((100 + i % 2 * 50) / 1920.0, 0.5); });
}
void BM_MoveXdo(benchmark::State& state) {
  bs::timeDelivery(state, gReceiver, XCB_MOTION_NOTIFY, moveXdo, [](int i) { xdo_move_mouse(gXdo, 100 + i % 2 * 50, 540, 0); });
}

BENCHMARK(BM_KeyInjector)->UseManualTime()->Iterations(kSamples)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_KeyXdo)->UseManualTime()->Iterations(kSamples)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoveInjector)->UseManualTime()->Iterations(kSamples)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MoveXdo)->UseManualTime()->Iterations(kSamples)->Unit(benchmark::kMicrosecond);

// 2000 characters: words of ASCII, accented letters, CJK and emoji, with line breaks and
// tabs between them.
std::string mixedText() {
  const char* parts[] = {"hello ", "café ", "日本語 ", "😀 ", "x=1;\t", "Ünïcödé ", "中文\n", "abc123 "};
  std::string out;
  std::size_t chars = 0;
  for (int i = 0; chars < 2000; ++i) {
    const std::string p = parts[i % 8];
    std::size_t n = 0;
    for (unsigned char ch : p) n += (ch & 0xC0) != 0x80;
    if (chars + n > 2000) {
      out += std::string(2000 - chars, 'z');
      chars = 2000;
      break;
    }
    out += p;
    chars += n;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  using mossgate::testsupport::XDisplay;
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
  gSink = XTestSink::open(name);
  if (!gSink->canPost()) {
    std::fprintf(stderr, "no XTEST: %s\n", gSink->error().c_str());
    return 1;
  }
  gInjector = std::make_unique<Injector>(*gSink, [](std::string_view) {});
  gInjector->secureNow = [] { return false; };
  gXdo = xdo_new(name.c_str());
  if (gXdo == nullptr) return 1;

  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;

  const std::string text = mixedText();
  gReceiver.drain();
  auto t0 = Clock::now();
  gInjector->type(text);
  typedOurs = gReceiver.keyPressesAfterSync();
  typeOurs = std::chrono::duration<double>(Clock::now() - t0).count();
  t0 = Clock::now();
  xdo_enter_text_window(gXdo, CURRENTWINDOW, text.c_str(), 12000);  // xdotool's default delay
  XSync(gXdo->xdpy, False);
  typedXdo = gReceiver.keyPressesAfterSync();
  typeXdo = std::chrono::duration<double>(Clock::now() - t0).count();
  xdo_free(gXdo);

  std::printf("key press delivered:  injector p50 %7.1f us p99 %7.1f us | libxdo p50 %7.1f us p99 %7.1f us | p50 %.2f x\n",
              keyOurs.p50 * 1e6, keyOurs.p99 * 1e6, keyXdo.p50 * 1e6, keyXdo.p99 * 1e6, keyOurs.p50 / keyXdo.p50);
  std::printf("pointer move:         injector p50 %7.1f us p99 %7.1f us | libxdo p50 %7.1f us p99 %7.1f us | p50 %.2f x\n",
              moveOurs.p50 * 1e6, moveOurs.p99 * 1e6, moveXdo.p50 * 1e6, moveXdo.p99 * 1e6, moveOurs.p50 / moveXdo.p50);
  std::printf("2000 mixed characters: injector %.2f s (%d key presses) | libxdo %.2f s (%d key presses) | %.2f x\n",
              typeOurs, typedOurs, typeXdo, typedXdo, typeOurs / typeXdo);
  return 0;
}
