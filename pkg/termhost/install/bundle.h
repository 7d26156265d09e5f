// The app layout's install plan on macOS (the launchd job that runs the daemon from
// inside the app bundle, and the owner file that tells the updater, the screen agent
// and the root supervisor which user owns the machine), and the root-owned owner pin
// that the app layout and the Linux desktop package write: its encoding, its trusted
// reading, the check before it is replaced, and the writer of files in the root support
// directory.
//
// Plain functions, no state; errors are texts. Paths given here are used as they are:
// callers move root paths below a test root (platform/paths.h) before passing them.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/deskhost/ownerpin/pin.h"
#include "pkg/termhost/install/install.h"

namespace mossgate::termhost {

inline constexpr std::string_view kBundlePlistPath = "/Library/LaunchDaemons/com.mossgate.host.plist";
inline constexpr std::string_view kBundleLabel = "com.mossgate.host";
inline constexpr std::string_view kBundleProgram = "/Applications/Mossgate Host.app/Contents/MacOS/mossgate-host";
inline constexpr std::string_view kBundleSupportDir = "/Library/Application Support/Mossgate Host";
inline constexpr std::string_view kBundleOwnerFile = "/Library/Application Support/Mossgate Host/owner";
inline constexpr std::string_view kBundleOwnerPin = "/Library/Application Support/Mossgate Host/owner_pin";

// Two files: the property list of job "com.mossgate.host" and the owner file (the uid in
// decimal and a line feed). Errors: the user name, the home directory, then
// "install: --user must be a non-root user" for uid 0.
std::expected<InstallFiles, std::string> BundleInstallPlan(std::string_view user, std::string_view home,
                                                           std::uint32_t uid);

// The owner pin lives in the desktop host; its old name here stays for the callers.
namespace ownerpin = deskhost::ownerpin;

using OwnerPinReader = std::function<std::expected<ownerpin::Pin, std::string>(const std::string&)>;

// Whether an install may write an owner pin for wallet at path: an empty wallet is
// refused; resetOwner allows; no pin yet allows; an untrusted or unreadable pin is
// refused; the same wallet (case ignored) allows; another wallet is refused.
std::expected<void, std::string> bundlePinAllowed(const std::string& path, std::string_view wallet, bool resetOwner,
                                                  const OwnerPinReader& read);

// Writes a root-owned file. When path's directory is the root support directory (of
// either layout, after test relocation) it is created with mode 0755 when missing and
// refused ("<dir>: not a directory (symlink?), refusing") when it is anything but a
// directory; then the file is written as WriteSystemFile writes it.
std::expected<void, std::string> writeBundleFile(const std::string& path, std::string_view data, mode_t mode);

// Before a new owner pin (newPin, its bytes) is written at pinPath: unless the current
// pin and the new one both read and name the same device id and wallet, removes the
// code-mode switch "code_mode" next to the pin when it is a regular file. Never fails.
void clearCodeSwitchOnNewPin(const std::string& pinPath, std::string_view newPin);

}  // namespace mossgate::termhost
