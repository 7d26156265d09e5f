#include "pkg/termhost/exec/grant_path.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <utility>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/strings.h"

namespace mossgate::termhost {
namespace {

using base::containsFold;
using base::equalFold;
using base::hasPrefixFold;
using base::hasSuffixFold;

bool isTamperName(std::string_view name) {
  for (std::string_view t : grantTamperNames)
    if (equalFold(name, t)) return true;
  return false;
}

// The directory without trailing slashes ("/" stays "/").
std::string_view trimSlashes(std::string_view d) {
  while (d.size() > 1 && d.back() == '/') d.remove_suffix(1);
  return d;
}

// The last element of p ("" for "/").
std::string_view lastElement(std::string_view p) {
  p = trimSlashes(p);
  if (p == "/") return {};
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// The directory part of p, as filepath.Dir gives it for a clean path.
std::string_view dirPart(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// The rest of p below dir when p lies strictly below it ("" otherwise).
std::string_view below(std::string_view p, std::string_view dir) {
  if (!under(p, dir) || p.size() == dir.size()) return {};
  return p.substr(dir.size() + 1);
}

// p is under base joined with rel (rel relative, without "." or ".." elements). A
// relative or empty base joins to a relative directory, under which no absolute path
// lies.
bool underJoin(std::string_view p, std::string_view base, std::string_view rel) {
  base = trimSlashes(base);
  if (base.empty() || base.front() != '/') return false;
  std::size_t at = base.size();
  if (!hasPrefixFold(p, base)) return false;
  if (base != "/") {
    if (p.size() <= at || p[at] != '/') return false;
    ++at;
  }
  return under(p.substr(at), rel);
}

// Exact (case-sensitive) containment: the folder of a grant is a boundary on a file
// system that tells letter cases apart.
bool underExact(std::string_view path, std::string_view dir) {
  if (dir.empty()) return false;
  if (path == dir) return true;
  return path.size() > dir.size() && path.substr(0, dir.size()) == dir && path[dir.size()] == '/';
}

std::optional<std::string> realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

constexpr std::array<std::string_view, 3> kAlwaysFine = {"/dev/null", "/dev/stdout",
                                                         "/dev/stderr"};

constexpr std::array<std::string_view, 20> kHomeSecrets = {
    ".ssh",           ".gnupg",       ".aws",
    ".azure",         ".config",      ".kube",
    ".docker",        ".netrc",       ".npmrc",
    ".pypirc",        ".git-credentials", ".password-store",
    ".cargo/credentials", ".cargo/credentials.toml", "Library/Keychains",
    ".mozilla",       "Library/Application Support", "Library/Cookies",
    ".local/share/keyrings", ".gem/credentials"};

constexpr std::array<std::string_view, 8> kSystemSecrets = {
    "/etc/shadow", "/etc/gshadow", "/etc/master.passwd", "/etc/sudoers",
    "/etc/sudoers.d", "/var/spool/cron", "/var/at", "/var/db/sudo"};

constexpr std::array<std::string_view, 6> kHomeProductDirs = {
    ".config", ".local/share", ".local/state", "Library/Application Support",
    "Library/Preferences", "Library/Containers"};

constexpr std::array<std::string_view, 4> kSystemProductDirs = {
    "/Library/Application Support", "/var/lib", "/opt", "/usr/local"};

constexpr std::array<std::string_view, 3> kSystemNoWrite = {"/etc", "/Library", "/System"};

constexpr std::array<std::string_view, 10> kTrustNoWrite = {
    "/etc", "/var", "/usr", "/opt", "/Library", "/System", "/bin", "/sbin",
    "/private/etc", "/private/var"};

bool productName(std::string_view rest) {
  const std::size_t slash = rest.find('/');
  return containsFold(rest.substr(0, slash), "mossgate");
}

// Opens the directory at rel below the walk's root without following any link (a link
// anywhere on the way fails the open). openat2 does it in one call; without it, one
// component at a time.
base::OwnedFd openBeneath(int root, const std::string& rel) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
  if (fd >= 0) return base::OwnedFd(static_cast<int>(fd));
  if (errno != ENOSYS) return base::OwnedFd();
  base::OwnedFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
  std::size_t start = 0;
  while (cur.valid() && start < rel.size()) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    const std::string part = rel.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    cur = base::OwnedFd(::openat(cur.get(), part.c_str(),
                            O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return cur;
}

}  // namespace

bool under(std::string_view path, std::string_view dir) {
  if (dir.empty()) return false;
  if (equalFold(path, dir)) return true;
  return path.size() > dir.size() && path[dir.size()] == '/' && hasPrefixFold(path, dir);
}

bool secretFileName(std::string_view n) {
  if (n.empty()) return false;
  auto is = [&](std::string_view w) { return equalFold(n, w); };
  // \.env(\..*)?
  if (is(".env") || hasPrefixFold(n, ".env.")) return true;
  // .*\.(pem|key|p12|pfx|kdbx|keychain|keychain-db|asc|gpg)
  for (std::string_view ext :
       {".pem", ".key", ".p12", ".pfx", ".kdbx", ".keychain", ".keychain-db", ".asc", ".gpg"})
    if (hasSuffixFold(n, ext)) return true;
  // .*keystore.*
  if (containsFold(n, "keystore")) return true;
  // .*wallet.*\.(dat|json|db|bak): "wallet" somewhere before the final extension.
  for (std::string_view ext : {".dat", ".json", ".db", ".bak"})
    if (hasSuffixFold(n, ext) && containsFold(n.substr(0, n.size() - ext.size()), "wallet"))
      return true;
  // id_(rsa|ed25519|ecdsa|dsa)(\.pub)?, wallet(\.dat)?, credentials(\.json|\.toml)? and
  // the fixed names.
  for (std::string_view w :
       {"id_rsa", "id_rsa.pub", "id_ed25519", "id_ed25519.pub", "id_ecdsa", "id_ecdsa.pub", "id_dsa",
        "id_dsa.pub", "wallet", "wallet.dat", "credentials", "credentials.json", "credentials.toml",
        ".htpasswd", "authorized_keys", "known_hosts", "hosts.yml", "rclone.conf"})
    if (is(w)) return true;
  return false;
}

std::optional<std::string> grantCtx::resolveAt(std::string_view base, std::string_view p) const {
  if (p.empty() || p.front() == '~' || p.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string_view start = p.front() == '/' ? std::string_view("/") : base;
  // A relative start would be resolved against the daemon's own working directory.
  if (start.empty() || start.front() != '/' || start.find('\0') != std::string_view::npos)
    return std::nullopt;
  auto cur = realPath(std::string(start));
  if (!cur) return std::nullopt;
  bool resolving = true;
  std::size_t at = 0;
  while (at <= p.size()) {
    std::size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    const std::string_view part = p.substr(at, slash - at);
    at = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::nullopt;
    if (*cur != "/") cur->push_back('/');
    cur->append(part);
    if (!resolving) continue;
    struct stat st;
    if (::lstat(cur->c_str(), &st) != 0) {
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      resolving = false;  // the rest does not exist: appended as it is
      continue;
    }
    cur = realPath(*cur);
    if (!cur) return std::nullopt;
  }
  return cur;
}

std::string_view grantCtx::secretPath(std::string_view p) const {
  for (std::string_view rel : kHomeSecrets)
    if (underJoin(p, home, rel)) return kGrantSecret;
  for (std::string_view s : kSystemSecrets)
    if (under(p, s)) return kGrantSecret;
  const std::string_view name = lastElement(p);
  if (!name.empty() && secretFileName(name)) return kGrantSecret;
  return {};
}

std::string_view grantCtx::tamperPath(std::string_view p, bool write) const {
  if (!stateDir.empty()) {
    const std::string state = realPath(stateDir).value_or(stateDir);
    if (under(p, state) || under(state, p)) return kGrantMossgate;
  }
  const std::string_view h = trimSlashes(home);
  if (!h.empty() && h.front() == '/') {
    for (std::string_view rel : kHomeProductDirs)
      if (productName(below(p, base::joinPath(std::string(h), rel)))) return kGrantMossgate;
  }
  for (std::string_view loc : kSystemProductDirs)
    if (productName(below(p, loc))) return kGrantMossgate;
  if (!rootDir.empty() && under(p, trimSlashes(rootDir))) return kGrantMossgate;
  if (hasPrefixFold(p, "/applications/mossgate")) return kGrantMossgate;
  if (!h.empty() && equalFold(dirPart(p), h) && lastElement(p).starts_with('.'))
    return kGrantTamper;
  if (!write) return {};
  for (std::string_view d : kSystemNoWrite)
    if (under(p, d)) return kGrantTamper;
  if (underJoin(p, h, "Library")) return kGrantTamper;
  std::size_t at = 0;
  while (at < p.size()) {
    std::size_t slash = p.find('/', at);
    if (slash == std::string_view::npos) slash = p.size();
    if (isTamperName(p.substr(at, slash - at))) return kGrantAgentConfig;
    at = slash + 1;
  }
  return {};
}

std::string_view grantCtx::pathWhy(std::string_view p, bool write) const {
  if (std::find(kAlwaysFine.begin(), kAlwaysFine.end(), p) != kAlwaysFine.end()) return {};
  if (auto why = secretPath(p); !why.empty()) return why;
  if (auto why = tamperPath(p, write); !why.empty()) return why;
  if (!folder.empty() && !underExact(p, trimSlashes(folder))) return kGrantOutsideFolder;
  if (mode != "trust" || !folder.empty()) return {};
  const std::string_view h = trimSlashes(home);
  const std::string_view rest = below(p, h);
  if (!rest.empty()) {
    const std::string_view first = rest.substr(0, rest.find('/'));
    if (first.starts_with('.') || equalFold(first, "library")) return kGrantSecret;
  }
  if (!write) return {};
  for (const std::string& d : pathDirs)
    if (!d.empty() && d.front() == '/' && under(p, d)) return kGrantTamper;
  if (!under(p, h)) {
    for (std::string_view d : kTrustNoWrite)
      if (under(p, d)) return kGrantTamper;
    for (const std::string& d : pathDirs)
      if (!d.empty() && under(p, d)) return kGrantTamper;
  }
  return {};
}

bool dirHasTamper(const std::string& dir) {
  if (isTamperName(lastElement(dir))) return true;
  int visited = 1;
  base::OwnedFd root(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root.valid()) {
    // A root that is a link or a file is one entry without children.
    struct stat st;
    if (::lstat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return false;
    return true;
  }
  std::vector<std::string> todo = {"."};
  while (!todo.empty()) {
    const std::string rel = std::move(todo.back());
    todo.pop_back();
    base::OwnedFd fd = rel == "." ? base::OwnedFd(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0))
                             : openBeneath(root.get(), rel);
    if (!fd.valid()) return true;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return true;
    fd.release();
    bool failed = false;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (++visited > kGrantWalkLimit || isTamperName(name)) {
        ::closedir(d);
        return true;
      }
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          failed = true;
          break;
        }
        isDir = S_ISDIR(st.st_mode);
      }
      if (isDir) todo.push_back(rel == "." ? std::string(name) : rel + "/" + std::string(name));
      errno = 0;
    }
    if (errno != 0) failed = true;
    ::closedir(d);
    if (failed) return true;
  }
  return false;
}

}  // namespace mossgate::termhost
