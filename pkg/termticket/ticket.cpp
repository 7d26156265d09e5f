#include "pkg/termticket/ticket.h"

#include <algorithm>
#include <chrono>

#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/termticket/crypto.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termticket {
namespace {

using base::Base64;
using base::Bytes;
using base::ByteView;
using base::Json;

constexpr std::string_view kPermSets[] = {"exec", "exec,shell", "exec,files",
                                          "exec,files,shell"};

bool contains(const std::vector<std::string>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// "0x" or "0X" followed by exactly digits hexadecimal digits.
bool hexWithPrefix(std::string_view s, std::size_t digits) {
  return s.size() == 2 + digits && s[0] == '0' && (s[1] == 'x' || s[1] == 'X') &&
         base::allHex(s.substr(2));
}

std::string joinComma(const std::vector<std::string>& list) {
  std::string out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += list[i];
  }
  return out;
}

std::int64_t unixSeconds(base::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool validShareClaim(const ShareClaim& s) {
  if (!IsEvmAddress(s.Owner)) return false;
  if (s.Invite.empty() || s.Invite.size() > 600) return false;
  if (!hexWithPrefix(s.Sig, 130)) return false;
  auto invite = base::decodeBase64Strict(s.Invite, Base64::RawURL);
  return invite && !invite->empty();
}

bool validCliClaim(const CliClaim& c) {
  return ValidDelegID(c.DelegID) && ValidDelegHash(c.DelegHash) && CanonicalKey(c.Key) &&
         ValidPermSet(c.Perms);
}

bool validWho(std::string_view who) {
  if (who.size() != 10 || who.substr(4, 4) != "****") return false;
  for (std::size_t i : {0, 1, 2, 3, 8, 9})
    if (!base::isDigit(who[i])) return false;
  return true;
}

// Decodes the claims like a lenient JSON reader into a typed record: a member of the
// wrong type is an error, unknown members are ignored, keys match without regard to case.
bool decodeTicket(std::string_view text, Ticket& t) {
  auto json = base::parseJSON(text);
  if (!json) return false;
  if (json->is_null()) return true;  // decodes to empty claims, refused by checkClaims
  base::ObjectReader r(*json);
  std::optional<Json> cli, share;
  r.get("v", t.V)
      .get("typ", t.Typ)
      .get("wallet", t.Wallet)
      .get("device_id", t.DeviceID)
      .get("features", t.Features)
      .get("host_key", t.HostKey)
      .get("iat", t.Iat)
      .get("exp", t.Exp)
      .get("nonce", t.Nonce)
      .get("relay_url", t.RelayURL)
      .get("cli", cli)
      .get("share", share)
      .get("who", t.Who);
  if (!r.ok()) return false;
  if (cli) {
    CliClaim c;
    base::ObjectReader cr(*cli);
    cr.get("deleg_id", c.DelegID).get("deleg_hash", c.DelegHash).get("key", c.Key).get(
        "perms", c.Perms);
    if (!cr.ok()) return false;
    t.Cli = std::move(c);
  }
  if (share) {
    ShareClaim s;
    base::ObjectReader sr(*share);
    sr.get("owner", s.Owner).get("invite", s.Invite).get("sig", s.Sig);
    if (!sr.ok()) return false;
    t.Share = std::move(s);
  }
  return true;
}

}  // namespace

bool ValidPermSet(const std::vector<std::string>& perms) {
  std::string joined = joinComma(perms);
  return std::find(std::begin(kPermSets), std::end(kPermSets), joined) != std::end(kPermSets);
}

std::optional<Error> checkClaims(const Ticket& t) {
  const bool guest = t.Typ == kKindGuest;
  const bool code = t.Typ == kKindCode;
  if (t.V != 1) return Error::BadClaims;
  if (t.Typ != kKindTerm && t.Typ != kKindHost && !guest && !code) return Error::BadClaims;
  if (t.Wallet.empty() || t.DeviceID.empty() || t.Nonce.empty() || t.RelayURL.empty() ||
      !ValidHostKey(t.HostKey)) {
    return Error::BadClaims;
  }
  if (t.Typ != kKindHost && !contains(t.Features, "term")) return Error::BadClaims;
  if (contains(t.Features, "share") != t.Share.has_value()) return Error::BadClaims;
  if (t.Share.has_value() != guest) return Error::BadClaims;
  if (t.Share && (t.Cli || !validShareClaim(*t.Share))) return Error::BadClaims;
  if (contains(t.Features, "code") != code) return Error::BadClaims;
  if (code && (t.Share || t.Cli)) return Error::BadClaims;
  if (!t.Who.empty() && (!code || !validWho(t.Who))) return Error::BadClaims;
  if (contains(t.Features, "cli") != t.Cli.has_value()) return Error::BadClaims;
  if (t.Cli && (t.Typ != kKindTerm || !validCliClaim(*t.Cli))) return Error::BadClaims;
  // Iat < Exp makes the unsigned difference exact even across the whole 64-bit range.
  if (t.Iat >= t.Exp ||
      static_cast<std::uint64_t>(t.Exp) - static_cast<std::uint64_t>(t.Iat) >
          static_cast<std::uint64_t>(kMaxTicketLifetimeSeconds)) {
    return Error::LifetimeTooLong;
  }
  return std::nullopt;
}

std::expected<Ticket, Error> Verify(std::string_view text, ByteView publicKey, base::SysTime now,
                                    std::string_view kind) {
  if (publicKey.size() != 32) return std::unexpected(Error::SigningKeyNotConfigured);
  if (text.empty() || text.size() > kMaxTicketSize) return std::unexpected(Error::Malformed);
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos || text.find('.', dot + 1) != std::string_view::npos) {
    return std::unexpected(Error::Malformed);
  }
  auto claims = base::decodeBase64Strict(text.substr(0, dot), Base64::RawURL);
  auto sig = base::decodeBase64Strict(text.substr(dot + 1), Base64::RawURL);
  if (!claims || claims->empty() || !sig || sig->size() != 64) {
    return std::unexpected(Error::Malformed);
  }
  Bytes signedText(kTicketSigLabel.begin(), kTicketSigLabel.end());
  signedText.insert(signedText.end(), claims->begin(), claims->end());
  if (!VerifyEd25519(publicKey, signedText, *sig)) return std::unexpected(Error::BadSignature);

  Ticket t;
  if (!decodeTicket(base::asText(*claims), t)) return std::unexpected(Error::Malformed);
  if (auto err = checkClaims(t)) return std::unexpected(*err);
  if (t.Typ != kind) return std::unexpected(Error::BadClaims);
  const std::int64_t nowSec = unixSeconds(now);
  if (nowSec + kTicketFutureSkewSeconds < t.Iat) return std::unexpected(Error::IssuedInFuture);
  if (!(nowSec < t.Exp)) return std::unexpected(Error::Expired);
  return t;
}

std::expected<Bytes, Error> ParsePublicKey(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return std::unexpected(Error::BadPublicKey);
  std::size_t e = text.find_last_not_of(kSpace);
  auto key = base::decodeBase64(text.substr(b, e - b + 1), Base64::Std);
  if (!key || key->size() != 32) return std::unexpected(Error::BadPublicKey);
  return *key;
}

bool ValidHostKey(std::string_view text) {
  auto point = base::decodeBase64(text, Base64::Std);
  return point && point->size() == 65 && (*point)[0] == 0x04 && P256PublicKey(*point) != nullptr;
}

bool CanonicalKey(std::string_view text) {
  if (text.size() != 88 || !ValidHostKey(text)) return false;
  auto point = base::decodeBase64Strict(text, Base64::Std);
  return point && base::encodeBase64(*point, Base64::Std) == text;
}

std::string KeyID(std::string_view keyText) {
  if (!CanonicalKey(keyText)) return "";
  auto point = base::decodeBase64Strict(keyText, Base64::Std);
  if (!point) return "";
  auto digest = Sha256(*point);
  return base::LowerHex(ByteView(digest.data(), 8));
}

bool ValidDelegID(std::string_view text) {
  if (text.size() != 22) return false;
  auto raw = base::decodeBase64Strict(text, Base64::RawURL);
  return raw && raw->size() == 16;
}

bool ValidDelegHash(std::string_view text) {
  if (text.size() != 44) return false;
  auto raw = base::decodeBase64Strict(text, Base64::Std);
  return raw && raw->size() == 32;
}

std::string DelegHash(ByteView statement) {
  auto digest = Sha256(statement);
  return base::encodeBase64(ByteView(digest.data(), digest.size()), Base64::Std);
}

std::string CliAuthMessage(std::string_view deviceID, std::int64_t minute,
                           std::string_view delegID, ByteView transcriptHash) {
  std::string out = "mossgate-term-cli-auth:v1:";
  out += deviceID;
  out += ':';
  out += std::to_string(minute);
  out += ':';
  out += delegID;
  out += ':';
  out += base::LowerHex(transcriptHash);
  return out;
}

bool VerifyCliSig(std::string_view keyText, std::string_view message,
                  std::string_view signature) {
  if (!CanonicalKey(keyText)) return false;
  auto point = base::decodeBase64Strict(keyText, Base64::Std);
  if (!point || signature.size() != 86) return false;
  auto sig = base::decodeBase64Strict(signature, Base64::RawURL);
  if (!sig || sig->size() != 64) return false;
  return VerifyP256RS(*point, base::asBytes(message), *sig, /*lowS=*/true);
}

}  // namespace mossgate::termticket
