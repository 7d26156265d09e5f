// Power commands: a start record with the power flag and the word "restart" or
// "shutdown" becomes the platform's power program, rewritten so that a command-line
// key's request always waits for the owner. A delayed shutdown that the host can later
// cancel ("/sbin/shutdown ... +1" as root) opens a 60-second power window and records
// which countdown is the host's own, so that the security page can show and cancel it.
//
// The system is reached only through the process-wide hooks (PowerHooks), which tests
// replace; their defaults call platform/power.h, which never runs a real power program
// in a development build. The window state (ExecPowerState) lives in the job table under
// the manager's lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/timefmt.h"
#include "pkg/termhost/exec/channel.h"

namespace mossgate::termhost {

// The systems the power table knows.
enum class PowerOS { macOS, linux, windows, other };
#if defined(__APPLE__)
inline constexpr PowerOS kPowerOS = PowerOS::macOS;
#elif defined(__linux__)
inline constexpr PowerOS kPowerOS = PowerOS::linux;
#elif defined(_WIN32)
inline constexpr PowerOS kPowerOS = PowerOS::windows;
#else
inline constexpr PowerOS kPowerOS = PowerOS::other;
#endif

// The power window's length.
inline constexpr std::chrono::seconds kPowerWindow{60};

// The host's own countdown: the shutdown processes it started (macOS), the scheduled
// file's contents (Linux), and whether it is known at all.
struct PowerMark {
  std::vector<int> pids;
  std::string sched;
  bool known = false;
  bool operator==(const PowerMark&) const = default;
};

// The hooks through which power code reaches the system (defaults in the .cpp).
struct PowerHooks {
  std::function<int()> Euid;
  std::function<std::expected<std::vector<int>, std::string>()> ShutdownPids;
  std::function<std::string(int pid)> ProcName;
  std::function<std::expected<void, std::string>(int pid)> Terminate;
  // (contents, exists) or an error.
  std::function<std::expected<std::optional<std::string>, std::string>()> ScheduledFile;
  std::function<std::expected<void, std::string>(const std::vector<std::string>&)> RunCmd;
  std::function<std::vector<int>()> MarkBefore;
  std::function<PowerMark(const std::vector<int>& before)> MarkAfter;
  // (gone, error): gone when the countdown no longer exists.
  std::function<std::expected<bool, std::string>(const PowerMark&)> CancelOwn;
};
// The defaults for this system.
PowerHooks defaultPowerHooks();
// The current hooks (a copy) and their replacement; replacing returns the previous set.
// Members left empty in a replacement take their defaults. Thread-safe.
PowerHooks powerHooks();
PowerHooks setPowerHooks(PowerHooks h);

// The power program for a word on a system as root or not; nullopt for words other
// than "restart" and "shutdown" and for systems outside the table.
std::optional<std::vector<std::string>> execPowerCommandFor(std::string_view word, PowerOS os,
                                                            bool root);
// The same for this system and the daemon's effective user id (hook Euid).
std::optional<std::vector<std::string>> ExecPowerCommand(std::string_view word);

// The rewritten record: flags 0x32, Shell 0, a 60-second limit without idle limit, 64
// KiB of output, no terminal size, Cwd or environment, Args = the power command, Note
// kept. nullopt when the first argument names no power command.
std::optional<ExecStart> execPowerRequest(const ExecStart& s);

// True for a power record that is a delayed command the host can cancel:
// "/sbin/shutdown" <x> "+1", or four arguments ending "/t" "60".
bool execPowerDelayed(const ExecStart& run);

// The decimal fields above 1 of a text; other fields are skipped.
std::vector<int> parsePids(std::string_view text);

// The mark of the countdown just started, for a system, with the pids seen before.
PowerMark powerMarkAfterOn(PowerOS os, const PowerHooks& h, const std::vector<int>& before);
// Cancels the host's own countdown on a system: (gone, error). An unknown mark is the
// error kPowerOwnUnknown.
inline constexpr std::string_view kPowerOwnUnknown = "power: own countdown unknown";
std::expected<bool, std::string> powerCancelOwnOn(PowerOS os, const PowerHooks& h,
                                                  const PowerMark& m);
// powerCancelOwnOn for this system through the current hooks (hook CancelOwn).
std::expected<bool, std::string> powerCancelOwn(const PowerMark& m);

// The power window, kept by the job table under the manager's lock.
struct ExecPowerState {
  base::SysTime until{};  // zero when none
  std::uint64_t gen = 0;
  PowerMark mark;
};

}  // namespace mossgate::termhost
