// Exclusive advisory locks on lock files, which serialise the writers of a shared state
// file across processes (the daemon and short-lived commands).
//
// A lock file is opened for reading and writing, created with mode 0600 when absent,
// never through a symbolic link at its name, close-on-exec; its content is never used
// and it is never removed. The lock is an exclusive flock on it, so it ends at the
// latest when the holding process exits.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "pkg/base/fd.h"

namespace mossgate::base {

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
  explicit FileLock(OwnedFd fd) : fd_(std::move(fd)) {}
  OwnedFd fd_;
};

// Opens path as a lock file and takes the exclusive lock, waiting at most wait while
// another holder has it. Errors, in the daemon's file-error form: "open <path>: …" when
// the file cannot be opened (also when path is a symbolic link), "flock <path>: …" when
// locking fails, and "flock <path>: connection timed out" when the wait ran out.
std::expected<FileLock, std::string> lockFile(const std::string& path,
                                              std::chrono::milliseconds wait);

}  // namespace mossgate::base
