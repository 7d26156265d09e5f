// Reads arbitrary bytes as the task file and as the run file: the readers never crash;
// every task they keep has a well-formed id, passes validation unchanged (validation is
// a fixed point of what it normalises) and has a revision; the encoded file reads back
// to the same records; every run kept has a result, and there are at most 32 tasks and
// 50 runs. The tasks' time triggers are scheduled once from an instant taken from the
// input, which must answer (or give no fire) without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pkg/termhost/tasks/sched.h"
#include "pkg/termhost/tasks/store.h"

using namespace mossgate::termhost;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::vector<Task> tasks = taskParseTasks(text);
  check(tasks.size() <= kTaskMax);
  std::int64_t base = 0;
  std::memcpy(&base, data, std::min(size, sizeof base));
  static const TaskWall wall = TaskWallOf(attnLoadZone("Australia/Lord_Howe"));
  for (const Task& t : tasks) {
    check(taskIDOK(t.Id));
    check(t.Trigger.Type != kTaskTrigNow);
    Task again = t;
    check(TaskValidate(again).empty());
    check(again == t);
    check(TaskRev(t).size() == 32);
    if (auto f = TaskNextFire(base, wall, t.Trigger)) check(*f > base);
  }
  const std::string enc = taskEncodeTasks(tasks);
  check(taskParseTasks(enc) == tasks);
  check(taskEncodeTasks(taskParseTasks(enc)) == enc);

  const std::vector<TaskRun> runs = taskParseRuns(text);
  check(runs.size() <= kTaskRunsMax);
  for (const TaskRun& r : runs) check(taskIDOK(r.Run) && !r.Result.empty());
  check(taskParseRuns(taskEncodeRuns(runs)) == runs);
  return 0;
}
