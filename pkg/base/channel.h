// A bounded, closable queue between threads, in the manner of a buffered Go channel.
//
// send blocks while the queue is full, recv while it is empty; both give up at a
// deadline or when a context is done, and neither blocks once the channel is closed.
// After close, recv still yields the queued values and then reports Closed; a queued
// value is also delivered when ctx is already done. All members are thread-safe. A
// channel must outlive every call on it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/base/context.h"

namespace mossgate::base {

enum class ChanStatus { Ok, Closed, Timeout, Cancelled };

template <class T>
class Channel {
 public:
  // capacity must be at least 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v unless the channel is full or closed; never blocks.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for room until the deadline or until ctx (may be null) is done.
  ChanStatus send(T v, SteadyTime deadline, const ContextPtr& ctx = nullptr) {
    auto reg = watch(ctx);  // before the lock: its callback takes mu_
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return ChanStatus::Closed;
      if (ctx && ctx->done()) return ChanStatus::Cancelled;
      if (q_.size() < capacity_) {
        q_.push_back(std::move(v));
        notEmpty_.notify_one();
        return ChanStatus::Ok;
      }
      if (notFull_.wait_until(lk, deadline) == std::cv_status::timeout &&
          q_.size() >= capacity_ && !closed_)
        return (ctx && ctx->done()) ? ChanStatus::Cancelled : ChanStatus::Timeout;
    }
  }

  std::optional<T> tryRecv() {
    std::lock_guard lk(mu_);
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }

  // Waits for a value until the deadline or until ctx (may be null) is done. Queued
  // values are delivered even after close.
  std::pair<ChanStatus, std::optional<T>> recv(SteadyTime deadline, const ContextPtr& ctx = nullptr) {
    auto reg = watch(ctx);  // before the lock: its callback takes mu_
    std::unique_lock lk(mu_);
    for (;;) {
      if (!q_.empty()) {
        T v = std::move(q_.front());
        q_.pop_front();
        notFull_.notify_one();
        return {ChanStatus::Ok, std::move(v)};
      }
      if (closed_) return {ChanStatus::Closed, std::nullopt};
      if (ctx && ctx->done()) return {ChanStatus::Cancelled, std::nullopt};
      if (notEmpty_.wait_until(lk, deadline) == std::cv_status::timeout && q_.empty() && !closed_)
        return {(ctx && ctx->done()) ? ChanStatus::Cancelled : ChanStatus::Timeout, std::nullopt};
    }
  }

  // Ends sending; wakes every waiter. Idempotent.
  void close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  // Wakes the waiters when ctx becomes done. Called without mu_ held, since the callback
  // takes mu_ and may run at once.
  Context::Registration watch(const ContextPtr& ctx) {
    if (!ctx) return {};
    return ctx->onDone([this] {
      std::lock_guard lk(mu_);
      notEmpty_.notify_all();
      notFull_.notify_all();
    });
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace mossgate::base
