#include "pkg/termhost/agents/snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"

namespace mossgate::termhost {

namespace fs = std::filesystem;

#ifndef XFS_SUPER_MAGIC
#define XFS_SUPER_MAGIC 0x58465342
#endif

std::string AttnSnapshotInfo::json() const {
  base::Json o = base::Json::object();
  o["v"] = V;
  o["dir"] = Dir;
  o["at"] = At;
  o["session"] = Session;
  return base::marshalJSON(o);
}

std::string attnSnapshotFolder(const std::string& home) {
  return base::joinPath(base::joinPath(home, ".mossgate-host"), "snapshots");
}

std::expected<std::string, std::string> attnProcessHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      *res->pw_dir)
    return std::string(res->pw_dir);
  return std::unexpected(std::string("no home folder"));
}

namespace {

// File systems whose FICLONE shares extents.
bool cloneableFs(const struct statfs& s) {
  return static_cast<unsigned long>(s.f_type) == static_cast<unsigned long>(BTRFS_SUPER_MAGIC) ||
         static_cast<unsigned long>(s.f_type) == static_cast<unsigned long>(XFS_SUPER_MAGIC);
}

std::string errText(const char* what, int e) { return std::string(what) + ": " + std::strerror(e); }

std::expected<void, std::string> cloneAt(int sfd, int dfd, int depth) {
  if (depth > 4096) return std::unexpected(std::string("too deep"));
  const int dup = ::fcntl(sfd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::unexpected(errText("dup", errno));
  DIR* d = ::fdopendir(dup);
  if (!d) {
    const int e = errno;
    ::close(dup);
    return std::unexpected(errText("opendir", e));
  }
  struct closer {
    DIR* d;
    ~closer() { ::closedir(d); }
  } c{d};
  for (;;) {
    errno = 0;
    struct dirent* ent = ::readdir(d);
    if (!ent) {
      if (errno != 0) return std::unexpected(errText("readdir", errno));
      break;
    }
    const char* n = ent->d_name;
    if (std::strcmp(n, ".") == 0 || std::strcmp(n, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(sfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(errText("stat", errno));
    if (S_ISDIR(st.st_mode)) {
      base::OwnedFd sub(::openat(sfd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) return std::unexpected(errText("open", errno));
      if (::mkdirat(dfd, n, 0700) != 0) return std::unexpected(errText("mkdir", errno));
      base::OwnedFd dsub(::openat(dfd, n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!dsub.valid()) return std::unexpected(errText("open", errno));
      if (auto r = cloneAt(sub.get(), dsub.get(), depth + 1); !r) return r;
      (void)::fchmod(dsub.get(), st.st_mode & 07777);
    } else if (S_ISREG(st.st_mode)) {
      base::OwnedFd in(::openat(sfd, n, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!in.valid()) return std::unexpected(errText("open", errno));
      base::OwnedFd out(::openat(dfd, n, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out.valid()) return std::unexpected(errText("create", errno));
      if (::ioctl(out.get(), FICLONE, in.get()) != 0) return std::unexpected(errText("FICLONE", errno));
      (void)::fchmod(out.get(), st.st_mode & 07777);
    } else if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 4096) + 1, '\0');
      const ssize_t k = ::readlinkat(sfd, n, target.data(), target.size());
      if (k < 0) return std::unexpected(errText("readlink", errno));
      target.resize(static_cast<std::size_t>(k));
      if (::symlinkat(target.c_str(), dfd, n) != 0) return std::unexpected(errText("symlink", errno));
    }
    // Devices, pipes and sockets are left out.
  }
  return {};
}

std::string stampOf(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm {};
  ::gmtime_r(&s, &tm);
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return std::string(buf, n);
}

}  // namespace

std::string snapCloneable(const std::string& src, const std::string& folder) {
  struct statfs a {}, b {};
  if (::statfs(src.c_str(), &a) != 0 || ::statfs(folder.c_str(), &b) != 0) return "unreadable";
  if (!cloneableFs(a) || !cloneableFs(b)) return "not_apfs";
  struct stat sa {}, sb {};
  if (::stat(src.c_str(), &sa) != 0 || ::stat(folder.c_str(), &sb) != 0) return "unreadable";
  if (sa.st_dev != sb.st_dev) return "other_volume";
  return {};
}

std::string attnSnapSize(const std::string& dir, std::int64_t maxMB, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::uintmax_t cap = static_cast<std::uintmax_t>(std::max<std::int64_t>(maxMB, 0)) * 1048576u;
  std::error_code ec;
  std::int64_t count = 0;
  std::uintmax_t sum = 0;
  // One entry: the reason that ends the walk, or empty.
  auto visit = [&](const fs::file_status& st, const fs::path& p) -> std::string {
    ++count;
    if (count > kSnapMaxEntries) return "too_many_files";
    if (count % 256 == 0 && std::chrono::steady_clock::now() > deadline) return "too_slow";
    if (fs::is_regular_file(st)) {
      std::error_code e;
      const std::uintmax_t sz = fs::file_size(p, e);
      if (!e) {
        sum += sz;
        if (sum > cap) return "too_big";
      }
    }
    return {};
  };
  const fs::file_status top = fs::symlink_status(dir, ec);
  if (ec || !fs::exists(top)) return "unreadable";
  if (std::string r = visit(top, dir); !r.empty()) return r;
  if (!fs::is_directory(top)) return {};
  fs::recursive_directory_iterator it(dir, fs::directory_options::none, ec), end;
  if (ec) return "unreadable";
  while (it != end) {
    const fs::file_status st = it->symlink_status(ec);
    if (ec) return "unreadable";
    if (std::string r = visit(st, it->path()); !r.empty()) return r;
    it.increment(ec);
    if (ec) return "unreadable";
  }
  return {};
}

std::expected<void, std::string> attnCloneTree(const std::string& src, const std::string& dst) {
  base::OwnedFd s(::open(src.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s.valid()) return std::unexpected(errText("open", errno));
  struct stat st {};
  if (::fstat(s.get(), &st) != 0) return std::unexpected(errText("stat", errno));
  // The clone's own folder is made here and nowhere else: an existing one is never used.
  if (::mkdir(dst.c_str(), 0700) != 0) return std::unexpected(errText("mkdir", errno));
  base::OwnedFd d(::open(dst.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  auto r = d.valid() ? cloneAt(s.get(), d.get(), 0)
                     : std::expected<void, std::string>(std::unexpected(errText("open", errno)));
  if (!r) {
    std::error_code ec;
    fs::remove_all(dst, ec);  // links inside are removed, never followed
    return r;
  }
  (void)::fchmod(d.get(), st.st_mode & 07777);
  return {};
}

std::string attnSnapshot(const std::function<std::expected<std::string, std::string>()>& home,
                         const std::string& dir, const std::string& name, std::int64_t maxMB,
                         const std::function<std::chrono::system_clock::time_point()>& now) {
  const std::string skipped(kSnapSkipped);
  auto h = home ? home() : attnProcessHome();
  if (!h || h->empty()) return skipped + "no_home";
  const std::string base = base::joinPath(*h, ".mossgate-host");
  const std::string folder = attnSnapshotFolder(*h);
  // Every folder made here is made 0700 from the start.
  std::error_code ec;
  for (const std::string& d : {*h, base, folder})
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) {
      if (errno != ENOENT || d != *h) return skipped + "no_dir";
      fs::create_directories(d, ec);  // a missing home and its parents
      if (ec) return skipped + "no_dir";
      (void)::chmod(d.c_str(), 0700);
    }
  if (!fs::is_directory(folder, ec)) return skipped + "no_dir";
  (void)::chmod(base.c_str(), 0700);
  (void)::chmod(folder.c_str(), 0700);
  if (std::string r = snapCloneable(dir, folder); !r.empty()) return skipped + r;
  if (std::string r = attnSnapSize(dir, maxMB < 1 ? kSnapDefaultMaxMB : maxMB, kSnapWalkLimit); !r.empty())
    return skipped + r;
  const std::string stamp = stampOf(now ? now() : std::chrono::system_clock::now());
  std::string cand = base::joinPath(folder, name + "-" + stamp);
  for (int n = 2; n < 100; ++n) {
    struct stat st {};
    if (::lstat(cand.c_str(), &st) != 0 && errno == ENOENT) break;
    cand = base::joinPath(folder, name + "-" + stamp + "-" + std::to_string(n));
  }
  if (!attnCloneTree(dir, cand)) return skipped + "clone_failed";
  AttnSnapshotInfo info;
  info.Dir = dir;
  info.At = stamp;
  info.Session = name;
  (void)base::writeFileAtomic(cand + ".json", info.json() + "\n", 0600);
  return cand;
}

std::vector<AttnSnapshotInfo> ListAttnSnapshots(const std::string& home) {
  std::vector<AttnSnapshotInfo> out;
  const std::string folder = attnSnapshotFolder(home);
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e2;
    if (!name.ends_with(".json") || it->symlink_status(e2).type() == fs::file_type::directory) continue;
    const std::string path = it->path().string();
    auto text = base::readFileBounded(path, 64 * 1024);
    if (!text || text->size() > 64 * 1024) continue;
    auto doc = base::parseJSON(*text);
    if (!doc || !doc->is_object()) continue;
    auto v = doc->find("v");
    if (v == doc->end() || !v->is_number_integer() || v->get<long long>() != 1) continue;
    auto str = [&](const char* k) {
      auto f = doc->find(k);
      return f != doc->end() && f->is_string() ? f->get<std::string>() : std::string();
    };
    AttnSnapshotInfo info{1, str("dir"), str("at"), str("session"), path.substr(0, path.size() - 5)};
    struct stat st {};
    if (::lstat(info.Path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.push_back(std::move(info));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const AttnSnapshotInfo& a, const AttnSnapshotInfo& b) { return a.At > b.At; });
  return out;
}

}  // namespace mossgate::termhost
