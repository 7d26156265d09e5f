#include "pkg/hostsys/authrestart.h"

#include <algorithm>
#include <mutex>

#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/hostsys/secret.h"
#include "pkg/hostsys/server.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::hostsys {

namespace {

using termhost::AuditLine;

constexpr std::string_view kPlistHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict><key>Username</key><string>";
constexpr std::string_view kPlistMiddle = "</string><key>Password</key><string>";
constexpr std::string_view kPlistTail = "</string></dict></plist>\n";
static_assert(kPlistHead.size() + kPlistMiddle.size() + kPlistTail.size() <= 320);

// The characters XML 1.0 allows in a document.
constexpr bool xmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

// Appends text to out with XML text escaping; each input byte takes at most 5 bytes. The
// escapes come from fixed tables and the rest is copied from text, so no temporary copy
// of the text is made on the way.
bool appendEscaped(PlistBuffer& out, std::string_view text) {
  while (!text.empty()) {
    const auto d = base::decodeRune(text);
    std::string_view put;
    switch (d.rune) {
      case '"': put = "&#34;"; break;
      case '\'': put = "&#39;"; break;
      case '&': put = "&amp;"; break;
      case '<': put = "&lt;"; break;
      case '>': put = "&gt;"; break;
      case '\t': put = "&#x9;"; break;
      case '\n': put = "&#xA;"; break;
      case '\r': put = "&#xD;"; break;
      default:
        // A literal U+FFFD is copied as it stands; an invalid byte becomes one.
        if ((d.rune == base::kRuneError && d.width == 1) || !xmlChar(d.rune)) put = "\xEF\xBF\xBD";
        else put = text.substr(0, d.width);
    }
    if (!out.Append(put)) return false;
    text.remove_prefix(d.width);
  }
  return true;
}


}  // namespace

bool validShortName(std::string_view user) {
  if (user.empty() || user.size() > kMaxShortName || user[0] == '-' || user[0] == '.') return false;
  return std::all_of(user.begin(), user.end(),
                     [](char c) { return base::isLetter(c) || base::isDigit(c) || c == '_' || c == '-' || c == '.'; });
}

bool ValidAuthRestart(std::string_view user, std::span<const std::uint8_t> password, std::int64_t delay) {
  if (!validShortName(user)) return false;
  if (password.empty() || password.size() > kMaxRestartPassword) return false;
  const std::string_view pw(reinterpret_cast<const char*>(password.data()), password.size());
  if (pw.find('\0') != std::string_view::npos || !base::validUTF8(pw)) return false;
  return delay >= kMinRestartDelay && delay <= kMaxRestartDelay;
}

void wipe(std::span<std::uint8_t> bytes) { wipeBytes(bytes.data(), bytes.size()); }

bool PlistBuffer::Append(std::string_view text) {
  if (text.size() > b_.capacity() - b_.size()) return false;
  b_.insert(b_.end(), text.begin(), text.end());
  return true;
}

bool PlistBuffer::zeroed() const {
  return std::all_of(b_.begin(), b_.end(), [](std::uint8_t b) { return b == 0; });
}

std::size_t plistCapacity(std::size_t userLen, std::size_t passwordLen) { return 6 * (userLen + passwordLen) + 320; }

PlistBuffer AuthRestartPlist(std::string_view user, std::span<const std::uint8_t> password) {
  PlistBuffer out(plistCapacity(user.size(), password.size()));
  const std::string_view pw(reinterpret_cast<const char*>(password.data()), password.size());
  // The capacity covers the worst case, so every append fits.
  (void)(out.Append(kPlistHead) && appendEscaped(out, user) && out.Append(kPlistMiddle) &&
         appendEscaped(out, pw) && out.Append(kPlistTail));
  return out;
}

std::string AuthRestartPrompt(std::int64_t delay, std::string_view user, std::string_view ownerName) {
  std::string when;
  if (delay < 0) when = "at its next restart";
  else if (delay == 0) when = "now";
  else when = "in " + std::to_string(delay) + " minutes";
  return "Mossgate: restart this Mac " + when + " and unlock FileVault once with the password of \"" +
         std::string(user) + "\" (FileVault protection is reduced until then). Asked by the macOS user \"" +
         std::string(ownerName) + "\".";
}

Reply Server::AuthRestart(const base::ContextPtr& ctxIn, const platform::PeerCred& peer, std::string_view user,
                          std::span<const std::uint8_t> password, int delay, std::span<const std::uint8_t> auth) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::background();
  const std::int64_t uid = peer.uid;
  const auto& d = deps_.AuthRestart;
  if (!d || !d->Run || !d->FileVault || !d->Supported) return Reply::refused(replies::kAuthRestartUnavailable);
  if (deps_.Mode != "installed") return Reply::refused(replies::kBootstrap);
  if (!ValidAuthRestart(user, password, delay) || auth.size() != 32) return Reply::refused(replies::kRestartBadRequest);
  auto recordedOwner = deps_.ReadOwner();
  if (!recordedOwner || *recordedOwner < 1 || *recordedOwner != uid) return Reply::refused(replies::kRestartNotOwner);
  auto account = owner();
  if (!account) return Reply::refused(replies::kRestartNotOwner);
  // Both questions come before the busy test: a Mac that cannot use the restart says so
  // at once, whoever else is waiting.
  if (!d->FileVault()) return Reply::refused(replies::kFileVaultOff);
  if (!d->Supported()) return Reply::refused(replies::kRestartUnsupported);
  if (authBusyFor(uid)) return Reply::refused(replies::kBusy);
  // Held until the tool has run: a restart excludes power changes and other restarts.
  std::unique_lock powerLock(powerMu, std::try_to_lock);
  if (!powerLock.owns_lock()) return Reply::refused(replies::kBusy);

  if (!deps_.EnsureRight() || !deps_.RightOK()) {
    log(AuditLine("authrestart_refused").num("uid", uid).word("reason", "authorization_right_unavailable"));
    return Reply::refused(replies::kRightUnavailable);
  }
  if (std::string err = authorize(ctx, peer, auth, AuthRestartPrompt(delay, user, account->Name)); !err.empty()) {
    log(AuditLine("authrestart_refused").num("uid", uid).word("reason", "not_authorized"));
    if (!ctx->done() && err.starts_with("timed out")) return Reply::refused(replies::kTimeout);
    return Reply::refused(replies::kNotApproved);
  }
  if (!deps_.RightOK() || ctx->done()) return Reply::refused(replies::kRestartChangedOrGone);

  std::expected<void, std::string> ran;
  {
    PlistBuffer list = AuthRestartPlist(user, password);
    ran = d->Run(list.bytes(), {"authrestart", "-inputplist", "-delayminutes", std::to_string(delay)});
    list.Wipe();
    if (d->PlistWiped) d->PlistWiped(list.bytes());
  }
  if (!ran) {
    log(AuditLine("authrestart_failed").num("uid", uid).num("delay", delay));
    return Reply::refused(replies::kRestartFailed);
  }
  log(AuditLine("authrestart").num("uid", uid).num("delay", delay));
  return Reply::ok();
}

}  // namespace mossgate::hostsys
