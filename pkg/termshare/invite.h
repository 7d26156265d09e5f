// Share invites: the nine-line text in which the owner grants one guest wallet access to
// one terminal session for at most a day, signed by the owner's wallet (EIP-191) and
// carried inside the share claim of the guest's ticket.
//
//   mossgate-term-share:v1
//   device:<6-12 digits>
//   session:<session id>:<creation stamp>
//   guest:<0x + 40 lower-case hex>
//   mode:ro|rw
//   grants:|approve
//   issued:<unix seconds>
//   expires:<unix seconds, at most 86400 after issued>
//   id:<32 lower-case hex>
//
// Pure functions: no files, no clock (the caller checks the times), no network; safe
// from any thread; nothing throws.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/termticket/ticket.h"

namespace mossgate::termshare {

inline constexpr std::string_view kInviteTag = "mossgate-term-share:v1";
inline constexpr std::size_t kMaxInviteSize = 400;
inline constexpr std::size_t kMaxInviteB64 = 600;
inline constexpr std::int64_t kMaxInviteLifetime = 86400;

enum class Error {
  MalformedInvite,  // "share: malformed invite"
  OwnerSignature,   // "share: owner signature"
  IssuedInFuture,   // "share: invite issued in the future" (checked by guest authentication)
  Expired,          // "share: invite expired" (checked by guest authentication)
};
std::string_view ErrorText(Error e);

struct Invite {
  std::string Device;
  std::uint32_t Sid = 0;
  std::uint64_t Created = 0;
  std::string Guest;
  std::string Mode;  // "ro" or "rw"
  bool Approve = false;
  std::int64_t Issued = 0;
  std::int64_t Expires = 0;
  std::string ID;

  // The field rules: Error::MalformedInvite when one fails.
  std::optional<Error> check() const;
  bool operator==(const Invite&) const = default;
};

// A canonical unsigned number: 1 to maxDigits decimal digits (maxDigits ≤ 19), no sign,
// no leading zero unless the number is a lone "0".
std::optional<std::uint64_t> canonUint(std::string_view s, std::size_t maxDigits);

// Parses and checks an invite text; Error::MalformedInvite on any failure.
std::expected<Invite, Error> Parse(std::string_view text);

// The invite text from the claim's "invite": 1 to 600 characters of base64url without
// padding that decode to 1 to 400 bytes; Error::MalformedInvite otherwise.
std::expected<std::string, Error> DecodeText(std::string_view b64);

// True when owner is "0x"/"0X" and 40 hexadecimal digits and sig is its EIP-191
// signature of text.
bool VerifyOwner(std::string_view text, std::string_view sig, std::string_view owner);

struct ClaimedInvite {
  std::string Text;
  Invite Inv;
};
// The invite of a guest ticket's share claim, checked against the ticket's wallet (the
// guest) and the host's owner wallet: it must name that guest, must not name the owner,
// and must be signed by the owner. Errors: MalformedInvite, OwnerSignature.
std::expected<ClaimedInvite, Error> FromClaim(const std::optional<termticket::ShareClaim>& claim,
                                              std::string_view ticketWallet, std::string_view ownerWallet);

}  // namespace mossgate::termshare
