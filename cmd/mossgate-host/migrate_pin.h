// "migrate-pin" and "pin-info": the owner pin written from the "expect_wallet" file of an
// older package install, but only after the owner's own configuration (read by
// "pin-info", run as the owner) confirms that this computer is paired to that wallet.
//
// Plain functions; migratePinAsRoot is the command with its outside steps replaceable
// for tests. Nothing throws.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/mossgate-host/cmd_install.h"
#include "cmd/mossgate-host/commands.h"

namespace mossgate::cmd {

// The one JSON line of "pin-info": "deviceId" and "pairedWallet", both always present.
struct pinInfo {
  std::string DeviceID;
  std::string PairedWallet;
  bool operator==(const pinInfo&) const = default;
};
std::string encodePinInfo(const pinInfo& p);
// Lenient decoding; none when the text is not such an object.
std::optional<pinInfo> decodePinInfo(std::string_view text);

// The device id of "credentials.json" in dir, and the wallet it is paired to: empty when
// the credentials do not read, name no device or host token, or hold a refused wallet,
// and when "config.json" does not read or expects another wallet.
pinInfo readPinInfo(const std::string& dir);

// The owner pin's bytes for the old expected wallet (trimmed, lower-cased) when this
// computer is paired to it; otherwise the reason.
std::expected<std::string, std::string> migratePin(std::string_view expectWallet, std::string_view deviceID,
                                                   std::string_view pairedWallet);

// The install command an administrator can run instead, for the owner's user name
// ("<owner>" when none is known).
std::string pinRepairHint(std::string_view user);

// The outside steps of "migrate-pin".
struct MigrateOps {
  // The owner's record by uid (userByUID when empty).
  std::function<std::optional<UserRecord>(std::int64_t uid)> Users;
  // The program run as the owner (this program's executable when empty).
  std::string Program;
};

// "migrate-pin" as root: exit 0 when a pin is present or was written, 1 on any failure.
int migratePinAsRoot(const Stdio& io, const MigrateOps& ops);

}  // namespace mossgate::cmd
