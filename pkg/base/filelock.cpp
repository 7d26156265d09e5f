#include "pkg/base/filelock.h"

#include <cerrno>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>
#include <sys/file.h>
#include <thread>

#include "pkg/base/files.h"

namespace mossgate::base {

namespace {

// The signal that interrupts a blocked lock wait; its handler does nothing, and it is
// installed without SA_RESTART so that flock returns EINTR.
int lockWaitSignal() {
  static const int sig = [] {
    const int s = SIGRTMIN + 3;
    struct sigaction sa {};
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    ::sigaction(s, &sa, nullptr);
    return s;
  }();
  return sig;
}

// A periodic timer that sends lockWaitSignal to the calling thread every 50 ms while
// it waits, with that signal unblocked for the thread. arm() is false when no timer
// could be made; the caller then polls instead of blocking.
class LockWaitTimer {
 public:
  LockWaitTimer() {
    const int sig = lockWaitSignal();
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &set, &oldMask_);
    struct sigevent ev {};
    ev.sigev_notify = SIGEV_THREAD_ID;
    ev.sigev_signo = sig;
    ev._sigev_un._tid = static_cast<pid_t>(::syscall(SYS_gettid));
    ok_ = ::timer_create(CLOCK_MONOTONIC, &ev, &timer_) == 0;
  }
  ~LockWaitTimer() {
    if (ok_) ::timer_delete(timer_);
    ::pthread_sigmask(SIG_SETMASK, &oldMask_, nullptr);
  }
  LockWaitTimer(const LockWaitTimer&) = delete;
  LockWaitTimer& operator=(const LockWaitTimer&) = delete;

  bool arm() {
    if (!ok_) return false;
    struct itimerspec its {};
    its.it_value.tv_nsec = 50'000'000;
    its.it_interval.tv_nsec = 50'000'000;
    return ::timer_settime(timer_, 0, &its, nullptr) == 0;
  }

 private:
  timer_t timer_{};
  sigset_t oldMask_{};
  bool ok_ = false;
};

}  // namespace


void FileLock::release() {
  if (!fd_.valid()) return;
  (void)::flock(fd_.get(), LOCK_UN);
  fd_.reset();
}

std::expected<FileLock, std::string> lockFile(const std::string& path,
                                              std::chrono::milliseconds wait) {
  OwnedFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(fileErrorText("open", path, errno));

  // flock has no time-out of its own. A first attempt does not block; after that the
  // thread blocks in flock, so that the kernel wakes it when the holder lets go (a
  // waiter that only polled could miss every short gap between a busy holder's
  // updates). A timer of this thread interrupts the wait every 50 milliseconds, and the
  // loop gives up at the deadline.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(fd));
  if (errno != EWOULDBLOCK && errno != EINTR) return std::unexpected(fileErrorText("flock", path, errno));
  const auto deadline = std::chrono::steady_clock::now() + wait;
  LockWaitTimer timer;
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return std::unexpected(fileErrorText("flock", path, ETIMEDOUT));
    const bool timed = timer.arm();
    if (::flock(fd.get(), timed ? LOCK_EX : (LOCK_EX | LOCK_NB)) == 0) return FileLock(std::move(fd));
    const int err = errno;
    if (err != EINTR && err != EWOULDBLOCK) return std::unexpected(fileErrorText("flock", path, err));
    if (!timed) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace mossgate::base
