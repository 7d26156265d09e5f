// Exclusive advisory locks on lock files in the state directory, which serialise the
// writers of a shared state file across processes (the daemon and short-lived
// commands).
//
// A lock file is opened for reading and writing, created with mode 0600 when absent,
// never through a symbolic link at its name, close-on-exec; its content is never used
// and it is never removed. The lock is an exclusive flock on it, so it ends at the
// latest when the holding process exits.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/base/fd.h"

namespace mossgate::termhost {

// The lock file of "controller_devices.json".
inline constexpr std::string_view kDevicesLockFile = "controller_devices.lock";

// How long a writer waits for a lock that another process holds before it gives up.
inline constexpr std::chrono::milliseconds kStateLockWait{10000};

// A held lock. Move-only; the lock is released (unlocked, then the file closed) when
// the object goes or release() is called. Not shared between threads.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { release(); }
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&& o) noexcept {
    if (this != &o) {
      release();
      fd_ = std::move(o.fd_);
    }
    return *this;
  }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  bool held() const { return fd_.valid(); }
  void release();

 private:
  friend std::expected<FileLock, std::string> lockFile(const std::string&,
                                                       std::chrono::milliseconds);
  explicit FileLock(base::OwnedFd fd) : fd_(std::move(fd)) {}
  base::OwnedFd fd_;
};

// Opens path as a lock file and takes the exclusive lock, waiting at most wait while
// another holder has it. Errors, in the daemon's file-error form: "open <path>: …" when
// the file cannot be opened (also when path is a symbolic link), "flock <path>: …" when
// locking fails, and "flock <path>: connection timed out" when the wait ran out.
std::expected<FileLock, std::string> lockFile(const std::string& path,
                                              std::chrono::milliseconds wait);

// The device store's lock: "controller_devices.lock" in dir.
std::expected<FileLock, std::string> lockDevicesFile(const std::string& dir,
                                                     std::chrono::milliseconds wait);

}  // namespace mossgate::termhost
