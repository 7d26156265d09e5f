// The process table and signals as the attention feature sees them: one narrow
// interface (pcOps) over the kernel's table, a process's arguments, four signals and the
// daemon's own pid and uid, with the Linux implementation over /proc (sysPC). On top of
// it, the pure rules that pick an agent's processes: the foreground job of a terminal
// session (pcShellTargetsN), the tree of an agent outside the daemon (pcTreeTargetsN),
// the agent behind a hook's peer process (pcExtAgentOf), and the guarded signal
// (pcSignalRef) that every signal of process control goes through.
//
// A pid alone never names a process: a pcRef carries the start time too, and
// pcSignalRef looks the process up again right before it signals, so a reused pid, a
// process of another user, pid 0 or 1 and the daemon itself are never signalled.
//
// Thread-safety: everything here is free of shared state; a pcOps may be used from any
// thread (implementations must be thread-safe). Results are snapshots that may be out
// of date at once. Nothing throws.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/termhost/pty/process.h"

namespace mossgate::termhost {

// The signal kinds of process control.
enum class pcSig : int { stop = 1, cont = 2, term = 3, kill = 4 };
// "STOP", "CONT", "TERM", "KILL"; "?" for any other value.
std::string_view String(pcSig s);

// One process as read from the kernel.
struct pcProc {
  int Pid = 0;
  int Ppid = 0;
  int Pgid = 0;
  int Sid = -1;            // -1 when it cannot be read
  int Tpgid = 0;           // foreground group of the controlling terminal; <= 0: none
  int Uid = -1;            // effective user id
  std::int64_t Start = 0;  // microseconds since the Unix epoch
  bool Stopped = false;
  std::string Comm;        // the kernel's short command name
};

// One process over time: a pid found with another start time is another process.
struct pcRef {
  int Pid = 0;
  std::int64_t Start = 0;
  bool operator==(const pcRef&) const = default;
  bool zero() const { return Pid == 0 && Start == 0; }
};
inline pcRef refOf(const pcProc& p) { return {p.Pid, p.Start}; }

// The platform view. Implementations are thread-safe and never throw.
class pcOps {
 public:
  virtual ~pcOps() = default;
  // The argument vector; empty when it cannot be read.
  virtual std::vector<std::string> Args(int pid) const = 0;
  // One process; nullopt for pid <= 0 or a process that does not exist.
  virtual std::optional<pcProc> Get(int pid) const = 0;
  // The whole table in kernel order (ascending pid); empty when it cannot be read.
  virtual std::vector<pcProc> List() const = 0;
  // The daemon's pid.
  virtual int Self() const = 0;
  // Sends the signal (any other kind value sends signal 0); the error is the errno.
  virtual std::expected<void, int> Signal(int pid, pcSig kind) const = 0;
  // The daemon's real user id.
  virtual int Uid() const = 0;
};
using pcOpsPtr = std::shared_ptr<const pcOps>;

// The system's implementation over /proc.
class sysPC final : public pcOps {
 public:
  std::vector<std::string> Args(int pid) const override;
  std::optional<pcProc> Get(int pid) const override;
  std::vector<pcProc> List() const override;
  int Self() const override;
  std::expected<void, int> Signal(int pid, pcSig kind) const override;
  int Uid() const override;
};

// Sends kind to exactly the process of ref: only when Get finds its pid with the same
// start time and the daemon's uid, the pid is at least 2 and not the daemon's own, and
// the signal is delivered. Otherwise nothing is sent and the result is false.
bool pcSignalRef(const pcOps& ops, const pcRef& ref, pcSig kind);

// Refusal words of the target selection (they travel to the phone unchanged).
inline constexpr std::string_view kPcGone = "gone";
inline constexpr std::string_view kPcChanged = "changed";
inline constexpr std::string_view kPcNoJob = "no_job";
inline constexpr std::string_view kPcNotSupported = "not_supported";

// A selected process set: targets in list order, the shell to stop first (terminal
// sessions only), the count of children running as another user, or a refusal word.
struct pcSelection {
  std::vector<pcProc> targets;
  std::optional<pcProc> pinned;
  int foreign = 0;
  std::string refusal;
};

// The foreground job of a terminal session whose session leader (its shell) is leader,
// with the job's descendants. A shell at its prompt or a terminal without a foreground
// group gives "no_job"; a leader not in the list (or below 2) "gone". When the leader is
// a shell and a job holds the terminal, the shell is the pinned one.
pcSelection pcShellTargetsN(const std::vector<pcProc>& list, int leader, int self, int uid);

// The process tree of an external agent, rooted at root: "gone" when the root is not
// listed, "changed" when it is another process or another user's, "not_supported" when
// it is pid 1 or below, an ancestor of the daemon, or a launcher.
pcSelection pcTreeTargetsN(const std::vector<pcProc>& list, const pcRef& root, int self,
                           int uid);

// The agent process behind a hook process (peer): its parent, seen through one shell
// started with -c; never a shell, a launcher, another user's process, the daemon or one
// of the daemon's ancestors.
std::optional<pcRef> pcExtAgentOf(const pcOps* ops, int peer);

// Whether a shell was started to run one command ("sh -c cmd", "bash -lc cmd").
bool pcShellDashC(const std::vector<std::string>& args);

// Whether a command name is a launcher: a terminal, multiplexer, remote-login or login
// machinery, an editor or IDE, or the daemon itself (trimmed, one "-" dropped, lower-case;
// the empty name counts).
bool pcLauncher(std::string_view name);

// The tables behind pcLauncher (for tests): 79 names and 23 prefixes.
const std::vector<std::string_view>& pcLauncherNames();
const std::vector<std::string_view>& pcLauncherPrefixes();

// The peer of a unix-socket connection: (pid, uid) from SO_PEERCRED; nullopt when the
// descriptor cannot be asked.
std::optional<std::pair<int, int>> peerCred(int fd);

// The pid of an attention-socket peer: 0 unless it is a unix-socket peer running as the
// daemon's real uid with a pid above 1.
std::int64_t attnPeerPid(int fd);

// Liveness by signal 0 of a positive pid: (alive, known). EPERM counts as alive.
std::pair<bool, bool> attnPidAlive(std::int64_t pid);

// The agent process of the terminal session whose shell is `shell`: the leader of the
// terminal's foreground group when it is a job the shell started (of the daemon's user,
// in the shell's session, not the daemon), or the shell itself when it replaced itself
// with a program. nullopt while the shell's prompt is in the foreground, or when the
// table cannot be read.
std::optional<pcRef> pcForegroundOf(const pcOps& ops, const ProcessPtr& shell);

// What the attention core's own features (login forwarding, uploads) ask of process
// control, which sits above the core in supervise/: the platform view, the agent in a
// terminal's foreground, and whether the owner froze a session. AttnPC is the daemon's
// implementation; tests may use a plain view of the process table.
class pcView {
 public:
  virtual ~pcView() = default;
  // The platform view in use; null when process control is not supported.
  virtual pcOpsPtr pcOps() const = 0;
  // The agent process of a terminal session (its shell process given).
  virtual std::optional<pcRef> pcIdentOf(const ProcessPtr& shell) const = 0;
  // Under the manager's lock: whether the session is frozen by the owner.
  virtual bool pcFrozenLocked(std::uint32_t sid) const = 0;
};

}  // namespace mossgate::termhost
