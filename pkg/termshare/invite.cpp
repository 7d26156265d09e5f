#include "pkg/termshare/invite.h"

#include <array>
#include <vector>

#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termshare {
namespace {

}  // namespace

std::string_view ErrorText(Error e) {
  switch (e) {
    case Error::MalformedInvite: return "share: malformed invite";
    case Error::OwnerSignature: return "share: owner signature";
    case Error::IssuedInFuture: return "share: invite issued in the future";
    case Error::Expired: return "share: invite expired";
  }
  return "share: malformed invite";
}

std::optional<std::uint64_t> canonUint(std::string_view s, std::size_t maxDigits) {
  if (maxDigits > 19) maxDigits = 19;
  if (!base::allDigits(s, 1, maxDigits)) return std::nullopt;
  if (s.size() > 1 && s[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) v = v * 10 + static_cast<std::uint64_t>(c - '0');
  return v;
}

std::optional<Error> Invite::check() const {
  const bool ok = base::allDigits(Device, 6, 12) && Sid != 0 && Created != 0 && termticket::IsLowerEvmAddress(Guest) &&
                  (Mode == "ro" || Mode == "rw") && (!Approve || Mode == "rw") && Issued > 0 &&
                  Issued < Expires && Expires - Issued <= kMaxInviteLifetime && ID.size() == 32 &&
                  [this] {
                    for (char c : ID)
                      if (!base::isLowerHexDigit(c)) return false;
                    return true;
                  }();
  if (!ok) return Error::MalformedInvite;
  return std::nullopt;
}

std::expected<Invite, Error> Parse(std::string_view text) {
  const auto bad = std::unexpected(Error::MalformedInvite);
  if (text.empty() || text.size() > kMaxInviteSize) return bad;
  const std::vector<std::string_view> lines = base::split(text, '\n');
  if (lines.size() != 9 || lines[0] != kInviteTag) return bad;
  static constexpr std::array<std::string_view, 8> kKeys = {"device", "session", "guest", "mode",
                                                            "grants", "issued", "expires", "id"};
  std::array<std::string_view, 8> v;
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    std::string_view line = lines[i + 1];
    if (line.size() <= kKeys[i].size() || line.substr(0, kKeys[i].size()) != kKeys[i] ||
        line[kKeys[i].size()] != ':')
      return bad;
    v[i] = line.substr(kKeys[i].size() + 1);
  }

  Invite inv;
  inv.Device = v[0];
  auto colon = v[1].find(':');
  if (colon == std::string_view::npos) return bad;
  auto sid = canonUint(v[1].substr(0, colon), 10);
  auto created = canonUint(v[1].substr(colon + 1), 16);
  if (!sid || !created || *sid > 4294967295ULL) return bad;
  inv.Sid = static_cast<std::uint32_t>(*sid);
  inv.Created = *created;
  inv.Guest = v[2];
  inv.Mode = v[3];
  if (v[4] == "approve") inv.Approve = true;
  else if (!v[4].empty()) return bad;
  auto issued = canonUint(v[5], 12);
  auto expires = canonUint(v[6], 12);
  if (!issued || !expires) return bad;
  inv.Issued = static_cast<std::int64_t>(*issued);
  inv.Expires = static_cast<std::int64_t>(*expires);
  inv.ID = v[7];
  if (inv.check()) return bad;
  return inv;
}

std::expected<std::string, Error> DecodeText(std::string_view b64) {
  if (b64.empty() || b64.size() > kMaxInviteB64) return std::unexpected(Error::MalformedInvite);
  auto raw = base::decodeBase64(b64, base::Base64::RawURL);
  if (!raw || raw->empty() || raw->size() > kMaxInviteSize) return std::unexpected(Error::MalformedInvite);
  return base::toText(*raw);
}

bool VerifyOwner(std::string_view text, std::string_view sig, std::string_view owner) {
  return termticket::IsEvmAddress(owner) && termticket::VerifyPersonalStrict(base::asBytes(text), sig, owner);
}

std::expected<ClaimedInvite, Error> FromClaim(const std::optional<termticket::ShareClaim>& claim,
                                              std::string_view ticketWallet, std::string_view ownerWallet) {
  if (!claim) return std::unexpected(Error::MalformedInvite);
  auto text = DecodeText(claim->Invite);
  if (!text) return std::unexpected(text.error());
  auto inv = Parse(*text);
  if (!inv) return std::unexpected(inv.error());
  if (!base::equalFold(inv->Guest, base::trimSpace(ticketWallet)) || base::equalFold(inv->Guest, ownerWallet))
    return std::unexpected(Error::MalformedInvite);
  if (!base::equalFold(claim->Owner, ownerWallet) || !VerifyOwner(*text, claim->Sig, ownerWallet))
    return std::unexpected(Error::OwnerSignature);
  return ClaimedInvite{std::move(*text), std::move(*inv)};
}

}  // namespace mossgate::termshare
