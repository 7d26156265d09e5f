// The command-line client's auth record (version 2) and its whole check: the ticket's
// cli claim, the owner-signed delegation statement and the key's signature over the
// connection's transcript hash.
//
// Pure functions: the caller passes the time and the revocation lookup; safe from any
// thread; nothing throws on any input.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"
#include "pkg/base/timefmt.h"
#include "pkg/termcli/statement.h"
#include "pkg/termticket/ticket.h"

namespace mossgate::termcli {

inline constexpr std::size_t kMaxAuthRecordSize = 8192;
inline constexpr std::chrono::seconds kStatementFutureSkew{60};

// Reasons of CheckAuthV2, in the order its steps run.
inline constexpr std::string_view kReasonTicketKind = "ticket_kind";
inline constexpr std::string_view kReasonDelegFormat = "deleg_format";
inline constexpr std::string_view kReasonDelegMismatch = "deleg_mismatch";
inline constexpr std::string_view kReasonDelegSig = "deleg_sig";
inline constexpr std::string_view kReasonDelegExpired = "deleg_expired";
inline constexpr std::string_view kReasonDelegDevice = "deleg_device";
inline constexpr std::string_view kReasonDelegRevoked = "deleg_revoked";
inline constexpr std::string_view kReasonCliSig = "cli_sig";

// The version 2 Client auth record.
struct AuthV2 {
  std::int64_t V = 0;          // "v": 2
  std::string Auth;            // "auth": "cli"
  std::string Ticket;          // "ticket"
  std::int64_t Minute = 0;     // "minute"
  std::string Deleg;           // "deleg"
  std::string DelegSig;        // "deleg_sig"
  std::string Sig;             // "sig"
};

// Strict reading of a record of 1 to 8,192 bytes: one JSON object; no key twice; no key
// that differs from one of the seven names only in letter case; all seven present with
// the right JSON types (null leaves a field empty); v = 2, auth = "cli", and ticket,
// deleg, deleg_sig and sig non-empty. Other keys are ignored. nullopt when any rule
// fails.
std::optional<AuthV2> ParseAuthV2(std::string_view record);

// Whether the delegation id is revoked; may be empty (nothing is revoked).
using RevokedFn = std::function<bool(std::string_view delegID)>;

// Runs the whole check for a verified "term" ticket; the statement on success, else the
// first failing step's reason (kReason...).
std::expected<Statement, std::string_view> CheckAuthV2(const termticket::Ticket& ticket,
                                                       std::string_view ownerWallet,
                                                       base::ByteView transcriptHash, base::SysTime now,
                                                       const AuthV2& record, const RevokedFn& revoked);

}  // namespace mossgate::termcli
