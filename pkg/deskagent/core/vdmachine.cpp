#include "pkg/deskagent/core/vdmachine.h"

#include <algorithm>
#include <cmath>

namespace mossgate::deskagent {

namespace {

// Whole seconds, rounded up, as the reasons show a wait.
std::string secondsUp(double s) { return std::to_string(static_cast<std::int64_t>(std::ceil(s))); }

}  // namespace

std::string_view VDMachine::name(State s) {
  switch (s) {
    case State::off: return "off";
    case State::unavailable: return "unavailable";
    case State::standby: return "standby";
    case State::waiting: return "waiting";
    case State::active: return "active";
    case State::degraded: return "degraded";
    case State::failed: return "failed";
  }
  return "off";
}

VDAction VDMachine::step(double now, const VDConfig& config, const std::optional<std::string>& configError,
                         const VDCapability& capability, int otherDisplays) {
  if (!config.enabled) {
    state_ = State::off;
    reason_ = configError.value_or("");
    failures_ = 0;
    nextAttempt_ = 0;
    noOtherSince_.reset();
    otherSince_.reset();
    removals_.clear();
    return release();
  }
  if (!capability.available) {
    state_ = State::unavailable;
    reason_ = capability.reason;
    return release();
  }
  if (!VDConfig::isAllowed(config.width, config.height, config.hidpi)) {
    state_ = State::failed;
    reason_ = "unsupported size";
    return release();
  }
  const VDMode want{config.width, config.height, config.hidpi, 60};
  if (lastWant_ && *lastWant_ != want) {
    failures_ = 0;
    nextAttempt_ = 0;
  }
  lastWant_ = want;
  if (!removals_.empty() && now - removals_.back() > flapQuiet) removals_.clear();

  if (otherDisplays < 1 || config.always) {
    otherSince_.reset();
    if (!live_) {
      if (now < nextAttempt_) {
        state_ = State::failed;
        reason_ = lastFailure_ + " (retry in " + secondsUp(nextAttempt_ - now) + " s)";
        return VDAction::none();
      }
      if (!config.always && !skipSettle_) {
        if (!noOtherSince_) noOtherSince_ = now;
        const double delay = recreateDelay(now);
        const double remaining = delay - (now - *noOtherSince_);
        if (remaining > 0) {
          state_ = State::waiting;
          reason_ = delay > settle
                        ? "a display was connected and removed repeatedly; creating one in " + secondsUp(remaining) + " s"
                        : "no display connected; creating one";
          return VDAction::none();
        }
      }
      skipSettle_ = false;
      pending_ = want;
      ++generation_;
      state_ = State::waiting;
      reason_ = "creating";
      return VDAction::create(want);
    }
    if (*live_ == want) {
      if (degraded_) {
        state_ = State::degraded;
        reason_ = *degraded_;
      } else {
        state_ = State::active;
        reason_.clear();
      }
      return VDAction::none();
    }
    state_ = State::waiting;
    reason_ = "changing the resolution";
    skipSettle_ = true;
    return VDAction::destroy();
  }

  noOtherSince_.reset();
  failures_ = 0;
  nextAttempt_ = 0;
  if (!live_) {
    otherSince_.reset();
    state_ = State::standby;
    reason_ = "a display is connected";
    return VDAction::none();
  }
  if (!otherSince_) otherSince_ = now;
  if (now - *otherSince_ < appearDebounce) return VDAction::none();
  otherSince_.reset();
  removals_.push_back(now);
  while (removals_.size() > maxRemovals) removals_.pop_front();
  state_ = State::standby;
  reason_ = "a display is connected";
  return VDAction::destroy();
}

void VDMachine::scheduleRetry(double now) {
  // 10 s doubling with each failure, at most maxBackoff; the exponent is bounded so the
  // delay stays finite however long the failures go on.
  nextAttempt_ = now + std::min(maxBackoff, std::ldexp(10.0, std::min(failures_, 30)));
  ++failures_;
}

void VDMachine::created(bool ok, const std::string& reason, double now) {
  if (!pending_) return;
  const VDMode mode = *pending_;
  pending_.reset();
  degraded_.reset();
  if (ok) {
    live_ = mode;
    nextAttempt_ = 0;
    state_ = State::active;
  } else {
    scheduleRetry(now);
    lastFailure_ = reason;
    state_ = State::failed;
  }
  reason_ = reason;
}

void VDMachine::destroyed() {
  live_.reset();
  degraded_.reset();
}

void VDMachine::lost(const std::string& reason, double now) {
  if (!live_) return;
  live_.reset();
  degraded_.reset();
  scheduleRetry(now);
  lastFailure_ = reason;
  reason_ = reason;
  state_ = State::failed;
}

void VDMachine::terminated(std::int64_t generation, double now) {
  if (generation != generation_ || !live_) return;
  lost("macOS removed the virtual display", now);
}

void VDMachine::modeChecked(const std::optional<std::string>& problem) {
  degraded_ = problem;
  if (live_ && (state_ == State::active || state_ == State::degraded)) {
    if (problem) {
      state_ = State::degraded;
      reason_ = *problem;
    } else {
      state_ = State::active;
      reason_.clear();
    }
  }
}

double VDMachine::onlineGraceNow() const {
  return std::min(maxOnlineGrace, std::ldexp(onlineGrace, std::min(failures_, 30)));
}

double VDMachine::recreateDelay(double now) const {
  if (!removals_.empty() && now - removals_.back() <= flapQuiet) {
    const std::size_t n = std::min<std::size_t>(removals_.size(), flapDelays.size());
    return flapDelays[n - 1];
  }
  return settle;
}

VDPresence::Event VDPresence::observe(std::optional<bool> listed, double now, double grace) {
  using K = Event::Kind;
  if (!listed) return {};
  if (*listed) {
    missed_ = 0;
    if (!seenOnline_) {
      seenOnline_ = true;
      return {K::cameOnline, false};
    }
    return {};
  }
  if (seenOnline_) {
    ++missed_;
    if (missed_ >= missedTicks) return {K::lost, false};
    return {};
  }
  if (now - createdAt_ > grace) return {K::lost, true};
  return {};
}

}  // namespace mossgate::deskagent
