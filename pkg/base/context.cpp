#include "pkg/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace mossgate::base {

struct Context::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;       // signalled when done
  std::condition_variable callbackFinished;  // signalled after each callback returns
  bool done = false;
  std::string_view err;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t running = 0;  // id of the callback being run, 0 when none
  std::thread::id runningOn;
};

namespace {

// One thread that finishes contexts whose deadline has come. It is allocated once and
// never destroyed, so exiting the process never waits for it or races its teardown; it
// holds only weak references, so it keeps no context alive.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* timer = new DeadlineTimer;
    return *timer;
  }

  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

  std::uint64_t add(SteadyTime when, std::weak_ptr<Context> ctx) {
    std::lock_guard lk(mu_);
    std::uint64_t id = ++nextId_;
    bool earliest = entries_.empty() || when < entries_.begin()->first.first;
    entries_.emplace(Key{when, id}, std::move(ctx));
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    } else if (earliest) {
      cv_.notify_one();
    }
    return id;
  }

  void remove(SteadyTime when, std::uint64_t id) {
    std::lock_guard lk(mu_);
    entries_.erase(Key{when, id});
  }

 private:
  using Key = std::pair<SteadyTime, std::uint64_t>;

  DeadlineTimer() = default;

  [[noreturn]] void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto it = entries_.begin();
      const SteadyTime when = it->first.first;  // a copy: the entry may go while we wait
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      std::weak_ptr<Context> weak = std::move(it->second);
      entries_.erase(it);
      lk.unlock();
      if (auto ctx = weak.lock()) ctx->cancel();  // past its deadline: finishes as exceeded
      weak.reset();
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, std::weak_ptr<Context>> entries_;
  std::uint64_t nextId_ = 0;
  bool started_ = false;
};

// now + d, saturating at the ends of the clock's range (negative d gives now).
SteadyTime after(std::chrono::nanoseconds d) {
  auto now = std::chrono::steady_clock::now();
  if (d <= std::chrono::nanoseconds::zero()) return now;
  if (d >= SteadyTime::max() - now) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(d);
}

}  // namespace

Context::Context(Private, std::optional<SteadyTime> deadline)
    : state_(std::make_unique<State>()), deadline_(deadline) {}

Context::~Context() {
  if (timerId_) DeadlineTimer::get().remove(*deadline_, timerId_);
  parentReg_.reset();
}

ContextPtr Context::background() {
  static const ContextPtr* bg = [] {
    auto* p = new ContextPtr(std::make_shared<Context>(Private{}, std::nullopt));
    (*p)->never_ = true;
    return p;
  }();
  return *bg;
}

ContextPtr Context::makeChild(const ContextPtr& parent, std::optional<SteadyTime> deadline) {
  if (parent && parent->deadline_ && (!deadline || *parent->deadline_ < *deadline))
    deadline = parent->deadline_;
  auto child = std::make_shared<Context>(Private{}, deadline);
  if (parent && !parent->never_) {
    child->parent_ = parent;
    Context* p = parent.get();
    std::weak_ptr<Context> weak = child;
    // The callback runs inside the parent's finish or onDone, so the parent is alive.
    child->parentReg_ = parent->onDone([weak, p] {
      if (auto c = weak.lock()) c->finish(p->err());
    });
  }
  if (deadline && !child->done()) {
    child->timerId_ = DeadlineTimer::get().add(*deadline, child);
  }
  return child;
}

ContextPtr Context::withCancel(const ContextPtr& parent) { return makeChild(parent, std::nullopt); }

ContextPtr Context::withDeadline(const ContextPtr& parent, SteadyTime deadline) {
  return makeChild(parent, deadline);
}

ContextPtr Context::withTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout) {
  return makeChild(parent, after(timeout));
}

bool Context::deadlinePassed() const {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

void Context::cancel() { finish(kCanceled); }

void Context::finish(std::string_view why) {
  if (never_) return;
  // A context whose deadline has passed already reads as exceeded (see done()); keep
  // what callers may have seen.
  // Store one of the constants, never a view into the caller's string.
  why = (why == kDeadlineExceeded || deadlinePassed()) ? kDeadlineExceeded : kCanceled;
  std::unique_lock lk(state_->mu);
  if (state_->done) return;
  state_->done = true;
  state_->err = why;
  state_->cv.notify_all();
  while (!state_->callbacks.empty()) {
    auto it = state_->callbacks.begin();
    std::uint64_t id = it->first;
    std::function<void()> fn = std::move(it->second);
    state_->callbacks.erase(it);
    state_->running = id;
    state_->runningOn = std::this_thread::get_id();
    lk.unlock();
    fn();
    fn = nullptr;  // release captures outside the lock
    lk.lock();
    state_->running = 0;
    state_->callbackFinished.notify_all();
  }
}

bool Context::done() const {
  {
    std::lock_guard lk(state_->mu);
    if (state_->done) return true;
  }
  return deadlinePassed();
}

std::string Context::err() const {
  {
    std::lock_guard lk(state_->mu);
    if (state_->done) return std::string(state_->err);
  }
  return deadlinePassed() ? std::string(kDeadlineExceeded) : std::string();
}

bool Context::waitFor(std::chrono::nanoseconds timeout) const {
  SteadyTime until = after(timeout);
  if (deadline_ && *deadline_ < until) until = *deadline_;
  {
    std::unique_lock lk(state_->mu);
    state_->cv.wait_until(lk, until, [&] { return state_->done; });
    if (state_->done) return true;
  }
  return deadlinePassed();
}

void Context::wait() const {
  std::unique_lock lk(state_->mu);
  if (deadline_) {
    state_->cv.wait_until(lk, *deadline_, [&] { return state_->done; });
  } else {
    state_->cv.wait(lk, [&] { return state_->done; });
  }
}

Context::Registration Context::onDone(std::function<void()> fn) {
  if (!fn || never_) return {};
  {
    std::lock_guard lk(state_->mu);
    if (!state_->done) {
      std::uint64_t id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(weak_from_this(), id);
    }
  }
  fn();
  return {};
}

void Context::unregister(std::uint64_t id) {
  std::unique_lock lk(state_->mu);
  if (state_->callbacks.erase(id)) return;
  // Already taken by finish: wait until it has returned, unless this is that very call.
  if (state_->running == id && state_->runningOn != std::this_thread::get_id()) {
    state_->callbackFinished.wait(lk, [&] { return state_->running != id; });
  }
}

Context::Registration::Registration(Registration&& other) noexcept
    : ctx_(std::move(other.ctx_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    ctx_ = std::move(other.ctx_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  if (id_ != 0) {
    if (auto ctx = ctx_.lock()) ctx->unregister(id_);
  }
  ctx_.reset();
  id_ = 0;
}

}  // namespace mossgate::base
