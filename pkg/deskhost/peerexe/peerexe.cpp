#include "pkg/deskhost/peerexe/peerexe.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "build_config.h"
#include "pkg/base/fd.h"
#include "platform/paths.h"

namespace mossgate::deskhost::peerexe {
namespace {

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

std::string errnoText(std::string_view what, int err) {
  return "peerexe: " + std::string(what) + ": " + std::strerror(err);
}

// Whether the process behind pidfd still exists (a zombie counts as gone below, where
// its /proc/<pid>/exe can no longer be read).
bool alive(int pidfd) {
  return ::syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
}

class ExePin final : public Pinned {
 public:
  ExePin(base::OwnedFd pidfd, pid_t pid, dev_t dev, ino_t ino)
      : pidfd_(std::move(pidfd)), pid_(pid), dev_(dev), ino_(ino) {}

  void Close() override {
    std::lock_guard lk(mu_);
    pidfd_.reset();
  }

  std::expected<void, std::string> Same() override {
    std::lock_guard lk(mu_);
    if (!pidfd_.valid()) return std::unexpected(std::string("peerexe: pin closed"));
    struct stat st{};
    const std::string exe = "/proc/" + std::to_string(pid_) + "/exe";
    // The pidfd is checked after the read too: a pid reused by another process between
    // the two would otherwise pass for the pinned one.
    if (!alive(pidfd_.get()) || ::stat(exe.c_str(), &st) != 0 || !alive(pidfd_.get()))
      return std::unexpected(std::string("peerexe: peer process is gone"));
    if (st.st_dev != dev_ || st.st_ino != ino_)
      return std::unexpected(std::string("peerexe: peer runs another program"));
    return {};
  }

 private:
  std::mutex mu_;
  base::OwnedFd pidfd_;
  pid_t pid_;
  dev_t dev_;
  ino_t ino_;
};

}  // namespace

PinResult PinExecutable(int fd, std::string_view expected) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(errnoText("peer credentials", errno));
  if (cred.pid <= 0) return std::unexpected(std::string("peerexe: peer has no process"));
  // The kernel's pidfd of the peer, when it offers one, names the very process that
  // connected; otherwise the pid is opened now and checked to be alive below.
  int pfd = -1;
  len = sizeof pfd;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERPIDFD, &pfd, &len) != 0 || pfd < 0)
    pfd = static_cast<int>(::syscall(SYS_pidfd_open, cred.pid, 0));
  if (pfd < 0) return std::unexpected(errnoText("pidfd", errno));
  ::fcntl(pfd, F_SETFD, FD_CLOEXEC);
  base::OwnedFd pidfd(pfd);

  struct stat want{};
  if (::stat(std::string(expected).c_str(), &want) != 0)
    return std::unexpected(errnoText("expected program", errno));
  auto pin = std::make_unique<ExePin>(std::move(pidfd), cred.pid, want.st_dev, want.st_ino);
  if (auto same = pin->Same(); !same) return std::unexpected(same.error());
  return pin;
}

PinResult Pin(int fd) {
  if constexpr (build::isReleaseBuild()) {
    return PinExecutable(fd, platform::kDeskAgentProgram);
  } else {
    (void)fd;
    return std::make_unique<NoPin>();
  }
}

std::function<void()> OpenDumpWindow() {
  return [] {};
}

}  // namespace mossgate::deskhost::peerexe
