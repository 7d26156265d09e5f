// A bounded, closable queue between threads, in the manner of a Go channel.
//
// send blocks while the queue is full, recv while it is empty; both give up at a
// deadline or when a context is done, and neither blocks once the channel is closed.
// After close, recv still yields the queued values and then reports Closed; a queued
// value is also delivered when ctx is already done. All members are thread-safe. A
// channel must outlive every call on it.
//
// Capacity 0 makes a rendezvous, like an unbuffered Go channel: no value ever waits in
// the channel, a send completes only when a receiver takes its value, and a sender that
// gives up (deadline, ctx, close) takes its value back undelivered. trySend succeeds only
// when a receiver is already waiting, tryRecv only when a sender is. A receiver that
// finds a sender waiting takes its value even when ctx is already done.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "pkg/base/context.h"

namespace mossgate::base {

enum class ChanStatus { Ok, Closed, Timeout, Cancelled };

template <class T>
class Channel {
 public:
  // capacity 0 makes a rendezvous (see above).
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v unless the channel is full or closed; never blocks.
  bool trySend(T v) {
    std::lock_guard lk(mu_);
    if (capacity_ == 0) return !closed_ && handToReceiverLocked(v);
    if (closed_ || q_.size() >= capacity_) return false;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
    return true;
  }

  // Waits for room until the deadline or until ctx (may be null) is done.
  ChanStatus send(T v, SteadyTime deadline, const ContextPtr& ctx = nullptr) {
    auto reg = watch(ctx);  // before the lock: its callback takes mu_
    std::unique_lock lk(mu_);
    if (capacity_ == 0) return sendRendezvousLocked(lk, v, deadline, ctx);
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
    if (capacity_ == 0) return takeFromSenderLocked();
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
    if (capacity_ == 0) return recvRendezvousLocked(lk, deadline, ctx);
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
  // Values queued; always 0 for a rendezvous.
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

  // A sender waiting at a rendezvous; taken is set by the receiver that moved v out.
  struct offer {
    T v;
    bool taken = false;
  };
  // A receiver waiting at a rendezvous; v is filled by the sender that hands over.
  struct slot {
    std::optional<T> v;
  };

  // Gives v to the longest-waiting receiver, if any.
  bool handToReceiverLocked(T& v) {
    if (receivers_.empty()) return false;
    receivers_.front()->v.emplace(std::move(v));
    receivers_.pop_front();
    notEmpty_.notify_all();  // each receiver looks at its own slot
    return true;
  }
  // Takes the value of the longest-waiting sender, if any.
  std::optional<T> takeFromSenderLocked() {
    if (senders_.empty()) return std::nullopt;
    auto o = std::move(senders_.front());
    senders_.pop_front();
    o->taken = true;
    notFull_.notify_all();  // each sender looks at its own offer
    return std::move(o->v);
  }
  // Why a waiting party gives up, or nullopt to go on waiting.
  std::optional<ChanStatus> giveUpLocked(const ContextPtr& ctx, bool timedOut) const {
    if (closed_) return ChanStatus::Closed;
    if (ctx && ctx->done()) return ChanStatus::Cancelled;
    if (timedOut) return ChanStatus::Timeout;
    return std::nullopt;
  }
  template <class Q, class P>
  static void withdraw(Q& q, const P& p) {
    for (auto it = q.begin(); it != q.end(); ++it) {
      if (*it == p) {
        q.erase(it);
        return;
      }
    }
  }

  ChanStatus sendRendezvousLocked(std::unique_lock<std::mutex>& lk, T& v, SteadyTime deadline,
                                  const ContextPtr& ctx) {
    if (auto st = giveUpLocked(ctx, false)) return *st;
    if (handToReceiverLocked(v)) return ChanStatus::Ok;
    auto o = std::make_shared<offer>(offer{std::move(v)});
    senders_.push_back(o);
    bool timedOut = false;
    for (;;) {
      if (o->taken) return ChanStatus::Ok;
      if (auto st = giveUpLocked(ctx, timedOut)) {
        withdraw(senders_, o);
        return *st;
      }
      timedOut = notFull_.wait_until(lk, deadline) == std::cv_status::timeout;
    }
  }

  std::pair<ChanStatus, std::optional<T>> recvRendezvousLocked(std::unique_lock<std::mutex>& lk,
                                                                SteadyTime deadline, const ContextPtr& ctx) {
    if (auto v = takeFromSenderLocked()) return {ChanStatus::Ok, std::move(v)};
    if (auto st = giveUpLocked(ctx, false)) return {*st, std::nullopt};
    auto s = std::make_shared<slot>();
    receivers_.push_back(s);
    bool timedOut = false;
    for (;;) {
      if (s->v) return {ChanStatus::Ok, std::move(s->v)};
      if (auto st = giveUpLocked(ctx, timedOut)) {
        withdraw(receivers_, s);
        return {*st, std::nullopt};
      }
      timedOut = notEmpty_.wait_until(lk, deadline) == std::cv_status::timeout;
    }
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> q_;
  std::deque<std::shared_ptr<offer>> senders_;   // rendezvous only
  std::deque<std::shared_ptr<slot>> receivers_;  // rendezvous only
  bool closed_ = false;
};

}  // namespace mossgate::base
