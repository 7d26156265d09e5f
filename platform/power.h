// The system's power facilities that the host's power commands reach: the pending
// shutdown processes and the name of a process (both from the process table), the
// scheduled-shutdown file of systemd, and running a power program.
//
// Development builds never run a real power command: RunPowerCommand answers with an
// error, and the exec spawner refuses power records (PowerCommandsRefused). Only a
// release build powers the machine off. Everything here is thread-safe and blocks at
// most for the limits given.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace mossgate::platform {

// True in every development build (the builds tests run in).
bool PowerCommandsRefused();
// The error text of a refused power command.
inline constexpr std::string_view kPowerRefusedText =
    "power commands are refused in a development build";

// The processes named "shutdown", from the process table (/proc); an error when the
// table cannot be read.
std::expected<std::vector<int>, std::string> ShutdownPids();
// The short command name of pid from /proc; empty when there is no such process.
std::string ProcName(int pid);
// SIGTERM to pid.
std::expected<void, std::string> TerminateProcess(int pid);
// The contents of systemd's scheduled-shutdown file (moved below the test root, see
// paths.h); nullopt when the file is missing; an error for any other failure.
std::expected<std::optional<std::string>, std::string> ScheduledShutdownFile();
// Runs argv with a 15-second limit; refused in development builds.
std::expected<void, std::string> RunPowerCommand(const std::vector<std::string>& argv);

}  // namespace mossgate::platform
