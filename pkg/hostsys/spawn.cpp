#include "pkg/hostsys/spawn.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "pkg/hostsys/seat_handover.h"
#include "pkg/termhost/install/install.h"
#include "pkg/termhost/install/privdrop_unix.h"
#include "pkg/termhost/proto/audit.h"
#include "platform/syslayout.h"

namespace mossgate::hostsys {

namespace {

// One started daemon, shared by the functions of its Proc.
struct ProcState {
  std::unique_ptr<termhost::StepCommand> cmd;
  std::unique_ptr<SeatHandover> seat;
  pid_t pid = -1;
  LogFunc logf;

  std::mutex mu;
  std::condition_variable cv;
  bool waiting = false;  // a Wait reaps the process
  bool zombie = false;   // the process has exited; its id may be reaped at any moment
  bool exited = false;   // reaped, err holds its exit error
  std::string err;

  std::string wait() {
    std::unique_lock lk(mu);
    if (waiting) {
      cv.wait(lk, [&] { return exited; });
      return err;
    }
    waiting = true;
    lk.unlock();
    // Wait without reaping and mark the process gone before reaping it, so that a stop
    // never signals an id the system may have given to another process.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    {
      std::lock_guard g(mu);
      zombie = true;
    }
    std::string e = cmd->wait();
    if (seat) seat->Join();
    lk.lock();
    err = std::move(e);
    exited = true;
    cv.notify_all();
    return err;
  }

  void terminate(int sig, std::chrono::nanoseconds limit) {
    std::unique_lock lk(mu);
    if (zombie) return;
    ::kill(pid, sig);
    if (cv.wait_for(lk, limit, [&] { return exited; })) return;
    if (zombie) return;
    if (logf) logf(termhost::AuditLine("owner_daemon_sigkill").num("pid", pid));
    ::kill(pid, SIGKILL);
  }
};

}  // namespace

std::vector<std::string> ownerDaemonArgs() { return {"run", "--log"}; }
std::vector<std::string> seatDaemonArgs() { return {"run", "--log", "--seat"}; }

SpawnFunc spawnDaemonArgs(std::string program, std::vector<std::string> args, LogFunc logf, SpawnLimits limits) {
  const bool seatArg = std::find(args.begin(), args.end(), "--seat") != args.end();
  return [program = std::move(program), args = std::move(args), logf = std::move(logf), limits,
          seatArg](const Account& a) -> std::expected<Proc, std::string> {
    auto st = std::make_shared<ProcState>();
    st->logf = logf;
    st->cmd = termhost::UserStepCommand(program, args, a.UID, a.GID, a.Groups,
                                        termhost::UserStepEnv(a.Name, a.Home, termhost::processEnv));
    st->cmd->setStderr(STDERR_FILENO);
    if (seatArg || !a.Seat.empty()) {
      auto h = attachSeatHandover(*st->cmd, a.Seat);
      if (!h) return std::unexpected(h.error());
      st->seat = std::move(*h);
    }
    auto started = st->cmd->start();
    if (st->seat) st->seat->AfterStart(started.has_value());
    if (!started) return std::unexpected(started.error());
    st->pid = st->cmd->pid();

    Proc p;
    p.Pid = st->pid;
    p.Wait = [st] { return st->wait(); };
    p.Kill = [st, limit = limits.Kill] { st->terminate(SIGTERM, limit); };
    p.Handoff = [st, limit = limits.Handoff] { st->terminate(SIGUSR2, limit); };
    return p;
  };
}

SpawnFunc rootCopySpawn(std::vector<std::string> args, LogFunc logf) {
  return spawnDaemonArgs(platform::sysPath(platform::kSysRootCopy), std::move(args), std::move(logf));
}

}  // namespace mossgate::hostsys
