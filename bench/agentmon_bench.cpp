// The usage monitor's readers and summary:
//   ReadProcs (the whole /proc table with parents, resident sizes and CPU times) with
//   about 1000 processes on the host, next to the peer that gives the same table, one run
//   of `ps -axo pid=,ppid=,rss=,time=` with its output parsed;
//   Summarize over the most usage the state keeps: 35 days of 588 buckets (the per-day
//   cap), two owner's prices, a quarter of the models unpriced.
//
// Expectations: ReadProcs a few milliseconds, well below one ps run (which reads the same
// files and starts a program); Summarize a few milliseconds, a small share of the
// monitor's 10 s step.
#include <benchmark/benchmark.h>
#include <date/tz.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/agentmon/prices.h"
#include "pkg/agentmon/readers.h"
#include "platform/proctable.h"

namespace {

using namespace mossgate;
using namespace mossgate::agentmon;

constexpr int kProcTarget = 1000;

// Sleeping children that bring the host to about kProcTarget processes; they end with
// the program.
int missingProcs() {
  auto table = platform::readProcTable();
  const int have = table ? static_cast<int>(table->size()) : 0;
  return kProcTarget - have;
}

mossgate::benchsupport::PausedChildren& sleepers() {
  static mossgate::benchsupport::PausedChildren s(missingProcs());
  return s;
}

void BM_ReadProcs(benchmark::State& state) {
  (void)sleepers();
  std::size_t n = 0;
  for (auto _ : state) {
    auto procs = ReadProcs();
    n = procs.size();
    benchmark::DoNotOptimize(procs.data());
  }
  state.counters["procs"] = static_cast<double>(n);
}
BENCHMARK(BM_ReadProcs)->Unit(benchmark::kMillisecond)->MinTime(2);

// The peer: one ps run, parsed.
void BM_PS(benchmark::State& state) {
  (void)sleepers();
  std::size_t n = 0;
  for (auto _ : state) {
    auto out = run("/bin/ps", {"-axo", "pid=,ppid=,rss=,time="});
    if (!out) {
      state.SkipWithError(("ps: " + out.error()).c_str());
      return;
    }
    auto procs = ParsePS(*out);
    n = procs.size();
    benchmark::DoNotOptimize(procs.data());
  }
  state.counters["procs"] = static_cast<double>(n);
}
BENCHMARK(BM_PS)->Unit(benchmark::kMillisecond)->MinTime(2);

// 35 days up to now of 588 buckets each: 3 agents, 49 projects, 4 models, with long and
// fast flags on some.
State bigState(base::SysTime now, const date::time_zone* zone) {
  State st;
  const char* models[] = {"claude-sonnet-4-5-20250929", "claude-opus-4-1-20250805", "gpt-5.1-codex",
                          "local-llama-70b"};
  const char* agents[] = {"claude", "codex", "gemini"};
  for (int d = 0; d < 35; ++d) {
    const std::string day = DayOf(now - std::chrono::hours(24 * d), zone);
    for (int i = 0; i < 588; ++i) {
      Bucket b;
      b.Day = day;
      b.Agent = agents[i % 3];
      b.Project = "project-" + std::to_string(i / 12);
      b.Model = models[(i / 3) % 4];
      b.In = 1000 + i;
      b.Out = 200 + i;
      b.CacheRd = 50000 + i;
      b.CacheW5 = 3000;
      b.CacheW1 = i % 7 == 0 ? 2000 : 0;
      b.Long = i % 5 == 0;
      b.Fast = i % 11 == 0;
      b.Calls = 3;
      std::string key = b.Day + "|" + b.Agent + "|" + b.Project + "|" + b.Model + "|" +
                        (b.Long ? "L" : "") + (b.Fast ? "F" : "") + "#" + std::to_string(i);
      st.Buckets.emplace(std::move(key), std::move(b));
    }
  }
  return st;
}

void BM_Summarize35x588(benchmark::State& state) {
  const date::time_zone* zone = date::locate_zone("Europe/Berlin");
  const base::SysTime now = std::chrono::system_clock::now();
  const State st = bigState(now, zone);
  const OwnerPrices owner{{"claude-opus-4", Price{.In = 3, .Out = 15}},
                          {"my-local", Price{.In = 0.1, .Out = 0.1}}};
  std::size_t rows = 0;
  for (auto _ : state) {
    Summary s = Summarize(st, now, zone, owner);
    rows = s.Rows.size();
    benchmark::DoNotOptimize(s.TodayUSD);
  }
  state.counters["buckets"] = static_cast<double>(st.Buckets.size());
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_Summarize35x588)->Unit(benchmark::kMillisecond)->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchsupport::SummaryReporter reporter;
  if (!benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const double ours = reporter.ns("BM_ReadProcs");
  const double ps = reporter.ns("BM_PS");
  const double sum = reporter.ns("BM_Summarize35x588");
  if (ours > 0 && ps > 0)
    std::printf("ReadProcs %.2f ms vs one ps run %.2f ms: %.1fx faster (%zu sleepers added)\n",
                ours / 1e6, ps / 1e6, ps / ours, sleepers().pids.size());
  if (sum > 0)
    std::printf("Summarize over 35 days x 588 buckets: %.2f ms = %.3f%% of the 10 s step\n",
                sum / 1e6, 100 * sum / 1e10);
  return 0;
}
