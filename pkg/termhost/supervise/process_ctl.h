// Agent process control: the owner freezes a coding agent (SIGSTOP to its processes),
// resumes it or kills it (SIGTERM, then SIGKILL after a grace) from the phone. Each agent
// carries an identity token that the phone must echo, so that a request made for one
// agent process never reaches another; a frozen session remembers exactly which
// processes it stopped (and the shell it pinned first); the attention tick lifts a
// freeze once someone else continued or replaced those processes, and watches an
// external agent that was resumed while its terminal showed another job.
//
// AttnPC is also the daemon's process-control record: every feature that signals
// processes (command-line jobs, tasks, agent runs, the usage monitor) takes the platform
// view from pcOps() and waits through pcSleep().
//
// Locking: mu_ serialises the control operations (a whole freeze, resume or kill,
// including signalling and waiting); it is taken before the manager's lock and never
// while holding it. frozen_, ext_, bg_ and the agent fields of every attnSess are
// guarded by the manager's lock; methods ending in "Locked" expect it held and never
// block. The manager's lock is never held while signalling or waiting. The delayed kill
// runs as a manager task counted by work.
//
// Ownership: made by the runtime before the attention feature (install puts its callouts
// in), then bound to that feature and to the external table, which must outlive its use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/termhost/attn/ext.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/process.h"

namespace mossgate::termhost {

// Result words of process control beyond the selection's.
inline constexpr std::string_view kPcStale = "stale";
inline constexpr std::string_view kPcAlreadyFrozen = "already_frozen";
inline constexpr std::string_view kPcNotFrozen = "not_frozen";
inline constexpr std::string_view kPcBusy = "busy";
inline constexpr std::string_view kPcFailed = "failed";
inline constexpr std::string_view kPcBadRequest = "bad_request";

// The grace between SIGTERM and SIGKILL when none is set.
inline constexpr AttnDuration kPcGrace = std::chrono::seconds(5);

// One frozen session.
struct pcFrozen {
  std::vector<pcRef> members;  // stopped, in order
  std::optional<pcRef> pin;    // the session's shell, stopped before the job
  std::optional<pcRef> root;   // an external session's agent process
  bool ext = false;
  std::string tok;             // the token the freeze was asked with
  base::SysTime at{};
};

// An accepted control request, made under the manager's lock and carried out after.
struct AttnCtlTarget {
  std::uint32_t Sid = 0;
  bool Ext = false;           // an external session (no terminal session)
  std::int64_t AgentPid = 0;  // the hook-reported pid; carried along
  ProcessPtr Proc;            // the terminal session's shell; null for external ones
  std::string Op;             // "freeze", "resume" or "kill"
  pcRef Ag;                   // the agent the token named when the request was accepted
  std::string AgTok;
};

// Sets the agent of a state: a new ref empties the token and draws a new one when the
// pid is not 0. True when anything changed.
bool pcSetIdent(attnSess& a, const pcRef& ref);

class AttnPC final : public pcView {
 public:
  struct Config {
    pcOpsPtr ops;              // injected view; null: the system's (none as root)
    AttnDuration grace{0};     // <= 0: kPcGrace
    std::function<void(AttnDuration)> sleep;  // null: a real sleep
    // Agent runs: notes an owner's operation before it is carried out (takes the lock).
    std::function<void(Manager&, std::uint32_t sid, std::string_view op)> runNoteOwnerCtl;
  };

  AttnPC();
  explicit AttnPC(Config cfg);
  AttnPC(const AttnPC&) = delete;
  AttnPC& operator=(const AttnPC&) = delete;

  // Puts process control into co: the "ctl" check of answers, the tick, the agent
  // fields of items, the external table's state lookup and its peer notes (ext may be
  // null: no external sessions).
  static void install(const std::shared_ptr<AttnPC>& self, AttnCallouts& co,
                      const std::shared_ptr<AttnExt>& ext = nullptr);
  // The feature whose states are controlled (once, before use).
  void bind(AttnFeature& f) { f_ = &f; }

  // ---- Any thread, no lock needed ----
  // The platform view in use; null when process control is not supported.
  pcOpsPtr pcOps() const override { return ops_; }
  void pcSleep(AttnDuration d) const;
  base::SysTime pcNow() const;
  // The agent process of a terminal session (its shell process given).
  std::optional<pcRef> pcIdentOf(const ProcessPtr& shell) const override;
  // Background work (the delayed kill, tasks of agent runs).
  void workAdd();
  void workDone();
  bool workWait(std::chrono::milliseconds timeout);

  // ---- Under the manager's lock ----
  // True when a token changed.
  bool pcIdentTickLocked(Manager& m);
  void pcNoteExtPeerLocked(Manager& m, std::uint32_t sid, std::int64_t peer);
  std::pair<std::string, AttnCtlTarget> attnCtlCheckLocked(const attnSess& a, Session* s,
                                                           std::uint32_t sid,
                                                           std::string_view op,
                                                           std::string_view tok);
  void pcTickLocked(Manager& m);
  void pcUnfreezeLocked(Manager& m, std::uint32_t sid);
  // For tests and other features.
  const pcFrozen* frozenLocked(std::uint32_t sid) const;
  bool pcFrozenLocked(std::uint32_t sid) const override;
  std::optional<pcRef> bgLocked(std::uint32_t sid) const;
  std::optional<pcRef> extLocked(std::uint32_t sid) const;

  // ---- Without the manager's lock ----
  AttnCtlResult attnRunCtl(Manager& m, const AttnCtlTarget& t);
  AttnCtlResult pcCtl(Manager& m, const AttnCtlTarget& t);
  bool pcWaitStopped(const pcRef& ref);

 private:
  attnSess* stateLocked(Manager& m, std::uint32_t sid) const;
  pcSelection pcTargets(const AttnCtlTarget& t, const pcRef& root, bool known) const;
  // The checks of a freeze and a kill: the targets or a refusal.
  pcSelection checkTargets(const AttnCtlTarget& t, const std::optional<pcRef>& E) const;
  std::pair<std::string, bool> pcFreeze(Manager& m, const AttnCtlTarget& t,
                                        const std::optional<pcRef>& E);
  bool pcResume(Manager& m, std::uint32_t sid, const pcFrozen& F);
  std::string pcKill(Manager& m, const AttnCtlTarget& t, const std::optional<pcRef>& E,
                     const std::optional<pcFrozen>& F);
  void stopAgainLocked(Manager& m, attnSess& a);
  void runAgainLocked(attnSess& a);

  Config cfg_;
  pcOpsPtr ops_;
  std::weak_ptr<AttnPC> self_;  // set by install: the delayed kill keeps the record alive
  AttnFeature* f_ = nullptr;
  std::weak_ptr<AttnExt> extTab_;

  std::mutex mu_;  // one control operation at a time; before the manager's lock
  // Guarded by the manager's lock.
  std::map<std::uint32_t, pcFrozen> frozen_;
  std::map<std::uint32_t, pcRef> ext_;
  std::map<std::uint32_t, pcRef> bg_;

  std::mutex workMu_;
  std::condition_variable workCv_;
  int work_ = 0;
};

}  // namespace mossgate::termhost
