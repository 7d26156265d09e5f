#include "platform/adminright.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/base/xml.h"
#include "platform/proctable.h"
#include "platform/syslayout.h"
#include "platform/sysrun.h"

namespace mossgate::platform {

std::expected<PeerCred, std::string> peerCredentials(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(std::string("getsockopt SO_PEERCRED: ") + std::strerror(errno));
  return PeerCred{static_cast<int>(cred.pid), static_cast<int>(cred.uid), static_cast<int>(cred.gid),
                  processStartTicks(static_cast<int>(cred.pid)).value_or(0)};
}

std::optional<std::uint64_t> processStartTicks(int pid) {
  if (pid <= 0) return std::nullopt;
  auto text = base::readFileBounded("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!text) return std::nullopt;
  // With a million ticks per second and boot at zero, the start field comes back as the
  // kernel's tick count itself.
  auto info = parseProcStat(*text, 0, 1'000'000);
  if (!info || info->pid != pid) return std::nullopt;
  return static_cast<std::uint64_t>(info->start);
}

std::string polkitActionXML(std::string_view right, std::string_view description) {
  const std::string desc = base::xmlEscape(description);
  std::string x;
  x += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x += "<!DOCTYPE policyconfig PUBLIC \"-//freedesktop//DTD PolicyKit Policy Configuration 1.0//EN\"\n";
  x += " \"http://www.freedesktop.org/standards/PolicyKit/1/policyconfig.dtd\">\n";
  x += "<policyconfig>\n";
  x += "  <vendor>Mossgate</vendor>\n";
  x += "  <action id=\"" + base::xmlEscape(right) + "\">\n";
  x += "    <description>" + desc + "</description>\n";
  x += "    <message>" + desc + "</message>\n";
  x += "    <defaults>\n";
  x += "      <allow_any>auth_admin</allow_any>\n";
  x += "      <allow_inactive>auth_admin</allow_inactive>\n";
  x += "      <allow_active>auth_admin</allow_active>\n";
  x += "    </defaults>\n";
  x += "  </action>\n";
  x += "</policyconfig>\n";
  return x;
}

namespace {

// The one right this system declares; any other name is refused, so a caller can never
// steer the file name.
bool knownRight(std::string_view right) { return right == kSysAdminRight.onLinux; }

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

bool rootOwned(const struct stat& st, uid_t owner) {
  return st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

int PolkitAdminRight::set(std::string_view right, std::string_view description) {
  if (!knownRight(right)) return -EINVAL;
  const std::string file = sysPath(kSysAdminRightFile);
  struct stat st {};
  // Without polkit's action folder or its checker there is no administrator check.
  if (::stat(base::dirOf(file).c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      !executable(sysPath(kSysAdminCheckTool)))
    return -ENOENT;
  if (auto w = base::writeFileAtomic(file, polkitActionXML(right, description), 0644); !w) return -EIO;
  return 0;
}

int PolkitAdminRight::remove(std::string_view right) {
  if (!knownRight(right)) return -EINVAL;
  if (::unlink(sysPath(kSysAdminRightFile).c_str()) != 0 && errno != ENOENT) return -errno;
  return 0;
}

int PolkitAdminRight::definition(std::string_view right, std::string& out) {
  out.clear();
  if (!knownRight(right)) return -EINVAL;
  const std::string file = sysPath(kSysAdminRightFile);
  // The folder first: a file in a folder that others may write could be swapped.
  struct stat dst {};
  if (::lstat(base::dirOf(file).c_str(), &dst) != 0) return errno == ENOENT ? kRightMissing : kRightUntrusted;
  if (!S_ISDIR(dst.st_mode) || !rootOwned(dst, opts_.fileOwner)) return kRightUntrusted;
  base::OwnedFd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return errno == ENOENT ? kRightMissing : kRightUntrusted;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || !rootOwned(st, opts_.fileOwner) ||
      st.st_size > static_cast<off_t>(kMaxActionFileBytes))
    return kRightUntrusted;
  auto data = base::readFdBounded(fd.get(), kMaxActionFileBytes);
  if (!data || data->size() > kMaxActionFileBytes) return kRightUntrusted;
  out = std::move(*data);
  return 0;
}

int PolkitAdminRight::authorize(std::span<const std::uint8_t, kAuthFormBytes>, std::string_view right,
                                std::string_view prompt, bool interactive, const PeerCred& peer,
                                const base::ContextPtr& ctx) {
  if (!knownRight(right) || peer.pid <= 0 || peer.uid < 0) return -EINVAL;
  const auto start = peer.startTicks != 0 ? std::optional(peer.startTicks) : processStartTicks(peer.pid);
  if (!start) return -ESRCH;
  std::vector<std::string> args{"--action-id", std::string(right), "--process",
                                std::to_string(peer.pid) + "," + std::to_string(*start) + "," +
                                    std::to_string(peer.uid)};
  if (interactive) args.emplace_back("--allow-user-interaction");
  if (!prompt.empty()) {
    args.emplace_back("--detail");
    args.emplace_back("polkit.message");
    args.emplace_back(prompt);
  }
  const SysRunResult r = sysRunOut(opts_.checkLimit, sysPath(kSysAdminCheckTool), args, ctx);
  if (r.ok()) return 0;
  return r.exitCode > 0 ? r.exitCode : -1;
}

AdminRight& systemAdminRight() {
  static PolkitAdminRight right;
  return right;
}

void FakeAdminRight::script(Answer answer, int status) {
  std::lock_guard lock(mu_);
  answers_.emplace_back(answer, status);
}

void FakeAdminRight::setStatus(int status) {
  std::lock_guard lock(mu_);
  setStatus_ = status;
}

void FakeAdminRight::removeStatus(int status) {
  std::lock_guard lock(mu_);
  removeStatus_ = status;
}

void FakeAdminRight::placeDefinition(std::optional<std::string> text) {
  std::lock_guard lock(mu_);
  def_ = std::move(text);
}

std::optional<std::string> FakeAdminRight::heldDefinition() const {
  std::lock_guard lock(mu_);
  return def_;
}

std::vector<FakeAdminRight::Call> FakeAdminRight::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeAdminRight::set(std::string_view right, std::string_view description) {
  std::lock_guard lock(mu_);
  calls_.push_back({"set", std::string(right), std::string(description), {}, false});
  if (setStatus_ == 0) def_ = polkitActionXML(right, description);
  return setStatus_;
}

int FakeAdminRight::remove(std::string_view right) {
  std::lock_guard lock(mu_);
  calls_.push_back({"remove", std::string(right), {}, {}, false});
  if (removeStatus_ == 0) def_.reset();
  return removeStatus_;
}

int FakeAdminRight::definition(std::string_view right, std::string& out) {
  std::lock_guard lock(mu_);
  calls_.push_back({"definition", std::string(right), {}, {}, false});
  if (!def_) return kRightMissing;
  out = *def_;
  return 0;
}

int FakeAdminRight::authorize(std::span<const std::uint8_t, kAuthFormBytes>, std::string_view right,
                              std::string_view prompt, bool interactive, const PeerCred& peer,
                              const base::ContextPtr& ctx) {
  std::pair<Answer, int> answer;
  {
    std::lock_guard lock(mu_);
    calls_.push_back({"authorize", std::string(right), std::string(prompt), peer, interactive});
    if (!answers_.empty()) {
      last_ = answers_.front();
      answers_.pop_front();
    }
    answer = last_;
  }
  switch (answer.first) {
    case Answer::Approve:
      return 0;
    case Answer::Deny:
      return 1;
    case Answer::Hang:
      if (ctx) ctx->wait();
      return -1;
    case Answer::Status:
      return answer.second;
  }
  return -1;
}

}  // namespace mossgate::platform
