// The platform side of task power actions: the program a power kind runs and the
// performer that starts it. On Linux the kinds run systemctl ("suspend", "reboot",
// "poweroff") by absolute path; development builds (every test build) refuse.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::termhost {

// The program and arguments of a power kind ("sleep", "reboot", "shutdown"); nullopt
// for any other kind.
std::optional<std::vector<std::string>> taskPowerArgv(std::string_view kind);
// Runs the program of kind and waits up to 60 seconds: its outcome when it ends first (a
// non-zero exit is an error), success when it still runs then (it is left running and
// reaped later). "unknown power action" for another kind; refused in development builds.
std::expected<void, std::string> taskPlatformPower(std::string_view kind);

}  // namespace mossgate::termhost
