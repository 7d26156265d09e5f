#include "pkg/deskhost/auth/token.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace mossgate::deskhost::auth {

namespace {

std::unexpected<RefusedError> refuse(std::string_view reason) { return std::unexpected(RefusedError{std::string(reason)}); }

// White space as Unicode defines it (what a trim of the token removes), so that a token
// that only begins with, say, a no-break space before its "{" still reads as JSON.
bool unicodeSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The first non-space byte of s, or 0 when s is all white space.
char firstAfterSpace(std::string_view s) {
  while (!s.empty()) {
    const base::DecodedRune d = base::decodeRune(s);
    if (d.rune == base::kRuneError || !unicodeSpace(d.rune)) return s[0];
    s.remove_prefix(d.width);
  }
  return 0;
}

bool hexAfter0x(std::string_view s, std::size_t digits) {
  return s.size() == 2 + digits && s[0] == '0' && s[1] == 'x' && base::allHex(s.substr(2));
}

std::expected<Claims, RefusedError> codeClaims(std::string_view text, bool codeMode) {
  if (!codeMode) return refuse(kPasswordOnly);
  if (!codeShape(text, kCodeMin, kCodeMax)) return refuse(kCodeMalformed);
  Claims c;
  c.Form = std::string(kFormCode);
  c.Code = std::string(text);
  return c;
}

std::expected<Claims, RefusedError> checkCommon(Claims c) {
  if (c.WalletType != "evm") return refuse(kWalletTypeNotEvm);
  if (!hexAfter0x(c.Wallet, 40)) return refuse(kBadWallet);
  if (c.Nonce.empty() || c.Nonce.size() > 256) return refuse(kBadNonce);
  for (char ch : c.Nonce)
    if (static_cast<unsigned char>(ch) < 33 || static_cast<unsigned char>(ch) > 126) return refuse(kBadNonce);
  if (!hexAfter0x(c.Signature, 130)) return refuse(kBadSignature);
  return c;
}

// A member read as a string counts only when it is a JSON string (exact name).
std::string stringOf(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The role of "wallet_role": absent or not a number counts as 0. nullopt when it is a
// number but not a whole one; whole numbers beyond int range are clamped (they are
// refused as unknown roles anyway).
std::optional<std::int64_t> roleOf(const base::Json& obj) {
  auto it = obj.find("wallet_role");
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    return u > 1000 ? std::int64_t{1000} : static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) {
    const auto i = it->get<std::int64_t>();
    return i < -1000 ? std::int64_t{-1000} : i > 1000 ? std::int64_t{1000} : i;
  }
  const double d = it->get<double>();
  if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  if (d < -1000) return -1000;
  if (d > 1000) return 1000;
  return static_cast<std::int64_t>(d);
}

std::expected<Claims, RefusedError> parseJSON(const base::Json& obj, bool codeMode) {
  const std::string signature = stringOf(obj, "signature");
  if (!signature.empty()) {
    const std::optional<std::int64_t> role = roleOf(obj);
    if (!role) return refuse(kUnknownRole);
    if (*role == 2) return refuse(kRenterRole);
    if (*role != 0 && *role != 1) return refuse(kUnknownRole);
    Claims c;
    c.Form = std::string(kFormJSON);
    c.Wallet = stringOf(obj, "wallet");
    c.Nonce = stringOf(obj, "nonce");
    c.Signature = signature;
    c.WalletType = stringOf(obj, "wallet_type");
    c.Role = static_cast<int>(*role);
    return checkCommon(std::move(c));
  }
  const std::string password = stringOf(obj, "password");
  if (!base::trimSpace(password).empty()) return codeClaims(password, codeMode);
  return refuse(kNoSignature);
}

std::expected<Claims, RefusedError> parseDot(std::string_view token) {
  const std::vector<std::string_view> parts = base::split(token, '.');
  if (parts.size() == 2) return refuse(kLegacyNonceSignature);
  if (parts.size() < 5) return refuse(kTokenMalformed);
  if (!base::equalFold(parts[1], "owner")) return refuse(kRenterRole);
  Claims c;
  c.Form = std::string(kFormDot);
  c.Role = 1;
  c.WalletType = std::string(parts[0]);
  c.Wallet = std::string(parts[2]);
  c.Nonce = std::string(parts[3]);
  c.Signature = std::string(parts[4]);
  if (parts.size() > 5 && !parts[5].empty()) {
    if (!base::allDigits(parts[5], 1, 12) || !base::parseInt(parts[5], c.Timeout)) return refuse(kBadTimeout);
  }
  return checkCommon(std::move(c));
}

}  // namespace

bool codeShape(std::string_view text, std::size_t min, std::size_t max) {
  if (text.size() < min || text.size() > max) return false;
  bool lower = false, upper = false, digit = false;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') lower = true;
    else if (c >= 'A' && c <= 'Z') upper = true;
    else if (c >= '0' && c <= '9') digit = true;
    else return false;
  }
  return int{lower} + int{upper} + int{digit} >= 2;
}

std::expected<Claims, RefusedError> ParseTokenMode(std::string_view token, bool codeMode) {
  if (token.empty()) return refuse(kTokenEmpty);
  if (token.size() > kMaxTokenBytes) return refuse(kTokenTooLong);
  const char first = firstAfterSpace(token);
  if (first == '{' || first == '[') {
    auto j = base::parseJSON(token);
    if (!j || !j->is_object()) return refuse(kTokenMalformed);
    return parseJSON(*j, codeMode);
  }
  if (token.size() <= kMaxBareCodeBytes) {
    auto c = codeClaims(token, codeMode);
    if (c) c->Bare = true;
    return c;
  }
  return parseDot(token);
}

}  // namespace mossgate::deskhost::auth
