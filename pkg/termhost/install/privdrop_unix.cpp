#include "pkg/termhost/install/privdrop_unix.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "pkg/base/files.h"
#include "platform/subprocess.h"

namespace mossgate::termhost {

namespace {

struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

bool sameCredentials(std::uint32_t uid, std::uint32_t gid, const std::vector<std::uint32_t>& groups) {
  if (::getuid() != uid || ::geteuid() != uid || ::getgid() != gid || ::getegid() != gid) return false;
  int n = ::getgroups(0, nullptr);
  if (n < 0) return false;
  std::vector<gid_t> have(static_cast<std::size_t>(n));
  if (n > 0 && ::getgroups(n, have.data()) != n) return false;
  std::vector<gid_t> want(groups.begin(), groups.end());
  std::sort(have.begin(), have.end());
  have.erase(std::unique(have.begin(), have.end()), have.end());
  std::sort(want.begin(), want.end());
  want.erase(std::unique(want.begin(), want.end()), want.end());
  return have == want;
}

// In the child: report errno on the pipe and end. Only async-signal-safe calls.
[[noreturn]] void childFail(int pipeFd) {
  int e = errno;
  ssize_t r;
  do {
    r = ::write(pipeFd, &e, sizeof e);
  } while (r < 0 && errno == EINTR);
  ::_exit(127);
}

}  // namespace

StepCommand::StepCommand(std::string path, std::vector<std::string> args, std::uint32_t uid, std::uint32_t gid,
                         std::vector<std::uint32_t> groups, std::vector<std::string> env)
    : path_(std::move(path)),
      args_(std::move(args)),
      uid_(uid),
      gid_(gid),
      groups_(std::move(groups)),
      env_(std::move(env)) {}

StepCommand::~StepCommand() {
  reg_.reset();
  if (pid_ > 0 && !reaped_) {
    {
      std::lock_guard lk(mu_);
      if (!exited_) killLocked();
    }
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
}

void StepCommand::bindContext(base::ContextPtr ctx) { ctx_ = std::move(ctx); }

void StepCommand::killLocked() {
  if (pid_ <= 0) return;
  if (ctx_) ::kill(-pid_, SIGKILL);
  else ::kill(pid_, SIGKILL);
}

std::expected<void, std::string> StepCommand::start() {
  if (pid_ > 0) return std::unexpected(std::string("exec: already started"));
  if (ctx_ && ctx_->done()) return std::unexpected(ctx_->err());
  auto forkErr = [this](int e) { return std::unexpected(base::fileErrorText("fork/exec", path_, e)); };

  // Everything the child needs is prepared here: after fork only async-signal-safe calls.
  std::vector<char*> argv;
  argv.push_back(path_.data());
  for (auto& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env_) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<gid_t> gids(groups_.begin(), groups_.end());
  const bool changeCreds = !sameCredentials(uid_, gid_, groups_);
  const bool newGroup = ctx_ != nullptr;

  // Sources of the child's descriptors 0 .. total-1: the standard streams, then extras.
  const int total = 3 + static_cast<int>(extra_.size());
  Fd devnull;
  std::vector<int> src(static_cast<std::size_t>(total));
  for (int i = 0; i < 3; ++i) {
    src[i] = stdio_[i];
    if (src[i] < 0) {
      if (devnull.fd < 0) devnull.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
      if (devnull.fd < 0) return forkErr(errno);
      src[i] = devnull.fd;
    }
  }
  for (std::size_t i = 0; i < extra_.size(); ++i) {
    if (extra_[i] < 0) return forkErr(EBADF);
    src[3 + i] = extra_[i];
  }
  int pfd[2];
  if (::pipe2(pfd, O_CLOEXEC) != 0) return forkErr(errno);
  Fd rd(pfd[0]), wr(pfd[1]);

  // The lock keeps a context kill from running before pid_ is known.
  std::unique_lock lk(mu_);
  pid_t pid = ::fork();
  if (pid < 0) return forkErr(errno);
  if (pid == 0) {
    int errFd = wr.fd;
    if (newGroup && ::setpgid(0, 0) != 0) childFail(errFd);
    sigset_t none;
    sigemptyset(&none);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s) {
      if (s == SIGKILL || s == SIGSTOP) continue;
      ::sigaction(s, &dfl, nullptr);
    }
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (changeCreds) {
      if (::setgroups(gids.size(), gids.empty() ? nullptr : gids.data()) != 0) childFail(errFd);
      if (::setgid(gid_) != 0) childFail(errFd);
      if (::setuid(uid_) != 0) childFail(errFd);
    }
    if (::chdir(dir_.c_str()) != 0) childFail(errFd);
    // The error pipe and every source that sits where another descriptor goes move
    // above the range first, so that no dup2 overwrites a later source.
    if (errFd < total) {
      int moved = ::fcntl(errFd, F_DUPFD_CLOEXEC, total);
      if (moved < 0) childFail(errFd);
      errFd = moved;
    }
    for (int i = 0; i < total; ++i) {
      if (src[i] < total && src[i] != i) {
        int old = src[i];
        int moved = ::fcntl(old, F_DUPFD_CLOEXEC, total);
        if (moved < 0) childFail(errFd);
        for (int j = i; j < total; ++j)
          if (src[j] == old) src[j] = moved;
      }
    }
    for (int i = 0; i < total; ++i) {
      if (src[i] == i) {
        int fl = ::fcntl(i, F_GETFD);
        if (fl < 0 || ::fcntl(i, F_SETFD, fl & ~FD_CLOEXEC) != 0) childFail(errFd);
      } else if (::dup2(src[i], i) < 0) {
        childFail(errFd);
      }
    }
    // Only 0 .. total-1 (and the close-on-exec error pipe) go further.
    if (errFd > total) ::close_range(static_cast<unsigned>(total), static_cast<unsigned>(errFd - 1), 0);
    ::close_range(static_cast<unsigned>(errFd + 1), ~0U, 0);
    ::execve(path_.c_str(), argv.data(), envp.data());
    childFail(errFd);
  }
  pid_ = pid;
  if (newGroup) ::setpgid(pid, pid);  // also here, so that a kill right away finds the group
  lk.unlock();
  wr.fd = (::close(wr.fd), -1);

  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(rd.fd, &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard g(mu_);
    exited_ = reaped_ = true;
    pid_ = -1;
    return forkErr(childErr);
  }
  if (ctx_) {
    reg_ = ctx_->onDone([this] {
      std::lock_guard g(mu_);
      if (!exited_) killLocked();
    });
  }
  return {};
}

std::string StepCommand::wait() {
  if (pid_ <= 0) return "exec: not started";
  if (reaped_) return "exec: Wait was already called";
  // Wait without reaping, mark the child exited under the lock, and only then reap it:
  // the context's kill never signals a process id that may have been reused.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) break;
  }
  {
    std::lock_guard g(mu_);
    exited_ = true;
  }
  reg_.reset();
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  exitCode_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return platform::ExitText(st);
}

std::unique_ptr<StepCommand> UserStepCommand(std::string path, std::vector<std::string> args, std::uint32_t uid,
                                             std::uint32_t gid, std::vector<std::uint32_t> groups,
                                             std::vector<std::string> env) {
  return std::make_unique<StepCommand>(std::move(path), std::move(args), uid, gid, std::move(groups),
                                       std::move(env));
}

std::unique_ptr<StepCommand> UserStepCommandContext(base::ContextPtr ctx, std::string path,
                                                    std::vector<std::string> args, std::uint32_t uid,
                                                    std::uint32_t gid, std::vector<std::uint32_t> groups,
                                                    std::vector<std::string> env) {
  auto c = UserStepCommand(std::move(path), std::move(args), uid, gid, std::move(groups), std::move(env));
  c->bindContext(std::move(ctx));
  return c;
}

StepOutput runCaptured(StepCommand& cmd, int errFd) {
  StepOutput r;
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) {
    r.err = base::fileErrorText("pipe", "", errno);
    return r;
  }
  Fd rd(p[0]), wr(p[1]);
  cmd.setStdout(wr.fd);
  cmd.setStderr(errFd);
  auto started = cmd.start();
  wr.fd = (::close(wr.fd), -1);
  if (!started) {
    r.err = started.error();
    return r;
  }
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(rd.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.out.append(buf, static_cast<std::size_t>(n));
  }
  r.err = cmd.wait();
  return r;
}

}  // namespace mossgate::termhost
