// Folder store/: the host's state files (config, opt-in, host key, status, log file).
// May use proto/.
//
// The state directory and the host's own stores in it: the common atomic writer of
// state files, the privacy check of secret files, "config.json", the opt-in switch
// "enabled" and the host key "host_key.pem".
//
// Everything here is a free function or a plain value type: no shared state, no locks.
// The owner of each state file serialises its writers; writeFileAtomic makes every
// replacement atomic, so readers in any process see the whole old or the whole new
// content. Errors are texts in the manner of the C library's file errors
// ("open /p/config.json: permission denied"); nothing here throws.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>

#include "pkg/base/files.h"
#include "pkg/termhost/store/identity.h"

namespace mossgate::termhost {

// File names inside the state directory.
inline constexpr std::string_view kHostKeyFile = "host_key.pem";
inline constexpr std::string_view kConfigFile = "config.json";
inline constexpr std::string_view kOptInFile = "enabled";

// The state directory, by the rule every program of the host shares
// (base::hostStateDir: MOSSGATE_HOST_DIR, an absolute XDG_CONFIG_HOME, then
// $HOME/.config/mossgate-host). Reads the environment; creates nothing.
std::expected<std::string, std::string> DefaultDir();

// The file helpers every state file uses, from the shared library.
using base::checkPrivate;
using base::EnsureDir;
using base::fileErrorText;
using base::readFileErrno;
using base::setBeforeRenameHookForTesting;
using base::writeFileAtomic;

// The content of "config.json".
struct Config {
  std::string DeviceID;         // "deviceId"
  std::string Wallet;           // "wallet"
  std::string TicketPublicKey;  // "ticketPublicKey"
  std::string IssuerURL;        // "issuerUrl"
  std::string ServerURL;        // "serverUrl", omitted when empty
  std::string ExpectWallet;     // "expectWallet", omitted when empty
  bool EnableAfterPairing = false;  // "enableAfterPairing", omitted when false

  bool operator==(const Config&) const = default;
};

// Encodes a Config as the file holds it: two-space indentation, one trailing newline.
std::string encodeConfig(const Config& c);
// Decodes file content leniently (key case ignored, unknown keys ignored). On a
// decoding error the second member holds it and the first whatever was decoded.
std::pair<Config, std::string> decodeConfig(std::string_view text);

// Reads "config.json" in dir. A missing file is an empty Config and no error; a read
// error gives an empty Config and that error; a decoding error is returned with the
// fields decoded before it. The error is empty on success.
std::pair<Config, std::string> LoadConfig(const std::string& dir);
// EnsureDir(dir), then writes "config.json" with writeFileAtomic, mode 0600. No
// validation: callers validate.
std::expected<void, std::string> SaveConfig(const std::string& dir, const Config& c);

// The terminal opt-in switch "enabled": true exactly when the file's content, trimmed
// of surrounding white space, is "on". Any problem reads as off.
bool ReadOptIn(const std::string& dir);
// EnsureDir(dir), then writes "on\n" or "off\n" with writeFileAtomic, mode 0600.
std::expected<void, std::string> WriteOptIn(const std::string& dir, bool on);

// The host key "host_key.pem": one PEM block of type "EC PRIVATE KEY" holding the SEC 1
// DER form of the P-256 private key, mode 0600.
struct LoadedIdentity {
  Identity identity;
  bool created = false;  // true only when a new key was generated and stored now
};
// Ensures dir (0700, refused when group or others have any bit), then loads the host
// key, or generates and stores one when the file is absent. An existing key file is
// never rewritten, also when another process creates one at the same time (its key is
// then loaded and created is false). Errors: a file error; the permissions text of checkPrivate for a
// key file readable by group or others; "host_key.pem: not an EC private key";
// "host_key.pem: unreadable"; "identity: not a P-256 key".
std::expected<LoadedIdentity, std::string> LoadOrCreateIdentity(const std::string& dir);

// PEM text of an identity's private key as the host key file holds it.
std::expected<std::string, std::string> encodeHostKeyPEM(const Identity& id);
// The identity in host key file content (the errors of LoadOrCreateIdentity's parsing).
std::expected<Identity, std::string> decodeHostKeyPEM(std::string_view pem);

}  // namespace mossgate::termhost
