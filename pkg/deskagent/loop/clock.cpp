#include "pkg/deskagent/loop/clock.h"

#include <algorithm>

namespace mossgate::deskagent {

namespace {

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wallNow() const override { return std::chrono::system_clock::now(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point until) override {
    cv.wait_until(lk, until);
  }
};

}  // namespace

Clock& Clock::system() {
  static SystemClock c;
  return c;
}

FakeClock::FakeClock(std::chrono::system_clock::time_point start)
    : base_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)), wallBase_(start) {}

Clock::time_point FakeClock::now() const {
  std::lock_guard lk(mu_);
  return base_ + offset_;
}

std::chrono::system_clock::time_point FakeClock::wallNow() const {
  std::lock_guard lk(mu_);
  return wallBase_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(offset_);
}

void FakeClock::waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point) {
  // Fake time moves only in advance, which wakes every waiter itself.
  cv.wait(lk);
}

void FakeClock::add(Waiter* w) {
  std::lock_guard lk(waitersMu_);
  waiters_.push_back(w);
}

void FakeClock::remove(Waiter* w) {
  std::lock_guard lk(waitersMu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

void FakeClock::advance(duration d) {
  std::lock_guard hold(waitersMu_);
  {
    std::lock_guard lk(mu_);
    offset_ += d;
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (Waiter* w : waiters_) w->clockMoved();
  // Work on one queue may post due work to another that already settled: go round
  // until a whole round finds nothing due.
  for (bool busy = true; busy && std::chrono::steady_clock::now() < limit;) {
    busy = false;
    for (Waiter* w : waiters_) busy = w->settle(limit) || busy;
  }
}

}  // namespace mossgate::deskagent
