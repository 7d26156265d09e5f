// A guest's share grant: what an admitted share invite lets its guest see and do.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

// Share modes of an invite.
inline constexpr std::string_view kShareModeReadOnly = "ro";
inline constexpr std::string_view kShareModeReadWrite = "rw";

// Built once when a guest ticket is admitted and then shared read-only (by
// std::shared_ptr<const ShareGrant>) between the guest's actor and its client; a plain
// value, safe to read from any thread.
struct ShareGrant {
  std::string InviteID;        // 32 lower-case hexadecimal characters
  std::uint32_t Sid = 0;       // the shared session's id
  std::uint64_t Created = 0;   // that session's creation stamp, Unix milliseconds
  std::string Mode;            // "ro" or "rw"
  bool Approve = false;        // the guest may answer attention requests (with "rw")
  std::int64_t Issued = 0;     // the invite's issue time, Unix seconds
  base::SysTime Expires{};     // the invite's expiry

  // The guest's part of an audit line; see the free function below.
  std::string auditFields(std::string_view wallet) const;
};

// "actor=guest wallet=" and the short wallet; with a grant further " mode=", " approve="
// (1 or 0), " invite=" (the invite id's first 8 characters) and " sid=" (decimal).
// grant may be null. Never fails.
std::string auditFields(const ShareGrant* grant, std::string_view wallet);

}  // namespace mossgate::termhost
