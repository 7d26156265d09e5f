// Takeover hints: the daemon suggests a browser takeover itself when it sees that an
// agent's browser stands at a captcha, a second factor, a single sign-on page or a
// login: in the browser facts of a browser tool's hook event, in the agent's messages
// within 600 s of such an event, and on a terminal screen while an identified agent
// holds its foreground. At most one hint is current; it is shown as one inbox item of
// kind "tkohint" for 600 s. The owner adopts it (it becomes an adopted takeover ask under
// the same id) or dismisses it. A signature stays silent for 30 minutes after either;
// at most 6 hints are raised per 600 s, 3 per session.
//
// Locking: the hint state is guarded by the session manager's lock, like the asks it
// joins (AttnTko); every method expects the lock held and never blocks. The adopted
// asks that the tick ends are lifted by the caller, outside the lock.
//
// Ownership: made by the runtime after the takeover (install puts its callouts into the
// feature's and the takeover's hooks), bound to the feature once it exists.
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
#include "pkg/termhost/attn/process.h"
#include "pkg/termhost/supervise/tko.h"
#include "pkg/termhost/supervise/tkohint_judge.h"

namespace mossgate::termhost {

// The card's session id: 0xFFFFFF14.
inline constexpr std::uint32_t kTkoHintSid = 0xFFFFFF14;
inline constexpr AttnDuration kTkoHintLife = std::chrono::seconds(600);
inline constexpr AttnDuration kTkoHintBrowserFor = std::chrono::seconds(600);
inline constexpr AttnDuration kTkoHintCool = std::chrono::seconds(1800);
inline constexpr AttnDuration kTkoHintWindow = std::chrono::seconds(600);
inline constexpr int kTkoHintRate = 6;          // hints per window, all sessions
inline constexpr int kTkoHintSessRate = 3;      // hints per window, one session
inline constexpr std::size_t kTkoHintCoolMax = 32;
inline constexpr std::size_t kTkoHintSessMax = 64;
inline constexpr int kTkoHintScreenLines = 16;

// The current hint.
struct tkoHint {
  std::string id, reason, title, url, host, from, sig;
  base::SysTime since{}, until{};
};

struct tkoHintRate {
  base::SysTime win{};
  int n = 0;
};

class AttnTkoHint {
 public:
  struct Config {
    // The agent process in a terminal session's foreground, from its shell (none: no
    // agent identified; a screen hint needs one).
    std::function<std::optional<pcRef>(const ProcessPtr& shell)> identOf;
  };

  AttnTkoHint(std::shared_ptr<AttnTko> tko, Config cfg) : tko_(std::move(tko)), cfg_(std::move(cfg)) {}
  AttnTkoHint(const AttnTkoHint&) = delete;
  AttnTkoHint& operator=(const AttnTkoHint&) = delete;

  // Puts the hints into co (the hook-event point, the screen scan after login
  // forwarding's, the tick) and into the takeover (the item and the phone operations).
  static void install(const std::shared_ptr<AttnTkoHint>& self, AttnCallouts& co);
  void bind(AttnFeature& f) { f_ = &f; }

  // ---- Under the manager's lock ----
  // One applied hook event of a session with its label (external sessions' label, else
  // the terminal session's name).
  void tkoHintHook(Manager& m, attnSess& a, std::string_view label, base::SysTime now,
                   const HookEvent& ev);
  // The screen of a terminal session, once per quiet period.
  void tkoHintScreen(Manager& m, Session& s, attnSess& a, base::SysTime now, AttnDuration quiet);
  // Raises a finding of the session with key; by is "tool", "agent" or "screen".
  // Dropped silently by the de-duplication, the cool-down and the rates.
  void tkoHintRaise(Manager& m, const TkoHintFind& f, std::uint64_t key, std::string_view label,
                    std::string_view by, base::SysTime now);
  // The inbox item of the current hint (none or one).
  std::vector<AttnItem> tkoHintItem(bool desk) const;
  // "adopt", "done" or "cancel" on the current hint; nullopt when id is not its id.
  std::optional<AttnTkoRes> tkoHintOp(Manager& m, std::string_view id, std::string_view op,
                                      const std::string& suffix, base::SysTime now);
  // Expires the hint and ends adopted asks (at their deadline, or all when the takeover
  // is off); returns the ids to lift.
  std::vector<std::string> tkoHintTickLocked(Manager& m, base::SysTime now);

  const std::optional<tkoHint>& currentLocked() const { return cur_; }
  std::size_t coolSizeLocked() const { return cool_.size(); }

 private:
  bool onLocked() const { return tko_ && tko_->attnTkoOnLocked(); }
  void changedLocked(Manager& m);
  std::uint64_t keyOf(attnSess& a);
  void coolDown(const std::string& sig, base::SysTime now);

  std::shared_ptr<AttnTko> tko_;
  Config cfg_;
  AttnFeature* f_ = nullptr;
  std::optional<tkoHint> cur_;
  std::map<std::string, base::SysTime> cool_;
  base::SysTime win_{};
  int n_ = 0;
  std::map<std::uint64_t, tkoHintRate> sess_;
  std::uint64_t nextKey_ = 0;
};

}  // namespace mossgate::termhost
