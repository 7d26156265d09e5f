// What the baseline keeper needs of the root supervisor: the owner file and the owner
// lookup made of the owner file and the owner pin. (The peer's user id of a connection
// is hostupdate::PeerUID.)
//
// The least the keeper needs; the root supervisor's own copies of these will replace
// them. Plain functions, thread-safe; root paths are relocated by platform/paths.h.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

namespace mossgate::attnbase {

inline constexpr std::string_view kErrNoOwner = "hostsys: no owner";
inline constexpr std::string_view kErrOwnerMalformed = "owner file malformed";

// The owner file: "owner" in the root support directory.
std::string ownerFilePath();
// The owner pin: "owner_pin" in the root support directory.
std::string ownerPinPath();

// Reads the owner file at path (default: ownerFilePath()): a regular file of at most 64
// bytes, not a symbolic link, owned by root and not writable by group or others, in a
// directory of the same kind, holding a positive decimal number without sign or leading
// zeros between optional blanks. kErrNoOwner when the file is missing, else
// kErrOwnerMalformed.
std::expected<uid_t, std::string> readOwnerFile();
std::expected<uid_t, std::string> readOwnerFileAt(const std::string& path);

// The owner as the keeper sees it.
struct OwnerInfo {
  uid_t UID = 0;
  std::string DeviceID;
  std::string Wallet;
  bool Available = false;
};

// The owner file and the owner pin: available only when the owner file names a user id
// above 0 and the pin reads with a device id and a wallet.
OwnerInfo lookupOwner();

}  // namespace mossgate::attnbase
