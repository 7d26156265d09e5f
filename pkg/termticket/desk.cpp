#include "pkg/termticket/desk.h"

#include <algorithm>
#include <chrono>

#include "pkg/base/base64.h"
#include "pkg/base/strings.h"
#include "pkg/termticket/crypto.h"

namespace mossgate::termticket {
namespace {

bool plainField(std::string_view s) {
  return !s.empty() && s.find('\n') == std::string_view::npos &&
         s.find('\0') == std::string_view::npos;
}

bool digits(std::string_view s, std::size_t min, std::size_t max) {
  return s.size() >= min && s.size() <= max &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool lowerHex32(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool signatureOK(base::ByteView key, std::string_view signature, const std::string& text) {
  auto sig = base::decodeBase64(signature, base::Base64::Std);
  return sig && sig->size() == 64 && VerifyEd25519(key, base::asBytes(text), *sig);
}

// |now − issued| ≤ 120 s without overflow for any issued value.
bool withinWindow(std::int64_t issued, base::SysTime now) {
  std::int64_t n = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  std::uint64_t d = n >= issued ? static_cast<std::uint64_t>(n) - static_cast<std::uint64_t>(issued)
                                : static_cast<std::uint64_t>(issued) - static_cast<std::uint64_t>(n);
  return d <= static_cast<std::uint64_t>(kDeskAllowWindowSeconds);
}

}  // namespace

std::string deskAllowMessage(std::string_view deviceID, std::string_view nonce,
                             std::string_view wallet, std::int64_t issued) {
  const std::string lower = base::lowerASCII(wallet);
  std::string out = "mossgate-desk-allow:v1\n";
  out.append(deviceID).append("\n").append(nonce).append("\n").append(lower).append("\n");
  out += std::to_string(issued);
  return out;
}

std::string deskCodeAllowMessage(std::string_view deviceID, std::string_view nonce,
                                 std::int64_t issued) {
  std::string out = "mossgate-desk-code-allow:v1\n";
  out.append(deviceID).append("\n").append(nonce).append("\n");
  out += std::to_string(issued);
  return out;
}

std::optional<Error> VerifyDeskAllow(base::ByteView allowKey, std::string_view signature,
                                     std::string_view deviceID, std::string_view nonce,
                                     std::string_view wallet, std::int64_t issued,
                                     base::SysTime now) {
  if (allowKey.size() != 32) return Error::SigningKeyNotConfigured;
  if (!plainField(deviceID) || !plainField(nonce) || !plainField(wallet)) {
    return Error::DeskAllowBadFields;
  }
  if (!signatureOK(allowKey, signature, deskAllowMessage(deviceID, nonce, wallet, issued))) {
    return Error::DeskAllowBadSignature;
  }
  if (!withinWindow(issued, now)) return Error::DeskAllowClock;
  return std::nullopt;
}

std::optional<Error> VerifyDeskCodeAllow(base::ByteView allowKey, std::string_view signature,
                                         std::string_view deviceID, std::string_view nonce,
                                         std::int64_t issued, base::SysTime now) {
  if (allowKey.size() != 32) return Error::SigningKeyNotConfigured;
  if (!digits(deviceID, 6, 12) || !lowerHex32(nonce)) return Error::DeskCodeAllowBadFields;
  if (!signatureOK(allowKey, signature, deskCodeAllowMessage(deviceID, nonce, issued))) {
    return Error::DeskCodeAllowBadSignature;
  }
  if (!withinWindow(issued, now)) return Error::DeskAllowClock;
  return std::nullopt;
}

}  // namespace mossgate::termticket
