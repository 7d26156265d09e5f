// The root service's map of the system: every path and outside tool that the root
// supervisor, its installer and the update client touch, each with the value the
// system's macOS form uses beside the value of this platform (Linux).
//
// Code never spells one of these paths; it asks sysPath(), which passes the platform's
// value through rootPath() (platform/paths.h), so that a test root moves every path and
// every tool alike: tests place fakes of the tools, or links to the real ones, below
// their root. Checks that judge where a path lies on a real system ("directly in
// /Applications") take the unmoved form through unrootPath().
//
// Names that are not paths (the service unit, the administrator action) are never
// moved. A role that this platform lacks has an empty value here; sysPath() gives an
// empty text for it. The macOS values are kept for the formats that are macOS's by
// nature (the launchd property list) and as the reference of each role.
//
// Constants and pure functions only; thread-safe as paths.h is.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/paths.h"

namespace mossgate::platform {

// One role of the map: its value on macOS and on this platform.
struct SysPath {
  std::string_view macOS;
  std::string_view onLinux;
};

// The root support directory (kRootSupportDir) and the version record inside it.
inline constexpr SysPath kSysRootSupportDir{"/Library/Application Support/Mossgate Host",
                                           kRootSupportDir};
inline constexpr SysPath kSysAppStateFile{
    "/Library/Application Support/Mossgate Host/app_state.json", "/etc/mossgate-host/app_state.json"};

// The root copy of the program (the privileged helper) and its directory.
inline constexpr SysPath kSysRootCopy{"/Library/PrivilegedHelperTools/com.mossgate.host.system",
                                      "/usr/libexec/mossgate-host/com.mossgate.host.system"};
inline constexpr SysPath kSysRootCopyDir{"/Library/PrivilegedHelperTools", "/usr/libexec/mossgate-host"};

// The service definition that runs the root copy with "system --installed", and the
// name the service manager knows it by (a launchd label, a systemd unit).
inline constexpr SysPath kSysServiceFile{"/Library/LaunchDaemons/com.mossgate.host.system.plist",
                                         "/etc/systemd/system/mossgate-host-system.service"};
inline constexpr SysPath kSysServiceName{"com.mossgate.host.system", "mossgate-host-system.service"};

// The system socket the app talks to, and the root updater's socket.
inline constexpr SysPath kSysSystemSocket{"/var/run/com.mossgate.host.system.sock",
                                          "/run/com.mossgate.host.system.sock"};
inline constexpr SysPath kSysUpdaterSocket{"/var/run/com.mossgate.host.updater.sock",
                                           "/run/com.mossgate.host.updater.sock"};

// The supervisor's log (standard output and error of the root copy).
inline constexpr SysPath kSysSupervisorLog{"/var/log/mossgate-host-system.log",
                                           "/var/log/mossgate-host-system.log"};

// The administrator right (an Authorization Services right on macOS, a polkit action
// here) and the file that declares it (macOS keeps rights in its database: no file).
inline constexpr SysPath kSysAdminRight{"cloud.mossgate.mac.host.set-owner", "org.mossgate.host.admin"};
inline constexpr SysPath kSysAdminRightFile{
    "", "/usr/share/polkit-1/actions/org.mossgate.host.admin.policy"};

// App bundles: the folder a trusted bundle must lie in directly, and the program's
// place inside a bundle (relative).
inline constexpr SysPath kSysApplications{"/Applications", "/Applications"};
inline constexpr std::string_view kBundleExecutable = "Contents/MacOS/mossgate-host";

// Files of the older package installer, undone by the legacy removal. No such
// installation ever existed on Linux: every value there is empty.
inline constexpr SysPath kSysLegacyDaemonPlist{"/Library/LaunchDaemons/com.mossgate.host.plist", ""};
inline constexpr SysPath kSysLegacyCloudPlist{"/Library/LaunchDaemons/cloud.mossgate.host.plist", ""};
inline constexpr SysPath kSysLegacyUpdaterPlist{"/Library/LaunchDaemons/com.mossgate.host.updater.plist", ""};
inline constexpr SysPath kSysLegacyAgentPlist{"/Library/LaunchAgents/com.mossgate.host.agent.plist", ""};
inline constexpr SysPath kSysLegacyUpdater{"/Library/PrivilegedHelperTools/com.mossgate.host.updater", ""};
inline constexpr SysPath kSysLegacyCli{"/Library/PrivilegedHelperTools/com.mossgate.host.cli", ""};
inline constexpr SysPath kSysLegacyUpdaterSocket{"/var/run/com.mossgate.host.updater.sock", ""};
inline constexpr SysPath kSysLegacyApp{"/Applications/Mossgate Host.app", ""};
inline constexpr SysPath kSysLegacyUpdaterDir{"/Library/Application Support/Mossgate Host/updater", ""};
inline constexpr SysPath kSysLegacyLink{"/usr/local/bin/mossgate-host", ""};
inline constexpr SysPath kSysLegacyAgentApp{
    "/Applications/Mossgate Host.app/Contents/Library/LoginItems/Mossgate Host Agent.app", ""};

// Tools of this platform, each beside the macOS tool of the same role.
inline constexpr SysPath kSysServiceTool{"/bin/launchctl", "/usr/bin/systemctl"};
inline constexpr SysPath kSysAdminCheckTool{"", "/usr/bin/pkcheck"};
inline constexpr SysPath kSysSessionTool{"/usr/bin/who", "/usr/bin/loginctl"};

// macOS tools at their macOS paths. Nothing on Linux runs them outside tests, which
// place fakes at these paths below their root.
inline constexpr SysPath kSysLaunchctl{"/bin/launchctl", "/bin/launchctl"};
inline constexpr SysPath kSysPs{"/bin/ps", "/bin/ps"};
inline constexpr SysPath kSysPkgutil{"/usr/sbin/pkgutil", "/usr/sbin/pkgutil"};
inline constexpr SysPath kSysStat{"/usr/bin/stat", "/usr/bin/stat"};
inline constexpr SysPath kSysWho{"/usr/bin/who", "/usr/bin/who"};
inline constexpr SysPath kSysIoreg{"/usr/sbin/ioreg", "/usr/sbin/ioreg"};
inline constexpr SysPath kSysCodesign{"/usr/bin/codesign", "/usr/bin/codesign"};
inline constexpr SysPath kSysPlutil{"/usr/bin/plutil", "/usr/bin/plutil"};
inline constexpr SysPath kSysDsmemberutil{"/usr/bin/dsmemberutil", "/usr/bin/dsmemberutil"};

// Every path role above (names excluded), for tests that check the map as a whole.
inline constexpr std::array kSysPaths{
    kSysRootSupportDir, kSysAppStateFile, kSysRootCopy, kSysRootCopyDir, kSysServiceFile,
    kSysSystemSocket, kSysUpdaterSocket, kSysSupervisorLog, kSysAdminRightFile, kSysApplications,
    kSysLegacyDaemonPlist, kSysLegacyCloudPlist, kSysLegacyUpdaterPlist, kSysLegacyAgentPlist,
    kSysLegacyUpdater, kSysLegacyCli, kSysLegacyUpdaterSocket, kSysLegacyApp, kSysLegacyUpdaterDir,
    kSysLegacyLink, kSysLegacyAgentApp, kSysServiceTool, kSysAdminCheckTool, kSysSessionTool,
    kSysLaunchctl, kSysPs, kSysPkgutil, kSysStat, kSysWho, kSysIoreg, kSysCodesign, kSysPlutil,
    kSysDsmemberutil,
};

// This platform's value of a path role, moved below the test root when one is in
// effect; empty for a role this platform lacks.
std::string sysPath(const SysPath& role);

// The macOS value of a path role, moved below the test root when one is in effect: for
// the macOS-only formats and for tests of the macOS rules against fixtures.
std::string sysPathMacOS(const SysPath& role);

}  // namespace mossgate::platform
