// Folder install/: install plans, bundle installs and steps run as another user. May use
// proto/, pty/ and store/.
//
// Install plans: the checks of user names and paths that end up inside system service
// files, the systemd unit and launchd property list that run the owner daemon as a
// system service, the environment of a step run as another user, and the writer of
// root-owned system files.
//
// Everything here is a pure function except WriteSystemFile, which writes one file.
// No state, no locks: every function may be called from any thread. Errors are values
// (texts); nothing throws.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/xml.h"

namespace mossgate::termhost {

// One file of an install plan. Installers write a plan's files in list order.
struct InstallFile {
  std::string Path;     // "path": absolute path of the file
  std::string Mode;     // "mode": permission bits as octal text ("0644")
  std::string Content;  // "content": the whole file

  base::Json toJson() const;
  bool operator==(const InstallFile&) const = default;
};
using InstallFiles = std::vector<InstallFile>;

// The plan's files as a JSON array of {"path", "mode", "content"} objects.
base::Json installFilesJson(const InstallFiles& files);

// Where the command-line layout puts its service file.
inline constexpr std::string_view kSystemdUnitPath = "/etc/systemd/system/mossgate-host.service";
inline constexpr std::string_view kLaunchdPlistPath = "/Library/LaunchDaemons/cloud.mossgate.host.plist";
inline constexpr std::string_view kLaunchdLabel = "cloud.mossgate.host";

// Plan check texts.
inline constexpr std::string_view kErrInstallUserName = "install: --user must be a non-root user name";
inline constexpr std::string_view kErrInstallBinPath =
    "install: the binary path must be absolute, without spaces, quotes or special characters";
inline constexpr std::string_view kErrInstallHomePath =
    "install: the home directory must be absolute, without spaces, quotes or special characters";

// A system user name: 1 to 32 characters, the first a lower-case letter or "_", the rest
// lower-case letters, digits, "_", "." or "-" (the whole text; a trailing line feed
// fails), and not "root".
bool ValidUnixUser(std::string_view name);

// A path that may stand unquoted in a service file: 2 to 256 bytes, begins with "/",
// does not end with "/", and every component is made of letters, digits and "._@+-"
// and does not begin with ".". So "//", ".", "..", hidden names, spaces and quotes fail.
bool SafeAbsPath(std::string_view path);

// The text with & < > " ' replaced by their XML entities, in one pass.
using base::xmlEscape;

// The launchd property list that runs "<bin> run --log" as user with HOME and the
// working directory set to home, loaded at boot and kept alive. Values are escaped here.
std::string launchdPlist(std::string_view label, std::string_view user, std::string_view home,
                         std::string_view bin);

// The systemd unit that runs "<bin> run" as user. Values are inserted as they are: the
// callers pass only checked values.
std::string systemdUnit(std::string_view user, std::string_view home, std::string_view bin);

// The command-line layout's plan for os ("linux" or "darwin"): one file, the systemd
// unit or the property list. Errors (the first failing check): the user name, the
// binary path, the home directory, "install: only linux and darwin".
std::expected<InstallFiles, std::string> InstallPlan(std::string_view os, std::string_view user,
                                                     std::string_view home, std::string_view bin);

// A lookup of one environment variable ("" when unset).
using EnvLookup = std::function<std::string(std::string_view name)>;
// The process environment.
std::string processEnv(std::string_view name);

// The whole environment of a step run as user: HOME, USER, LOGNAME, a fixed PATH and
// LANG=C.UTF-8, then the proxy settings (HTTPS_PROXY, https_proxy, HTTP_PROXY,
// http_proxy, NO_PROXY, no_proxy, in this order) whose looked-up value is not empty and
// holds no line feed, carriage return or NUL; last, in a development build whose test
// root is in effect (platform::testRoot()), MOSSGATE_TEST_ROOT with that root. Nothing
// else of the caller's environment.
std::vector<std::string> UserStepEnv(std::string_view user, std::string_view home, const EnvLookup& lookup);

// Writes a root-owned system file: refuses a path that is a symbolic link
// ("<path>: is a symlink, refusing", nothing written), else replaces it atomically with
// the given mode (independent of the umask) and flushes the directory. A failed write
// leaves the old file in place.
std::expected<void, std::string> WriteSystemFile(const std::string& path, std::string_view data, mode_t mode);

}  // namespace mossgate::termhost
