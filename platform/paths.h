// Where the daemon's root-owned facts live, and how tests move them.
//
// Root-owned files (the owner marker, the "disabled" switch, the owner pin, seat files,
// the baseline store) sit under one root support directory, kRootSupportDir. Code never
// spells that directory, or any other absolute root-owned path, as a literal: it asks
// rootSupportDir() or passes the path through rootPath().
//
// Test relocation: in a development build, when the environment variable
// "MOSSGATE_TEST_ROOT" holds an absolute path, every root path is moved below it:
// rootPath("/etc/mossgate-host/owner") becomes "$MOSSGATE_TEST_ROOT/etc/mossgate-host/owner".
// Tests point it at their own temporary folder so that nothing writes to the real
// system. An empty or relative value is ignored. A release build ignores the variable
// altogether: an environment carried over by "sudo -E" must never move the real
// system's files (install targets, the "disabled" switch) somewhere else.
//
// All functions read the environment on every call and are thread-safe as long as no
// other thread changes the environment at the same time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mossgate::platform {

// The root support directory of this platform.
inline constexpr std::string_view kRootSupportDir = "/etc/mossgate-host";

// The installed screen agent, the one program that release builds accept as the peer
// of the agent socket (compared by device and inode with the peer's executable).
inline constexpr std::string_view kDeskAgentProgram = "/usr/lib/mossgate-host/mossgate-desk-agent";

// The installed daemon, where "install --desktop" places it: the one program that the
// screen agent of a release build accepts at the other end of the agent socket.
inline constexpr std::string_view kHostProgram = "/usr/bin/mossgate-host";

// The app's program, the one non-root peer that release builds admit to the system
// socket (compared by device and inode with the peer's executable). Empty until the app
// is packaged for this platform: every non-root peer of a release build is refused.
inline constexpr std::string_view kAppProgram = "";

// The environment variable that relocates every root path (development builds only).
inline constexpr std::string_view kTestRootEnv = "MOSSGATE_TEST_ROOT";

// The folder every root path is moved below, while the relocation is in effect: only
// in a development build with kTestRootEnv set to an absolute path other than "/"
// (trailing slashes removed). Daemons log it at start.
std::optional<std::string> testRoot();

// The absolute path p, moved below the test root when one is in effect. A relative p
// is returned unchanged.
std::string rootPath(std::string_view p);

// The inverse of rootPath: p without the test root in front, for checks that judge a
// path by where it would lie on a real system ("directly in /Applications"). A path
// that does not lie below the test root, a relative path, and every path while no test
// root is in effect are returned unchanged. unrootPath(rootPath(p)) == p for every
// absolute p.
std::string unrootPath(std::string_view p);

// rootPath(kRootSupportDir).
std::string rootSupportDir();

// The file name inside the root support directory: rootSupportDir() + "/" + name.
std::string rootSupportFile(std::string_view name);

}  // namespace mossgate::platform
