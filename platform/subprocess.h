// Running a program to its end: spawn it, feed its standard input, collect its output
// (standard output and error together, or apart), enforce a deadline, and describe how
// it ended in the words Go's exec package uses ("exit status 3", "signal: killed").
//
// Run blocks the calling thread until the program has ended and its output pipes are
// closed (a grandchild that keeps them open keeps Run waiting until the deadline or the
// context's end). It is
// thread-safe, opens everything close-on-exec and never throws. The child starts with
// default signal dispositions and an empty signal mask.
#pragma once

#include <chrono>
#include <spawn.h>
#include <optional>
#include <string>
#include <vector>

#include "pkg/base/context.h"

namespace mossgate::platform {

struct RunRequest {
  // The program and its arguments. A program name without a slash is looked up with
  // LookPath (platform/lookpath.h): in this process's PATH, before the child changes to
  // dir, never relative to a folder.
  std::vector<std::string> argv;
  // The environment ("NAME=value"); this process's environment when unset.
  std::optional<std::vector<std::string>> env;
  // The working directory; this process's when empty. One that is not a directory starts
  // nothing (err "chdir <dir>: <reason>").
  std::string dir;
  // Written to standard input, which is then closed; empty input reads /dev/null.
  std::string input;
  // Standard error goes into out with standard output, in the order written; otherwise
  // into errOut.
  bool combined = true;
  // The program is killed (SIGKILL) when it runs longer; zero means no deadline.
  std::chrono::nanoseconds limit{0};
  // The program is killed (SIGKILL) as soon as this context is done (cancelled or past
  // its deadline); a context already done when Run is called starts nothing (err is
  // then the context's error). Null: no context.
  base::ContextPtr ctx;
  // The most bytes kept of out and, apart, of errOut; the program's further output is
  // read and dropped, so it still runs to its end. Zero: no cap.
  std::size_t maxOut = 0;
  // The program leads a process group of its own, and the kill at the deadline or at
  // the context's end reaches the whole group (the programs it started too).
  bool ownGroup = false;
};

struct RunResult {
  std::string out;
  std::string errOut;  // only when !combined
  // The exit status; -1 when the program was ended by a signal or did not start.
  int exitCode = -1;
  int signal = 0;  // the signal that ended it, 0 when none
  bool timedOut = false;
  // Empty after exit status 0; otherwise "exit status N", "signal: <name>", "timed out
  // after <duration>" (as Go prints durations: "5m0s"), "exec: \"<name>\": executable file
  // not found in $PATH", "exec: \"<name>\": cannot run executable found relative to
  // current directory" or "fork/exec <path>: <reason>".
  std::string err;
};

RunResult Run(const RunRequest& req);

// Shorthand: argv with combined output and the given deadline.
RunResult RunCombined(const std::vector<std::string>& argv, std::chrono::nanoseconds limit = {});

// Sets initialised spawn attributes so that the child starts with default signal
// dispositions and an empty signal mask, whatever this process blocks or ignores;
// extraFlags (for example POSIX_SPAWN_SETSID) are set with them.
void SetFreshSignals(posix_spawnattr_t& attr, short extraFlags = 0);

// How a wait status reads: "" for exit status 0, "exit status N", "signal: killed"
// (SignalName), "exit status -1" for anything else.
std::string ExitText(int waitStatus);
// The lower-case description of a signal as Go names it: "killed", "terminated",
// "interrupt", "hangup"; "signal N" for a number the C library does not know.
std::string SignalName(int sig);

}  // namespace mossgate::platform
