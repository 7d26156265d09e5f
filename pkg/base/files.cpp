#include "pkg/base/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace mossgate::base {
namespace {

void (*gBeforeRename)(const std::string&) = nullptr;

// The C library's text for err, starting in lower case ("no such file or directory").
std::string errText(int err) {
  std::string msg = std::strerror(err);
  if (msg.size() > 1 && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg[1] >= 'A' && msg[1] <= 'Z'))
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  return msg;
}

// "op path: no such file or directory", the form file errors take throughout the daemon.
std::string fsError(std::string_view op, std::string_view path, int err) {
  std::string out(op);
  out.push_back(' ');
  out.append(path);
  out.append(": ");
  out.append(errText(err));
  return out;
}

}  // namespace

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out = dir;
  if (out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

namespace {

std::uint32_t randomNumber() {
  std::uint32_t v = 0;
  if (::getrandom(&v, sizeof v, 0) == static_cast<ssize_t>(sizeof v)) return v;
  static thread_local std::mt19937 fallback{std::random_device{}()};
  return fallback();
}

}  // namespace

std::expected<std::string, int> readFdBounded(int fd, std::size_t limit) {
  std::string out;
  char buf[65536];
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

std::expected<std::string, int> readFileBounded(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  auto out = readFdBounded(fd, limit);
  ::close(fd);
  return out;
}

std::expected<std::string, int> readRegularBounded(const std::string& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  std::expected<std::string, int> out = std::unexpected(EINVAL);
  struct stat st {};
  if (::fstat(fd, &st) != 0) out = std::unexpected(errno);
  else if (S_ISREG(st.st_mode)) out = readFdBounded(fd, limit);
  ::close(fd);
  if (out && out->size() > limit) return std::unexpected(EFBIG);
  return out;
}

std::expected<std::string, int> readFileErrno(const std::string& path) {
  return readFileBounded(path, std::string::npos - 1);
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back(elem);
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string fileErrorText(std::string_view op, std::string_view path, int err) {
  return fsError(op, path, err);
}

void setBeforeRenameHookForTesting(void (*fn)(const std::string&)) { gBeforeRename = fn; }

std::expected<void, std::string> EnsureDir(const std::string& dir) {
  if (dir.empty()) return std::unexpected(fsError("mkdir", dir, ENOENT));
  // Create each missing component from the top down.
  std::string partial;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial.back() == '/') continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      int e = errno;
      return std::unexpected(fsError("mkdir", partial, e));
    }
  }
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(fsError("stat", dir, errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(fsError("mkdir", dir, ENOTDIR));
  if (::chmod(dir.c_str(), 0700) != 0) return std::unexpected(fsError("chmod", dir, errno));
  return {};
}

std::expected<void, std::string> checkPrivate(const std::string& path, mode_t want) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(fsError("stat", path, errno));
  unsigned perm = st.st_mode & 0777;
  if ((perm & 077) == 0) return {};
  char buf[64];
  std::snprintf(buf, sizeof buf, ": permissions %o, want %o (fix with chmod %o)", perm,
                static_cast<unsigned>(want), static_cast<unsigned>(want));
  return std::unexpected(path + buf);
}

namespace {

enum class Place { Replace, CreateOnly };

// Creates a new file dir/<prefix><random number> for writing, with mode 0600, and sets tmp
// to its name. The descriptor, or -1 with errno set.
int openTemp(const std::string& dir, std::string_view prefix, std::string& tmp) {
  int fd = -1;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    tmp = joinPath(dir, std::string(prefix) + std::to_string(randomNumber()));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  return fd;
}

struct StepFailed {
  std::string_view op;
  int err;
};

// Writes all of data to fd, syncs it (unless told not to) and closes it. Once the close
// was tried fd is -1; a failure before that leaves fd open for the caller to discard.
std::optional<StepFailed> writeSyncClose(int& fd, std::string_view data, bool sync = true) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return StepFailed{"write", errno};
    }
    off += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) return StepFailed{"sync", errno};
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return StepFailed{"close", errno};
  return std::nullopt;
}

// The atomic writer. With Place::CreateOnly the finished file is linked into place
// instead of renamed, so that an existing target (say, one that another process created
// meanwhile) is never replaced: that case answers EEXIST in *exists.
// Swaps the finished temporary file with the regular file at path in one step
// (renameat2 RENAME_EXCHANGE); false when path is missing or not a regular file, or the
// file system cannot swap, and nothing was changed. Readers of path see the old or the
// new content, as with a rename. Unlike a rename over an existing file, a swap does not
// make ext4 start writing the new file's data out at once (its guard for programs that
// replace files without flushing them), so a report rewritten every few seconds costs no
// disk write and no wait each time.
bool exchangeInto(const std::string& tmp, const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
}

std::expected<void, std::string> placeFile(const std::string& path, std::string_view data, mode_t mode,
                                           Place place, bool* exists, bool sync = true) {
  const std::string dir = dirOf(path);
  std::string tmp;
  int fd = openTemp(dir, ".tmp-", tmp);
  if (fd < 0) return std::unexpected(fsError("open", tmp, errno));

  auto fail = [&](std::string_view op, int err) -> std::expected<void, std::string> {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(fsError(op, tmp, err));
  };
  if (::fchmod(fd, mode & 07777) != 0) return fail("chmod", errno);
  if (auto failed = writeSyncClose(fd, data, sync)) return fail(failed->op, failed->err);
  if (gBeforeRename) gBeforeRename(tmp);
  if (place == Place::Replace && !sync && exchangeInto(tmp, path)) {
    // The old content now stands at the temporary name.
    ::unlink(tmp.c_str());
  } else if (place == Place::Replace) {
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return std::unexpected("rename " + tmp + " " + path + ": " + errText(e));
    }
  } else {
    int lrc = ::link(tmp.c_str(), path.c_str());
    int e = errno;
    ::unlink(tmp.c_str());
    if (lrc != 0) {
      if (e == EEXIST && exists) *exists = true;
      return std::unexpected("link " + tmp + " " + path + ": " + errText(e));
    }
  }
  if (!sync) return {};
  // Make the rename itself durable. File systems that cannot sync a directory answer
  // EINVAL; the replacement has happened either way.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return std::unexpected(fsError("open", dir, errno));
  int src = ::fsync(dfd);
  int se = errno;
  ::close(dfd);
  if (src != 0 && se != EINVAL) return std::unexpected(fsError("sync", dir, se));
  return {};
}

}  // namespace

std::expected<void, std::string> writeFileAtomic(const std::string& path, std::string_view data,
                                                 mode_t mode) {
  return placeFile(path, data, mode, Place::Replace, nullptr);
}

std::expected<void, std::string> writeFileAtomicNoSync(const std::string& path, std::string_view data,
                                                       mode_t mode) {
  return placeFile(path, data, mode, Place::Replace, nullptr, false);
}

std::expected<void, std::string> createFileAtomic(const std::string& path, std::string_view data,
                                                  mode_t mode, bool* exists) {
  return placeFile(path, data, mode, Place::CreateOnly, exists);
}

std::expected<void, std::string> replaceFileChecked(
    const std::string& path, std::string_view data, mode_t mode, std::string_view tmpPrefix,
    const std::function<std::expected<void, std::string>(int fd)>& onCreated,
    const std::function<std::expected<void, std::string>()>& beforeRename) {
  const std::string dir = dirOf(path);
  std::string tmp;
  int fd = openTemp(dir, tmpPrefix, tmp);
  if (fd < 0) return std::unexpected(fsError("open", tmp, errno));

  auto discard = [&]() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    ::unlink(tmp.c_str());
  };
  auto fail = [&](std::string_view op, int err) -> std::expected<void, std::string> {
    discard();
    return std::unexpected(fsError(op, tmp, err));
  };
  if (::fchmod(fd, mode & 07777) != 0) return fail("chmod", errno);
  if (onCreated) {
    if (auto ok = onCreated(fd); !ok) {
      discard();
      return ok;
    }
  }
  if (auto failed = writeSyncClose(fd, data)) return fail(failed->op, failed->err);
  if (gBeforeRename) gBeforeRename(tmp);
  if (beforeRename) {
    if (auto ok = beforeRename(); !ok) {
      discard();
      return ok;
    }
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return std::unexpected("rename " + tmp + " " + path + ": " + errText(e));
  }
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace mossgate::base
