// Serial dispatch queues: each SerialQueue owns one thread that runs its work one item
// at a time, in the order posted (timed work in the order of its due time, then of
// posting). async posts, sync posts and waits, asyncAfter posts for later and gives a
// WorkItem that can be cancelled; RepeatingTimer runs work on a queue after a first
// delay and then at a fixed interval.
//
// Lifetime: the queue's thread is joined by its destructor; work not yet started is
// dropped then (a sync waiting on dropped work returns). Work must not destroy its own
// queue. Time comes from the Clock given at construction, which must outlive the queue.
//
// Thread-safety: every member may be called from any thread, but sync must not be
// called on the queue's own thread (it would wait for itself): that is refused with a
// message and an abort, in every build.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "pkg/deskagent/loop/clock.h"

namespace mossgate::deskagent {

// A piece of work that can be cancelled: cancelled before it starts, it never runs;
// cancelled while or after it runs, the run is not interrupted and isCancelled() turns
// true, which the work may check.
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> fn) : fn_(std::move(fn)) {}
  WorkItem(const WorkItem&) = delete;
  WorkItem& operator=(const WorkItem&) = delete;

  void cancel() { cancelled_.store(true); }
  bool isCancelled() const { return cancelled_.load(); }

 private:
  friend class SerialQueue;
  std::function<void()> fn_;
  std::atomic<bool> cancelled_{false};
};
using WorkItemPtr = std::shared_ptr<WorkItem>;

class SerialQueue final : private Clock::Waiter {
 public:
  explicit SerialQueue(std::string label, Clock& clock = Clock::system());
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }
  Clock& clock() const { return clock_; }
  // True on the queue's own thread.
  bool isCurrent() const { return std::this_thread::get_id() == threadId_.load(); }

  void async(std::function<void()> fn);
  void async(const WorkItemPtr& item);
  // Runs fn on the queue and returns when it has run (or was dropped by the queue's end).
  void sync(const std::function<void()>& fn);
  // Runs fn on the queue once delay has passed (at once when delay is not above zero).
  WorkItemPtr asyncAfter(Clock::duration delay, std::function<void()> fn);
  void asyncAfter(Clock::duration delay, const WorkItemPtr& item);

 private:
  void run(std::stop_token stop);
  void clockMoved() override;
  bool settle(std::chrono::steady_clock::time_point limit) override;
  bool dueLocked() const;

  const std::string label_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;    // work arrived, the time moved, or the end
  std::condition_variable idle_;  // a run ended
  std::deque<WorkItemPtr> ready_;
  std::multimap<std::pair<Clock::time_point, std::uint64_t>, WorkItemPtr> timed_;
  std::uint64_t seq_ = 0;
  bool running_ = false;
  bool stopping_ = false;
  std::atomic<std::thread::id> threadId_{};
  std::jthread thread_;  // last: starts after everything above exists
};

// Runs fn on queue after first, then every interval after the previous due time: a late
// run does not shift the ones after it, and due times that passed while the queue was
// busy (or the clock jumped) collapse into that one late run. cancel() or the destructor stops it: a run that has
// not started never starts; called off the queue, they also wait for a run in progress
// to end, so fn never runs after the timer is gone.
class RepeatingTimer {
 public:
  RepeatingTimer(SerialQueue& queue, Clock::duration first, Clock::duration interval, std::function<void()> fn);
  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void cancel();

 private:
  struct State;
  static void schedule(const std::shared_ptr<State>& s, Clock::time_point due);

  SerialQueue& queue_;
  std::shared_ptr<State> state_;
};

}  // namespace mossgate::deskagent
