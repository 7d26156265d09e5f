// Change notices for one file from the kernel (inotify), so that a reader can re-read a
// settings file when it changes instead of looking at it on a timer.
//
// The watch follows the path, not an inode: while the file exists its own inode is
// watched (a write closed, a change of its attributes or link count, which a rename over
// it or a delete makes, a move away), so that writes of other files in the same folder
// never wake the waiter; while it is missing its folder is watched for the name to
// appear (created or moved in). After every notice the watch is set again on whatever
// now stands at the path, before Wait returns, so a change made after Wait returned is
// never missed. A file that is a symbolic link is watched as the link (not followed).
//
// When the watch cannot be set again (the folder was removed, the watch limit was
// reached), Wait answers Changed and Armed turns false: the caller then looks at the
// file on a timer and calls Rearm now and then. The kernel's queue overflowing counts as
// a change. File systems that make no notices (network mounts changed from another
// machine) still need a slow timer of the caller's as a safety net.
//
// FileWatch owns two descriptors (the inotify instance and an event counter that Stop
// signals), both close-on-exec. Wait, Rearm and Armed are for one thread at a time (the
// waiter); Stop may be called from any thread, any number of times, and makes the
// current and every later Wait return Stopped. Nothing here throws.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "pkg/base/fd.h"

namespace mossgate::platform {

class FileWatch {
 public:
  enum class Event {
    Changed,  // the file may have changed: read it again
    Timeout,  // nothing happened within the time given
    Stopped,  // Stop was called
  };

  // Watches path (its folder must exist). The error names the failing call, for example
  // "inotify_add_watch /d: permission denied".
  static std::expected<std::unique_ptr<FileWatch>, std::string> Open(const std::string& path);

  FileWatch(const FileWatch&) = delete;
  FileWatch& operator=(const FileWatch&) = delete;
  ~FileWatch();

  // Waits up to timeout for a notice that concerns the file; notices for other names in
  // the folder are read and passed over without returning.
  Event Wait(std::chrono::milliseconds timeout);
  // Whether the path is covered (by its own watch or by its folder's).
  bool Armed() const { return fileWd_ >= 0 || dirWd_ >= 0; }
  // Sets the watch again on what stands at the path; the error when it cannot.
  std::expected<void, std::string> Rearm();
  void Stop();

 private:
  FileWatch(std::string path, base::OwnedFd in, base::OwnedFd stop);

  std::string path_, dir_, name_;
  base::OwnedFd in_;    // inotify
  base::OwnedFd stop_;  // eventfd
  int fileWd_ = -1;     // the file's own watch
  int dirWd_ = -1;      // the folder's, only while the file is missing
};

}  // namespace mossgate::platform
