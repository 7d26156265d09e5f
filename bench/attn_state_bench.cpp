// The attention feature's cost: one attention tick over 8 busy sessions (each with a full
// 4 KiB output tail to examine for a prompt), set against the tick's 500 ms period; and
// terminal throughput (`cat` of 100 MiB in a real PTY session) with attention on and off,
// which is the peer: the same host without the feature.
//
// Expectations: a tick takes a small fraction of a millisecond; attention costs a few
// percent of throughput at most (per chunk it appends to the tail and sets two fields).
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/session/sessions.h"

namespace {

using namespace mossgate;
using namespace mossgate::termhost;
using namespace std::chrono_literals;

// Output of a busy coding agent: colour, cursor moves and text, no prompt.
std::string busyTail() {
  std::string t;
  int i = 0;
  while (t.size() < kAttnTailMax) {
    t += "\x1b[32m\xe2\x97\x8f\x1b[0m Reading src/module_" + std::to_string(i++) +
         ".cpp \x1b[2m(128 lines)\x1b[0m\r\n\x1b[2K\x1b[1A";
  }
  return t.substr(t.size() - kAttnTailMax);
}

Actor owner() {
  Actor a;
  a.Kind = std::string(kActorWallet);
  return a;
}

void BM_AttnTick8Busy(benchmark::State& state) {
  testing::AttnFakeClock clock;
  AttnConfig cfg;
  cfg.Now = [&] { return clock.now(); };
  cfg.Tick = -1ms;
  auto f = std::make_shared<AttnFeature>(cfg);
  ManagerConfig mc;
  mc.Housekeeping = 1h;
  mc.Features = {f};
  auto m = Manager::NewManager(std::move(mc));
  std::vector<SessionPtr> sessions;
  {
    std::lock_guard lk(m->mu());
    for (int i = 0; i < 8; ++i) {
      auto p = std::make_shared<testing::QuietProc>();
      auto s = m->spawnIn("s" + std::to_string(i), 0, 80, 24,
                          [p](const std::vector<std::string>&) -> SpawnResult { return p; });
      if (!s) {
        state.SkipWithError("spawn failed");
        return;
      }
      m->addSessionLocked(*s, owner());
      sessions.push_back(*s);
    }
  }
  const std::string tail = busyTail();
  const auto began = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::lock_guard lk(m->mu());
    // Every session had output, has been quiet for 4 s and has a full tail to examine.
    for (const SessionPtr& s : sessions) {
      attnSess* a = f->stateLocked(*s);
      a->tail = tail;
      a->activity = true;
      a->state = std::string(kAttnWorking);
      a->lastOut = clock.now() - 4s;
    }
    f->attnTickLocked(*m);
  }
  const double perTick =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() /
      static_cast<double>(state.iterations());
  // The tick's share of its own period, in percent.
  state.counters["pct_of_500ms"] = perTick / 0.5 * 100.0;
  m->Stop();
  m->WaitTasks(20s);
}
BENCHMARK(BM_AttnTick8Busy)->Unit(benchmark::kMicrosecond);

void catThroughput(benchmark::State& state, bool attention) {
  benchsupport::CatHost host;
  const std::string file = host.dir.str() + "/data.txt";
  const auto tf = benchsupport::makeFile(file, 100);
  if (attention) {
    AttnConfig cfg;  // the real clock and the 500 ms tick
    host.mc.Features.push_back(std::make_shared<AttnFeature>(cfg, host.dir.str() + "/attn.sock"));
  }
  host.run(state, file, tf.termBytes);
}

void BM_CatThroughputAttentionOff(benchmark::State& state) { catThroughput(state, false); }
void BM_CatThroughputAttentionOn(benchmark::State& state) { catThroughput(state, true); }
BENCHMARK(BM_CatThroughputAttentionOff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CatThroughputAttentionOn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
