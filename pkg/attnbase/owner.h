// What the baseline keeper needs of the root supervisor: the owner file and the owner
// lookup made of the owner file and the owner pin. (The peer's user id of a connection
// is hostupdate::PeerUID.)
//
// The owner file itself is the root supervisor's (pkg/hostsys/owner_file.h); these names
// forward to it. Plain functions, thread-safe; root paths are relocated by
// platform/paths.h.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "pkg/hostsys/owner_file.h"

namespace mossgate::attnbase {

using hostsys::kErrNoOwner;
using hostsys::kErrOwnerMalformed;

// The owner file: "owner" in the root support directory.
using hostsys::ownerFilePath;
// The owner pin: "owner_pin" in the root support directory.
std::string ownerPinPath();

// The owner file's uid: hostsys::readOwnerFile (kErrNoOwner when missing, the root
// file's refusal as it is, kErrOwnerMalformed for a text that is no uid).
using hostsys::readOwnerFile;
using hostsys::readOwnerFileAt;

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
