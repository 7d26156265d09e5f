// The triggers of scheduled tasks: whether a task fires on one engine step. Schedule
// triggers ("at", "daily", "weekly") compare the step's time with a cached next fire
// and notice fires that came more than 10 minutes late ("missed"). Condition triggers
// ("cpu", "mem", "attn", "file_idle", "proc_exit") look at a host sample taken at most
// every 15 seconds and keep a small memory per task so that each occurrence of the
// condition fires once. "now" never fires here (one-off runs only).
//
// The host readings (memory, per-process CPU times) come through replaceable readers;
// the defaults read /proc.
//
// Locking: taskEval and the memory it changes (the store's next and armAt maps, the arm
// table) are guarded by the session manager's lock; the CPU tracker is touched only by
// the sampling of one engine step (under the engine's step lock). Nothing throws.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/process.h"
#include "pkg/termhost/tasks/task.h"
#include "pkg/termhost/tasks/sched.h"
#include "pkg/termhost/tasks/store.h"

namespace mossgate::termhost {

// The "never" of the next-fire map.
inline constexpr std::int64_t kTaskNever = std::int64_t{1} << 62;
// A schedule fire later than this many seconds is missed.
inline constexpr std::int64_t kTaskMissedAfterS = 600;
// The host is sampled at most this often.
inline constexpr std::chrono::seconds kTaskSampleEvery{15};

// One memory reading.
struct taskMem {
  std::uint64_t Total = 0;
  std::uint64_t Avail = 0;
  int Pressure = 0;
};
// One process with the CPU time it has used.
struct taskProcCPU {
  int Pid = 0;
  std::int64_t Start = 0;  // start stamp, any unit; tells reused pids apart
  double Sec = 0;          // user + system CPU seconds
};

// The readers a sample uses; an absent one uses the platform's.
struct TaskReaders {
  std::function<std::optional<taskMem>()> Mem;
  std::function<std::vector<taskProcCPU>()> Procs;
  int NCPU = 0;  // below 1: the logical CPU count
};
// The platform readers: the usage monitor's memory reader and the process table.
std::optional<taskMem> taskReadMem();
std::vector<taskProcCPU> taskReadProcs();

// The CPU used by all listed processes between two readings.
class taskCPUTracker {
 public:
  // The summed percentage (100 per fully busy CPU, one decimal) since the previous
  // reading, 0 without one; the list becomes the previous reading.
  double sample(const std::vector<taskProcCPU>& procs, base::SysTime now);

 private:
  std::map<std::pair<int, std::int64_t>, double> prev_;
  base::SysTime prevAt_{};
  bool have_ = false;
};

// The memory of one condition trigger.
struct taskArm {
  bool seen = false;
  bool known = false;
  std::int64_t size = 0;
  base::SysTime still{};
  bool fired = false;
  std::optional<std::map<std::uint32_t, std::string>> attnLast;
};

// What a step needs sampled.
struct taskNeeds {
  bool procs = false, mem = false, cpu = false;
  std::vector<std::string> paths;
  bool any() const { return procs || mem || cpu || !paths.empty(); }
};

// One host sample.
struct taskSample {
  base::SysTime at{};
  std::vector<pcProc> procs;
  bool procsRead = false;
  taskMem mem;
  bool memRead = false;
  double cpu = 0;
  bool cpuOK = false;
  std::map<std::string, std::int64_t> sizes;  // -1: not a readable regular file in the roots
};

// The trigger memory the engine keeps (besides the store's next and armAt maps).
struct taskTrigState {
  std::map<std::string, taskArm> arm;
  taskCPUTracker cpu;  // sampling only
  bool cpuOK = false;  // sampling only
  base::SysTime sample{};
};

// What the enabled, approved tasks need sampled.
taskNeeds taskNeedsOf(const std::vector<Task>& tasks);
// Takes a sample (without the manager's lock). pc null: no process table.
taskSample taskTakeSample(taskTrigState& st, const taskNeeds& need, base::SysTime now,
                          const AttnSettings& settings, const TaskReaders& rd, const pcOps* pc);

// One fire.
struct taskFire {
  std::string id;
  std::string trigger;
  bool missed = false;
};

// What evaluation asks of the attention side (lock held): the snapshot of an "attn"
// trigger (session id -> "done:<id>", "stalled:<id>" or ""), and whether session sid
// has a live agent process.
struct taskAttnView {
  std::function<std::map<std::uint32_t, std::string>(const TaskTrigger&)> snapshot;
  std::function<bool(std::uint32_t sid)> agentRunning;
};

// Whether task t fires at now; the sample is null on steps that took none.
std::optional<taskFire> taskEvalLocked(TaskStore& st, taskTrigState& ts, const Task& t, base::SysTime now,
                                       const taskSample* sample, const TaskWall& wall,
                                       const taskAttnView& view);

// Whether a listed command name stands for the process name proc (names longer than 15
// bytes are listed cut to 15).
bool taskProcNameMatch(std::string_view comm, std::string_view proc);

}  // namespace mossgate::termhost
