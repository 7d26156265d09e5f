// The focus probe's lookup on a GTK dialog (zenity --entry on a private X display with a
// session bus): FocusProbe::focused, p50 and p99 over many lookups, against pyatspi's
// same lookup (the active window, a Collection match on the focused state, the role) in
// the same run, timed inside Python so its start-up is not counted. The aim is under
// 5 ms and no slower than pyatspi.
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "build_config.h"
#include "pkg/base/context.h"
#include "pkg/base/strings.h"
#include "pkg/deskagent/a11y/atspibackend.h"
#include "pkg/deskagent/agent/focusprobe.h"
#include "platform/subprocess.h"
#include "test/support/wait.h"
#include "test/support/xdisplay.h"

namespace {

using namespace std::chrono_literals;
namespace bs = mossgate::benchsupport;
using mossgate::deskagent::AtspiBackend;
using mossgate::deskagent::FocusOutcome;
using mossgate::deskagent::FocusProbe;

constexpr int kLookups = 500;

struct Figures {
  double p50 = 0, p99 = 0;  // seconds
};
Figures ours, theirs;

void BM_FocusProbeFocused(benchmark::State& state) {
  std::vector<double> samples;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    FocusOutcome o = FocusProbe::focused(AtspiBackend::shared());
    const auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(o);
    const double s = std::chrono::duration<double>(t1 - t0).count();
    samples.push_back(s);
    state.SetIterationTime(s);
  }
  ours = {bs::pct(samples, 0.5), bs::pct(samples, 0.99)};
  state.counters["p50_us"] = ours.p50 * 1e6;
  state.counters["p99_us"] = ours.p99 * 1e6;
}
BENCHMARK(BM_FocusProbeFocused)->UseManualTime()->Iterations(kLookups)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using mossgate::testsupport::XDisplay;
  if (!XDisplay::available()) {
    std::fprintf(stderr, "Xvfb is not installed (scripts/setup.sh installs it)\n");
    return 1;
  }
  auto d = XDisplay::start({.width = 1280, .height = 800, .depth = 24, .windowManager = true, .sessionBus = true});
  if (!d) {
    std::fprintf(stderr, "no display: %s\n", d.error().c_str());
    return 1;
  }
  ::setenv("DISPLAY", (*d)->name().c_str(), 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", (*d)->busAddress().c_str(), 1);

  auto ctx = mossgate::base::Context::withCancel(mossgate::base::Context::background());
  mossgate::platform::RunRequest dialog;
  dialog.argv = {"zenity", "--entry", "--text", "Name"};
  dialog.env = (*d)->env();
  dialog.ctx = ctx;
  dialog.ownGroup = true;
  dialog.limit = 600s;
  std::jthread zenity([dialog] { mossgate::platform::Run(dialog); });
  struct Stop {
    mossgate::base::ContextPtr ctx;
    ~Stop() { ctx->cancel(); }
  } stop{ctx};

  const FocusOutcome field = FocusOutcome::element("AXTextField", std::nullopt);
  if (!mossgate::testsupport::eventually([&] { return FocusProbe::focused(AtspiBackend::shared()) == field; })) {
    std::fprintf(stderr, "the dialog's field never had the focus\n");
    return 1;
  }

  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;

  mossgate::platform::RunRequest py;
  py.argv = {"/usr/bin/python3", std::string(mossgate::build::kSourceDir) + "/test/atspi_reader.py", "focused",
             std::to_string(kLookups)};
  py.env = (*d)->env();
  py.combined = false;
  py.limit = 120s;
  const auto r = mossgate::platform::Run(py);
  const auto lines = mossgate::base::split(r.out, '\n');
  if (lines.size() >= 2) {
    const auto f = mossgate::base::split(lines[1], ' ');
    if (f.size() == 2) theirs = {std::strtod(std::string(f[0]).c_str(), nullptr), std::strtod(std::string(f[1]).c_str(), nullptr)};
  }
  std::printf("FocusProbe.focused on a GTK dialog: p50 %8.1f us, p99 %8.1f us (%d lookups)\n", ours.p50 * 1e6,
              ours.p99 * 1e6, kLookups);
  if (theirs.p50 > 0) {
    std::printf("pyatspi, the same lookup:           p50 %8.1f us, p99 %8.1f us\n", theirs.p50 * 1e6, theirs.p99 * 1e6);
    std::printf("ours / pyatspi: p50 %.2f x, p99 %.2f x\n", ours.p50 / theirs.p50, ours.p99 / theirs.p99);
  } else {
    std::printf("pyatspi gave no figures: %s\n", r.err.c_str());
  }
  return 0;
}
