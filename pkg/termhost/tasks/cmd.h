// The command runner of scheduled tasks: one command in a process group of its own, with
// a deadline, its standard output and standard error collected in the order written into
// one bounded tail, and its exit status.
//
// A command whose own process has exited while a descendant still holds the output open
// is waited for 5 seconds more; then the output is closed and the command's real exit
// status is reported (the descendant keeps running). On cancellation (deadline or early
// end) the whole group gets SIGKILL; a child still alive 5 seconds later is killed
// outright.
//
// Thread-safety: taskPlatformRun blocks its caller until the command has ended and may
// run on many threads at once; taskTail is fed by one reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"

namespace mossgate::termhost {

// One command to run.
struct TaskCmdCtx {
  base::ContextPtr Ctx;                          // deadline; cancelled on an early end
  std::vector<std::string> Argv;                 // program and arguments, no shell
  std::string Line;                              // without Argv: for the login shell's -lc
  std::string Dir;                               // working directory
  std::optional<std::vector<std::string>> Env;   // absent: the daemon's own
  std::size_t OutMax = 4096;                     // output bytes kept
};

// How it went: the exit status (-1 for a signal or no start), the last OutMax bytes of
// the output, and an error only when the command could not be started or waited for.
struct TaskCmdResult {
  int Code = -1;
  std::string Out;
  std::string Err;
};

using TaskCmdRunner = std::function<TaskCmdResult(const TaskCmdCtx&)>;

// The output collector: keeps at most twice max bytes, cut back to the last max.
class taskTail {
 public:
  explicit taskTail(std::size_t max) : max_(max) {}
  std::size_t Write(std::string_view b);
  // The last max bytes.
  std::string bytes() const;

 private:
  std::size_t max_;
  std::string b_;
};

// The output as the run keeps it: the last 4096 bytes, without continuation bytes at the
// front, each run of invalid UTF-8 bytes one "?".
std::string taskOutTail(std::string_view out);

// The platform runner: Argv, or the login shell ("/bin/sh" when there is none) with
// "-lc" and Line.
TaskCmdResult taskPlatformRun(const TaskCmdCtx& cmd);

// The time the runner waits after the child's exit (or after the kill) for the output to
// close, and for a killed child to go.
inline constexpr std::chrono::seconds kTaskWaitDelay{5};
// The bytes of output a run keeps.
inline constexpr std::size_t kTaskOutTailMax = 4096;

}  // namespace mossgate::termhost
