// The resource and cost monitor: one task samples memory, the coding agents' process
// trees and their token cost every 10 seconds, keeps the latest sample for the phone's
// monitor request, and holds two owner inbox items: a "resource" alert while memory stays
// short for a minute, a "cost" alert once today's cost passes the owner's daily limit.
// The same state answers the owner's cap on running agents.
//
// Locking: `work` (the monitor's own lock) serialises steps and guards the CPU tracker
// and the usage state; every other field is guarded by the session manager's lock. A
// step takes the manager's lock twice, briefly: to collect the agents' processes and to
// publish its sample; the readers, the log scan and the summary run outside it. Methods
// named ...Locked expect the manager's lock held and never block. Step and Run take it
// themselves and must be called without it.
//
// Ownership: shared by the runtime and the callouts it installs; serves one manager.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/agentmon/prices.h"
#include "pkg/agentmon/readers.h"
#include "pkg/agentmon/state.h"
#include "pkg/base/context.h"
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/inbox.h"
#include "pkg/termhost/attn/monset.h"
#include "pkg/termhost/attn/process.h"
#include "pkg/termhost/attn/settings.h"

namespace date {
class time_zone;
}

namespace mossgate::termhost {

inline constexpr std::chrono::seconds kMonPeriod{10};
inline constexpr std::chrono::seconds kMonHold{60};      // hysteresis of the memory condition
inline constexpr std::chrono::seconds kMonScanEvery{60};  // log scans at most this often
inline constexpr std::chrono::seconds kMonNewFor{60};     // a phone start counts this long
inline constexpr std::size_t kMonAgentsMax = 64;
inline constexpr std::uint32_t kMonResourceSid = 0xFFFFFF01;
inline constexpr std::uint32_t kMonCostSid = 0xFFFFFF02;
inline constexpr std::uint8_t kMonReq = 0x40;
inline constexpr std::uint8_t kMonRes = 0xC0;
inline constexpr std::string_view kMonUsageFile = "attn_usage.json";

// What the runtime gives the monitor. Mem, Procs and Loc are left absent by the daemon
// (the real readers and the local zone); tests set them.
struct AttnMonConfig {
  std::function<AttnSettings()> Settings;  // "attn.json" read anew; zero record on failure
  std::string Dir;                         // state folder; empty: usage state in memory only
  std::function<std::expected<std::string, std::string>()> Home;
  std::function<std::optional<agentmon::Mem>()> Mem;
  std::function<std::vector<agentmon::Proc>()> Procs;
  const date::time_zone* Loc = nullptr;

  std::optional<agentmon::Mem> mem() const { return Mem ? Mem() : agentmon::ReadMem(); }
  std::vector<agentmon::Proc> procs() const { return Procs ? Procs() : agentmon::ReadProcs(); }
};

// One agent process to measure.
struct monRoot {
  std::uint32_t sid = 0;
  std::string name, agent, ag;
  pcRef ref;
  bool ext = false;
};

// One measured agent as the phone sees it.
struct AttnMonAgent {
  std::uint32_t Sid = 0;
  std::string Name, Agent, Ag;
  bool Ext = false;
  agentmon::Usage Use;
  base::Json toJSON() const;
};

// The agent named in an open resource alert.
struct AttnMonTop {
  std::uint32_t Sid = 0;
  std::string Ag, Name;
  std::uint64_t RSS = 0;
  bool operator==(const AttnMonTop&) const = default;
  base::Json toJSON() const;
};

// A terminal session as the running count sees it.
struct monLive {
  std::uint32_t sid = 0;
  bool exited = false;      // the session has exited
  bool hasAttn = false;     // it has an attention state
  bool attnExited = false;  // that state has exited
  bool identified = false;  // its agent process is known
};

// The reply to the phone's monitor request (0xC0).
struct AttnMonRes {
  std::string Err;
  std::int64_t At = 0;
  bool Monitor = false;
  std::optional<agentmon::Mem> Mem;
  std::vector<AttnMonAgent> Agents;
  std::int64_t MaxAgents = 0;
  std::int64_t Running = 0;
  std::optional<agentmon::Summary> Usage;
  double LimitUSD = 0;
  std::vector<std::string> Sources;
  std::string json() const;
};

// What the monitor needs of the session manager and its attention feature. Absent
// parts contribute nothing.
struct AttnMonHooks {
  // Runs body with the manager's lock held.
  std::function<void(const std::function<void()>&)> underLock;
  // Attention is on (lock held); absent: on.
  std::function<bool()> enabledLocked;
  // The roots: terminal sessions in id order, then the shown external sessions.
  std::function<std::vector<monRoot>()> rootsLocked;
  // The terminal sessions and the number of running external agent sessions.
  std::function<std::vector<monLive>()> liveLocked;
  std::function<std::int64_t()> extRunningLocked;
  // Process control (absent, or answering null: none).
  std::function<pcOpsPtr()> pc;
  std::function<void(const std::string&)> audit;
  // The inbox changed (lock held).
  std::function<void()> changedLocked;
  std::function<std::string()> newID;  // absent: newAttnID
};

// The monitor's state (guarded as the header says).
struct monState {
  bool capOn = false, monitor = false, usageOn = false;
  base::SysTime at{};
  agentmon::Mem mem;
  bool memOK = false;
  std::vector<AttnMonAgent> agents;
  agentmon::Sustain res;
  std::string resAttn;
  base::SysTime resAt{};
  std::optional<AttnMonTop> top;
  std::optional<agentmon::Summary> sum;
  double limit = 0;
  base::SysTime costAt{};
  std::string costDay, costID;
  std::map<std::uint32_t, base::SysTime> newAt;
  std::int64_t pending = 0;
  // Guarded by work.
  std::mutex work;
  agentmon::CPUTracker cpu;
  std::optional<agentmon::State> usage;
  base::SysTime lastScan{};
};

class AttnMon {
 public:
  AttnMon(std::optional<AttnMonConfig> cfg, AttnMonHooks hooks);
  AttnMon(const AttnMon&) = delete;
  AttnMon& operator=(const AttnMon&) = delete;

  bool configured() const { return cfg_.has_value(); }

  // ---- Without the manager's lock ----
  // The task: a step at once, then every 10 s until ctx is done; now is the clock.
  void Run(const base::ContextPtr& ctx, const std::function<base::SysTime()>& now);
  // One sample at now.
  void Step(base::SysTime now);
  // The usage summary of this step (work held).
  std::optional<agentmon::Summary> monUsagePass(base::SysTime now, const AttnMonSettings& s);

  // ---- With the manager's lock ----
  std::vector<AttnItem> monItemsLocked() const;
  std::int64_t monRunningLocked(base::SysTime now) const;
  std::string monNewDeniedLocked(std::string_view agent, const AttnSettings& s, base::SysTime now);
  void monNewDoneLocked(bool counted, std::uint32_t sid, base::SysTime now);
  // An agent run of n agents admitted (+n) or its worker ended (-n, never below 0), in
  // one call; the sessions that run started count as running from now for 60 s.
  void monPendingAddLocked(std::int64_t n, const std::vector<std::uint32_t>& started = {},
                           base::SysTime now = {});
  // The reply of a permitted request; maxAgents from the new-session settings.
  AttnMonRes monResLocked(base::SysTime now, std::int64_t maxAgents) const;
  bool capOnLocked() const { return cfg_ && st_.capOn; }
  // The capability item (";attnmon=1") or "".
  std::string capsLocked() const { return capOnLocked() ? ";attnmon=1" : ""; }

  // Test access (lock held).
  const monState& stateLocked() const { return st_; }

 private:
  void publishLocked(base::SysTime now, const AttnMonSettings& s, bool on, bool monOn, bool useOn,
                     const std::optional<agentmon::Mem>& mem, std::vector<AttnMonAgent> agents,
                     std::optional<agentmon::Summary> sum);
  std::string newID() const;
  void audit(const std::string& line) const;

  std::optional<AttnMonConfig> cfg_;
  AttnMonHooks h_;
  monState st_;
};

// The coding agents that the cap counts.
bool monCodingAgent(std::string_view name);
// The owner's prices of the settings as the summary reads them.
agentmon::OwnerPrices monPrices(const base::Json& prices);
// The memory condition of one reading under the settings.
bool monShort(const std::optional<agentmon::Mem>& mem, const AttnMonSettings& s);

}  // namespace mossgate::termhost
