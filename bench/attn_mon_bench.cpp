// The resource monitor's step with the real readers on a host of about 1000 processes:
// the step's own tree is the benchmark's 999 sleeping children under 16 agent roots
// (the benchmark process stands for each root), with the monitor switched on. Next to
// it, the peer a user would run for the same figures: one `ps -axo pid=,ppid=,rss=,time=`
// with its output parsed. The step also reports the longest time it held the manager's
// lock ("lock_max_us"): collecting the roots and publishing the sample, never the readers.
//
// Expectations: a step of a few milliseconds, below one ps run; the lock held for tens
// of microseconds at most.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/agentmon/readers.h"
#include "pkg/termhost/assist/monitor.h"

namespace {

using namespace mossgate;
using namespace mossgate::termhost;

// 999 sleeping children of this process, ended with the program.
mossgate::benchsupport::PausedChildren& children() {
  static mossgate::benchsupport::PausedChildren c(999);
  return c;
}

void BM_MonitorStep(benchmark::State& state) {
  (void)children();
  std::mutex mu;
  double longest = 0;
  AttnSettings s;
  s.Monitor = true;
  AttnMonConfig cfg;
  cfg.Settings = [s] { return s; };
  AttnMonHooks h;
  h.underLock = [&](const std::function<void()>& body) {
    std::lock_guard lk(mu);
    const auto t0 = std::chrono::steady_clock::now();
    body();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    longest = std::max(longest, us);
  };
  h.rootsLocked = [] {
    std::vector<monRoot> roots;
    for (std::uint32_t i = 1; i <= 16; ++i)
      roots.push_back({i, "s" + std::to_string(i), "claude", "tok", {::getpid(), 0}, false});
    return roots;
  };
  h.liveLocked = [] {
    std::vector<monLive> live;
    for (std::uint32_t i = 1; i <= 16; ++i) live.push_back({i, false, true, false, true});
    return live;
  };
  AttnMon mon(std::move(cfg), std::move(h));
  int procs = 0;
  for (auto _ : state) {
    mon.Step(base::SysTime(std::chrono::system_clock::now()));
    std::lock_guard lk(mu);
    procs = mon.stateLocked().agents.empty() ? 0 : mon.stateLocked().agents[0].Use.Procs;
  }
  state.counters["tree_procs"] = procs;
  state.counters["lock_max_us"] = longest;
}
BENCHMARK(BM_MonitorStep)->Unit(benchmark::kMillisecond)->MinTime(2);

// The peer: one ps run, parsed.
void BM_PSForStep(benchmark::State& state) {
  (void)children();
  std::size_t n = 0;
  for (auto _ : state) {
    auto out = agentmon::run("/bin/ps", {"-axo", "pid=,ppid=,rss=,time="});
    if (!out) {
      state.SkipWithError(("ps: " + out.error()).c_str());
      return;
    }
    auto procs = agentmon::ParsePS(*out);
    n = procs.size();
    benchmark::DoNotOptimize(procs.data());
  }
  state.counters["procs"] = static_cast<double>(n);
}
BENCHMARK(BM_PSForStep)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

BENCHMARK_MAIN();
