#include "platform/filewatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "pkg/base/files.h"

namespace mossgate::platform {
namespace {

// The file itself: written and closed; its attributes or link count changed (a rename
// over it or a delete drops the link count); deleted once unused; moved away.
constexpr std::uint32_t kFileMask =
    IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;
// The folder while the file is missing: the name appears, or the folder itself goes.
constexpr std::uint32_t kDirMask = IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// Notices after which the watch must be set again on what now stands at the path.
constexpr std::uint32_t kGone = IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED;

}  // namespace

FileWatch::FileWatch(std::string path, base::OwnedFd in, base::OwnedFd stop)
    : path_(std::move(path)), in_(std::move(in)), stop_(std::move(stop)) {
  dir_ = base::dirOf(path_);
  const auto slash = path_.find_last_of('/');
  name_ = slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

FileWatch::~FileWatch() = default;

std::expected<std::unique_ptr<FileWatch>, std::string> FileWatch::Open(const std::string& path) {
  base::OwnedFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in.valid()) return std::unexpected(base::fileErrorText("inotify_init", path, errno));
  base::OwnedFd stop(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!stop.valid()) return std::unexpected(base::fileErrorText("eventfd", path, errno));
  std::unique_ptr<FileWatch> w(new FileWatch(path, std::move(in), std::move(stop)));
  if (auto r = w->Rearm(); !r) return std::unexpected(r.error());
  return w;
}

std::expected<void, std::string> FileWatch::Rearm() {
  auto drop = [this](int& wd) {
    // A watch the kernel already removed answers EINVAL; nothing to do then.
    if (wd >= 0) (void)::inotify_rm_watch(in_.get(), wd);
    wd = -1;
  };
  // A file that appears between the failed look at it and the folder's watch is seen by
  // the second round.
  for (int round = 0; round < 3; ++round) {
    const int wd = ::inotify_add_watch(in_.get(), path_.c_str(), kFileMask);
    if (wd >= 0) {
      if (fileWd_ != wd) drop(fileWd_);
      fileWd_ = wd;
      drop(dirWd_);
      return {};
    }
    const int err = errno;
    drop(fileWd_);
    if (err != ENOENT) {
      drop(dirWd_);
      return std::unexpected(base::fileErrorText("inotify_add_watch", path_, err));
    }
    const int dw = ::inotify_add_watch(in_.get(), dir_.c_str(), kDirMask);
    if (dw < 0) {
      const int derr = errno;
      drop(dirWd_);
      return std::unexpected(base::fileErrorText("inotify_add_watch", dir_, derr));
    }
    dirWd_ = dw;
    struct stat st{};
    if (::lstat(path_.c_str(), &st) != 0 && errno == ENOENT) return {};
  }
  return {};  // the file keeps coming and going: the folder's watch covers it meanwhile
}

FileWatch::Event FileWatch::Wait(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + timeout;
  alignas(struct inotify_event) char buf[4096];
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    pollfd fds[2] = {{stop_.get(), POLLIN, 0}, {in_.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(std::max<std::int64_t>(0, left.count())));
    if (n < 0 && errno == EINTR) continue;
    if (fds[0].revents != 0) return Event::Stopped;  // left unread: later waits stop too
    if (n <= 0) return Event::Timeout;

    bool hit = false, rearm = false;
    for (;;) {
      const ssize_t got = ::read(in_.get(), buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      for (ssize_t off = 0; off < got;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
        off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          hit = rearm = true;
        } else if (ev->wd >= 0 && ev->wd == fileWd_) {
          hit = true;
          rearm = rearm || (ev->mask & kGone) != 0;
        } else if (ev->wd >= 0 && ev->wd == dirWd_) {
          const bool self = (ev->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
          if (self || (ev->len > 0 && name_ == ev->name)) hit = rearm = true;
        }
        // Anything else belongs to a watch already replaced.
      }
    }
    if (rearm) (void)Rearm();
    if (hit) return Event::Changed;
    if (Clock::now() >= until) return Event::Timeout;
  }
}

void FileWatch::Stop() {
  const std::uint64_t one = 1;
  ssize_t rc;
  do {
    rc = ::write(stop_.get(), &one, sizeof one);
  } while (rc < 0 && errno == EINTR);
}

}  // namespace mossgate::platform
