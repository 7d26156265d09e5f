// Respawn of wrapped agents. A run's agent is not typed into its shell directly: the
// daemon types its own program with "agent-run" and a one-time token; that command
// redeems the token for the agent's command line, runs the agent and reports its end.
// The machine here keeps one wrap record per session: it issues and redeems the tokens,
// classifies each end, waits a growing back-off (30, 60, 120, 240, 300 s) and types the
// wrapper line again with the agent's resume command line, kills an agent that stalled
// too long so that it is restarted, trips a breaker after 3 restarts within an hour,
// and never undoes the owner's own kill. Nothing of it is stored.
//
// Everything the machine needs of the daemon around it (sessions, attention states,
// process control, the shell check, the switch, typing, audit, background tasks) comes
// through RunEnv, so that it runs against fakes in tests.
//
// Locking: RunRespawn is guarded by the session manager's lock. Every method expects it
// held and never blocks; typing is only queued (RunEnv::typeLocked) and the stall kill
// runs as a background task that calls process control without the lock and takes the
// lock (RunEnv::withLock) only to clear its mark. The object must outlive those tasks
// (the caller's work group waits for them).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/timefmt.h"
#include "pkg/termhost/agents/run_store.h"
#include "pkg/termhost/agents/shell_check.h"
#include "pkg/termhost/supervise/process_ctl.h"
#include "pkg/termhost/attn/state.h"

namespace mossgate::termhost {

// Wrap states.
inline constexpr std::string_view kRunStarting = "starting";
inline constexpr std::string_view kRunRunning = "running";
inline constexpr std::string_view kRunBackoff = "backoff";
inline constexpr std::string_view kRunDone = "done";
inline constexpr std::string_view kRunStopped = "stopped";
inline constexpr std::string_view kRunKilled = "killed";
inline constexpr std::string_view kRunCrashed = "crashed";
inline constexpr std::string_view kRunFailed = "failed";
inline constexpr std::string_view kRunOff = "off";
inline constexpr std::string_view kRunBusy = "busy";
inline constexpr std::string_view kRunLost = "lost";

// Redeem error words.
inline constexpr std::string_view kRunBadToken = "bad_token";
inline constexpr std::string_view kRunStale = "stale";
inline constexpr std::string_view kRunExpired = "expired";
inline constexpr std::string_view kRunGone = "gone";
inline constexpr std::string_view kRunNotSupported = "not_supported";
inline constexpr std::string_view kRunNotThisSession = "not_this_session";
inline constexpr std::string_view kRunBadRequest = "bad_request";

// The attention kind raised when respawning gives up.
inline constexpr std::string_view kRunRespawnFailed = "respawn_failed";

inline constexpr std::chrono::seconds kRunLongRun{600};        // resets the back-off
inline constexpr std::chrono::seconds kRunBackoffFirst{30};
inline constexpr std::chrono::seconds kRunBackoffMax{300};
inline constexpr std::chrono::seconds kRunBreakerWindow{3600};
inline constexpr std::size_t kRunBreakerRestarts = 3;
inline constexpr std::int64_t kRunStallMinMax = 240;
// A repeated failure audit line (the stall kill) is written at most this often.
inline constexpr std::chrono::seconds kRunAuditGap{60};

// The wrap record of one session.
struct runWrap {
  std::uint32_t sid = 0;
  std::string agent;
  std::string runID;
  bool respawn = false;
  std::int64_t stallMin = 0;  // 0: no stall kill
  std::string state;
  std::int64_t gen = 0;
  int code = 0;
  std::string sig;  // signal name of the last end; empty when none
  base::SysTime startedAt{};
  std::vector<base::SysTime> restarts;
  int consec = 0;
  base::SysTime nextAt{};
  std::string reason;  // "crash" or "stall"
  bool ownerKilled = false;
  bool stallKill = false;
  bool breaker = false;
  std::string why;  // the shell check's refusal word
  base::SysTime stallAuditAt{};  // the last "stall_kill" audit line
};

// A one-time token's record.
struct runTok {
  std::uint32_t sid = 0;
  std::vector<std::string> argv;
  base::SysTime at{};
  std::int64_t gen = 0;
};

// How an end of the agent counts, before the owner's and the stall kill's marks:
// "done" (code 0, no signal), "stopped" (HUP, INT, TERM or codes 129, 130, 143) or
// "crash".
std::string_view runClassifyExit(int code, std::string_view sig);
// The back-off after consec restarts since the agent last ran 10 minutes.
std::chrono::seconds runBackoff(int consec);
// The command line that resumes an agent's last conversation; empty for another agent.
std::vector<std::string> runResumeArgv(std::string_view agent);

// A session as the respawn machine sees it.
struct RunSessView {
  bool found = false;
  bool exited = false;
  bool hasProc = false;
  int shellPid = 0;
  ProcessPtr proc;           // the session's shell; null when none
  attnSess* attn = nullptr;  // null: no attention state
  // From the attention state: the hook-reported agent pid, the agent process that
  // process control identified and its control token (empty while none).
  std::int64_t agentPid = 0;
  pcRef ag;
  std::string agentTok;
};

// What the machine uses of the daemon. Methods ending in "Locked" are called with the
// manager's lock held and must not block; ctlHost is called without it.
class RunEnv {
 public:
  virtual ~RunEnv() = default;
  virtual base::SysTime now() = 0;  // the attention clock
  virtual RunSessView sessionLocked(std::uint32_t sid) = 0;
  virtual const pcOps* procOps() = 0;  // null: no process control
  // Process control identifies an agent process in the session's foreground.
  virtual bool agentHeldLocked(std::uint32_t sid) = 0;
  // The shell check of the session (shell_check.h's words).
  virtual std::string shellCheckLocked(std::uint32_t sid) = 0;
  virtual bool respawnOn() = 0;
  virtual std::expected<std::string, std::string> bin() = 0;
  virtual void audit(std::string_view line) = 0;
  virtual void changedLocked() = 0;
  // Queues bytes to be typed into the session after the lock is released.
  virtual void typeLocked(std::uint32_t sid, std::string bytes) = 0;
  // Runs task in the background, counted in the process-control work group.
  virtual void go(std::function<void()> task) = 0;
  // Runs f with the manager's lock held (from a background task).
  virtual void withLock(const std::function<void()>& f) = 0;
  // The daemon's own process control (the stall kill), called without the lock; its
  // result unchanged.
  virtual AttnCtlResult ctlHost(const AttnCtlTarget& t) = 0;
};

// The answer of a redeem.
struct RunRedeem {
  std::vector<std::string> argv;
  std::uint32_t sid = 0;
  std::int64_t gen = 0;
  std::string err;  // empty on success
};

// The phone's respawn switch of one session.
struct RunRespawnReq {
  std::uint32_t Sid = 0;
  bool On = false;
  std::optional<std::int64_t> StallMin;
};

class RunRespawn {
 public:
  // ttl: the token life (zero or less: 120 seconds).
  explicit RunRespawn(std::chrono::nanoseconds ttl = {});
  RunRespawn(const RunRespawn&) = delete;
  RunRespawn& operator=(const RunRespawn&) = delete;

  // Begins (or replaces) the wrap of a session; returns the first start's token.
  std::string runWrapBeginLocked(RunEnv& env, std::uint32_t sid, std::string_view agent,
                                 const std::vector<std::string>& argv, bool respawn,
                                 std::int64_t stallMin, std::string_view runID);
  // The agent-run command redeems token; peerPid is its process id (0: unknown).
  RunRedeem runRedeemLocked(RunEnv& env, std::string_view token, int peerPid);
  // The agent of generation gen ended.
  void runWrapExitLocked(RunEnv& env, std::uint32_t sid, std::int64_t gen, int code, std::string_view sig);
  // The agent-run command vanished or sent a bad exit line.
  void runWrapLostLocked(RunEnv& env, std::uint32_t sid, std::int64_t gen);
  // One step of the machine; tags are the run tags of sessions (pruned here).
  void runTickLocked(RunEnv& env, base::SysTime now, std::map<std::uint32_t, AttnRunTag>& tags);
  // The owner's process control is about to carry out op on the session's agent.
  void runNoteOwnerCtlLocked(RunEnv& env, std::uint32_t sid, std::string_view op);
  // The phone's respawn switch: an error word ("bad_request", "gone", "not_supported")
  // or empty.
  std::string runRespawnSetLocked(RunEnv& env, const RunRespawnReq& req);

  // The wrap of a session (null: none); for the run view.
  const runWrap* wrapLocked(std::uint32_t sid) const;
  std::size_t tokensLocked() const { return toks_.size(); }

 private:
  std::string runNewTokLocked(RunEnv& env, const runWrap& w, const std::vector<std::string>& argv);
  void runScheduleLocked(RunEnv& env, runWrap& w, std::string_view reason, base::SysTime now);
  void runFailLocked(RunEnv& env, runWrap& w, std::string_view reason, base::SysTime now);
  void raiseFailedLocked(RunEnv& env, const runWrap& w, base::SysTime now);
  void tickWrapLocked(RunEnv& env, const std::shared_ptr<runWrap>& wp, base::SysTime now);
  void stallKillLocked(RunEnv& env, const std::shared_ptr<runWrap>& wp, const RunSessView& v, base::SysTime now);

  std::chrono::nanoseconds ttl_;
  std::map<std::uint32_t, std::shared_ptr<runWrap>> wraps_;
  std::map<std::string, runTok> toks_;
};

}  // namespace mossgate::termhost
