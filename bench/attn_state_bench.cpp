// The attention feature's cost: one attention tick over 8 busy sessions (each with a full
// 4 KiB output tail to examine for a prompt), set against the tick's 500 ms period; and
// terminal throughput (`cat` of 100 MiB in a real PTY session) with attention on and off,
// which is the peer: the same host without the feature.
//
// Expectations: a tick takes a small fraction of a millisecond; attention costs a few
// percent of throughput at most (per chunk it appends to the tail and sets two fields).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/termhost/attn/attn_feature.h"
#include "pkg/termhost/attn/attn_test_proc.h"
#include "pkg/termhost/pty/pty_unix.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/tempdir.h"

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

// Counts a session's output outside the lock and wakes the benchmark when a target is
// reached; present in both throughput runs.
class OutputCounter : public FeatureOf<std::monostate> {
 public:
  FeatureInfo info() const override { return {}; }
  void sessionOutput(Manager&, Session&, base::ByteView data) override {
    std::lock_guard lk(mu_);
    bytes_ += data.size();
    if (bytes_ >= target_) cv_.notify_all();
  }
  void expect(std::uint64_t more) {
    std::lock_guard lk(mu_);
    target_ = bytes_ + more;
  }
  bool wait(std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return bytes_ >= target_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t bytes_ = 0;
  std::uint64_t target_ = ~std::uint64_t{0};
};

void catThroughput(benchmark::State& state, bool attention) {
  testsupport::TempDir dir;
  ::setenv("SHELL", "/bin/sh", 1);
  ::setenv("HOME", dir.str().c_str(), 1);
  ::unsetenv("ENV");
  const std::string file = dir.str() + "/data.txt";
  const auto tf = benchsupport::makeFile(file, 100);

  auto counter = std::make_shared<OutputCounter>();
  ManagerConfig mc;
  mc.Housekeeping = 1h;
  mc.SpawnEnv = PTYEnvSpawner({});
  mc.Features = {counter};
  if (attention) {
    AttnConfig cfg;  // the real clock and the 500 ms tick
    mc.Features.push_back(std::make_shared<AttnFeature>(cfg, dir.str() + "/attn.sock"));
  }
  auto m = Manager::NewManager(std::move(mc));
  SessionPtr s;
  {
    std::lock_guard lk(m->mu());
    auto r = m->spawnIn("bench", 0, 80, 24);
    if (!r) {
      state.SkipWithError("spawn failed");
      return;
    }
    m->addSessionLocked(*r, owner());
    s = *r;
  }
  std::this_thread::sleep_for(200ms);  // the shell is up
  const std::string cmd = "cat " + file + "\n";
  for (auto _ : state) {
    counter->expect(tf.termBytes);
    {
      std::lock_guard in(s->inputMu);
      (void)s->proc->Write(base::asBytes(cmd));
    }
    if (!counter->wait(120s)) {
      state.SkipWithError("output did not arrive");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * tf.termBytes));
  m->Stop();
  m->WaitTasks(20s);
}

void BM_CatThroughputAttentionOff(benchmark::State& state) { catThroughput(state, false); }
void BM_CatThroughputAttentionOn(benchmark::State& state) { catThroughput(state, true); }
BENCHMARK(BM_CatThroughputAttentionOff)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CatThroughputAttentionOn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
