// The durable and the shown state of scheduled tasks: the engine configuration, the
// task list ("attn_tasks.json", at most 32 tasks) and the run history
// ("attn_task_runs.json", oldest first, at most 50 runs) in the state directory, and the
// cards (at most 8) through which runs appear in the owner's attention inbox.
//
// Files: compact JSON {"v":1,"tasks":[...]} and {"v":1,"runs":[...]}, each followed by
// one line feed, mode 0600, replaced atomically. Both are read once (taskLoadLocked);
// a file that is missing, not a regular file (a symbolic link is never followed),
// larger than 4 MiB, not JSON or not version 1 reads as empty, and single bad records
// are skipped. Runs left open by an earlier daemon are closed as failed with the reason
// "host_restarted". Each save rewrites the whole file; a failed save leaves the memory
// state authoritative and writes one audit line.
//
// Locking: a TaskStore is one per session manager and is guarded by the manager's lock:
// every method but taskSettings expects it held (file work included, as for the other
// state files of the manager). taskSettings reads "attn.json" and is called without
// it. The Changed and Audit callbacks run under the lock and must not block or call
// back into the store. Not copyable.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/inbox.h"
#include "pkg/termhost/attn/screen.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/tasks/task.h"
#include "pkg/termhost/tasks/cmd.h"

namespace mossgate::termhost {

inline constexpr std::string_view kAttnTasksFile = "attn_tasks.json";
inline constexpr std::string_view kAttnTaskRunsFile = "attn_task_runs.json";
inline constexpr std::size_t kTaskMax = 32;
inline constexpr std::size_t kTaskRunsMax = 50;
inline constexpr std::size_t kTaskItemsMax = 8;
inline constexpr std::size_t kTaskFileMax = 4 * 1024 * 1024;
// The reason of a run that a stopped daemon left open.
inline constexpr std::string_view kTaskHostRestarted = "host_restarted";
// The "sid" of the first card; the others follow it.
inline constexpr std::uint32_t kTaskItemSid0 = 0xFFFFFF10u;

// One run of a task (or a one-off run), members in the order of its JSON form.
struct TaskRun {
  std::string Run{};                   // "run"
  std::string Task{};                  // "task": empty for a one-off run
  std::string Name{};                  // "name"
  std::string Trigger{};               // "trigger": what started it
  std::string Act{};                   // "act": the action type, or the power kind
  std::int64_t At = 0;                 // "at", Unix milliseconds
  std::string State{};                 // "state": "done" once it has a result
  std::string Result{};                // "result": empty while open
  std::string Reason{};                // "reason", when non-empty
  std::optional<std::int64_t> Code{};  // "code", when present
  std::string Out{};                   // "out", when non-empty
  std::int64_t Until = 0;              // "until", when non-zero
  std::int64_t Ended = 0;              // "ended", when non-zero
  std::string By{};                    // "by", when non-empty

  bool operator==(const TaskRun&) const = default;
};

base::Json taskRunJson(const TaskRun& r);
std::expected<TaskRun, std::string> taskRunFromJson(const base::Json& j);

// The engine configuration. Only Dir and Settings are set by NewAttnTaskConfig; the
// engine's hooks (Power, RemoteDesk, ...) are set by their wiring.
struct AttnTaskConfig {
  std::string Dir{};                       // state directory; empty: no files
  std::function<AttnSettings()> Settings;  // "attn.json" read afresh
  AttnZone Loc = nullptr;                  // task time zone; null: the system's zone
  std::function<std::expected<void, std::string>(std::string_view kind)> Power;
  int NCPU = 0;                      // below 1: the platform's count
  std::function<bool()> RemoteDesk;  // a remote-desktop session is active
  TaskCmdRunner RunCmd;              // command runs; unset: taskPlatformRun
};

// Dir, and Settings reading dir's "attn.json" (all-zero settings, the feature off, when
// that fails).
AttnTaskConfig NewAttnTaskConfig(const std::string& dir);
// The task time zone: Loc, or the system's zone when Loc is unset.
AttnZone taskZone(const AttnTaskConfig& cfg);

// The whole file at path when it is a regular file (never through a symbolic link) of
// at most 4 MiB; nullopt otherwise.
std::optional<std::string> taskReadFile(const std::string& path);

// The records a task file's text holds, validated and normalised, at most 32 (empty for
// a text that is no version 1 file); the runs a run file's text holds, open ones closed
// as failed with "host_restarted", the last 50.
std::vector<Task> taskParseTasks(std::string_view text);
std::vector<TaskRun> taskParseRuns(std::string_view text);
// The file texts of tasks (without next fire and revision) and of runs, line feed included.
std::string taskEncodeTasks(const std::vector<Task>& tasks);
std::string taskEncodeRuns(const std::vector<TaskRun>& runs);

// A card of a run in the inbox; lives only in memory.
struct taskItem {
  std::string Run{};       // run id
  std::string Attn{};      // attention id, new each time the card is set
  std::int64_t Since = 0;  // when it was set, Unix milliseconds
  std::int64_t Until = 0;  // deadline to show, Unix milliseconds; 0: none
};

class TaskStore {
 public:
  // cfg absent: no task configuration (nothing is loaded or saved). changed announces a
  // change of the cards (the attention change notice); audit takes one audit line.
  // Either may be empty.
  TaskStore(std::optional<AttnTaskConfig> cfg, std::function<void()> changed,
            std::function<void(std::string_view)> audit);
  TaskStore(const TaskStore&) = delete;
  TaskStore& operator=(const TaskStore&) = delete;

  const std::optional<AttnTaskConfig>& config() const { return cfg_; }
  // Hands one line to the audit callback (nothing without one).
  void audit(std::string_view line) const {
    if (audit_) audit_(line);
  }

  // "attn.json" through the configuration, or all-zero settings without one. Without
  // the lock.
  AttnSettings taskSettings() const;

  // Reads both files once; later calls do nothing.
  void taskLoadLocked();
  // Rewrite the task file (next fire and revision left out) and the run file.
  void taskSaveLocked();
  void taskSaveRunsLocked();

  // Forgets the task's next fire and arming state and re-arms it from nowS (Unix s).
  void taskRearmLocked(const Task& t, std::int64_t nowS);
  // Stores the remote-desktop probe as the configuration's RemoteDesk.
  void setRemoteDeskLocked(std::function<bool()> probe);

  // Shows or refreshes the card of run (until and now in Unix milliseconds). A card that
  // exists is replaced in place; a new one is appended, evicting the first card whose
  // run is gone or finished when 8 are shown, and not added when all 8 runs are open.
  void taskItemSet(const TaskRun& run, std::int64_t until, std::int64_t now);
  // Removes the card of a run; false when it had none.
  bool taskItemDrop(std::string_view runId);
  // The inbox items of the cards, in order; a card whose run left the history has none.
  std::vector<AttnItem> taskItemsLocked() const;

  // The state, guarded by the manager's lock. The engine and the phone requests change
  // tasks and runs and then save.
  bool loaded = false;
  std::vector<Task> tasks;
  std::vector<TaskRun> runs;
  std::vector<taskItem> items;
  std::map<std::string, std::int64_t> next;   // task id -> next fire, Unix seconds
  std::map<std::string, std::int64_t> armAt;  // task id -> re-arm time, Unix seconds
  std::map<std::string, int> arm;             // task id -> the engine's arming state

 private:
  const TaskRun* findRun(std::string_view id) const;
  void save(std::string_view file, const std::string& text);
  void announce() const;

  std::optional<AttnTaskConfig> cfg_{};
  std::function<void()> changed_;
  std::function<void(std::string_view)> audit_;
};

}  // namespace mossgate::termhost
