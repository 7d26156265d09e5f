// The owner file: "owner" in the root support directory, the uid of the account that
// owns this computer's remote control, in decimal and a line feed. Only root writes it
// (through writeBundleFile); the root supervisor, the seat side, the baseline keeper and
// the screen agent read it here.
//
// Plain functions, no state, thread-safe; nothing throws. Root paths are moved below a
// test root by platform/paths.h.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace mossgate::hostsys {

// The server's no-owner error, and the owner file's own.
inline constexpr std::string_view kErrNoOwner = "hostsys: no owner";
inline constexpr std::string_view kErrOwnerMalformed = "owner file malformed";
// The most bytes of the owner file.
inline constexpr std::size_t kMaxOwnerFileBytes = 64;

// "owner" in the root support directory.
std::string ownerFilePath();

// The owner's uid from the owner file (ownerFilePath(), or path), read as a root file of
// at most 64 bytes (ReadRootFile of the owner pin: the file and its directory root-owned,
// not links, not writable by group or others). A missing file or directory gives
// kErrNoOwner; any other refusal of the read is returned as it is ("ownerpin: owner pin
// not root-owned / writable by others"); a text that, trimmed, is not a positive decimal
// number in its shortest form (no sign, no leading zero, at most 2^31-1) gives
// kErrOwnerMalformed.
std::expected<uid_t, std::string> readOwnerFile();
std::expected<uid_t, std::string> readOwnerFileAt(const std::string& path);

// The uid as its shortest decimal text, or none: the owner file's number rule.
std::expected<uid_t, std::string> parseOwnerUID(std::string_view text);

}  // namespace mossgate::hostsys
