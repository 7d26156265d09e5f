// Folder tasks/: scheduled tasks. The owner (or a delegated command-line key, for the
// owner's approval) defines a trigger and an action; the daemon keeps the tasks and the
// history of their runs in the state directory and shows runs as cards in the inbox.
// Uses proto, pty, keeper, session, store, access, exec, attn and agents.
//
// This header: the task record as it is stored and sent to the phone, the one
// validation routine every way into the system passes (a phone "put", a one-off run,
// loading the task file), the text and path checks it relies on, task ids and the
// revision an owner's approval is bound to.
//
// Everything is pure and thread-safe except taskResolvePath and taskCheckPaths, which
// read the file system; nothing throws on any input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/settings.h"

namespace mossgate::termhost {

// Trigger types.
inline constexpr std::string_view kTaskTrigAt = "at";
inline constexpr std::string_view kTaskTrigDaily = "daily";
inline constexpr std::string_view kTaskTrigWeekly = "weekly";
inline constexpr std::string_view kTaskTrigCPU = "cpu";
inline constexpr std::string_view kTaskTrigMem = "mem";
inline constexpr std::string_view kTaskTrigAttn = "attn";
inline constexpr std::string_view kTaskTrigFileIdle = "file_idle";
inline constexpr std::string_view kTaskTrigProcExit = "proc_exit";
inline constexpr std::string_view kTaskTrigNow = "now";
// Action types and power kinds.
inline constexpr std::string_view kTaskActCmd = "cmd";
inline constexpr std::string_view kTaskActKill = "kill";
inline constexpr std::string_view kTaskActPower = "power";
inline constexpr std::string_view kTaskActNotify = "notify";
inline constexpr std::string_view kTaskPowerShutdown = "shutdown";
inline constexpr std::string_view kTaskPowerReboot = "reboot";
inline constexpr std::string_view kTaskPowerSleep = "sleep";

// Bounds.
inline constexpr std::size_t kTaskNameMax = 64;
inline constexpr std::size_t kTaskCmdMax = 1024;
inline constexpr std::size_t kTaskProcMax = 64;
inline constexpr std::int64_t kTaskMinutesMax = 1440;
inline constexpr std::int64_t kTaskTimeoutDefault = 600, kTaskTimeoutMax = 86400;
inline constexpr std::int64_t kTaskDelayDefault = 120, kTaskDelayMin = 30, kTaskDelayMax = 600;

// Reason words of the path checks.
inline constexpr std::string_view kTaskNoWorkspaces = "no_workspaces";
inline constexpr std::string_view kTaskOutsideRoots = "outside_roots";

// The label that opens the hashed text of a revision: fixed, 26 bytes.
inline constexpr std::string_view kTaskRevLabel = "mossgate-task-revision-v1 ";
static_assert(kTaskRevLabel.size() == 26);

// When a task fires. Every member but Type is written only when non-empty or non-zero.
struct TaskTrigger {
  std::string Type{};                // "type"
  std::string Date{};                // "date": YYYY-MM-DD
  std::string Time{};                // "time": HH:MM
  std::vector<std::int64_t> Days{};  // "days": 0 = Sunday .. 6 = Saturday
  std::string Proc{};                // "proc"
  std::uint32_t Sid = 0;             // "sid"
  std::string Cmp{};                 // "cmp": "above" or "below"
  std::int64_t Pct = 0;              // "pct"
  std::int64_t Min = 0;              // "min"
  std::string Path{};                // "path"
  std::vector<std::string> On{};     // "on": "done" and/or "stalled"

  bool operator==(const TaskTrigger&) const = default;
};

// What a run does. Every member but Type is written only when non-empty or non-zero.
struct TaskAction {
  std::string Type{};         // "type"
  std::string Power{};        // "power"
  std::int64_t DelayS = 0;    // "delay_s"
  std::string Cmd{};          // "cmd"
  std::string Cwd{};          // "cwd"
  std::int64_t TimeoutS = 0;  // "timeout_s"
  std::string Proc{};         // "proc"

  bool operator==(const TaskAction&) const = default;
};

// The summary of a task's last finished run.
struct TaskRunSum {
  std::string Run{};                   // "run"
  std::int64_t At = 0;                 // "at", Unix milliseconds
  std::string Result{};                // "result"
  std::optional<std::int64_t> Code{};  // "code", when there is one

  bool operator==(const TaskRunSum&) const = default;
};

// One task, members in the order of its JSON form.
struct Task {
  std::string Id{};                  // "id": 16 lower-case hexadecimal digits
  std::string Name{};                // "name"
  bool Enabled = false;              // "enabled"
  bool Once = false;                 // "once": written only when true
  bool RemoteOk = false;             // "remote_ok": written only when true
  TaskTrigger Trigger{};             // "trigger"
  TaskAction Action{};               // "action"
  std::string By{};                  // "by": "wallet" or "cli <name> <8 digits>"; when non-empty
  std::string Key{};                 // "key": the owning command-line key; when non-empty
  bool Approved = false;             // "approved"
  std::int64_t Created = 0;          // "created", Unix milliseconds; when non-zero
  std::int64_t Next = 0;             // "next", Unix milliseconds; list replies only
  std::optional<TaskRunSum> Last{};  // "last"
  std::string Rev{};                 // "rev"; list replies only

  bool operator==(const Task&) const = default;
};

base::Json taskTriggerJson(const TaskTrigger& t);
base::Json taskActionJson(const TaskAction& a);
base::Json taskRunSumJson(const TaskRunSum& s);
base::Json taskJson(const Task& t);
// Decoding of the JSON forms (lenient as every reader of the system: case-insensitive
// member names, unknown members ignored). A member of the wrong type is an error.
std::expected<TaskTrigger, std::string> taskTriggerFromJson(const base::Json& j);
std::expected<TaskAction, std::string> taskActionFromJson(const base::Json& j);
std::expected<TaskRunSum, std::string> taskRunSumFromJson(const base::Json& j);
std::expected<Task, std::string> taskFromJson(const base::Json& j);

// Checks and normalises t in place: the name, then the trigger, then the action. The
// result is the name of the first failing field ("name", "trigger.date", ...), empty
// when valid. On success trigger and action keep only the members their types use,
// with defaults filled in. A failing trigger leaves t untouched; a failing action
// leaves the trigger normalised. Id, flags, owner and times are not looked at.
std::string TaskValidate(Task& t);

// 1 to max bytes of valid UTF-8 without control characters (below U+0020, U+007F,
// U+0080..U+009F) and without characters the attention text refuses.
bool taskTextOK(std::string_view text, std::size_t max);
// A process name a trigger or an action may name: taskTextOK(name, 64), no "/" or "\",
// not "." or "..", no white space at either end.
bool TaskProcOK(std::string_view name);

struct TaskHM {
  int Hour = 0, Minute = 0;
};
struct TaskYMD {
  int Year = 0, Month = 0, Day = 0;
};
// "HH:MM" with hour < 24 and minute < 60.
std::optional<TaskHM> taskHM(std::string_view text);
// "YYYY-MM-DD" of a real day in the years 2000 to 2200.
std::optional<TaskYMD> taskYMD(std::string_view text);

// The path resolved through its symbolic links (the longest prefix that exists) when
// it lies at or below a workspace root; else the reason, "no_workspaces" (no usable
// root) or "outside_roots".
struct TaskPathResult {
  std::string Path{};
  std::string Reason{};  // empty on success
};
TaskPathResult taskResolvePath(std::string_view path, const AttnSettings& settings);
// The reason the task's paths are refused (the file_idle path, the command's cwd), or
// empty. Called after TaskValidate; the task keeps its paths as typed.
std::string taskCheckPaths(const Task& t, const AttnSettings& settings);

// Gives a one-off task whose name is blank the action type (the power kind for a power
// action) as its name; returns the name.
std::string taskOneOffName(Task& t);

// A new task id: 8 bytes of the secure random source as 16 lower-case hexadecimal
// digits. A failing random source stops the process with "termhost: no randomness".
std::string newTaskID();

// The revision of a task's content and owner: 32 lower-case hexadecimal digits. Equal
// for tasks that differ only in approval, times, last run or revision.
std::string TaskRev(const Task& t);

// Whether s is 16 lower-case hexadecimal digits (task, run and key ids).
bool taskIDOK(std::string_view s);

}  // namespace mossgate::termhost
