// Freeze latency of an agent's job: a real 8-process job (sh with 7 sleeps) in the
// foreground of a real PTY session, frozen by process control (target selection over
// /proc, the shell pinned first, every member stopped through the guarded signal) until
// every member is seen in state T; against the peer a user would type instead, `kill
// -s STOP -- -<pgid>` run from /bin/sh, timed to the same point. Each round resumes the
// job untimed.
//
// Expectation: well under 100 ms; the guarded path reads the table twice and each
// process once more, so it is a few times the cost of one group signal, and of the same
// order as starting the shell that sends the peer's signal.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "pkg/termhost/supervise/process_ctl.h"
#include "pkg/termhost/attn/state.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/session/sessions.h"
#include "platform/proctable.h"

namespace {

using namespace mossgate;
using namespace mossgate::termhost;
using Clock = std::chrono::steady_clock;

// One daemon with a session running the job.
struct Rig {
  std::shared_ptr<AttnFeature> f;
  std::shared_ptr<AttnPC> pc;
  std::shared_ptr<Manager> m;
  SessionPtr s;
  int shell = 0;
  std::vector<int> job;

  bool up() {
    ::setenv("SHELL", "/bin/sh", 1);
    ::unsetenv("ENV");
    AttnConfig cfg;
    cfg.Tick = std::chrono::milliseconds(-1);
    AttnCallouts co;
    pc = std::make_shared<AttnPC>();
    AttnPC::install(pc, co);
    f = std::make_shared<AttnFeature>(cfg, "", std::move(co));
    pc->bind(*f);
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.SpawnEnv = PTYEnvSpawner({});
    mc.Features = {f};
    m = Manager::NewManager(std::move(mc));
    {
      std::lock_guard lk(m->mu());
      auto r = m->spawnIn("bench", 0, 80, 24, nullptr);
      if (!r) return false;
      s = *r;
      Actor owner;
      owner.Kind = std::string(kActorWallet);
      m->addSessionLocked(s, owner);
    }
    shell = s->proc->Pid();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string line = "sh -c 'for i in 1 2 3 4 5 6 7; do sleep 600 & done; wait'\n";
    {
      std::lock_guard in(s->inputMu);
      if (!s->proc->Write(base::asBytes(line))) return false;
    }
    for (int i = 0; i < 500 && job.size() != 8; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      job.clear();
      auto t = platform::readProcTable();
      if (!t) continue;
      for (const auto& p : *t)
        if (p.sid == shell && p.pid != shell && !p.zombie()) job.push_back(p.pid);
    }
    return job.size() == 8;
  }

  void down() {
    if (m) {
      m->Stop();
      m->WaitTasks(std::chrono::seconds(20));
    }
  }

  bool allStopped() const {
    for (int pid : job) {
      auto p = platform::readProc(pid);
      if (!p || !p->stopped()) return false;
    }
    return true;
  }
  void awaitRunning() const {
    for (int i = 0; i < 2000; ++i) {
      bool any = false;
      for (int pid : job) {
        auto p = platform::readProc(pid);
        if (p && p->stopped()) any = true;
      }
      if (!any) return;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  // An accepted request for op with the session's current token.
  AttnCtlTarget target(const std::string& op) {
    f->AttnTick(*m);
    std::lock_guard lk(m->mu());
    attnSess* a = f->stateLocked(*s);
    auto [err, t] = pc->attnCtlCheckLocked(*a, s.get(), s->id, op, a->x.agTok);
    return t;
  }
};

Rig* rig() {
  static Rig* r = [] {
    auto* x = new Rig;
    if (!x->up()) {
      x->down();
      delete x;
      return static_cast<Rig*>(nullptr);
    }
    std::atexit([] {
      if (Rig* y = rig()) {
        for (int pid : y->job) ::kill(pid, SIGKILL);
        y->down();
      }
    });
    return x;
  }();
  return r;
}

void BM_FreezeJob8(benchmark::State& state) {
  Rig* r = rig();
  if (!r) {
    state.SkipWithError("no PTY session with its job");
    return;
  }
  for (auto _ : state) {
    const AttnCtlTarget freeze = r->target("freeze");
    const auto t0 = Clock::now();
    const AttnCtlResult res = r->pc->pcCtl(*r->m, freeze);
    while (!r->allStopped()) {
    }
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    if (!res.err.empty()) {
      state.SkipWithError(("freeze: " + res.err).c_str());
      return;
    }
    AttnCtlTarget resume = freeze;
    resume.Op = "resume";
    (void)r->pc->pcCtl(*r->m, resume);
    r->awaitRunning();
  }
}
BENCHMARK(BM_FreezeJob8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// The peer: a group stop typed at a shell.
void BM_ShellKillStopGroup8(benchmark::State& state) {
  Rig* r = rig();
  if (!r) {
    state.SkipWithError("no PTY session with its job");
    return;
  }
  auto pg = platform::readProc(r->job[0]);
  const std::string stop = "/bin/sh -c 'kill -s STOP -- -" + std::to_string(pg ? pg->pgid : 0) + "'";
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (std::system(stop.c_str()) != 0) {
      state.SkipWithError("kill -STOP failed");
      return;
    }
    while (!r->allStopped()) {
    }
    const auto t1 = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    ::kill(-pg->pgid, SIGCONT);
    r->awaitRunning();
  }
}
BENCHMARK(BM_ShellKillStopGroup8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
