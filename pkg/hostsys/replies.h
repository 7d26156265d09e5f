// The reply words and messages of the system socket's operations, in one place so that
// every operation (owner setup, remote control, code mode, power, restart, seats, updates)
// answers the app with the same texts. A Refusal is one "error" word with its "message";
// the messages the app shows are fixed here, those that carry an error's text are built
// by the operation.
#pragma once

#include <string_view>

namespace mossgate::hostsys {

struct Refusal {
  std::string_view Error;
  std::string_view Message;
};

namespace replies {

// Shared by the administrator-checked operations.
inline constexpr Refusal kBootstrap{"bootstrap", "remote control is not set up yet"};
inline constexpr Refusal kBusy{"busy", "another request is waiting for an administrator"};
inline constexpr Refusal kRightUnavailable{"unavailable", "the administrator check is not available on this Mac"};
inline constexpr Refusal kTimeout{"timeout", "no administrator answered in time"};
inline constexpr Refusal kNotApproved{"not_authorized", "an administrator did not approve"};
inline constexpr Refusal kRightChanged{"not_authorized", "the administrator check changed while it was asked"};
inline constexpr Refusal kClientGone{"not_authorized", "the client went away"};
inline constexpr Refusal kAuthMissing{"bad_request", "authorization reference missing"};

// enable and disable.
inline constexpr Refusal kNobodyOwns{"not_owner", "nobody owns remote control on this Mac"};
inline constexpr Refusal kEnableNotOwner{
    "not_owner", "only the owner can turn remote control on again; another user needs an administrator"};
inline constexpr Refusal kRegistrationLost{
    "registration_lost", "this Mac's remote control registration is gone; set it up again (one login password)"};
inline constexpr Refusal kDisableNotOwner{"not_owner", "only the owner (or an administrator) can turn remote control off"};
inline constexpr std::string_view kWriteFailed = "write_failed";  // with the error's text

// check-update.
inline constexpr Refusal kNothingInstalled{"bootstrap", "nothing installed yet"};
inline constexpr std::string_view kInstallFailed = "install_failed";  // with the error's text

// set-owner.
inline constexpr Refusal kBadPeer{"bad_peer",
                                  "set-owner comes from the user who will own this Mac's remote control, not root"};
inline constexpr Refusal kUnknownUser{"unknown_user", "the requesting user is not a regular account"};
inline constexpr Refusal kNotInApplications{"not_in_applications", "move Mossgate to the Applications folder first"};
inline constexpr Refusal kBundleUntrusted{"bundle_untrusted", "Mossgate.app's signature does not check out; reinstall it"};
inline constexpr Refusal kFloorCorrupt{"floor_corrupt", "an administrator must reset Mossgate's version record"};
inline constexpr Refusal kDowngraded{
    "downgraded", "this Mossgate.app is older than one that ran here before; install the latest version"};
inline constexpr Refusal kCodeUnavailable{"unavailable", "code mode is not available in this build"};
inline constexpr Refusal kOwnerHasWallet{
    "owner_has_wallet", "remote control on this Mac belongs to a wallet; keep it, or an administrator resets it"};
inline constexpr Refusal kAccountUnavailable{"unavailable", "account check is not available in this build"};
inline constexpr Refusal kAccountLookupFailed{"account_lookup_failed",
                                              "could not check the Mossgate account; check the network and try again"};
inline constexpr Refusal kWrongAccount{"wrong_account",
                                       "that Mossgate account does not own the logged-in wallet; log in again"};
inline constexpr std::string_view kLegacyRemovalFailed = "legacy_removal_failed";  // with the error's text
inline constexpr std::string_view kPairFailed = "pair_failed";  // the user step's default word

// power-apply and power-undo.
inline constexpr Refusal kPowerUnknownItem{"bad_request", "unknown power setting"};
inline constexpr Refusal kPowerNotOwner{"not_owner",
                                        "only the owner of remote control on this Mac can change its power settings"};
inline constexpr Refusal kPowerRecordCorrupt{"power_record_corrupt",
                                             "the record of the previous power settings is unreadable"};
inline constexpr std::string_view kPowerFailed = "power_failed";  // with the failed settings

// authrestart.
inline constexpr Refusal kRestartBadRequest{"bad_request", "user, password or delay missing"};
inline constexpr Refusal kRestartNotOwner{"not_owner",
                                          "only the owner of remote control on this Mac can restart it from Mossgate"};
inline constexpr Refusal kFileVaultOff{"filevault_off", "FileVault is off: a normal restart comes back by itself"};
inline constexpr Refusal kRestartUnsupported{"unsupported", "this Mac does not support an authenticated restart"};
inline constexpr Refusal kRestartChangedOrGone{"not_authorized",
                                               "the administrator check changed or the client went away"};
inline constexpr Refusal kRestartFailed{"authrestart_failed",
                                        "fdesetup refused (wrong password, or not a FileVault user)"};

// The operations whose hooks a build may leave out.
inline constexpr Refusal kCodeTermUnavailable{"unavailable", "not available in this build"};
inline constexpr Refusal kPowerUnavailable{"unavailable", "power settings are not available in this build"};
inline constexpr Refusal kAuthRestartUnavailable{"unavailable",
                                                 "authenticated restart is not available in this build"};
inline constexpr Refusal kSeatsUnavailable{"unavailable", "team seats are not available in this build"};

}  // namespace replies
}  // namespace mossgate::hostsys
