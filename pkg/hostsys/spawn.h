// Starting a supervised daemon: the spawn function a Child runs its account's daemon
// with. The daemon is the given program (the root copy of the path map for the real
// daemons) under the account's uid, gid and groups, with exactly UserStepEnv's
// environment for the account's name and home, "/" as its working directory, in the
// supervisor's process group, its standard input and output on /dev/null and its
// standard error on the supervisor's. It gets descriptors 0 to 2 (plus 3 with a seat's
// hand-over) and nothing else, an empty signal mask and default dispositions.
//
// The Proc it returns: Wait may be called from several threads (the first one reaps);
// Kill sends SIGTERM and Handoff SIGUSR2, each followed by SIGKILL ("event=
// owner_daemon_sigkill pid=…") when no Wait has seen the process exit within its limit
// (a Child always has a waiter running). A signal never reaches a process id that was
// reaped meanwhile.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "pkg/hostsys/child.h"

namespace mossgate::hostsys {

// How long a stopped daemon may take to exit before SIGKILL.
struct SpawnLimits {
  std::chrono::nanoseconds Kill = std::chrono::seconds(10);     // after SIGTERM
  std::chrono::nanoseconds Handoff = std::chrono::seconds(15);  // after SIGUSR2
};

// The daemons' arguments: the owner's "run --log", a seat's "run --log --seat".
std::vector<std::string> ownerDaemonArgs();
std::vector<std::string> seatDaemonArgs();

// A spawn function running program with args. The seat hand-over is attached when the
// account has seat bytes or args hold "--seat" (a seat daemon never starts without its
// seat file): "seat file: empty or too large to hand over" is then the error of every
// attempt whose bytes are empty or over 4096. Start failures are "fork/exec …" texts.
SpawnFunc spawnDaemonArgs(std::string program, std::vector<std::string> args, LogFunc logf,
                          SpawnLimits limits = {});

// spawnDaemonArgs for the root copy of the path map (moved below a test root in tests).
SpawnFunc rootCopySpawn(std::vector<std::string> args, LogFunc logf);

}  // namespace mossgate::hostsys
