// The virtual display's decisions: VDMachine, fed every two seconds with the request,
// the capability, the number of monitors and the wall time (seconds since 1970), says
// whether to create or release the display and keeps its state and reason; the manager
// carries out the action and reports back (created, destroyed, lost, terminated,
// confirmedOnline, modeChecked). VDPresence follows one created display until it has
// come online, or was never shown, or went away.
//
// The display appears after a settle wait once no monitor is counted, is released after
// a monitor has been seen for appearDebounce (the settle wait grows when monitors come
// and go repeatedly), is retried after failures with a doubling delay, and is re-created
// at once in a new mode when the request changes. Plain values, no locks: the manager
// keeps one of each and touches them on its own queue only.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/deskagent/core/vdconfig.h"
#include "pkg/deskagent/core/vdfeature.h"

namespace mossgate::deskagent {

class VDMachine {
 public:
  enum class State { off, unavailable, standby, waiting, active, degraded, failed };
  // The state's name, as the status file and the log write it ("off", "waiting", ...).
  static std::string_view name(State s);

  static constexpr double settle = 5;          // wait after the last monitor went away
  static constexpr double maxBackoff = 300;    // cap of the retry delay
  static constexpr double appearDebounce = 2;  // a monitor must be seen this long
  static constexpr std::array<double, 3> flapDelays = {5, 30, 120};  // after 1, 2, 3+ removals
  static constexpr double flapQuiet = 300;     // removals older than this are forgotten
  static constexpr double onlineGrace = 6;     // time for a new display to come online
  static constexpr double maxOnlineGrace = 60;
  static constexpr std::size_t maxRemovals = 10;

  // One step at now; otherDisplays counts the monitors.
  VDAction step(double now, const VDConfig& config, const std::optional<std::string>& configError,
                const VDCapability& capability, int otherDisplays);
  // The outcome of the last create action (reason: the error text, empty on success).
  void created(bool ok, const std::string& reason, double now);
  // The display was released because of a destroy action.
  void destroyed();
  // The display went away or never came online.
  void lost(const std::string& reason, double now);
  // The system removed the display of generation.
  void terminated(std::int64_t generation, double now);
  void confirmedOnline() { failures_ = 0; }
  // The mode problem of the live display; none when it shows the wanted mode.
  void modeChecked(const std::optional<std::string>& problem);
  // How long a new display may take to come online: 6 s doubling per failure, at most 60.
  double onlineGraceNow() const;
  // The settle wait that applies at now.
  double recreateDelay(double now) const;

  State state() const { return state_; }
  const std::string& reason() const { return reason_; }
  const std::optional<VDMode>& live() const { return live_; }
  int failures() const { return failures_; }
  std::int64_t generation() const { return generation_; }
  double nextAttempt() const { return nextAttempt_; }
  const std::deque<double>& removals() const { return removals_; }

 private:
  VDAction release() const { return live_ ? VDAction::destroy() : VDAction::none(); }
  void scheduleRetry(double now);

  State state_ = State::off;
  std::string reason_;
  std::optional<VDMode> live_;
  int failures_ = 0;
  std::int64_t generation_ = 0;
  std::optional<double> noOtherSince_;
  std::optional<double> otherSince_;
  double nextAttempt_ = 0;
  std::optional<VDMode> pending_;
  std::string lastFailure_;
  std::optional<std::string> degraded_;
  std::optional<VDMode> lastWant_;
  bool skipSettle_ = false;
  std::deque<double> removals_;
};

class VDPresence {
 public:
  static constexpr int missedTicks = 3;

  struct Event {
    enum class Kind { none, cameOnline, lost } kind = Kind::none;
    bool neverOnline = false;  // for lost: the display was never listed
    bool operator==(const Event&) const = default;
  };

  void reset(double createdAt) {
    seenOnline_ = false;
    createdAt_ = createdAt;
    missed_ = 0;
  }
  // listed: whether the display is in the online list (none when unknown).
  Event observe(std::optional<bool> listed, double now, double grace);
  bool seenOnline() const { return seenOnline_; }

 private:
  bool seenOnline_ = false;
  double createdAt_ = 0;
  int missed_ = 0;
};

}  // namespace mossgate::deskagent
