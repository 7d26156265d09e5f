// Background job output through the job readers, next to the same command piped to
// `cat >/dev/null`, in the same run.
//
// Ours: a session manager with the background jobs and a command-line client; the job
// `head -c <MG_BENCH_MB MiB, default 1024> /dev/zero` is launched and timed until it has
// exited with every byte read into its ring.
// Theirs: `sh -c 'head -c ... /dev/zero | cat >/dev/null'`, timed until it exits.
// Meanwhile a probe thread takes the manager's lock every 100 microseconds; its longest
// wait bounds the lock's longest hold by the readers (ring appends and trims).
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "pkg/termhost/assist/hostjobs.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "test/support/controller.h"

extern char** environ;

namespace {

using namespace mossgate;
using namespace mossgate::termhost;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::uint64_t envNum(const char* name, std::uint64_t def) {
  const char* v = std::getenv(name);
  return v && *v ? std::strtoull(v, nullptr, 10) : def;
}

double runPeer(const std::string& line) {
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const char* argv[] = {"/bin/sh", "-c", line.c_str(), nullptr};
  if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  int st = 0;
  ::waitpid(pid, &st, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const std::uint64_t mib = envNum("MG_BENCH_MB", 1024);
  const std::string head = "head -c " + std::to_string(mib << 20) + " /dev/zero";

  ManagerConfig cfg;
  cfg.Housekeeping = 1h;
  cfg.SpawnEnv = PTYEnvSpawner({});
  HostJobsConfig hc;
  hc.Spawn = startUnixExec;
  auto jobs = std::make_shared<HostJobs>(hc);
  cfg.Features = {jobs};
  auto m = Manager::NewManager(std::move(cfg));
  testsupport::Controller ctl;
  Actor key;
  key.Kind = std::string(kActorCli);
  key.DelegID = "bench";
  key.Name = "bench";
  key.Perms = {"exec"};
  key.Expires = base::SysTime::max();
  auto c = Client::NewClientAs(m, "bench", ctl.sendFn(), key);
  if (!c) {
    std::fprintf(stderr, "client: %s\n", c.error().c_str());
    return 1;
  }
  ctl.bind([](const Frame&) { return std::string(); });

  std::atomic<bool> stop{false};
  std::atomic<double> lockMaxUs{0};
  auto probeLoop = [&] {
    while (!stop) {
      const auto t = Clock::now();
      { std::lock_guard lk(m->mu()); }
      const double us = std::chrono::duration<double, std::micro>(Clock::now() - t).count();
      if (us > lockMaxUs) lockMaxUs = us;
      std::this_thread::sleep_for(100us);
    }
  };
  // The same probe for one second with no job: what the machine's scheduling alone
  // makes it wait.
  std::thread idle(probeLoop);
  std::this_thread::sleep_for(1s);
  stop = true;
  idle.join();
  const double idleMaxUs = lockMaxUs.exchange(0);
  stop = false;
  std::thread probe(probeLoop);

  ExecStart s;
  s.Flags = kExecFlagArgv | kExecFlagBackground;
  s.Args = {"/bin/sh", "-c", head};
  const auto t0 = Clock::now();
  {
    std::unique_lock lk(m->mu());
    jobs->jobLaunchLocked(lk, **c, 1, false, s, s);
  }
  double ours = -1;
  std::int64_t bytes = 0;
  for (;;) {
    {
      std::lock_guard lk(m->mu());
      auto v = jobs->viewsLocked();
      if (!v.empty() && v[0].first.State == "exited") {
        ours = std::chrono::duration<double>(Clock::now() - t0).count();
        bytes = v[0].first.Bytes;
        break;
      }
    }
    std::this_thread::sleep_for(1ms);
  }
  stop = true;
  probe.join();
  const double theirs = runPeer(head + " | cat >/dev/null");

  const double mb = static_cast<double>(mib);
  std::printf("background job, %llu MiB (%lld bytes read): job readers %.0f MiB/s, pipe to cat %.0f MiB/s "
              "(ratio %.2f)\n",
              static_cast<unsigned long long>(mib), static_cast<long long>(bytes), mb / ours, mb / theirs,
              theirs / ours);
  std::printf("manager lock: longest wait during the job %.0f us (idle manager, same probe: %.0f us)\n",
              lockMaxUs.load(), idleMaxUs);
  (*c)->Close();
  m->Stop();
  m->WaitTasks(10s);
  return bytes == static_cast<std::int64_t>(mib << 20) ? 0 : 1;
}
