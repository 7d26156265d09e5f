// Hand-over and adoption of 8 kept sessions: one daemon's Handoff, then the next
// daemon's connection to the keeper, List and Adopt. The keeper runs in this process;
// the shells are real. Two cases: full scrollback rings (2 MiB each), and 64 KiB of
// scrollback each (the common case) in rings of the default size.
//
// Goals: hand-over plus adoption under 1 second with full rings, under 0.3 seconds with
// 64 KiB each. Counters: handoff_ms, adopt_ms (connect, list and adopt), the scrollback
// held per session, and old_end_ms: how long the handed-over manager's tasks take to end
// after Handoff (the old daemon waits for them before it exits; goal well under 1 s).
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "pkg/termhost/keeper/keep_client.h"
#include "pkg/termhost/keeper/keeper.h"
#include "pkg/termhost/keeper/keep_test_support.h"
#include "pkg/termhost/session/sessions.h"
#include "test/support/tempdir.h"

namespace {

using namespace mossgate;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kSessions = 8;
constexpr std::int64_t kRing = termhost::kDefaultScrollback;

std::shared_ptr<termhost::Manager> newManager(const termhost::KeepLinkPtr& link) {
  termhost::ManagerConfig cfg;
  cfg.Housekeeping = 1h;
  cfg.Scrollback = kRing;
  cfg.SpawnEnv = link->EnvSpawner({"PS1=$ "});
  return termhost::Manager::NewManager(std::move(cfg));
}

termhost::KeepLinkPtr connect(const termhost::KeepOptions& o) {
  auto c = termhost::EnsureKeeper(o);
  if (!c) return nullptr;
  return std::make_shared<termhost::KeepLink>(o, *c);
}

// state.range(0): the scrollback bytes each session holds.
void BM_HandoffAndAdopt8(benchmark::State& state) {
  const auto held = static_cast<std::size_t>(state.range(0));
  if (::geteuid() == 0) {
    state.SkipWithError("the keeper refuses root; run as a normal user");
    return;
  }
  ::setenv("SHELL", "/bin/sh", 1);
  testsupport::TempDir tmp;
  const std::string dir = tmp.str() + "/state";
  ::mkdir(dir.c_str(), 0700);

  termhost::KeeperOptions ko;
  ko.Dir = dir;
  ko.Version = "bench";
  ko.PeerOK = termhost::testing::uidPeerCheck();
  std::jthread keeper([ko] { (void)termhost::RunKeeper(ko); });
  auto up = Clock::now() + 10s;
  while (::access(termhost::KeepSocketPath(dir).c_str(), F_OK) != 0 && Clock::now() < up)
    std::this_thread::sleep_for(5ms);

  termhost::KeepOptions o;
  o.Dir = dir;
  o.Exe = "/bin/false";  // the keeper above runs already
  o.Version = "bench";
  o.PeerOK = termhost::testing::uidPeerCheck();

  auto link = connect(o);
  if (!link) {
    state.SkipWithError("no keeper");
    return;
  }
  auto m = newManager(link);
  std::vector<std::uint8_t> noise(held);
  std::mt19937 rng(7);
  for (auto& b : noise) b = static_cast<std::uint8_t>(0x20 + rng() % 95);
  for (int i = 0; i < kSessions; ++i) {
    std::lock_guard lk(m->mu());
    auto s = m->spawnIn("s" + std::to_string(i), 0, 80, 24);
    if (!s) {
      state.SkipWithError(s.error().c_str());
      return;
    }
    m->addSessionLocked(*s, termhost::Actor{});
    (*s)->ring.append(base::ByteView(noise));
  }

  std::vector<std::shared_ptr<termhost::Manager>> old;  // handed-over managers
  double handoffMs = 0, adoptMs = 0, oldEndMs = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const int handed = m->Handoff();
    const auto t1 = Clock::now();
    // The old daemon exits once its tasks have ended (not counted in the round's time).
    m->WaitTasks(15s);
    const auto t1e = Clock::now();
    oldEndMs += std::chrono::duration<double, std::milli>(t1e - t1).count();
    auto next = connect(o);
    std::vector<termhost::KeptSession> shells;
    if (next) {
      if (auto l = next->Client()->List()) shells = std::move(*l);
    }
    auto nm = next ? newManager(next) : nullptr;
    const auto ids = nm ? nm->Adopt(std::move(shells)) : std::vector<std::uint32_t>{};
    const auto t2 = Clock::now();
    if (handed != kSessions || static_cast<int>(ids.size()) != kSessions) {
      state.SkipWithError("sessions lost in the hand-over");
      break;
    }
    {
      std::lock_guard lk(nm->mu());
      for (auto id : ids) {
        if (nm->sessionLocked(id)->ring.size() < held) {  // plus the prompt, when not full
          state.SkipWithError("scrollback lost in the hand-over");
          break;
        }
      }
    }
    state.SetIterationTime(std::chrono::duration<double>((t1 - t0) + (t2 - t1e)).count());
    handoffMs += std::chrono::duration<double, std::milli>(t1 - t0).count();
    adoptMs += std::chrono::duration<double, std::milli>(t2 - t1e).count();

    old.push_back(std::move(m));
    m = std::move(nm);
    link = std::move(next);
  }
  const double n = static_cast<double>(state.iterations());
  if (n > 0) {
    state.counters["handoff_ms"] = handoffMs / n;
    state.counters["adopt_ms"] = adoptMs / n;
    state.counters["old_end_ms"] = oldEndMs / n;
  }
  state.counters["scrollback_KiB"] = static_cast<double>(held) / 1024;

  if (m) {
    m->Stop();
    m->WaitTasks(30s);
  }
  for (auto& om : old) om->WaitTasks(30s);
  termhost::testing::stopTestKeeper(dir);
}
BENCHMARK(BM_HandoffAndAdopt8)
    ->Arg(kRing)
    ->Arg(64 * 1024)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
