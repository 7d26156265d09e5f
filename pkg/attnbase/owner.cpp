#include "pkg/attnbase/owner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/termhost/install/bundle.h"
#include "platform/paths.h"

namespace mossgate::attnbase {

namespace {

constexpr std::size_t kOwnerFileMax = 64;

bool rootOnly(const struct stat& st) { return st.st_uid == 0 && (st.st_mode & 022) == 0; }

std::string_view trimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string ownerFilePath() { return platform::rootSupportFile("owner"); }
std::string ownerPinPath() { return platform::rootSupportFile("owner_pin"); }

std::expected<uid_t, std::string> readOwnerFile() { return readOwnerFileAt(ownerFilePath()); }

std::expected<uid_t, std::string> readOwnerFileAt(const std::string& path) {
  const auto bad = std::unexpected(std::string(kErrOwnerMalformed));
  // The directory first, on its own descriptor, then the file relative to it: both are
  // checked on what was opened, never by path.
  base::OwnedFd dir(::open(base::dirOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) {
    if (errno == ENOENT) return std::unexpected(std::string(kErrNoOwner));
    return bad;
  }
  struct stat dst {};
  if (::fstat(dir.get(), &dst) != 0 || !rootOnly(dst)) return bad;
  const std::string name = path.substr(path.find_last_of('/') + 1);
  base::OwnedFd f(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f.valid()) {
    if (errno == ENOENT) return std::unexpected(std::string(kErrNoOwner));
    return bad;
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || !rootOnly(st) ||
      st.st_size > static_cast<off_t>(kOwnerFileMax))
    return bad;
  char buf[kOwnerFileMax + 1];
  std::size_t got = 0;
  for (;;) {
    ssize_t n = ::read(f.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return bad;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got > kOwnerFileMax) return bad;
  }
  const std::string_view text = trimBlanks(std::string_view(buf, got));
  if (text.empty() || text.front() == '0') return bad;
  for (char c : text)
    if (c < '0' || c > '9') return bad;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size() || v > 0x7fffffffULL) return bad;
  return static_cast<uid_t>(v);
}

OwnerInfo lookupOwner() {
  OwnerInfo o;
  auto uid = readOwnerFile();
  if (!uid || *uid == 0) return o;
  auto pin = termhost::ownerpin::Read(ownerPinPath());
  if (!pin || pin->DeviceID.empty() || pin->Wallet.empty()) return o;
  o.UID = *uid;
  o.DeviceID = pin->DeviceID;
  o.Wallet = pin->Wallet;
  o.Available = true;
  return o;
}

}  // namespace mossgate::attnbase
