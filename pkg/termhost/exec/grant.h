// Grants: an owner-approved, time-limited permission for one command-line delegation to
// run classified commands in one folder without asking.
//
// This header holds the pure parts (the request record, the folder policy, ids, the
// environment of a grant command, the audit suffix, the shown line, the process sweep)
// and GrantTable, the grant state of one manager with its Locked operations.
//
// Locking: every GrantTable field lives under the manager's lock; operations whose names
// end in "Locked" expect it. The classifier reads the file system, so the gate takes a
// snapshot under the lock, classifies in a task "grant_classify" without it, and decides
// under the lock again after re-checking the grant. The sweep of marked processes runs in
// a task "grant_sweep", outside the lock. The latch has its own mutex, taken after the
// manager's lock (grant_latch.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/attnbase/baseline.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/exec/channel.h"
#include "pkg/termhost/exec/grant_classify.h"
#include "pkg/termhost/exec/grant_gate.h"
#include "pkg/termhost/exec/grant_latch.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/feature.h"

namespace mossgate::termhost {

// Limits.
inline constexpr std::int64_t kGrantMinSecs = 60;
inline constexpr std::int64_t kGrantMaxNormalSecs = 14400;
inline constexpr std::int64_t kGrantMaxTrustSecs = 604800;
inline constexpr std::size_t kGrantKeep = 64;
inline constexpr std::chrono::seconds kGrantEndedKeep{604800};
inline constexpr std::size_t kGrantMaxActivity = 1000;
inline constexpr std::size_t kGrantShownMax = 2000;
inline constexpr std::size_t kGrantAuditMax = 4096;
inline constexpr int kGrantSweepPasses = 6;
inline constexpr std::chrono::milliseconds kGrantSweepGap{200};
inline constexpr std::string_view kGrantMarker = "MOSSGATE_GRANT=";

// A parsed grant request record.
struct grantReq {
  std::string kind;  // "end" or "grant"
  std::string mode;  // "normal" or "trust"
  std::string folder;
  std::chrono::seconds dur{0};
};

// The request of a start record with flag 0x80: ["grant_end"] or ["grant", mode, folder,
// seconds] (seconds 1..604800, an optional sign); nullopt for any other shape.
std::optional<grantReq> grantParse(const ExecStart& s);

// The base mode of an MCP mode text: "" and "normal" give "normal", "trust" "trust",
// anything else "strict".
std::string grantBaseMode(std::string_view mcpMode);

// A system directory: one of the 24 entries, or below one of the twelve whose subtrees
// count.
bool grantSystemDir(std::string_view path);

// The home-directory lookup of the folder check and the gate (default: $HOME, an error
// when unset). Replaceable as a whole, before any grant work runs.
using GrantHomeFn = std::function<std::optional<std::string>()>;
GrantHomeFn& grantHomeHook();

// The resolved folder, or the refusal word "bad_folder" / "folder_too_broad".
struct grantFolder {
  std::string folder;
  std::string refusal;
};
grantFolder grantFolderCheck(std::string_view mode, std::string_view folder);

// "g" and 12 lower-case hex digits from the secure random source.
std::string grantNewID();

// The environment of a command under a grant: loader, interpreter and shell start-up
// variables and any older marker dropped, then "GIT_CONFIG_NOSYSTEM=1" and the marker.
std::vector<std::string> grantEnv(const std::vector<std::string>& env, std::string_view id);

// The audit suffix of a command line (" cmd=..." and for long lines " cmd_len=..."
// " cmd_sha256=...").
std::string grantAuditCmd(std::string_view line);

// The shown command line of the activity list: controls as spaces, and more than 2000
// code points cut to the first 1000, " … " and the last 1000.
std::string grantShownLine(std::string_view line);

// The processes of this user whose environment holds exactly this entry (read from
// /proc/<pid>/environ); the daemon and pid 1 are left out.
std::vector<int> grantMarkedPids(std::string_view entry);

// Kills the processes marked with the grant: up to 6 passes 200 ms apart, until a pass
// delivers no signal. Runs without any lock. The hook is replaceable as a whole.
void grantSweepMarkedDefault(const std::string& id);
using GrantSweepFn = std::function<void(const std::string& id)>;
GrantSweepFn& grantSweepHook();

// One activity entry.
struct AttnSecGrantAct {
  std::int64_t T = 0;  // "t", Unix milliseconds
  std::string Kind;    // "kind"
  std::string What;    // "what"
  bool Auto = false;   // "auto"
  std::string Why;     // "why", left out when empty
  bool operator==(const AttnSecGrantAct&) const = default;
};

// One grant as the security page shows it.
struct AttnSecGrant {
  std::string Id, Deleg, Name, Mode, Folder;
  std::int64_t Created = 0, Until = 0, Ended = 0;  // Ended left out while live
  std::string Why;                                 // left out when empty
  std::int64_t N = 0, Asked = 0;
  std::vector<AttnSecGrantAct> Activity;           // left out when empty
};
base::Json attnSecGrantJSON(const AttnSecGrant& g);

// One grant.
struct hostGrant {
  std::string id, deleg;
  Actor actor;
  std::string mode, folder;
  base::SysTime created{}, until{}, ended{};
  std::string why;
  std::int64_t n = 0, asked = 0;
  std::vector<AttnSecGrantAct> act;
  std::set<std::string> runners;
  bool live() const { return ended == base::SysTime{}; }
};

// The card the owner reads before approving a grant request, and its duration text.
std::string grantDur(std::chrono::nanoseconds d);
std::string grantCardText(const ExecStart& rec, const Actor& a);
// "cli" key label of the card: name, a blank and the first 8 characters of the key id,
// trimmed.
std::string grantKeyLabel(const Actor& a);

// The runner key of a record: Cwd, NUL, the arguments joined by NULs.
std::string grantRunnerKey(const ExecStart& s);

struct GrantConfig {
  // The effective security settings (secSettings, after the latch). Absent: the host has
  // no security configuration. Called with the manager's lock held.
  std::function<attnbase::AttnSecSettings()> SecSettings;
  // The settings of "attn.json" as read now; the latch starts from them at the first grant.
  std::function<attnbase::AttnSecSettings()> Settings;
  std::string Dir;  // the state directory (classifier context)
  std::function<bool()> AuditCommands;  // absent: commands are audited
  // Raises the approval item of a grant request (lock held): "pending" or a refusal word.
  std::function<std::string(Client&, std::uint32_t, const ExecStart&)> AskOwner;
  std::function<void(Manager&)> Changed;  // the attention inbox changed (lock held)
  // Kills the exec jobs running under the grant, with the exit reason "policy"; lock held.
  std::function<void(std::string_view grant)> KillJobs;
  // Kills every exec job of a command-line client that is not closing; lock held.
  std::function<void()> KillCliJobs;
  // Kills the command-line background jobs under the grant (an empty id: all of them);
  // lock held. Absent: the host runs no such jobs.
  std::function<void(std::string_view grant)> KillHostJobs;
  // Stop of every grant: stops a computer-use task of command-line remote control (from
  // a task of its own) and drops the pending approvals of command-line actors.
  std::function<void()> StopComputerUse;
  std::function<void(Manager&)> DropCliApprovals;
  std::function<base::SysTime()> Now;  // absent: the system clock
  std::chrono::milliseconds Tick{0};   // the pruning tick; 2 s when zero
};

class ExecJobTable;

class GrantTable final : public Feature {
 public:
  explicit GrantTable(GrantConfig cfg);

  // The job table whose jobs a grant's end kills when KillJobs / KillCliJobs are absent;
  // called once, before the manager starts, with a table that lives as long.
  void bindJobs(ExecJobTable* jobs) { jobs_ = jobs; }

  grantLatch& latch() { return latch_; }
  const GrantConfig& config() const { return cfg_; }
  // Runs the latch's due store work (refresh) in a task "grant_latch" of m, at most one
  // at a time; the daemon calls it as it starts, so the store is asked at once. Without
  // the manager's lock or with it (the task never runs under it).
  void refreshLatch(Manager& m);

  // A start record with flag 0x80 (execStart): answers, aborts or asks the owner. The
  // requested folder is resolved with lk released; lk is held again on return.
  void startLocked(std::unique_lock<ManagerLock>& lk, Client& c, std::uint32_t id,
                   const ExecStart& s);
  // The owner approved a grant request: creates the grant and answers.
  void createLocked(Client& c, std::uint32_t id, const ExecStart& s);
  // The gate: false when no grant applies (go on with the approval path now); true when
  // the record was taken for classification and done will be called later, under the
  // lock, exactly once.
  bool gateLocked(Client& c, std::uint32_t id, const ExecStart& s, GrantGateDone done);
  void endLocked(Manager& m, hostGrant& g, std::string_view why);
  void pruneLocked(Manager& m, base::SysTime now);
  void modeChangedLocked(Manager& m);
  bool stopLocked(Manager& m, std::string_view target);
  void endDeniedLocked(Manager& m, const DenyFn& deny);
  // "allow_grant": the owner allowed this runner for the rest of the grant; writes
  // "event=grant_runner_allowed id=<grant>" when the live grant took it.
  bool allowRunnerLocked(Manager& m, std::string_view grant, std::string_view runnerKey);
  // The listing, newest first (prunes first).
  std::vector<AttnSecGrant> infoLocked(Manager& m);
  // The live grant of a delegation, or null.
  const hostGrant* liveLocked(std::string_view deleg) const;

  // Feature.
  FeatureInfo info() const override;
  int endCliLocked(Manager& m, const DenyFn& deny) override;
  void tick(Manager& m) override;
  // Idle while the table is empty and no baseline store is in use; a new grant wakes
  // the tick.
  bool tickIdleLocked(const Manager& m) const override;

 private:
  base::SysTime now() const;
  std::string baseModeLocked();
  void answer(Client& c, std::uint32_t id, const base::Json& obj);
  hostGrant* findLocked(std::string_view id);
  // Steps 2 to 5 of the gate for the delegation's live grant: the grant when it still
  // applies to the client (ending it when it expired or the mode forbids it), else null.
  hostGrant* applicableLocked(Client& c);
  void gateDecideLocked(std::unique_lock<ManagerLock>& lk, Client& c, std::uint32_t id,
                        hostGrant& g, const ExecStart& orig, ExecStart rec,
                        const grantVerdict& v, const std::string& suffix,
                        const GrantGateDone& done);

  GrantConfig cfg_;
  ExecJobTable* jobs_ = nullptr;
  grantLatch latch_;
  // Under the manager's lock:
  std::map<std::string, std::string, std::less<>> byDeleg_;  // delegation -> grant id
  std::vector<std::shared_ptr<hostGrant>> all_;                // creation order
  std::atomic<bool> refreshing_{false};                        // a latch refresh task runs
};

// Fills the job table's grant hooks (GrantGate, GrantRequest, GrantCreate) with g's
// operations; then bind the table with g->bindJobs once it is made.
struct ExecJobsConfig;
void grantJobHooks(ExecJobsConfig& jc, const std::shared_ptr<GrantTable>& g);

}  // namespace mossgate::termhost
