// The agent behind a hook, and its terminal.
//
// The hook command is started by a coding agent, often through one shell. It needs the
// agent's process id, a liveness check of the agent (so that a hook waiting for the
// owner gives up once the agent is gone), and a probe of the agent's terminal (its idle
// time and any input typed at it). The process list comes from /proc; the "ps" text
// form is parsed too, for lists given as text. Nothing here reports an error: whatever
// cannot be found is "not found" (agent 0, an empty name, no probe, a failed sample).
//
// Everything runs in the short-lived hook process except psIsShell, which the daemon's
// process control uses too. Functions are thread-safe; a probe is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

// One process of the process list.
struct psRow {
  int ppid = 0;
  int pgid = 0;
  int tpgid = 0;     // foreground group of the process's terminal; <= 0 when none
  std::string tty;   // terminal name as "ps" prints it ("pts/3", "?" when none)
  std::string comm;  // command name; may be a path, start with "-", hold spaces
};
using psRowMap = std::map<int, psRow>;

// The process list of the system, read from /proc; none when it cannot be read.
std::optional<psRowMap> psTable();

// Rows of "ps -A -o pid=,ppid=,pgid=,tpgid=,tty=,comm=" output. Lines of fewer than 5
// fields, or whose first four fields are not integers, are skipped; a line longer than
// 64 KiB ends the parse (rows so far are kept). A later row of a pid replaces an earlier.
psRowMap psRows(std::string_view out);

// Whether a command name is a shell: its last path part, without one leading "-", is
// one of sh bash dash zsh ksh mksh fish ash busybox (case matters).
bool psIsShell(std::string_view name);

// Whether a terminal name may be probed: pts/N, ttyN, ttysNNN(N) or console.
bool ttyNameProbeable(std::string_view name);

// The terminal name "ps" shows for a device number of /proc's tty_nr ("pts/3", "tty2",
// "console"), or "?" for none or a device outside those families.
std::string ttyNameOfDevice(int ttyNr);

struct AgentTTY {
  int agent = 0;    // 0: not found
  std::string tty;  // empty: unknown or not probeable
};

// The agent of the hook whose process id is self: its parent, or the parent's parent
// when the parent is a shell whose own parent is above 1 (one shell level only). The
// name is the agent's terminal when the agent is in its terminal's foreground group.
AgentTTY psAgentTTY(const psRowMap& rows, int self);
AgentTTY psAgentTTY(std::string_view psOutput, int self);

// A sample of a terminal: its last access time and the input bytes waiting unread.
struct TTYSample {
  base::SysTime atime{};  // zero (the epoch) when the sample failed
  std::int64_t pending = 0;
  bool ok = false;
};

// A probe of the agent's terminal. Not copyable; the caller calls Close when done (the
// destructor closes too).
class TTYProbe {
 public:
  virtual ~TTYProbe() = default;
  virtual void Close() = 0;
  virtual TTYSample Sample() = 0;
};

// A probe over an open terminal descriptor; none unless fd is a character device that
// answers the terminal-attributes query. With own set the probe closes fd in Close (also
// when the result is none, the caller still owns fd).
std::unique_ptr<TTYProbe> ttyProbeFd(int fd, bool own);
// A probe of "/dev/<name>": the device opened read-only and non-blocking, or, when it
// cannot be opened, a probe of the path's status (pending always 0). None when the name
// is not probeable or the path is not a character device.
std::unique_ptr<TTYProbe> ttyProbeName(std::string_view name);

struct HookAgent {
  int agent = 0;
  std::unique_ptr<TTYProbe> probe;
};

// The agent of the hook (self: the hook's own process id) and, when wanted, a probe of
// its terminal: first a standard descriptor (0, 1, 2) whose terminal's foreground group
// is the agent's (or, without an agent, the parent's) group, else the agent's terminal
// by name. table gives the process list (psTable when empty).
HookAgent findHookAgent(int self, bool wantProbe,
                        const std::function<std::optional<psRowMap>()>& table = {});

// A check that the agent is still alive: false once the hook's parent changed (the
// parent exited and the hook was re-parented) or the target (agent when >= 2, else the
// first parent) no longer exists; true otherwise, also when signalling is refused.
// Empty when there is no target above 1.
std::function<bool()> hookAgentAlive(int agent);

}  // namespace mossgate::termhost
