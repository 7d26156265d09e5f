// The owner daemon's side of the session keeper: the client connection over
// "keeper.sock", shells held by the keeper seen as Process objects (kept processes),
// reaching, starting and replacing the keeper, and the link that gives the daemon
// spawners which go through the keeper and fall back to direct pseudo-terminals.
//
// Ownership and lifetime: KeepClient, keptProc and KeepLink live in shared pointers. A
// kept process holds its client, so a client lives while any of its shells is in use;
// destroying a client closes its connection and joins its reader thread. Spawners made
// by a KeepLink hold the link.
//
// Thread-safety: every class here is safe to use from any number of threads. Requests
// of one client run one at a time. No call throws; errors are texts ("keeper: ...") or,
// for the Process operations, error codes (keepCategory for the keeper's own).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/channel.h"
#include "pkg/base/context.h"
#include "pkg/termhost/keeper/keep.h"
#include "pkg/termhost/keeper/keep_unix.h"
#include "pkg/termhost/pty/process.h"

namespace mossgate::termhost {

class PtyMaster;

// ---- Errors of kept processes ------------------------------------------------------

enum class KeepErrc {
  ReadsPaused = 1,  // "keeper: reads paused for a handoff"
  NotPollable = 2,  // "terminal not pollable"
};
const std::error_category& keepCategory();
std::error_code make_error_code(KeepErrc e);
// Whether a read error is the pause of a hand-over: the session's reader then stops and
// leaves its session as it is, for the next daemon.
bool isKeepReadPaused(const std::error_code& err);

// ---- Kept processes ----------------------------------------------------------------

// A Process whose shell is held by the session keeper and so outlives the daemon.
class keptProcess : public Process {
 public:
  // Stores the opaque state record of the shell in the keeper.
  virtual std::expected<void, std::string> KeepPut(base::ByteView state) = 0;
  // Ends the current and every later Read with the pause error (KeepErrc::ReadsPaused);
  // KeepErrc::NotPollable when reads cannot be interrupted.
  virtual std::expected<void, std::error_code> PauseRead() = 0;
  // Done once a Read has returned the pause error.
  virtual base::ContextPtr ReadStopped() = 0;
  // Gives the shell to the next daemon once its final record is stored: Wait returns at
  // once (and from then on), Kill does nothing, and Close only closes this daemon's
  // copy of the terminal, without waiting for its output or telling the keeper.
  virtual void Release() = 0;
  // Whether Release was called.
  virtual bool Released() const = 0;
};

// The kept-process view of p, or null for other processes.
keptProcess* asKeptProcess(Process* p);
inline keptProcess* asKeptProcess(const ProcessPtr& p) { return asKeptProcess(p.get()); }

// One shell offered by the keeper to a new daemon.
struct KeptSession {
  ProcessPtr Proc;
  std::string Name;
  std::uint16_t Cols = 0;
  std::uint16_t Rows = 0;
  bool Exited = false;
  int Code = 0;
  base::Bytes State;  // the record stored with KeepPut, possibly empty
};

// ---- The client --------------------------------------------------------------------

class KeepClient : public std::enable_shared_from_this<KeepClient> {
  struct Private {};

 public:
  KeepClient(Private, std::unique_ptr<keepConn> conn, KeepLogf logf);
  ~KeepClient();
  KeepClient(const KeepClient&) = delete;
  KeepClient& operator=(const KeepClient&) = delete;

  // Connects to opts.Dir/"keeper.sock", checks the peer ("keeper: no peer check",
  // "keeper: peer refused: <reason>") and exchanges the hello (peek: only ask, without
  // becoming the keeper's host). Starts nothing.
  static std::expected<std::shared_ptr<KeepClient>, std::string> dial(const KeepOptions& opts,
                                                                      bool peek);

  // The keeper's hello.
  const keepMsg& Hello() const { return hello_; }

  // Starts a login shell in the keeper (argv, directory and environment as a direct
  // shell gets them, see shellSpec) and returns it as a kept process.
  SpawnResult Spawn(const std::string& name, std::uint16_t cols, std::uint16_t rows,
                    const std::string& dir, const std::vector<std::string>& base,
                    const std::vector<std::string>& extra);
  // Every shell the keeper holds, each with a duplicate of its terminal.
  std::expected<std::vector<KeptSession>, std::string> List();
  // Asks the keeper to end all its shells.
  std::expected<void, std::string> KillAll();
  // Done once the connection is dead (never revived).
  base::ContextPtr Dead() const { return dead_; }
  // Closes the connection (writes "event=keeper_link_lost" once).
  void Close() { markDead(); }

  // One request: sends msg (with descriptor fd when fd ≥ 0) and gathers replies until
  // more (may be empty) says no more; at most 15 seconds. Errors: "keeper: no answer",
  // "keeper: connection lost", "keeper: <text>" for an "err" reply, send errors.
  std::expected<std::vector<keepRecv>, std::string> request(
      int fd, const std::function<bool(const keepMsg&)>& more, const keepMsg& msg);

  // The exit-code queue of shell kid (capacity 1), with a code that arrived earlier.
  std::shared_ptr<base::Channel<int>> exitChan(std::uint64_t kid);
  // Drops the queue of kid once its process is closed.
  void dropExitChan(std::uint64_t kid);

  // Test seam: the time one request may wait for its replies (15 seconds unless set).
  void setRequestTimeoutForTesting(std::chrono::milliseconds t) { requestTimeout_ = t; }

 private:
  void readLoop();
  void markDead();
  ProcessPtr newProc(OwnedFd fd, const keepMsg& m);

  std::unique_ptr<keepConn> conn_;
  KeepLogf logf_;
  keepMsg hello_;
  std::mutex reqMu_;
  std::chrono::milliseconds requestTimeout_{15000};
  base::Channel<keepRecv> replies_{64};
  std::mutex mu_;  // waiters_, codes_
  std::map<std::uint64_t, std::shared_ptr<base::Channel<int>>> waiters_;
  std::map<std::uint64_t, int> codes_;
  base::ContextPtr dead_;
  std::once_flag deadOnce_;
  std::thread reader_;
};
using KeepClientPtr = std::shared_ptr<KeepClient>;

// One shell held by the keeper, over the duplicate of its terminal's master side.
//
// Read, Write and Resize work on the master. Wait returns the code from the keeper's
// "exit" notice; after the link is lost it polls the pid every 500 ms and returns 255
// once it is gone. Kill ends the shell's process session unless the exit has been known
// for more than 5 seconds. Close waits up to a second for the end of output, closes the
// master and, when the exit is known, tells the keeper to forget the shell. After
// Release, Wait returns kReleasedCode at once, Kill does nothing and Close only closes
// the master.
class keptProc final : public keptProcess {
 public:
  // What Wait returns for a released shell (which has not exited as far as we know).
  static constexpr int kReleasedCode = -1;

  // fd: the received master (close-on-exec); exited/code: the shell had exited before.
  keptProc(KeepClientPtr client, std::uint64_t kid, int pid, OwnedFd fd,
           std::shared_ptr<base::Channel<int>> exitCh, bool exited, int code);
  ~keptProc() override;
  keptProc(const keptProc&) = delete;
  keptProc& operator=(const keptProc&) = delete;

  std::expected<void, std::error_code> Close() override;
  void Kill() override;
  int Pid() const override { return pid_; }
  std::expected<std::size_t, std::error_code> Read(std::span<std::uint8_t> buf) override;
  std::expected<void, std::error_code> Resize(std::uint16_t cols, std::uint16_t rows) override;
  int Wait() override;
  std::expected<std::size_t, std::error_code> Write(base::ByteView data) override;

  std::expected<void, std::string> KeepPut(base::ByteView state) override;
  std::expected<void, std::error_code> PauseRead() override;
  base::ContextPtr ReadStopped() override { return readStopped_; }
  void Release() override;
  bool Released() const override { return released_->done(); }

  std::uint64_t kid() const { return kid_; }
  // The file name of the master, "keeper-pty-<kid>".
  std::string name() const { return "keeper-pty-" + std::to_string(kid_); }
  bool pollable() const { return pollable_; }

 private:
  void noteExit(std::int64_t atNs);

  KeepClientPtr client_;
  const std::uint64_t kid_;
  const int pid_;
  std::unique_ptr<PtyMaster> master_;
  bool pollable_ = true;
  int pauseFd_ = -1;  // eventfd, readable once paused
  std::atomic<bool> paused_{false};
  base::ContextPtr readStopped_;
  base::ContextPtr eof_;
  base::ContextPtr released_;  // done once Release was called
  base::ContextPtr waitStop_;  // done when the link is lost or the shell released
  std::once_flag closeOnce_;
  std::mutex killMu_;
  std::shared_ptr<base::Channel<int>> exitCh_;
  std::atomic<std::int64_t> exitAt_{0};  // Unix nanoseconds; 0 while unknown
  std::mutex waitMu_;
  bool waited_ = false;
  int code_ = 0;
};

// ---- Reaching the keeper -----------------------------------------------------------

// A connected client of a keeper of this version, starting one (and waiting up to 5
// seconds for it) when none answers, and replacing an idle keeper (no shells) of another
// version or protocol. A keeper of another version that holds shells is used as it is;
// one of another protocol that holds shells is refused ("keeper: protocol %d holds %d
// shells (this host speaks 1)"). "keeper: could not replace the idle keeper" after two
// rounds.
std::expected<KeepClientPtr, std::string> EnsureKeeper(const KeepOptions& opts);

// Starts opts.Exe "term-keeper --dir <Dir>" in a new session, working directory "/",
// standard input and output the null device, standard error "keeper.log". No thread
// waits for the child: ReapKeepers collects it once it has exited. "keeper: no absolute
// binary path" for a relative Exe.
std::expected<void, std::string> startKeeperProcess(const KeepOptions& opts);
// Reaps, without waiting, every keeper this process started that has exited. Runs when a
// client's connection ends (as it does when the keeper exits), before EnsureKeeper
// dials, and when a KeepLink finds its client lost, so an exited keeper stays a zombie
// at most until the daemon next reaches for a keeper. One that is still running is left
// alone and blocks nothing; at the daemon's exit (a hand-over) it passes to init.
void ReapKeepers();
// Waits, up to limit, until no process holds dir/"keeper.lock" (or it cannot be opened).
void waitKeeperGone(const std::string& dir, std::chrono::milliseconds limit);
// Whether pid names a live process (pids below 2 never do).
bool processAlive(int pid);
// The keeper speaks this protocol and runs this version.
bool keepVersionOK(const keepMsg& hello, const std::string& version);
// An idle keeper that is not of this version is to be replaced.
bool keepShouldReplace(const keepMsg& hello, const std::string& version);

// ---- The daemon's link -------------------------------------------------------------

// The daemon's link to the keeper: the current client, re-established (at most every 5
// seconds, logging "event=keeper_unavailable err=<quoted>") when it is lost, and
// spawners that start shells through it, falling back to direct children
// ("event=keeper_spawn_failed err=<quoted> fallback=direct") when that fails.
class KeepLink : public std::enable_shared_from_this<KeepLink> {
 public:
  KeepLink(KeepOptions opts, KeepClientPtr client);
  KeepLink(const KeepLink&) = delete;
  KeepLink& operator=(const KeepLink&) = delete;

  const KeepOptions& options() const { return opts_; }
  // The live client, or none. May run EnsureKeeper (seconds) under the link's lock.
  KeepClientPtr Client();
  // Starts a shell through the keeper, or directly.
  SpawnResult spawn(const std::string& name, std::uint16_t cols, std::uint16_t rows,
                    const std::string& dir, const std::vector<std::string>& base,
                    const std::vector<std::string>& extra);

  // Spawners of the three shapes; base is added to every shell's environment.
  termhost::Spawner Spawner(std::vector<std::string> base);
  termhost::EnvSpawner EnvSpawner(std::vector<std::string> base);
  termhost::AtSpawner AtSpawner(std::vector<std::string> base);

  // Test seam: the pause between attempts to reach a lost keeper (5 seconds unless set).
  void setRetryForTesting(std::chrono::milliseconds d) { retry_ = d; }

 private:
  KeepOptions opts_;
  std::mutex mu_;
  KeepClientPtr client_;
  std::chrono::steady_clock::time_point lastTry_{};
  bool tried_ = false;
  std::chrono::milliseconds retry_{5000};
};
using KeepLinkPtr = std::shared_ptr<KeepLink>;

}  // namespace mossgate::termhost

template <>
struct std::is_error_code_enum<mossgate::termhost::KeepErrc> : std::true_type {};
