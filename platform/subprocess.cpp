#include "platform/subprocess.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/timefmt.h"
#include "platform/lookpath.h"

extern char** environ;

namespace mossgate::platform {
namespace {

using base::OwnedFd;

struct Pipe {
  OwnedFd r, w;
};

std::optional<Pipe> makePipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{OwnedFd(p[0]), OwnedFd(p[1])};
}

// Blocks SIGPIPE on this thread while the child's input is written, so that writing to
// a child that has gone fails with EPIPE instead of ending the process; a SIGPIPE raised
// meanwhile is consumed before the old mask comes back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &s, &old_);
  }
  ~SigpipeBlock() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGPIPE);
    const timespec zero{0, 0};
    while (::sigtimedwait(&s, nullptr, &zero) > 0) {
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t old_;
};

}  // namespace

std::string SignalName(int sig) {
  const char* name = ::strsignal(sig);
  std::string text = name && *name ? name : "signal " + std::to_string(sig);
  if (text.rfind("Unknown signal", 0) == 0 || text.rfind("Real-time signal", 0) == 0)
    text = "signal " + std::to_string(sig);
  text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

void SetFreshSignals(posix_spawnattr_t& attr, short extraFlags) {
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
}

std::string ExitText(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st) == 0 ? std::string() : "exit status " + std::to_string(WEXITSTATUS(st));
  if (WIFSIGNALED(st)) return "signal: " + SignalName(WTERMSIG(st));
  return "exit status -1";
}

RunResult Run(const RunRequest& req) {
  RunResult r;
  if (req.argv.empty()) {
    r.err = "exec: no command";
    return r;
  }
  if (req.ctx && req.ctx->done()) {
    r.err = req.ctx->err();
    return r;
  }
  if (!req.dir.empty()) {
    // Checked here so that the error names the folder rather than the program.
    struct stat st{};
    const int bad = ::stat(req.dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (bad != 0) {
      r.err = base::fileErrorText("chdir", req.dir, bad);
      return r;
    }
  }
  // A bare name is resolved here, with this process's PATH, before the child changes
  // folder: the child never searches, so a folder's own program of that name cannot run
  // through an empty or relative PATH entry.
  auto found = LookPath(req.argv[0]);
  if (!found) {
    r.err = std::move(found.error());
    return r;
  }
  const std::string prog = std::move(*found);
  auto out = makePipe();
  auto errp = req.combined ? std::optional<Pipe>(Pipe{}) : makePipe();
  auto in = req.input.empty() ? std::optional<Pipe>(Pipe{}) : makePipe();
  // The context's end wakes the loop below through a pipe of its own.
  auto wake = req.ctx ? makePipe() : std::optional<Pipe>(Pipe{});
  if (!out || !errp || !in || !wake) {
    r.err = base::fileErrorText("pipe", "", errno);
    return r;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (req.input.empty()) {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&fa, in->r.get(), 0);
  }
  posix_spawn_file_actions_adddup2(&fa, out->w.get(), 1);
  posix_spawn_file_actions_adddup2(&fa, req.combined ? out->w.get() : errp->w.get(), 2);
  if (!req.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, req.dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  if (req.ownGroup) posix_spawnattr_setpgroup(&attr, 0);
  SetFreshSignals(attr, req.ownGroup ? POSIX_SPAWN_SETPGROUP : 0);

  std::vector<std::string> argv = req.argv;
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envCopy = req.env.value_or(std::vector<std::string>{});
  std::vector<char*> cenv;
  for (auto& e : envCopy) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  char** envp = req.env ? cenv.data() : environ;

  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, cargv.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  out->w.reset();
  errp->w.reset();
  in->r.reset();
  if (rc != 0) {
    r.err = base::fileErrorText("fork/exec", prog, rc);
    return r;
  }

  const auto killIt = [&] { ::kill(req.ownGroup ? -pid : pid, SIGKILL); };
  base::Context::Registration onEnd;
  if (req.ctx) {
    (void)::fcntl(wake->w.get(), F_SETFL, O_NONBLOCK);
    onEnd = req.ctx->onDone([fd = wake->w.get()] {
      const char b = 1;
      (void)!::write(fd, &b, 1);
    });
  }

  SigpipeBlock noSigpipe;
  std::size_t written = 0;
  if (!req.input.empty()) (void)::fcntl(in->w.get(), F_SETFL, O_NONBLOCK);
  const bool hasLimit = req.limit.count() > 0;
  const auto until = std::chrono::steady_clock::now() + req.limit;
  while (out->r.valid() || errp->r.valid()) {
    int waitMs = -1;
    if (hasLimit) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        r.timedOut = true;
        killIt();
        break;
      }
      waitMs = static_cast<int>(std::min<long long>(left.count(), 1000));
    }
    pollfd pf[4];
    int n = 0;
    int iOut = -1, iErr = -1, iIn = -1, iWake = -1;
    if (out->r.valid()) iOut = n, pf[n++] = {out->r.get(), POLLIN, 0};
    if (errp->r.valid()) iErr = n, pf[n++] = {errp->r.get(), POLLIN, 0};
    if (in->w.valid()) iIn = n, pf[n++] = {in->w.get(), POLLOUT, 0};
    if (wake->r.valid()) iWake = n, pf[n++] = {wake->r.get(), POLLIN, 0};
    const int ready = ::poll(pf, static_cast<nfds_t>(n), waitMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (iWake >= 0 && pf[iWake].revents != 0) {
      killIt();
      break;
    }
    auto drain = [cap = req.maxOut](OwnedFd& fd, std::string& into) {
      char buf[16384];
      const ssize_t got = ::read(fd.get(), buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
      if (got <= 0) {
        fd.reset();
        return;
      }
      std::size_t keep = static_cast<std::size_t>(got);
      if (cap > 0) keep = into.size() >= cap ? 0 : std::min(keep, cap - into.size());
      into.append(buf, keep);
    };
    if (iOut >= 0 && pf[iOut].revents != 0) drain(out->r, r.out);
    if (iErr >= 0 && pf[iErr].revents != 0) drain(errp->r, r.errOut);
    if (iIn >= 0 && pf[iIn].revents != 0) {
      const ssize_t put = ::write(in->w.get(), req.input.data() + written, req.input.size() - written);
      if (put > 0) written += static_cast<std::size_t>(put);
      if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == req.input.size()) in->w.reset();
    }
  }
  onEnd.reset();
  in->w.reset();
  out->r.reset();
  errp->r.reset();
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) r.exitCode = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) r.signal = WTERMSIG(st);
  r.err = r.timedOut ? "timed out after " + base::formatDuration(req.limit) : ExitText(st);
  return r;
}

RunResult RunCombined(const std::vector<std::string>& argv, std::chrono::nanoseconds limit) {
  RunRequest req;
  req.argv = argv;
  req.limit = limit;
  return Run(req);
}

}  // namespace mossgate::platform
