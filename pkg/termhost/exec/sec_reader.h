// The owner's security settings as the daemon reads them, and the exec-approval switch.
//
// AttnSecReader is the one cached reader of the security keys of "attn.json": Get
// re-reads at most every 2 seconds (and at once when the clock went back), Poll re-reads
// when the file's modification time or size changed, Reload at once. While a file watch
// keeps the copy current (AttnSecWatch), Get no longer re-reads it by age. It holds the
// exec-approval latch:
// once a read has seen "exec_approval" true, every later read says true, whatever the
// file says, until ReleaseExecApproval (the owner's phone) writes false and clears it. A
// command-line key with a shell can edit the file; it cannot switch the protection off.
// The callback registered with OnExecApprovalOn runs each time the latch sets, after the
// reader's lock is released.
//
// cliTree and cliTreeKill find and kill the process trees of command-line shells and
// jobs: everything whose pid, session or process group is a root's, and every
// descendant of those, of the daemon's own user, never pid 1 or the daemon itself; a
// pid is signalled only while its start time is unchanged. ExecApprSwitchedOn is the
// latch's callback in the daemon: it ends the command-line shells and un-gated jobs.
//
// Locking: the reader's own mutex guards its fields; Get and Poll may be called from any
// task, Get also with the manager's lock held (the order is the manager's lock, then the
// reader's). The reader never takes the manager's lock. ExecApprSwitchedOn takes the
// manager's lock itself and releases it while it scans and signals processes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pkg/attnbase/baseline.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/session/feature.h"
#include "platform/filewatch.h"
#include "platform/proctable.h"

namespace mossgate::termhost {

class Manager;
class ExecJobTable;
class ExecApprGate;

// One read of "attn.json" as the reader needs it: the effective attention mode ("on",
// "off" or "auto") and the security section (keys "security", "exec_approval",
// "exec_allow", "cli_inbox", "cli_gui", "mcp_mode", "code_term_ro").
struct AttnSecFile {
  std::string Mode;
  attnbase::AttnSecSettings Sec;
};

// The file's modification time (nanoseconds since the epoch) and size, without
// following a link; size -1 when it is missing.
struct AttnSecStamp {
  std::int64_t mod = 0;
  std::int64_t size = -1;
  bool operator==(const AttnSecStamp&) const = default;
};
AttnSecStamp attnSecStat(const std::string& dir);

struct AttnSecReaderConfig {
  std::string Dir;
  // Reads "attn.json" (the attention settings reader); an error reads as all off.
  std::function<std::expected<AttnSecFile, std::string>(const std::string& dir)> Read;
  // Writes "exec_approval" false into "attn.json" (read, change, write under the file's
  // lock); the error is returned unchanged.
  std::function<std::expected<void, std::string>(const std::string& dir)> ClearExecApproval;
  std::function<base::SysTime()> Now;  // absent: the system clock
};

class AttnSecReader {
 public:
  explicit AttnSecReader(AttnSecReaderConfig cfg);
  AttnSecReader(const AttnSecReader&) = delete;
  AttnSecReader& operator=(const AttnSecReader&) = delete;

  // The current security settings (a copy), read again when older than 2 seconds
  // unless a watch keeps it current.
  attnbase::AttnSecSettings Get();
  // Reads again when the file changed since the last read, or when the copy is older
  // than 1.5 seconds and no watch keeps it current (so that Get, called under the
  // manager's lock, rarely reads).
  void Poll();
  // Reads again now: the file watch saw a change (which a write within the time stamp's
  // granularity and of the same size would hide from Poll).
  void Reload();
  // Whether a file watch keeps the copy current (set by AttnSecWatch).
  void SetWatched(bool on);
  // The callback run (without the reader's lock) each time the latch sets.
  void OnExecApprovalOn(std::function<void()> cb);
  // Writes "exec_approval" false, clears the latch and reads again; a read or write
  // error is returned and the latch stays.
  std::expected<void, std::string> ReleaseExecApproval();
  bool Latched();

 private:
  // Reads the file at now; returns the callback to run when the latch set.
  std::function<void()> readLocked(base::SysTime now);
  base::SysTime now() const;
  static void run(const std::function<void()>& cb);

  AttnSecReaderConfig cfg_;
  std::mutex mu_;
  bool read_ = false;
  base::SysTime at_{};
  AttnSecStamp stamp_{};
  attnbase::AttnSecSettings cur_;
  bool latched_ = false;
  bool watched_ = false;
  std::function<void()> onOn_;
};

// Keeps a reader current from a thread of its own ("sec_watch") until Stop. The file
// watch of "attn.json" (platform::FileWatch) makes it read the file again at each
// change (a rename into place, a write closed, a delete), and a look at the file's time
// stamp every SafetyPoll covers file systems that report no changes, so an idle daemon
// wakes for it only then. Where the watch cannot be set, or is lost (the folder went),
// it looks every Poll instead, as the reader's poller always did, and tries to set the
// watch again every SafetyPoll. While "attn.json" does not exist the watch covers its
// folder, so the daemon's other state files written there ("status.json" every 2
// seconds) wake the thread too, to be passed over; once the file exists only its own
// changes do.
//
// Thread-safe. Not copyable. Stop (also run by the destructor) ends and joins the thread;
// it must not be called from the reader's callbacks, which run on that thread.
struct AttnSecWatchConfig {
  std::string Dir;  // the folder of "attn.json"
  std::chrono::milliseconds Poll{250};
  std::chrono::milliseconds SafetyPoll{5000};
  // Opens the watch of a path; absent: platform::FileWatch::Open.
  std::function<std::expected<std::unique_ptr<platform::FileWatch>, std::string>(const std::string& path)> Open;
};

class AttnSecWatch {
 public:
  AttnSecWatch(std::shared_ptr<AttnSecReader> r, AttnSecWatchConfig cfg);
  ~AttnSecWatch();
  AttnSecWatch(const AttnSecWatch&) = delete;
  AttnSecWatch& operator=(const AttnSecWatch&) = delete;

  void Stop();
  // Whether the file watch is set (false: the reader is polled every Poll).
  bool Watching() const;

 private:
  void run();
  // Opens the watch when there is none, or sets a lost one again; under mu_.
  void armLocked();
  void setWatching(bool on);

  std::shared_ptr<AttnSecReader> r_;
  AttnSecWatchConfig cfg_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Set by the constructor, then replaced only by the thread, under mu_; Stop signals it.
  std::unique_ptr<platform::FileWatch> w_;
  std::atomic<bool> watching_{false};  // w_ is armed (as the thread last saw it)
  std::jthread th_;
};

// The process control that the switch-on uses; every member may be replaced in tests.
struct ExecProcOps {
  std::function<std::expected<platform::ProcTable, std::string>()> List;  // with uids
  std::function<int()> Uid;
  std::function<int()> Self;
  std::function<std::optional<platform::ProcInfo>(int pid)> Get;
  std::function<bool(int pid)> Kill;  // SIGKILL; true when sent
};
// The real process table and signals.
ExecProcOps systemExecProcOps();

// The processes of the trees of roots (pid, session or group equal to a root, and their
// descendants) that belong to uid, have a pid above 1 and are not self, as (pid, start
// time), in the order of procs.
std::vector<std::pair<int, std::int64_t>> cliTree(const platform::ProcTable& procs,
                                                  const std::vector<int>& roots, int uid,
                                                  int self);
// Kills the trees of roots; returns how many processes were sent SIGKILL. No lock.
int cliTreeKill(const ExecProcOps& ops, const std::vector<int>& roots);

// Exec approval switched on: ends every command-line shell and every un-gated job of a
// command-line key with their process trees, and writes "event=exec_approval_on". Takes
// the manager's lock itself; call it from a task of its own.
void ExecApprSwitchedOn(Manager& m, ExecJobTable* jobs, ExecApprGate& gate,
                        const ExecProcOps& ops);

}  // namespace mossgate::termhost
