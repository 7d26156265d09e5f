// Signed tickets and the key texts of command-line keys.
//
// A signed ticket is claims "." signature, both base64url without padding: the claims
// are a JSON object, the signature is Ed25519 by the ticket key over
// "mossgate-term-ticket:v1\n" followed by the claims bytes. Verify checks signature,
// claims, kind and time; it uses no clock of its own (the caller passes now), no file
// and no network. Every function is pure and safe from any thread; nothing throws.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/timefmt.h"
#include "pkg/termticket/errors.h"

namespace mossgate::termticket {

inline constexpr std::size_t kMaxTicketSize = 4096;
inline constexpr std::int64_t kMaxTicketLifetimeSeconds = 600;
inline constexpr std::int64_t kTicketFutureSkewSeconds = 60;
inline constexpr std::string_view kTicketSigLabel = "mossgate-term-ticket:v1\n";

// Ticket kinds.
inline constexpr std::string_view kKindTerm = "term";
inline constexpr std::string_view kKindHost = "term-host";
inline constexpr std::string_view kKindGuest = "term-guest";
inline constexpr std::string_view kKindCode = "term-code";

// Command-line delegation carried by a "term" ticket.
struct CliClaim {
  std::string DelegID;    // "deleg_id"
  std::string DelegHash;  // "deleg_hash"
  std::string Key;        // "key"
  std::vector<std::string> Perms;  // "perms"
};

// Guest share invite carried by a "term-guest" ticket.
struct ShareClaim {
  std::string Owner;   // "owner"
  std::string Invite;  // "invite"
  std::string Sig;     // "sig"
};

// The claims of a ticket.
struct Ticket {
  std::int64_t V = 0;                 // "v"
  std::string Typ;                    // "typ"
  std::string Wallet;                 // "wallet"
  std::string DeviceID;               // "device_id"
  std::vector<std::string> Features;  // "features"
  std::string HostKey;                // "host_key"
  std::int64_t Iat = 0;               // "iat"
  std::int64_t Exp = 0;               // "exp"
  std::string Nonce;                  // "nonce"
  std::string RelayURL;               // "relay_url"
  std::optional<CliClaim> Cli;        // "cli"
  std::optional<ShareClaim> Share;    // "share"
  std::string Who;                    // "who"
};

// Checks a ticket against the 32-byte Ed25519 ticket key, the time now and the wanted
// kind. Errors: SigningKeyNotConfigured, Malformed, BadSignature, BadClaims,
// LifetimeTooLong, IssuedInFuture, Expired.
std::expected<Ticket, Error> Verify(std::string_view ticket, base::ByteView publicKey,
                                    base::SysTime now, std::string_view kind);

// The claim rules every ticket must meet, whatever its wanted kind.
std::optional<Error> checkClaims(const Ticket& t);

// The ticket key from its text: standard base64 of 32 bytes, surrounding white space
// trimmed; else Error::BadPublicKey.
std::expected<base::Bytes, Error> ParsePublicKey(std::string_view text);

// Standard base64 of a 65-byte point beginning 04 that lies on P-256.
bool ValidHostKey(std::string_view text);
// ValidHostKey, strict padded decoding, and re-encoding gives the same 88 characters.
bool CanonicalKey(std::string_view text);
// First 8 bytes of SHA-256 of the key bytes in lower-case hex; "" unless CanonicalKey.
std::string KeyID(std::string_view keyText);
// 22 characters of base64url without padding that strictly decode to 16 bytes.
bool ValidDelegID(std::string_view text);
// 44 characters of padded standard base64 that strictly decode to 32 bytes.
bool ValidDelegHash(std::string_view text);
// Padded standard base64 of SHA-256 of the statement bytes.
std::string DelegHash(base::ByteView statement);
// "mossgate-term-cli-auth:v1:" + device id + ":" + minute + ":" + delegation id + ":" +
// lower-case hex of the transcript hash.
std::string CliAuthMessage(std::string_view deviceID, std::int64_t minute,
                           std::string_view delegID, base::ByteView transcriptHash);
// The command-line key's signature check: canonical key text, 86 characters of strict
// base64url without padding decoding to r ‖ s with 1 ≤ r < n, 1 ≤ s ≤ n/2, and ECDSA
// P-256 over SHA-256 of the message.
bool VerifyCliSig(std::string_view keyText, std::string_view message,
                  std::string_view signature);
// True when the comma-joined permissions are one of the granted permission sets.
bool ValidPermSet(const std::vector<std::string>& perms);

}  // namespace mossgate::termticket
