// The agent's clock, injectable: the monotonic time that queues and timers run by and
// the wall time of log lines. Clock::system() is the real one; FakeClock stands still
// until a test advances it, and then runs the work that became due on every queue that
// uses it before advance returns, so timed behaviour is tested without sleeping.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace mossgate::deskagent {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  // A queue that runs timed work by this clock (SerialQueue): told when the time jumps,
  // and asked to settle what became due.
  class Waiter {
   public:
    virtual void clockMoved() = 0;
    // Returns once no work is due or running, or at limit (real time): true when it had
    // anything to wait for.
    virtual bool settle(std::chrono::steady_clock::time_point limit) = 0;

   protected:
    ~Waiter() = default;
  };

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  // Waits on cv, lk held, until notified or until now() reaches until (spurious wake-ups
  // are the caller's to handle).
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point until) = 0;
  // w is told of jumps of this clock until removed. A real clock never jumps.
  virtual void add(Waiter*) {}
  virtual void remove(Waiter*) {}

  // The steady and system clocks of the machine.
  static Clock& system();
};

class FakeClock final : public Clock {
 public:
  // Starts at an arbitrary fixed monotonic time and at wall time start.
  explicit FakeClock(std::chrono::system_clock::time_point start = std::chrono::system_clock::time_point{});

  time_point now() const override;
  std::chrono::system_clock::time_point wallNow() const override;
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lk, time_point until) override;
  void add(Waiter* w) override;
  void remove(Waiter* w) override;

  // Moves both times forward by d, then waits until every queue on this clock has run
  // all the work due by the new time (work that the due work schedules for no later
  // included), up to 10 seconds of real time. Queues are made and destroyed outside
  // advance; work run by advance must not itself advance this clock.
  void advance(duration d);

 private:
  mutable std::mutex mu_;
  duration offset_{};
  const time_point base_;
  const std::chrono::system_clock::time_point wallBase_;
  std::mutex waitersMu_;  // held through an advance, so no waiter goes away during it
  std::vector<Waiter*> waiters_;
};

}  // namespace mossgate::deskagent
