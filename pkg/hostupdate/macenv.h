// Whether someone uses the computer at its console: the update checker waits while they
// do. Three pure functions judge the output of the macOS tools "stat" (the console's
// owner), "who" and "ioreg" (the HID idle time); consoleSessionActive runs the tools of
// the path map (platform/syslayout.h) and combines them. Thread-safe; never throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"

namespace mossgate::hostupdate {

// The idle time below which a console session counts as in use (15 minutes).
inline constexpr std::chrono::seconds kConsoleIdleFree{900};

// Whether a user session holds the console: an owner name (trimmed) other than "root",
// "loginwindow" and "_mbsetupuser" is one; for those three names only a line of who's
// output whose second field is "console" makes one.
bool ConsoleSessionActive(std::string_view consoleOwner, std::string_view whoOutput);

// The smallest "HIDIdleTime" = <number> of ioreg's output, in nanoseconds; nullopt when
// there is none.
std::optional<std::int64_t> ParseHIDIdle(std::string_view ioregOutput);

// In use: an active console session whose idle time is unknown or below
// kConsoleIdleFree.
bool ConsoleInUse(bool sessionActive, std::optional<std::int64_t> idleNanos);

// Runs "stat -f %Su /dev/console" and "who" (a failure of either is the error, which the
// checker treats as "in use"), then ioreg for the idle time (its failure ignored), each
// under ctx and a limit of 10 seconds; true when the console is in use.
std::expected<bool, std::string> consoleSessionActive(const base::ContextPtr& ctx);

}  // namespace mossgate::hostupdate
