#include "pkg/termhost/attn/hooktoken.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/strings.h"

namespace mossgate::termhost {

namespace {

// The permission bits in the ten-character listing form: "-rwxr-x---".
std::string permText(mode_t mode) {
  std::string s = "-";
  const char* letters = "rwx";
  for (int shift = 8; shift >= 0; shift--)
    s += (mode >> shift) & 1 ? letters[(8 - shift) % 3] : '-';
  return s;
}

bool isHex(char c) {
  return base::isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

bool fileOwnedByMe(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool hookTokenFileOK(const struct stat& st) {
  return fileOwnedByMe(st) && (st.st_mode & 077) == 0;
}

std::string hookDirReason(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "it is a symlink";
  if (!S_ISDIR(st.st_mode)) return "it is not a directory";
  if (fileOwnedByMe(st)) {
    if (st.st_mode & 077)
      return "other users have access to it (mode " + permText(st.st_mode & 0777) +
             "; chmod 700 it)";
    return "";
  }
  return "it belongs to another user";
}

std::string AttnHookDirProblem(const std::string& dir) {
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0)
    return "the config directory cannot be read: " + std::string(std::strerror(errno));
  const std::string why = hookDirReason(st);
  if (why.empty()) return "";
  return "the config directory " + dir + " is not used for hooks: " + why;
}

std::expected<void, std::string> keepOwner(int fd, const struct stat* old,
                                           const std::function<int(int, uid_t, gid_t)>& chownFn) {
  if (!old) return {};
  const int rc = chownFn ? chownFn(fd, old->st_uid, old->st_gid) : ::fchown(fd, old->st_uid, old->st_gid);
  if (rc != 0) return std::unexpected("chown: " + std::string(std::strerror(errno)));
  return {};
}

bool attnOwnedByMe(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && fileOwnedByMe(st);
}

std::string ReadAttnHookToken(const std::string& dir) {
  if (dir.empty()) return "";
  struct stat dst{};
  if (::lstat(dir.c_str(), &dst) != 0 || !hookDirReason(dst).empty()) return "";
  // Opened without following a link and checked on the descriptor, so the file checked
  // is the file read.
  const std::string path = base::joinPath(dir, kAttnHookTokenFile);
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return "";
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kAttnHookTokenFileMax ||
      !hookTokenFileOK(st))
    return "";
  char buf[kAttnHookTokenFileMax + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(fd.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return "";
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > static_cast<std::size_t>(kAttnHookTokenFileMax)) return "";
  std::string_view tok = base::trimSpace(std::string_view(buf, got));
  if (tok.size() != 32) return "";
  for (char c : tok)
    if (!isHex(c)) return "";
  return std::string(tok);
}

}  // namespace mossgate::termhost
