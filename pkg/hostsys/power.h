// The power settings an always-on host needs, as the root service reads, changes and
// restores them: the four items and their tables, the readers of the tools' output, the
// record of the values before the first change ("power_prev.json"), the planning of an
// apply and of an undo, and the JSON the app reads.
//
// Items are always handled in powerItemOrder. A key's value is valid when it is 1 to 6
// ASCII digits, except "restartfreeze", whose valid values are "on" and "off".
//
// Everything here is pure and thread-safe, except RootPowerDeps' hooks, which run the
// tools and touch the record file (thread-safe too; the Server writes the record only
// under its power lock). Nothing throws on any input.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "platform/syslayout.h"
#include "platform/sysrun.h"

namespace mossgate::hostsys {

// The four items in the order every list of them keeps.
inline constexpr std::array<std::string_view, 4> powerItemOrder = {"nosleep", "autorestart", "womp", "restartfreeze"};

// The keys each item reads and writes, in order.
inline const std::map<std::string_view, std::vector<std::string_view>, std::less<>> powerItemKeys = {
    {"nosleep", {"sleep", "disksleep"}},
    {"autorestart", {"autorestart"}},
    {"womp", {"womp"}},
    {"restartfreeze", {"restartfreeze"}},
};

// The wanted value of each key.
inline const std::map<std::string_view, std::string_view, std::less<>> powerTargets = {
    {"sleep", "0"}, {"disksleep", "0"}, {"autorestart", "1"}, {"womp", "1"}, {"restartfreeze", "on"},
};

// The words of each item in the administrator's prompt.
inline const std::map<std::string_view, std::string_view, std::less<>> powerLabels = {
    {"nosleep", "never sleep on AC power"},
    {"autorestart", "start after a power failure"},
    {"womp", "wake for network access"},
    {"restartfreeze", "restart automatically if the system freezes"},
};

// The tools, at their macOS paths on either platform: this platform has neither, so
// nothing outside tests (which place fakes there below their root) runs them.
inline constexpr platform::SysPath kSysPmset{"/usr/bin/pmset", "/usr/bin/pmset"};
inline constexpr platform::SysPath kSysSystemsetup{"/usr/sbin/systemsetup", "/usr/sbin/systemsetup"};

// Each tool run is limited to this.
inline constexpr std::chrono::seconds kPowerToolLimit{15};

// The record file in the root support directory, and its size limit.
inline constexpr std::string_view kPowerRecordName = "power_prev.json";
inline constexpr std::size_t kMaxPowerRecord = 4096;

inline constexpr std::string_view kErrPowerRecordMalformed = "hostsys: power record malformed";

// Whether value is valid for key.
bool validPowerValue(std::string_view key, std::string_view value);

// Key → value as read from the system; only the keys that were found.
using PowerValues = std::map<std::string, std::string, std::less<>>;

// One item's state: "on", "off", "unknown" or "unsupported"; Value holds "key=value"
// pairs joined by one blank (empty for "unknown" and "unsupported").
struct PowerItem {
  std::string ID;
  std::string State;
  std::string Value;
  bool operator==(const PowerItem&) const = default;
};

// The "power" member of a reply. Items always holds the four items in order; Recorded
// (always written, [] when empty) the recorded ids in order; Failed (omitted when empty)
// the ids whose command failed, in byte order; Skipped (omitted when empty) the ids that
// an undo left alone because they were changed since, in order.
struct PowerStatus {
  std::vector<PowerItem> Items;
  std::vector<std::string> Recorded;
  std::vector<std::string> Failed;
  std::vector<std::string> Skipped;
};
base::Json powerStatusJSON(const PowerStatus& s);

// The record "power_prev.json": item id → key → the value before the first change.
struct PowerRecord {
  int V = 1;
  std::map<std::string, std::map<std::string, std::string>> Items;
  // {"v":1,"items":{...}} and a line feed (members of "items" in byte order).
  std::string Encode() const;
  // The recorded ids in table order.
  std::vector<std::string> Recorded() const;
  bool operator==(const PowerRecord&) const = default;
};

// One tool run.
struct PowerCmd {
  std::string Path;
  std::vector<std::string> Args;
  bool operator==(const PowerCmd&) const = default;
};
// The command as log lines show it: the path and the arguments, joined by blanks.
std::string powerCmdText(const PowerCmd& c);

struct UndoStep {
  std::string ID;
  PowerCmd Cmd;
  bool operator==(const UndoStep&) const = default;
};
struct UndoSkip {
  std::string ID;
  bool Changed = false;  // the user changed the item since it was recorded
  bool operator==(const UndoSkip&) const = default;
};

// How the service reaches the system. Run runs a tool (an absolute path) with the fixed
// environment of platform::sysRunOut and kPowerToolLimit, and gives its combined output
// whatever the outcome. ReadRecord gives the record's bytes, nullopt when the file (or
// its directory) does not exist, or an error when it cannot be trusted or read.
// WriteRecord writes the record root-owned, mode 0644. RemoveRecord deletes it; a file
// that does not exist is no error. A build without these has no power feature.
struct PowerDeps {
  std::function<platform::SysRunResult(const std::string& path, const std::vector<std::string>& args)> Run;
  std::function<std::expected<std::optional<std::string>, std::string>()> ReadRecord;
  std::function<std::expected<void, std::string>(std::string_view bytes)> WriteRecord;
  std::function<std::expected<void, std::string>()> RemoveRecord;
};

// The hooks over the real tools (sysPath of kSysPmset and kSysSystemsetup) and the real
// record (rootSupportFile(kPowerRecordName), read with the root-file reader of the owner
// pin, written with writeBundleFile).
PowerDeps RootPowerDeps();

// The AC section's "womp", "sleep", "disksleep" and "autorestart" of `pmset -g custom`;
// the first value of a key wins.
PowerValues ParsePmsetCustom(std::string_view text);
// "on", "off", "unsupported" or "" from `systemsetup -getrestartfreeze`.
std::string ParseRestartFreeze(std::string_view text);
// The current values through run: pmset's keys when its read succeeds, then
// "restartfreeze" when systemsetup's output gives one (whatever the run's result).
PowerValues ReadPowerValues(const PowerDeps& deps);

PowerItem PowerItemOf(std::string_view id, const PowerValues& values);
// The command that sets id's keys to the given values; nullopt for an unknown id or any
// key without a valid value.
std::optional<PowerCmd> commandFor(std::string_view id, const PowerValues& values);
// commandFor with the wanted values.
std::optional<PowerCmd> ApplyCommand(std::string_view id);

// The strict reader of the record; the only error is kErrPowerRecordMalformed.
std::expected<PowerRecord, std::string> ParsePowerRecord(std::string_view bytes);

struct ApplyPlan {
  PowerRecord Record;             // the record with an entry for every item that is on or off
  std::vector<PowerCmd> Cmds;     // for the items that are off, in table order
  std::vector<std::string> Skipped;  // requested items that are unknown or unsupported
};
ApplyPlan PlanApply(const PowerRecord& record, const std::vector<std::string>& ids, const PowerValues& values);

struct UndoPlan {
  std::vector<UndoStep> Steps;
  std::vector<UndoSkip> Skips;
};
UndoPlan PlanUndo(const PowerRecord& record, const PowerValues& values);

// The administrator's prompt of an apply of ids, or of an undo.
std::string PowerPrompt(const std::vector<std::string>& ids, bool undo, std::string_view ownerName);

// The status of the values and the record, with failed sorted in byte order.
PowerStatus BuildPowerStatus(const PowerValues& values, const PowerRecord& record, std::vector<std::string> failed);

}  // namespace mossgate::hostsys
