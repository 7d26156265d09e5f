// External agent sessions: coding agents that run in terminals the daemon did not start
// (a terminal window, an editor's terminal, a multiplexer of the user's own) report to
// the attention socket with the per-host hook token of "attn.hooktoken" instead of a
// session's token. Each such agent gets an entry of the external table, with a session
// id in 0x40000000..0x7FFFFFFF and an attention state of its own; the table decides
// whether the agent may wait for the owner's answer or must fall back to its own prompt,
// shows at most as many entries as the session room allows, and ends them when they fall
// silent, make room, or the feature or its token goes away.
//
// Also here: owner control (attnOwnerCtl), shared by every attention request that only
// the owner may make. It fails closed: without a report-key source ("attn_key.json" could
// not be opened) no client has it.
//
// Locking: the table, the token and the rate windows are guarded by the session
// manager's lock; methods whose names end in "Locked" expect it held and never block
// (decisions are offered on channels with room for one). SetAttnHookToken and
// AttnHookToken take the lock themselves.
//
// Ownership: made before the attention feature (its callouts call in here), then bound to
// that feature, which must outlive its use; shared by the feature's callouts and the
// runtime.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/key.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/attn/state.h"
#include "pkg/termhost/session/actor.h"

namespace mossgate::termhost {

inline constexpr std::uint32_t kAttnExtFirst = 0x40000000;
// The table is full and every entry waits for a decision.
inline constexpr std::string_view kAttnRefuseCap = "cap";
inline constexpr std::size_t kAttnExtKeyMax = 512;  // bytes of an event's "key"
inline constexpr int kAttnExtWorkBudget = 1200;       // working events per window
inline constexpr int kAttnExtHookBudget = 120;        // other events per window
inline constexpr int kAttnExtNewBudget = 16;          // new entries per window
inline constexpr AttnDuration kAttnExtWindow = std::chrono::seconds(60);
inline constexpr AttnDuration kAttnExtExpire = std::chrono::seconds(1800);
inline constexpr AttnDuration kAttnExtStoppedExpire = std::chrono::seconds(600);
inline constexpr std::size_t kAttnExtLabelMax = 40;  // characters

// One external session.
struct attnExtSess {
  std::uint32_t sid = 0;
  std::string key;    // 32 hex digits for hook-fed entries; other features' keys of their own
  std::string label;  // at most 40 characters; the inbox item's "name"
  attnSess a;
  base::SysTime last{};     // the last accepted event
  base::SysTime stopped{};  // the agent's turn ended ("done" or "error"); zero when unset
  bool idleTTY = false;     // no input at its terminal for the external idle time
  // Pending exec and task approvals of the features that create entries of their own;
  // empty on hook-fed entries.
  std::shared_ptr<void> exec;
  std::shared_ptr<void> task;
};

// How one client stands towards the inbox, as the inbox keeps it: subscribed to
// attention, and its inbox shown until visUntil while visible.
struct AttnWatch {
  bool subscribed = false;
  bool visible = false;
  base::SysTime visUntil{};
};

// How client c stands towards the inbox of f, as f keeps it (lock held); not subscribed
// when f is absent or does not know c.
AttnWatch attnWatchOf(const AttnFeature* f, const ManagedClient& c);

struct AttnExtConfig {
  // The report-key source; absent: none, and no client has owner control.
  std::function<std::optional<AttnKeyInfo>()> Key;
  // The inbox's view of a client; absent: no client is subscribed.
  std::function<AttnWatch(const ManagedClient&)> Watch;
  // Four bytes of the system random source (the first id candidate); absent: getrandom.
  std::function<std::uint32_t()> Seed;
};

// Owner control: "cli" and guest actors never; otherwise the actor's wallet must equal
// the wallet of the current report key; without a key source, a key or its wallet, no one.
bool attnOwnerCtl(const Actor& actor, const std::function<std::optional<AttnKeyInfo>()>& key);

// The entry key of an agent name (normalised) and an event's "key": 32 lower-case hex
// digits of SHA-256 over a fixed label, the agent and the key.
std::string attnExtKey(std::string_view agent, std::string_view key);
// A display label: letters and digits (not refused or extending in agent text), ".",
// "-", "_"; any run of other characters one "_" (none at the start or end); at most 40
// characters.
std::string attnExtLabel(std::string_view label);

class AttnExt {
 public:
  explicit AttnExt(AttnExtConfig cfg = {});
  AttnExt(const AttnExt&) = delete;
  AttnExt& operator=(const AttnExt&) = delete;

  // co with the external callouts filled in (they call into self).
  static AttnCallouts wire(const std::shared_ptr<AttnExt>& self, AttnCallouts co = {});
  // The feature whose state rules and configuration the entries use (once, before use).
  void bind(AttnFeature& f) { f_ = &f; }

  // ---- Take the lock ----
  void SetAttnHookToken(Manager& m, std::string token);
  std::string AttnHookToken(Manager& m);
  // Whether t is the hook token (constant time); false while there is none. Lock held.
  bool hookTokenMatchesLocked(std::string_view t) const;

  // ---- Under the lock ----
  AttnHookResult attnExtHookEvent(Manager& m, const HookEvent& ev);
  bool attnExtCanBlock(Manager& m, const attnExtSess& e);
  AttnDuration attnExtIdleFor() const;
  bool attnExtReachable(Manager& m);
  bool attnExtOwnerLooking(Manager& m);
  bool attnOwnerCtlLocked(const ManagedClient& c) const { return attnOwnerCtl(c.actor(), cfg_.Key); }
  std::vector<attnExtSess*> attnExtShown(Manager& m);
  bool attnExtReleaseLocked(Manager& m);
  bool attnExtEvictLocked();
  void attnExtRemove(std::uint32_t sid);
  void attnExtExpireLocked(base::SysTime now);
  void attnExtTickLocked(Manager& m, base::SysTime now);
  // Offers a withdrawn request id to each entry; true when one dropped it.
  bool attnExtHookGoneLocked(std::string_view id, base::SysTime now);
  // A new id (the table is created on first use).
  std::uint32_t allocLocked();

  // The table, for the inbox and tests.
  std::map<std::uint32_t, attnExtSess>& tableLocked() { return tab_; }
  attnExtSess* findKeyLocked(std::string_view key);

 private:
  const AttnConfig& acfg() const;
  std::size_t maxSessions(Manager& m) const;
  void removeIf(const std::function<bool(const attnExtSess&)>& pred);

  AttnExtConfig cfg_;
  AttnFeature* f_ = nullptr;
  std::map<std::uint32_t, attnExtSess> tab_;
  std::uint32_t next_ = 0;
  bool seeded_ = false;
  std::string token_;
  base::SysTime win_{};
  int n_ = 0, workN_ = 0;
  base::SysTime newWin_{};
  int newN_ = 0;
};

}  // namespace mossgate::termhost
