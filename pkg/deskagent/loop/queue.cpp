#include "pkg/deskagent/loop/queue.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdlib>
#include <future>

namespace mossgate::deskagent {

SerialQueue::SerialQueue(std::string label, Clock& clock) : label_(std::move(label)), clock_(clock) {
  clock_.add(this);
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

SerialQueue::~SerialQueue() {
  clock_.remove(this);
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_ = {};  // joins
  // Dropped work goes here, outside the lock: a dropped sync item wakes its caller.
  std::deque<WorkItemPtr> ready;
  std::multimap<std::pair<Clock::time_point, std::uint64_t>, WorkItemPtr> timed;
  {
    std::lock_guard lk(mu_);
    ready.swap(ready_);
    timed.swap(timed_);
  }
}

void SerialQueue::async(std::function<void()> fn) { async(std::make_shared<WorkItem>(std::move(fn))); }

void SerialQueue::async(const WorkItemPtr& item) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    ready_.push_back(item);
  }
  cv_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& fn) {
  if (isCurrent()) {
    const std::string msg = "agent: SerialQueue::sync called on its own queue \"" + label_ + "\"\n";
    (void)!::write(STDERR_FILENO, msg.data(), msg.size());
    std::abort();
  }
  // The promise lives in the item: run or dropped, the future becomes ready.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  async([&fn, done]() mutable {
    fn();
    done->set_value();
  });
  done.reset();
  f.wait();
}

WorkItemPtr SerialQueue::asyncAfter(Clock::duration delay, std::function<void()> fn) {
  auto item = std::make_shared<WorkItem>(std::move(fn));
  asyncAfter(delay, item);
  return item;
}

void SerialQueue::asyncAfter(Clock::duration delay, const WorkItemPtr& item) {
  if (delay <= Clock::duration::zero()) return async(item);
  const Clock::time_point due = clock_.now() + delay;
  {
    std::lock_guard lk(mu_);
    if (stopping_) return;
    timed_.emplace(std::make_pair(due, seq_++), item);
  }
  cv_.notify_one();
}

bool SerialQueue::dueLocked() const {
  return !ready_.empty() || (!timed_.empty() && timed_.begin()->first.first <= clock_.now());
}

void SerialQueue::run(std::stop_token) {
  threadId_.store(std::this_thread::get_id());
  ::pthread_setname_np(::pthread_self(), label_.substr(label_.size() > 15 ? label_.size() - 15 : 0).c_str());
  std::unique_lock lk(mu_);
  while (!stopping_) {
    // Timed work that has come due joins the ready work, in due order.
    const Clock::time_point now = clock_.now();
    while (!timed_.empty() && timed_.begin()->first.first <= now) {
      ready_.push_back(std::move(timed_.begin()->second));
      timed_.erase(timed_.begin());
    }
    if (!ready_.empty()) {
      WorkItemPtr item = std::move(ready_.front());
      ready_.pop_front();
      if (item->isCancelled()) continue;
      running_ = true;
      lk.unlock();
      item->fn_();
      item.reset();  // what the work holds goes away on the queue's thread
      lk.lock();
      running_ = false;
      idle_.notify_all();
      continue;
    }
    idle_.notify_all();
    if (timed_.empty()) cv_.wait(lk);
    else clock_.waitUntil(cv_, lk, timed_.begin()->first.first);
  }
  idle_.notify_all();
}

void SerialQueue::clockMoved() {
  { std::lock_guard lk(mu_); }  // a waiter between its check and its wait is now waiting
  cv_.notify_all();
}

bool SerialQueue::settle(std::chrono::steady_clock::time_point limit) {
  std::unique_lock lk(mu_);
  bool waited = false;
  while (!stopping_ && (running_ || dueLocked())) {
    waited = true;
    cv_.notify_all();
    if (idle_.wait_until(lk, limit) == std::cv_status::timeout) break;
  }
  return waited;
}

struct RepeatingTimer::State {
  State(SerialQueue& q, Clock::duration i, std::function<void()> f) : queue(q), interval(i), fn(std::move(f)) {}
  SerialQueue& queue;
  Clock::duration interval;
  std::function<void()> fn;
  std::mutex runMu;  // held through a run of fn
  std::atomic<bool> cancelled{false};
  WorkItemPtr next;  // guarded by runMu
};

RepeatingTimer::RepeatingTimer(SerialQueue& queue, Clock::duration first, Clock::duration interval,
                               std::function<void()> fn)
    : queue_(queue),
      state_(std::make_shared<State>(queue, std::max(interval, Clock::duration(1)), std::move(fn))) {
  std::lock_guard lk(state_->runMu);
  schedule(state_, queue.clock().now() + first);
}

RepeatingTimer::~RepeatingTimer() { cancel(); }

void RepeatingTimer::cancel() {
  state_->cancelled.store(true);
  if (queue_.isCurrent()) {
    // Inside fn (or other work of the queue): nothing is running that could be waited for
    // without waiting for ourselves; the next run is cancelled below.
    if (state_->next) state_->next->cancel();
    return;
  }
  std::lock_guard lk(state_->runMu);
  if (state_->next) state_->next->cancel();
}

void RepeatingTimer::schedule(const std::shared_ptr<State>& s, Clock::time_point due) {
  std::weak_ptr<State> weak = s;
  s->next = std::make_shared<WorkItem>([weak, due] {
    std::shared_ptr<State> st = weak.lock();
    if (!st) return;
    std::lock_guard lk(st->runMu);
    if (st->cancelled.load()) return;
    st->fn();
    if (st->cancelled.load()) return;
    // The next due time after now, on the grid of first + k * interval.
    Clock::time_point next = due + st->interval;
    const Clock::time_point now = st->queue.clock().now();
    if (next <= now) next += ((now - next) / st->interval + 1) * st->interval;
    schedule(st, next);
  });
  s->queue.asyncAfter(due - s->queue.clock().now(), s->next);
}

}  // namespace mossgate::deskagent
