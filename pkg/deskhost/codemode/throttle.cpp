#include "pkg/deskhost/codemode/throttle.h"

#include <algorithm>

namespace mossgate::deskhost::codemode {

namespace {

// Drops the entries older than cutoff from the front of an oldest-first list.
void dropOlder(std::deque<Throttle::Clock::time_point>& list, Throttle::Clock::time_point cutoff) {
  while (!list.empty() && list.front() < cutoff) list.pop_front();
}
void dropOlder(std::vector<Throttle::Clock::time_point>& list, Throttle::Clock::time_point cutoff) {
  auto keep = list.begin();
  while (keep != list.end() && *keep < cutoff) ++keep;
  list.erase(list.begin(), keep);
}

}  // namespace

Throttle::Duration Throttle::gateLocked(Clock::time_point now) {
  const Clock::time_point start = std::max(now, next_);
  next_ = std::min(start + GateSpacing, now + GateHorizon);
  return start - now;
}

Throttle::Duration Throttle::sourceDelay(std::size_t count) const {
  if (FreeAttempts < 0 || count <= static_cast<std::size_t>(FreeAttempts)) return Duration{0};
  const std::size_t shift = std::min<std::size_t>(count - static_cast<std::size_t>(FreeAttempts) - 1, 20);
  const auto base = BaseDelay.count();
  const auto factor = static_cast<Duration::rep>(1) << shift;
  // Past MaxDelay, or past what a duration holds: MaxDelay.
  if (base > 0 && base > MaxDelay.count() / factor) return MaxDelay;
  return std::min(Duration{base * factor}, MaxDelay);
}

void Throttle::sweepLocked(Clock::time_point now) {
  for (auto it = sources_.begin(); it != sources_.end();) {
    dropOlder(it->second, now - Window);
    it = it->second.empty() ? sources_.erase(it) : std::next(it);
  }
}

Throttle::Verdict Throttle::Failure(std::span<const std::string> keys, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const Duration gate = gateLocked(now);

  Duration worst{0};
  for (const std::string& key : keys) {
    if (key.empty()) continue;
    auto it = sources_.find(key);
    if (it == sources_.end()) {
      if (sources_.size() >= MaxSources) continue;
      it = sources_.emplace(key, std::vector<Clock::time_point>{}).first;
    }
    dropOlder(it->second, now - Window);
    it->second.push_back(now);
    worst = std::max(worst, sourceDelay(it->second.size()));
  }

  if (++operations_ >= kSweepEvery) {
    operations_ = 0;
    sweepLocked(now);
  }

  dropOlder(all_, now - LongWindow);
  all_.push_back(now);
  while (all_.size() > PauseLong && !all_.empty()) all_.pop_front();

  std::size_t recent = 0;
  for (auto it = all_.rbegin(); it != all_.rend() && !(*it < now - ShortWindow); ++it) ++recent;

  Verdict v;
  v.Pause = recent >= PauseShort || all_.size() >= PauseLong;
  v.Delay = std::min(std::max(gate, worst), MaxDelay);
  return v;
}

Throttle::Duration Throttle::Repeat(std::span<const std::string> keys, Clock::time_point now) {
  std::lock_guard lock(mu_);
  const Duration gate = gateLocked(now);
  Duration worst{0};
  for (const std::string& key : keys) {
    auto it = sources_.find(key);
    if (it == sources_.end()) continue;
    const auto cutoff = now - Window;
    const std::size_t r = static_cast<std::size_t>(
        std::count_if(it->second.begin(), it->second.end(), [&](auto t) { return !(t < cutoff); }));
    if (FreeAttempts >= 0 && r >= static_cast<std::size_t>(FreeAttempts)) worst = std::max(worst, sourceDelay(r + 1));
  }
  return std::min(std::max(gate, worst), MaxDelay);
}

void Throttle::Success(std::span<const std::string> keys) {
  std::lock_guard lock(mu_);
  for (const std::string& key : keys) sources_.erase(key);
}

void Throttle::Reset() {
  std::lock_guard lock(mu_);
  all_.clear();
}

std::size_t Throttle::trackedSources() const {
  std::lock_guard lock(mu_);
  return sources_.size();
}

}  // namespace mossgate::deskhost::codemode
