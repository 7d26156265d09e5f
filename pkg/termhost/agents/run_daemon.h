// Agent runs inside the daemon: the configuration, the run records, the run tags, the
// respawn machine and the shell cache of one session manager, bound to that manager and
// its attention feature. It adds the capability text (";attnrun=1", ";attnrespawn=1"),
// steps the respawn machine on every attention tick and types the queued wrapper lines
// after the manager's lock is released.
//
// Process control is the daemon's (AttnPC): its pcOps view finds the agent-run peer and
// the session's shell, its identification of an agent holds a back-off ("busy"), its
// control carries out the stall kill, and its work group counts the background tasks.
// Without it (or as root, where it has no view) redeems answer "not_supported", the
// shell check "shell_unknown" and the stall kill "not_supported".
//
// Locking: methods ending in "Locked" expect the session manager's lock held and never
// block; runNoteOwnerCtl takes it itself. The run records have their own lock
// (store().io()), taken before the manager's lock. Background tasks (vi refreshes, stall
// kills) run through Manager::go and keep this object alive while they run.
//
// Ownership: shared with the runtime; the attention callouts hold it weakly. Serves one
// manager.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/termhost/agents/changes.h"
#include "pkg/termhost/agents/run_config.h"
#include "pkg/termhost/agents/run_respawn.h"
#include "pkg/termhost/agents/run_start.h"
#include "pkg/termhost/agents/run_store.h"
#include "pkg/termhost/agents/shell_check.h"
#include "pkg/termhost/agents/workspace.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/supervise/process_ctl.h"

namespace mossgate::termhost {

// The size of one agent's changes (runSize).
struct RunSize {
  std::int64_t files = 0, add = 0, del = 0, untracked = 0;
  bool ok = false;
};

// The repository's worktrees (runWorktreeList): cleaned path -> full name of the
// checked-out branch (empty: none), and the main worktree's branch.
struct RunWorktrees {
  std::map<std::string, std::string> byPath;
  std::string mainBranch;
  bool ok = false;
};
RunWorktrees runWorktreeList(const gitRunner& g);
// Parses "git worktree list --porcelain -z" output.
RunWorktrees runParseWorktrees(std::string_view out);
// Empty when the agent's worktree and branch are provably the run's own; else
// "not_ours".
std::string runOurs(const RunWorktrees& wt, const runRec& run, const runAgentRec& a);
// The numbers of "git diff --shortstat" output: files, insertions, deletions.
std::tuple<std::int64_t, std::int64_t, std::int64_t> runParseShortstat(std::string_view out);
// The reply cut into chunks under 0x9a with the request id bytes, made smaller until it
// fits 32 chunks (the longest diff texts first, then git's output, then "too_big").
std::vector<base::Bytes> runResChunks(AttnRunRes r, base::ByteView reqID);

class AttnRuns : public std::enable_shared_from_this<AttnRuns> {
 public:
  // cfg absent: runs unavailable. newCfg: the new-session configuration (null:
  // unavailable). unixLike: the daemon does not run as root. audit receives the line of
  // a failed save of the run records.
  AttnRuns(std::optional<AttnRunConfig> cfg, std::shared_ptr<const AttnNewConfig> newCfg, bool unixLike,
           std::function<void(std::string_view)> audit = {});
  ~AttnRuns();
  AttnRuns(const AttnRuns&) = delete;
  AttnRuns& operator=(const AttnRuns&) = delete;

  // The daemon's process control; set before the manager starts.
  void setPC(std::shared_ptr<AttnPC> pc) { pc_ = std::move(pc); }

  // Adds the capability text, the tick step and the typing of queued lines to co.
  static void install(const std::shared_ptr<AttnRuns>& self, AttnCallouts& co);
  // The attention feature built from those callouts.
  void attach(AttnFeature* f) { feat_ = f; }

  bool runAvailable() const;
  bool runsOn() const;
  bool runRespawnOn() const;
  std::string runCaps() const;
  std::string runFilePath() const;
  const std::optional<AttnRunConfig>& config() const { return cfg_; }
  RunStore& store() { return store_; }

  // ---- Under the manager's lock ----
  std::map<std::uint32_t, AttnRunTag>& tagsLocked() { return bySid_; }
  std::map<std::string, std::map<std::int64_t, std::uint32_t>>& liveLocked() { return live_; }
  const runWrap* wrapLocked(std::uint32_t sid) const { return respawn_.wrapLocked(sid); }
  std::string runWrapBeginLocked(Manager& m, std::uint32_t sid, std::string_view agent,
                                 const std::vector<std::string>& argv, bool respawn, std::int64_t stallMin,
                                 std::string_view runID);
  RunRedeem runRedeemLocked(Manager& m, std::string_view token, int peerPid);
  void runWrapExitLocked(Manager& m, std::uint32_t sid, std::int64_t gen, int code, std::string_view sig);
  void runWrapLostLocked(Manager& m, std::uint32_t sid, std::int64_t gen);
  std::string runRespawnSetLocked(Manager& m, const RunRespawnReq& req);
  std::string runSessionShellLocked(Manager& m, std::uint32_t sid);
  void runTickLocked(Manager& m, base::SysTime now);
  // The queued wrapper lines as work to run after the lock is released (empty: none).
  std::function<void()> takeWritesLocked(Manager& m);

  // What a start's admission needs from the disk (the workspace roots resolved, the
  // program's path found), asked before the manager's lock is taken.
  struct StartFacts {
    bool roots = false;
    bool bin = false;
  };
  StartFacts runStartFacts(const AttnSettings& s) const;
  // Admission of a run start (the window counts refused starts too): a refusal word or
  // empty. Lock held; reads no file.
  std::string runStartCheckLocked(Manager& m, const attnRunReq& r, const AttnSettings& s,
                                  const StartFacts& facts);
  // The state of a run agent's session for the phone. Lock held.
  std::string runAgentStateLocked(Manager& m, const Session& s);
  // The usage monitor's count of running agents (unset: none counted).
  void setMonRunning(std::function<std::int64_t(Manager&)> f) { monRunning_ = std::move(f); }
  // The usage monitor's count of agent starts in progress: an admitted start adds its
  // number of agents in one call; its worker's end takes them away in one call that
  // also names the sessions it started (unset: nothing counted). Lock held.
  using MonPendingFn = std::function<void(Manager&, std::int64_t n, const std::vector<std::uint32_t>& started)>;
  void setMonPending(MonPendingFn f) { monPending_ = std::move(f); }

  // ---- Without the lock ----
  // The frame handler of 0x1a.
  std::string handleAttnRun(Client& c, const FrameRef& f);
  // Starts a run for the owner actor (the requesting client's label in audit lines):
  // the reply and the started session ids. Takes the records' lock and, briefly, the
  // manager's; runs git.
  std::pair<AttnRunRes, std::vector<std::uint32_t>> runStart(Manager& m, const Actor& actor, const std::string& label,
                                                             const attnRunReq& req, const AttnSettings& s);
  // The repository top of dir: (top, "") or ("", "not_git" / "outside_roots").
  std::pair<std::string, std::string> runRepoTop(const std::string& dir, const std::vector<std::string>& roots);
  // The phone's view of a run; with sized, the change size of every live agent's
  // worktree of an isolated run is measured (git, after the manager's lock is released).
  // Takes the manager's lock: the caller must not hold it.
  AttnRunInfo runInfo(Manager& m, const runRec& r, bool sized = false);
  // The change size of a worktree against commit (three git commands); ok false when it
  // could not be measured.
  RunSize runSize(const std::string& path, const std::string& commit) const;
  // The phone's list: the 16 newest runs, sized while the live agents shown so far
  // number at most 16, and the cap on agents per run.
  AttnRunRes runList(Manager& m);
  // One agent's changes against the run's commit, in the changes view's format.
  AttnRunRes runDiff(Manager& m, const attnRunReq& req);
  AttnChgRes runDiffCollect(const std::string& path, const std::string& commit) const;
  // Merges an agent's branch into the run's base in the repository's main worktree.
  AttnRunRes runKeep(Manager& m, const attnRunReq& req);
  // Ends the chosen agents' sessions and removes their worktrees and branches.
  AttnRunRes runDiscard(Manager& m, const attnRunReq& req);
  // Ends the live session of a run's agent and waits up to 5 seconds for it to go:
  // true when it is gone (or there was none). Takes the manager's lock briefly.
  bool runEndSession(Manager& m, const std::string& runID, std::int64_t i);
  // The changes runner of the run views (the configuration's, else the default).
  AttnChgGit chgGit() const;
  // The owner's process control is about to carry out op on the session's agent.
  void runNoteOwnerCtlLocked(Manager& m, std::uint32_t sid, std::string_view op);
  void runNoteOwnerCtl(Manager& m, std::uint32_t sid, std::string_view op);
  // The daemon's end of the agent-run exchange on an attention-socket connection whose
  // first line (read by the socket server) is line. Holds the manager's lock only to
  // redeem and to record the end; waits for the exit line without a deadline.
  void serveAgentRun(Manager& m, int fd, AttnLineReader& rd, std::string_view line);

 private:
  class Env;
  Env& env(Manager& m);
  const pcOps* procOps() const;
  base::SysTime attnNow() const;
  // Runs task in the background, counted in process control's work group.
  void goCounted(Manager& m, std::string name, std::function<void()> task);

  const std::optional<AttnRunConfig> cfg_;
  const std::shared_ptr<const AttnNewConfig> newCfg_;
  const bool unixLike_;
  std::shared_ptr<AttnPC> pc_;
  AttnFeature* feat_ = nullptr;
  RunStore store_;
  RunViCache vi_;
  // Guarded by the manager's lock.
  std::unique_ptr<Env> env_;
  RunRespawn respawn_;
  std::map<std::string, std::map<std::int64_t, std::uint32_t>> live_;
  std::map<std::uint32_t, AttnRunTag> bySid_;
  std::vector<std::pair<std::uint32_t, std::string>> writes_;
  base::SysTime win_{};  // the start window
  int winN_ = 0;
  std::set<std::uint64_t> busy_;  // clients with a request under way
  std::function<std::int64_t(Manager&)> monRunning_;
  MonPendingFn monPending_;
};

}  // namespace mossgate::termhost
