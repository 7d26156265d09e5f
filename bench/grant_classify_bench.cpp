// The grant classifier on its two costly inputs: a writing command on a directory tree
// of 5000 entries (the agent configuration walk visits all of them) and a glob word
// with 1000 matches (each one resolved and judged). Peers, from the same run:
//  - a small command ("ls -la src"), the common case;
//  - /bin/sh -c true, the start that every gated command pays anyway;
//  - the session manager's lock: a contender thread takes it every 50 microseconds
//    while the gate classifies, once the way the host does it (snapshot under the lock,
//    classify without it, re-check under it) and once with classify under the lock.
// The summary prints each classification against the /bin/sh start and the lock hold
// and the contender's worst wait of both gate forms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/termhost/exec/grant_classify.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using mossgate::termhost::classify;
using mossgate::termhost::ExecStart;
using mossgate::termhost::grantCtx;
using mossgate::termhost::grantVerdict;
using mossgate::termhost::ManagerLock;
using Clock = std::chrono::steady_clock;

// A grant folder with a 5000-entry tree (the root and 4999 entries below it, the most
// the walk accepts) and a folder of exactly 1000 glob matches.
struct Fixture {
  mossgate::testsupport::TempDir tmp;
  grantCtx ctx;
  std::string folder;
  Fixture() {
    const std::string root = fs::canonical(tmp.path()).string();
    folder = root + "/home/proj";
    fs::create_directories(folder + "/src");
    fs::create_directories(root + "/home/.config/mossgate-host");
    int entries = 0;
    for (int d = 0; entries < 4999; ++d) {
      const std::string dir = folder + "/tree/d" + std::to_string(d);
      fs::create_directories(dir);
      ++entries;
      for (int f = 0; f < 99 && entries < 4999; ++f, ++entries)
        mossgate::testsupport::writeText(dir + "/f" + std::to_string(f) + ".c", "");
    }
    fs::create_directories(folder + "/glob");
    for (int i = 0; i < 1000; ++i)
      mossgate::testsupport::writeText(folder + "/glob/m" + std::to_string(i) + ".txt", "");
    mossgate::testsupport::writeText(folder + "/glob/other.c", "");
    ctx.home = root + "/home";
    ctx.folder = folder;
    ctx.mode = "normal";
    ctx.stateDir = root + "/home/.config/mossgate-host";
    ctx.pathDirs = {"/usr/local/bin", "/usr/bin", "/bin"};
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

struct Input {
  const char* name;
  const char* line;
  const char* cwd;  // below the folder; empty: the folder
};
const Input kInputs[] = {
    {"small", "ls -la src", ""},
    {"tree5000", "mv tree moved", ""},
    {"glob1000", "cat *.txt", "glob"},
};

ExecStart record(const Input& in) {
  ExecStart r;
  r.Args = {in.line};
  if (*in.cwd) r.Cwd = fixture().folder + "/" + in.cwd;
  return r;
}

void BM_Classify(benchmark::State& state) {
  const Input& in = kInputs[state.range(0)];
  Fixture& fx = fixture();
  for (auto _ : state) {
    grantCtx ctx = fx.ctx;
    ExecStart req = record(in);
    const grantVerdict v = classify(ctx, req);
    if (!v.reason.empty()) state.SkipWithError(("unexpected reason " + v.reason).c_str());
    benchmark::DoNotOptimize(req);
  }
  state.SetLabel(in.name);
}
BENCHMARK(BM_Classify)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

// A thread that takes the lock every 50 microseconds and keeps its worst wait.
class Contender {
 public:
  explicit Contender(ManagerLock& mu)
      : t_([this, &mu](std::stop_token st) {
          while (!st.stop_requested()) {
            const auto t0 = Clock::now();
            mu.lock();
            const auto waited = Clock::now() - t0;
            mu.unlock();
            worst_.store(std::max<std::int64_t>(worst_.load(), waited.count()));
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          }
        }) {}
  double worstUs() const { return static_cast<double>(worst_.load()) / 1000; }

 private:
  std::atomic<std::int64_t> worst_{0};
  std::jthread t_;
};

// The gate: range(1) 1 = the host's form (classify outside the lock on a snapshot, then
// re-check), 0 = classify under the lock.
void BM_GateLock(benchmark::State& state) {
  const Input& in = kInputs[state.range(0)];
  const bool outside = state.range(1) != 0;
  Fixture& fx = fixture();
  ManagerLock mu;
  std::uint64_t grantGen = 1;  // what the re-check compares (under mu)
  double heldNs = 0;
  {
    Contender contender(mu);
    for (auto _ : state) {
      std::chrono::nanoseconds held{0};
      auto t0 = Clock::now();
      mu.lock();
      grantCtx ctx = fx.ctx;  // the snapshot
      ExecStart req = record(in);
      const std::uint64_t gen = grantGen;
      grantVerdict v;
      if (!outside) v = classify(ctx, req);
      held += Clock::now() - t0;
      mu.unlock();
      if (outside) {
        v = classify(ctx, req);
        t0 = Clock::now();
        mu.lock();
        if (gen != grantGen) state.SkipWithError("grant changed");
        benchmark::DoNotOptimize(req);
        held += Clock::now() - t0;
        mu.unlock();
      }
      heldNs += static_cast<double>(held.count());
      if (!v.reason.empty()) state.SkipWithError(("unexpected reason " + v.reason).c_str());
    }
    state.counters["lock_held_us"] =
        benchmark::Counter(heldNs / 1000 / static_cast<double>(state.iterations()));
    state.counters["contender_worst_wait_us"] = contender.worstUs();
  }
  state.SetLabel(std::string(in.name) + (outside ? " outside the lock" : " under the lock"));
}
BENCHMARK(BM_GateLock)
    ->ArgsProduct({{1, 2}, {1, 0}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The peer: the /bin/sh start that runs the rendered line of every gated command.
using mossgate::benchsupport::BM_ShTrue;
BENCHMARK(BM_ShTrue)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  mossgate::benchsupport::SummaryReporter reporter;
  if (!mossgate::benchsupport::runBenchmarks(argc, argv, reporter)) return 1;
  const double sh = reporter.ns("BM_ShTrue");
  if (sh > 0) std::printf("peer: /bin/sh -c true %.1f us\n", sh / 1000);
  for (const auto& [name, k] : reporter.kept()) {
    if (name.starts_with("BM_Classify") && sh > 0)
      std::printf("classify %-10s %9.1f us = %6.2fx /bin/sh -c true\n", k.label.c_str(),
                  k.ns / 1000, k.ns / sh);
    if (name.starts_with("BM_GateLock"))
      std::printf("gate %-30s lock held %8.2f us, contender worst wait %8.1f us\n",
                  k.label.c_str(), k.counters.at("lock_held_us"),
                  k.counters.at("contender_worst_wait_us"));
  }
  return 0;
}
