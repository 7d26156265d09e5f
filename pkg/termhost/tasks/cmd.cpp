#include "pkg/termhost/tasks/cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/fd.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/exec/spawn.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/tasks/run.h"
#include "platform/lookpath.h"
#include "platform/subprocess.h"

extern char** environ;

namespace mossgate::termhost {

std::size_t taskTail::Write(std::string_view b) {
  b_.append(b);
  if (b_.size() > 2 * max_) b_ = b_.substr(b_.size() - max_);
  return b.size();
}

std::string taskTail::bytes() const {
  return b_.size() > max_ ? b_.substr(b_.size() - max_) : b_;
}

std::string taskOutTail(std::string_view out) {
  if (out.size() > kTaskOutTailMax) {
    out = out.substr(out.size() - kTaskOutTailMax);
    while (!out.empty() && (static_cast<unsigned char>(out[0]) & 0xC0) == 0x80) out.remove_prefix(1);
  }
  // Go's strings.ToValidUTF8(out, "?"): one "?" per run of invalid bytes.
  std::string s;
  s.reserve(out.size());
  bool inBad = false;
  while (!out.empty()) {
    const base::DecodedRune d = base::decodeRune(out);
    if (d.rune == base::kRuneError && d.width == 1) {
      if (!inBad) s.push_back('?');
      inBad = true;
      out.remove_prefix(1);
      continue;
    }
    inBad = false;
    s.append(out.substr(0, d.width));
    out.remove_prefix(d.width);
  }
  return s;
}

namespace {

using Clock = std::chrono::steady_clock;

std::string errnoText(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

}  // namespace

TaskCmdResult taskPlatformRun(const TaskCmdCtx& cmd) {
  TaskCmdResult res;
  std::vector<std::string> argv = cmd.Argv;
  if (argv.empty()) {
    std::string sh = LoginShell();
    if (sh.empty()) sh = "/bin/sh";
    argv = {sh, "-lc", cmd.Line};
  }
  if (cmd.Ctx && cmd.Ctx->done()) {
    res.Err = cmd.Ctx->err();
    return res;
  }
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    res.Err = errnoText("pipe", errno);
    return res;
  }
  base::OwnedFd rd(p[0]), wr(p[1]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, wr.get(), 2);
  if (!cmd.Dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, cmd.Dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setpgroup(&attr, 0);
  platform::SetFreshSignals(attr, POSIX_SPAWN_SETPGROUP);

  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envCopy = cmd.Env.value_or(std::vector<std::string>{});
  std::vector<char*> cenv;
  for (auto& e : envCopy) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  char** envp = cmd.Env ? cenv.data() : environ;

  pid_t pid = -1;
  // A bare program name is found here, with the daemon's search path, before the child
  // changes into the task's folder: a file of that folder never runs through an empty
  // or relative entry of PATH.
  auto prog = platform::LookPath(argv[0]);
  const int rc = prog ? ::posix_spawn(&pid, prog->c_str(), &fa, &attr, cargv.data(), envp) : 0;
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  wr.reset();
  if (!prog) {
    res.Err = prog.error();
    return res;
  }
  if (rc != 0) {
    res.Err = errnoText("fork/exec " + *prog, rc);
    return res;
  }
  (void)::fcntl(rd.get(), F_SETFL, O_NONBLOCK);

  taskTail tail(cmd.OutMax);
  bool exited = false, killed = false;
  int status = 0;
  std::optional<Clock::time_point> grace;  // the 5 seconds after the exit or the kill
  const auto reap = [&](int flags) {
    if (exited) return;
    int st = 0;
    pid_t r;
    while ((r = ::waitpid(pid, &st, flags)) < 0 && errno == EINTR) {
    }
    if (r == pid) {
      exited = true;
      status = st;
      if (!grace) grace = Clock::now();
    }
  };
  for (;;) {
    reap(WNOHANG);
    if (!killed && cmd.Ctx && cmd.Ctx->done()) {
      // The deadline or an early end: the whole group goes.
      ::kill(-pid, SIGKILL);
      killed = true;
      if (!grace || !exited) grace = Clock::now();
    }
    if (rd.valid()) {
      pollfd pf{rd.get(), POLLIN, 0};
      const int ready = ::poll(&pf, 1, 50);
      if (ready > 0) {
        char buf[16384];
        for (;;) {
          const ssize_t got = ::read(rd.get(), buf, sizeof buf);
          if (got > 0) {
            tail.Write(std::string_view(buf, static_cast<std::size_t>(got)));
            continue;
          }
          if (got < 0 && errno == EINTR) continue;
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) rd.reset();
          break;
        }
      }
    } else if (!exited) {
      ::usleep(50'000);
    }
    if (exited && !rd.valid()) break;
    if (grace && Clock::now() - *grace >= kTaskWaitDelay) {
      if (!exited) {
        ::kill(pid, SIGKILL);
        reap(0);
      }
      // A descendant still holds the output: it is closed, and the command's own exit
      // status stands.
      rd.reset();
      break;
    }
  }
  res.Out = tail.bytes();
  if (WIFEXITED(status)) res.Code = WEXITSTATUS(status);
  else res.Code = -1;
  return res;
}


// ---- Starting a run's command ------------------------------------------------------

std::string TaskRuns::home() const { return cfg_.Home.empty() ? execHomeDir() : cfg_.Home; }

std::vector<std::string> TaskRuns::env() const {
  if (cfg_.Env) return cfg_.Env();
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

void TaskRuns::taskSpawnLocked(Manager& m, const TaskOpenPtr& o, std::string_view allow, TaskCmdCtx cmd) {
  (void)m;
  taskPhaseLocked(o, kTaskPhaseRunning);
  const std::int64_t secs = o->task.Action.TimeoutS > 0 ? o->task.Action.TimeoutS : kTaskTimeoutDefault;
  base::ContextPtr ctx = base::Context::withTimeout(base::Context::background(), std::chrono::seconds(secs));
  o->cancel = [ctx] { ctx->cancel(); };
  cmd.Ctx = ctx;
  cmd.OutMax = kTaskOutTailMax;

  AuditLine l("task_cmd");
  l.word("id", o->run.Run).word("allow", allow);
  if (!cfg_.AuditCommands || cfg_.AuditCommands()) l.text("cmd", o->task.Action.Cmd, kTaskAuditCmdMax);
  st_.audit(l.str());

  const auto& sc = st_.config();
  TaskCmdRunner runner = sc && sc->RunCmd ? sc->RunCmd : TaskCmdRunner(taskPlatformRun);
  wg_.Go([this, &m, o, ctx, runner = std::move(runner), cmd = std::move(cmd)] {
    const TaskCmdResult res = runner(cmd);
    const auto dl = ctx->deadline();
    const bool timedOut = dl && std::chrono::steady_clock::now() >= *dl;
    {
      std::lock_guard lk(m.mu());
      if (openLocked(o->run.Run) == o) {
        const std::string out = taskOutTail(res.Out);
        const base::SysTime t = now();
        if (timedOut)
          taskEndLocked(m, o, kTaskFailed, kTaskTimeout, std::nullopt, out, t);
        else if (!res.Err.empty())
          taskEndLocked(m, o, kTaskFailed, kTaskNotStarted, std::nullopt, out, t);
        else if (res.Code != 0)
          taskEndLocked(m, o, kTaskFailed, kTaskExitCode, res.Code, out, t);
        else
          taskEndLocked(m, o, kTaskOK, "", 0, out, t);
      }
    }
    ctx->cancel();
  });
}

}  // namespace mossgate::termhost
