#include "pkg/termcli/auth.h"

#include <array>
#include <limits>
#include <set>

#include <nlohmann/json.hpp>

#include "pkg/base/strings.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termcli {
namespace {

constexpr std::array<std::string_view, 7> kFields = {"v", "auth", "ticket", "minute", "deleg", "deleg_sig", "sig"};

// The key folded as a case-insensitive JSON decoder folds it: ASCII letters to lower
// case, and the two non-ASCII letters that fold onto ASCII ones (U+017F long s to "s",
// U+212A Kelvin sign to "k").
std::string foldKey(std::string_view key) {
  std::string out;
  for (std::size_t i = 0; i < key.size(); ++i) {
    if (key.compare(i, 2, "\xC5\xBF") == 0) {
      out.push_back('s');
      ++i;
    } else if (key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(base::asciiLower(key[i]));
    }
  }
  return out;
}

bool readInt(const nlohmann::json& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<std::int64_t>();
    return true;
  }
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(u);
    return true;
  }
  return false;  // floats (2.0, 2e0), strings, booleans, arrays, objects
}

bool readString(const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    out.append(items[i]);
  }
  return out;
}

}  // namespace

std::optional<AuthV2> ParseAuthV2(std::string_view record) {
  if (record.empty() || record.size() > kMaxAuthRecordSize) return std::nullopt;

  // Walk the top-level keys in order while parsing, to see duplicates that the parsed
  // object would hide.
  bool badKey = false;
  std::set<std::string> seen;
  auto onEvent = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      const std::string& key = parsed.get_ref<const std::string&>();
      if (!seen.insert(key).second) badKey = true;
      const std::string folded = foldKey(key);
      for (auto name : kFields)
        if (folded == name && key != name) badKey = true;
    }
    return true;
  };
  nlohmann::json obj = nlohmann::json::parse(record.begin(), record.end(), onEvent,
                                             /*allow_exceptions=*/false);
  if (obj.is_discarded() || !obj.is_object() || badKey) return std::nullopt;

  AuthV2 a;
  for (auto name : kFields)
    if (!obj.contains(name)) return std::nullopt;
  if (!readInt(obj["v"], a.V) || !readString(obj["auth"], a.Auth) || !readString(obj["ticket"], a.Ticket) ||
      !readInt(obj["minute"], a.Minute) || !readString(obj["deleg"], a.Deleg) ||
      !readString(obj["deleg_sig"], a.DelegSig) || !readString(obj["sig"], a.Sig))
    return std::nullopt;
  if (a.V != 2 || a.Auth != "cli" || a.Ticket.empty() || a.Deleg.empty() || a.DelegSig.empty() || a.Sig.empty())
    return std::nullopt;
  return a;
}

std::expected<Statement, std::string_view> CheckAuthV2(const termticket::Ticket& ticket,
                                                       std::string_view ownerWallet,
                                                       base::ByteView transcriptHash, base::SysTime now,
                                                       const AuthV2& record, const RevokedFn& revoked) {
  if (!ticket.Cli) return std::unexpected(kReasonTicketKind);
  const termticket::CliClaim& claim = *ticket.Cli;

  auto st = Parse(record.Deleg);
  if (!st) return std::unexpected(kReasonDelegFormat);

  if (ownerWallet.empty() || !base::equalFold(st->Wallet, ownerWallet) || st->DelegID != claim.DelegID ||
      st->Key != claim.Key || termticket::DelegHash(base::asBytes(record.Deleg)) != claim.DelegHash ||
      joinComma(st->Perms) != joinComma(claim.Perms))
    return std::unexpected(kReasonDelegMismatch);

  if (!termticket::VerifyPersonalStrict(base::asBytes(record.Deleg), record.DelegSig, ownerWallet))
    return std::unexpected(kReasonDelegSig);

  if (st->Issued > now + kStatementFutureSkew || !(now < st->Expires)) return std::unexpected(kReasonDelegExpired);

  if (!st->Covers(ticket.DeviceID)) return std::unexpected(kReasonDelegDevice);

  if (revoked && revoked(st->DelegID)) return std::unexpected(kReasonDelegRevoked);

  const std::string msg = termticket::CliAuthMessage(ticket.DeviceID, record.Minute, st->DelegID, transcriptHash);
  if (!termticket::VerifyCliSig(st->Key, msg, record.Sig)) return std::unexpected(kReasonCliSig);

  return std::move(*st);
}

}  // namespace mossgate::termcli
