#include "pkg/termhost/supervise/setup.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/strings.h"

namespace mossgate::termhost {
namespace {

constexpr std::string_view kBackupMarker = ".mossgate-bak-";
constexpr std::string_view kTempPrefix = ".mossgate-tmp-";

std::string baseName(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool fileOwnedByMe(const struct stat& st) { return st.st_uid == ::geteuid(); }

// The local-time stamp of a backup name: YYYYMMDD-HHMMSS.
std::string backupStamp(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Writes a new backup without pruning (see attnSetupTry for why the prune waits).
std::expected<std::string, std::string> writeBackupFile(const std::string& path, std::string_view bytes,
                                                        std::chrono::system_clock::time_point t) {
  const std::string base = path + std::string(kBackupMarker) + backupStamp(t);
  for (int i = 0; i < 100; ++i) {
    const std::string name = i == 0 ? base : base + "-" + std::to_string(i);
    base::OwnedFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid()) {
      if (errno == EEXIST) continue;
      return std::unexpected(base::fileErrorText("open", name, errno));
    }
    auto fail = [&](std::string_view op, int err) -> std::expected<std::string, std::string> {
      fd.reset();
      ::unlink(name.c_str());
      return std::unexpected(base::fileErrorText(op, name, err));
    };
    if (::fchmod(fd.get(), 0600) != 0) return fail("chmod", errno);
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + off, bytes.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("write", errno);
      }
      off += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail("sync", errno);
    if (::close(fd.release()) != 0) return fail("close", errno);
    return name;
  }
  return std::unexpected(std::string("too many backups with the same time stamp"));
}

// Creates the missing directories of dir with mode 0700 (subject to the umask). Unlike
// base::EnsureDir it leaves the mode of directories that exist alone: they belong to
// the agent or the user.
std::expected<void, std::string> mkdirParents(const std::string& dir) {
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    std::size_t next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    const std::string partial = dir.substr(0, next);
    pos = next + 1;
    if (partial.empty()) continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(base::fileErrorText("mkdir", partial, errno));
  }
  return {};
}

bool sameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The rest of an open file.
std::expected<std::string, int> readRest(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Opens a file for reading without following a link, and without blocking on a pipe.
int openNoFollow(const std::string& path) {
  return ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

}  // namespace

// ---- same as read ---------------------------------------------------------------------

bool attnSameAsRead(const std::string& path, bool existed, const struct stat& before) {
  struct stat now{};
  if (::lstat(path.c_str(), &now) != 0) return !existed && errno == ENOENT;
  if (!existed) return false;
  return now.st_dev == before.st_dev && now.st_ino == before.st_ino && now.st_size == before.st_size &&
         sameTime(now.st_mtim, before.st_mtim) && now.st_mode == before.st_mode;
}

// ---- backups --------------------------------------------------------------------------

std::pair<std::string, int> attnBackupStamp(std::string_view name) {
  const auto at = name.rfind(kBackupMarker);
  if (at == std::string_view::npos) return {"", 0};
  const std::string_view rest = name.substr(at + kBackupMarker.size());
  if (rest.size() > 15 && rest[15] == '-') {
    const std::string_view digits = rest.substr(16);
    int n = 0;
    if (!base::parseInt(digits, n)) n = 0;
    return {std::string(rest.substr(0, 15)), n};
  }
  return {std::string(rest), 0};
}

bool attnBackupNewer(std::string_view a, std::string_view b) {
  const auto [sa, ca] = attnBackupStamp(a);
  const auto [sb, cb] = attnBackupStamp(b);
  if (sa == sb) return ca > cb;
  return sa > sb;
}

void attnPruneBackups(const std::string& path, const std::string& keep) {
  const std::string dir = base::dirOf(path);
  const std::string prefix = baseName(path) + std::string(kBackupMarker);
  const std::string keepName = baseName(keep);
  base::OwnedFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dfd.valid()) return;
  DIR* d = ::fdopendir(::dup(dfd.get()));
  if (!d) return;
  struct Bk {
    std::string name;
    struct timespec mod;
  };
  std::vector<Bk> found;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.starts_with(prefix)) continue;
    if (e->d_type != DT_REG && e->d_type != DT_UNKNOWN) continue;
    // Checked on a descriptor of the entry itself (a link is not followed), so the entry
    // judged is the entry removed.
    base::OwnedFd fd(::openat(dfd.get(), e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0) continue;
    if (!S_ISREG(st.st_mode) || !fileOwnedByMe(st)) continue;
    found.push_back({std::string(name), st.st_mtim});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const Bk& a, const Bk& b) {
    if (!sameTime(a.mod, b.mod)) {
      return a.mod.tv_sec != b.mod.tv_sec ? a.mod.tv_sec > b.mod.tv_sec : a.mod.tv_nsec > b.mod.tv_nsec;
    }
    return attnBackupNewer(a.name, b.name);
  });
  int kept = 0;
  for (const auto& b : found) {
    if (b.name == keepName) continue;
    if (kept < 2) {
      ++kept;
      continue;
    }
    ::unlinkat(dfd.get(), b.name.c_str(), 0);
  }
}

std::expected<std::string, std::string> attnWriteBackup(const std::string& path, std::string_view bytes,
                                                        std::chrono::system_clock::time_point t) {
  auto name = writeBackupFile(path, bytes, t);
  if (name) attnPruneBackups(path, *name);
  return name;
}

// ---- replacement ----------------------------------------------------------------------

std::expected<void, std::string> attnReplaceFile(const std::string& path, std::string_view bytes, mode_t perm,
                                                 const struct stat* old,
                                                 const std::function<std::expected<void, std::string>()>& lastCheck) {
  std::function<std::expected<void, std::string>(int)> giveOwner;
  if (old) {
    const uid_t uid = old->st_uid;
    const gid_t gid = old->st_gid;
    giveOwner = [&path, uid, gid](int fd) -> std::expected<void, std::string> {
      if (::fchown(fd, uid, gid) != 0) {
        return std::unexpected("could not keep the owner / group of " + path + ": " +
                               base::fileErrorText("chown", path, errno) + " (nothing changed)");
      }
      return {};
    };
  }
  return base::replaceFileChecked(path, bytes, perm & 0777, kTempPrefix, giveOwner, lastCheck);
}

// ---- one attempt ----------------------------------------------------------------------

bool attnSetupTry(AttnSetupResult& r, const FileEdit& edit, bool second, const AttnSetupOpts& opts) {
  r.Status.clear();
  r.Backup.clear();
  r.Message.clear();
  auto fail = [&r](std::string msg) {
    r.Status = "error";
    r.Message = std::move(msg);
    r.Backup.clear();
    return false;
  };

  // A link is resolved completely: the link stays, its target is edited.
  std::string target = r.File;
  struct stat lst{};
  if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char resolved[PATH_MAX];
    if (!::realpath(target.c_str(), resolved)) return fail(base::fileErrorText("resolve", target, errno));
    target = resolved;
  }

  // Examine and read the target through one descriptor opened without following links,
  // so the file checked is the file read. Non-regular files are refused before opening.
  bool existed = true;
  struct stat before{};
  std::string bytes;
  if (::lstat(target.c_str(), &lst) != 0) {
    if (errno != ENOENT) return fail(base::fileErrorText("lstat", target, errno));
    existed = false;
  } else if (!S_ISREG(lst.st_mode)) {
    return fail(target + " is not a regular file (left as it is)");
  }
  if (existed) {
    base::OwnedFd fd(openNoFollow(target));
    if (!fd.valid()) {
      if (errno == ELOOP || errno == ENXIO) return fail(target + " is not a regular file (left as it is)");
      if (errno != ENOENT) return fail(base::fileErrorText("open", target, errno));
      existed = false;  // removed since it was looked at
    } else {
      if (::fstat(fd.get(), &before) != 0) return fail(base::fileErrorText("stat", target, errno));
      if (!S_ISREG(before.st_mode)) return fail(target + " is not a regular file (left as it is)");
      if (!fileOwnedByMe(before)) return fail(target + " belongs to another user (left as it is)");
      auto read = readRest(fd.get());
      if (!read) return fail(base::fileErrorText("read", target, read.error()));
      bytes = std::move(*read);
    }
  }
  if (!existed && opts.Undo) {
    r.Status = "unchanged";
    return false;
  }

  auto edited = edit(target, bytes, existed);
  if (!edited) return fail(edited.error());
  if (!edited->changed) {
    r.Status = "unchanged";
    return false;
  }

  if (opts.DryRun) {
    r.Status = opts.Undo ? "would_remove" : "would_update";
    if (opts.Out) {
      *opts.Out << "--- " << target << "\n+++ " << target << " (after attn setup" << (opts.Undo ? " --undo" : "")
                << ")\n"
                << lineDiff(bytes, edited->bytes);
    }
    return false;
  }

  // The backup of a failed attempt is removed again: it is a copy of the file that stays
  // in place, and keeping it would push an older, real backup out. For the same reason
  // older backups are pruned only once the replacement has happened.
  std::string backup;
  auto dropBackup = [&backup]() {
    if (!backup.empty()) ::unlink(backup.c_str());
    backup.clear();
  };
  mode_t perm = 0600;
  const struct stat* old = nullptr;
  if (existed) {
    const auto now = opts.Now ? opts.Now() : std::chrono::system_clock::now();
    auto made = writeBackupFile(target, bytes, now);
    if (!made) return fail("backup " + target + ": " + made.error() + " (nothing changed)");
    backup = *made;
    perm = before.st_mode & 0777;
    old = &before;
  }

  // Besides the file's information the content is compared too: a rewrite of the same
  // size within one tick of the file-system clock leaves the information as it was.
  auto same = [&]() {
    if (!attnSameAsRead(target, existed, before)) return false;
    if (!existed) return true;
    base::OwnedFd fd(openNoFollow(target));
    if (!fd.valid()) return false;
    auto now = readRest(fd.get());
    return now && *now == bytes;
  };
  bool changed = !same();
  if (!changed) {
    if (!existed) {
      if (auto ok = mkdirParents(base::dirOf(target)); !ok) return fail(ok.error());
    }
    auto replaced = attnReplaceFile(target, edited->bytes, perm, old, [&]() -> std::expected<void, std::string> {
      if (same()) return {};
      changed = true;
      return std::unexpected(std::string("changed while being edited"));
    });
    if (replaced) {
      r.Status = opts.Undo ? "removed" : "updated";
      if (!backup.empty()) attnPruneBackups(target, backup);
      r.Backup = backup;
      return false;
    }
    if (!changed) {
      dropBackup();
      return fail(replaced.error());
    }
  }

  // The target changed after it was read.
  dropBackup();
  if (!second) return true;
  return fail(target + " changed while it was being edited (left as it is; run setup again)");
}

void attnSetupEdit(AttnSetupResult& r, const FileEdit& edit, const AttnSetupOpts& opts) {
  if (attnSetupTry(r, edit, false, opts)) attnSetupTry(r, edit, true, opts);
}

// ---- the dry-run diff -----------------------------------------------------------------

namespace {

// Middle parts larger than these are not compared line by line.
constexpr std::size_t kLineDiffMaxLines = std::size_t{1} << 16;
constexpr std::size_t kLineDiffMaxBytes = std::size_t{2} << 20;

std::size_t countLines(std::string_view t) {
  if (t.empty()) return 0;
  return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n')) + 1;
}

// The count lines of t (count - 1 line feeds): an empty t holds one empty line when
// count is 1.
std::vector<std::string_view> splitLines(std::string_view t, std::size_t count) {
  std::vector<std::string_view> out;
  if (count == 0) return out;
  out.reserve(count);
  std::size_t pos = 0;
  for (;;) {
    const auto nl = t.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(t.substr(pos));
      return out;
    }
    out.push_back(t.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// Reads text as lines from the front (next) and from the back (prev) of a shrinking
// window, without storing them.
struct LineWindow {
  std::string_view t;
  std::size_t lo = 0;  // start of the first line left
  std::size_t hi = 0;  // end (exclusive) of the last line left
  std::size_t left = 0;

  explicit LineWindow(std::string_view text) : t(text), hi(text.size()), left(countLines(text)) {}
  std::string_view first() const {
    const auto nl = t.find('\n', lo);
    return t.substr(lo, (nl == std::string_view::npos || nl > hi ? hi : nl) - lo);
  }
  std::string_view last() const {
    const auto nl = hi == 0 ? std::string_view::npos : t.rfind('\n', hi - 1);
    const std::size_t start = (nl == std::string_view::npos || nl < lo) ? lo : nl + 1;
    return t.substr(start, hi - start);
  }
  void dropFirst() {
    lo += first().size() + 1;
    if (--left == 0) lo = hi;
  }
  void dropLast() {
    const std::size_t len = last().size();
    if (--left == 0) {
      hi = lo;
    } else {
      hi -= len + 1;
    }
  }
  std::string_view rest() const { return left == 0 ? std::string_view() : t.substr(lo, hi - lo); }
};

std::string_view trimNewlines(std::string_view t) {
  while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
  return t;
}

}  // namespace

std::string lineDiff(std::string_view oldText, std::string_view newText, std::size_t* heldBytes) {
  LineWindow a(trimNewlines(oldText));
  LineWindow b(trimNewlines(newText));

  // Common first and last lines take no part in the comparison; the nearest of them are
  // the context of the first and last change.
  std::optional<std::string_view> before, after;
  while (a.left > 0 && b.left > 0 && a.first() == b.first()) {
    before = a.first();
    a.dropFirst();
    b.dropFirst();
  }
  while (a.left > 0 && b.left > 0 && a.last() == b.last()) {
    after = a.last();
    a.dropLast();
    b.dropLast();
  }

  std::string out;
  std::size_t held = 0;
  auto report = [&]() {
    held = std::max(held, out.capacity());
    if (heldBytes) *heldBytes = held;
  };
  if (a.left == 0 && b.left == 0) {
    report();
    return out;
  }

  const std::size_t n = a.left, m = b.left;
  const std::string_view restA = a.rest(), restB = b.rest();
  if ((n + 1) * (m + 1) > kLineDiffMaxCells || n + m > kLineDiffMaxLines ||
      restA.size() + restB.size() > kLineDiffMaxBytes) {
    out = "(the whole file is replaced: " + std::to_string(n) + " old and " + std::to_string(m) +
          " new lines differ, too many to compare line by line)\n";
    report();
    return out;
  }

  const std::vector<std::string_view> A = splitLines(restA, n), B = splitLines(restB, m);
  // L(i, j): the length of the longest common subsequence of A from i and B from j. It
  // is at most min(n, m), which the cell limit keeps below 2^16.
  const std::size_t w = m + 1;
  std::vector<std::uint16_t> L((n + 1) * w, 0);
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      L[i * w + j] = A[i] == B[j] ? static_cast<std::uint16_t>(L[(i + 1) * w + j + 1] + 1)
                                  : std::max(L[(i + 1) * w + j], L[i * w + j + 1]);
    }
  }
  held = L.capacity() * sizeof(std::uint16_t) + (A.capacity() + B.capacity()) * sizeof(std::string_view);

  // The walk: equal lines together, else the side whose next line leads to the longer
  // common rest; on a tie the new line first.
  struct Op {
    char k;
    std::string_view s;
  };
  std::vector<Op> ops;
  ops.reserve(n + m + 2);
  if (before) ops.push_back({' ', *before});
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && A[i] == B[j]) {
      ops.push_back({' ', A[i++]});
      ++j;
    } else if (j >= m) {
      ops.push_back({'-', A[i++]});
    } else if (i >= n) {
      ops.push_back({'+', B[j++]});
    } else if (L[(i + 1) * w + j] > L[i * w + j + 1]) {
      ops.push_back({'-', A[i++]});
    } else {
      ops.push_back({'+', B[j++]});
    }
  }
  if (after) ops.push_back({' ', *after});
  held += ops.capacity() * sizeof(Op);
  L = {};

  for (std::size_t t = 0; t < ops.size(); ++t) {
    const bool show = ops[t].k != ' ' || (t > 0 && ops[t - 1].k != ' ') ||
                      (t + 1 < ops.size() && ops[t + 1].k != ' ');
    if (!show) continue;
    out.push_back(ops[t].k);
    out.append(ops[t].s);
    out.push_back('\n');
  }
  held += out.capacity();
  if (heldBytes) *heldBytes = held;
  return out;
}

}  // namespace mossgate::termhost
