// The wrong-code throttle with its table full:
//   Failure with 100,000 tracked sources (the authorizer's limit), each call one known
//   source, the 512th call's sweep included in the average;
//   the 512th call alone, which sweeps every tracked source.
//
// No outside program does this job, so there is no peer to compare with. The sweep walks
// every source (tens of milliseconds of CPU at 100,000) and dominates the average
// Failure; it is paid once per 512 failures, which the gate spaces at least 350 ms apart,
// so it costs well under 1% of one thread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "pkg/deskhost/codemode/throttle.h"

namespace {

using namespace std::chrono_literals;
using mossgate::deskhost::codemode::Throttle;

constexpr int kSources = 100000;

void configure(Throttle& t) {
  t.FreeAttempts = 4;
  t.Window = 10min;
  t.BaseDelay = 1s;
  t.MaxDelay = 6s;
  t.GateSpacing = 350ms;
  t.GateHorizon = 60s;
  t.MaxSources = kSources;
  t.PauseShort = 20;
  t.ShortWindow = 10min;
  t.PauseLong = 100;
  t.LongWindow = 24h;
}

// A throttle with kSources sources of one recent failure each, and their keys.
struct Full {
  Throttle t;
  std::vector<std::vector<std::string>> keys;
  Throttle::Clock::time_point now = Throttle::Clock::time_point(std::chrono::seconds(1700000000));
  Full() {
    configure(t);
    keys.reserve(kSources);
    for (int i = 0; i < kSources; ++i) {
      keys.push_back({"uid:controller-" + std::to_string(i)});
      t.Failure(keys.back(), now);
    }
  }
};

void BM_FailureFullTable(benchmark::State& state) {
  Full f;
  std::size_t i = 0;
  for (auto _ : state) {
    f.now += 1ms;  // failures stay within the window, so no source is swept away
    benchmark::DoNotOptimize(f.t.Failure(f.keys[i], f.now));
    i = (i + 1) % f.keys.size();
  }
  state.counters["sources"] = static_cast<double>(f.t.trackedSources());
}
BENCHMARK(BM_FailureFullTable)->Unit(benchmark::kNanosecond);

void BM_SweepFullTable(benchmark::State& state) {
  Full f;
  const std::vector<std::string> one{"uid:controller-0"};
  // Bring the call count to 511 after the set-up's 100,000 calls.
  for (int i = kSources % 512; i < 511; ++i) f.t.Failure(one, f.now);
  for (auto _ : state) {
    benchmark::DoNotOptimize(f.t.Failure(one, f.now += 1ms));  // the 512th: sweeps
    state.PauseTiming();
    for (int i = 0; i < 511; ++i) f.t.Failure(one, f.now);
    state.ResumeTiming();
  }
  state.counters["sources"] = static_cast<double>(f.t.trackedSources());
}
BENCHMARK(BM_SweepFullTable)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
