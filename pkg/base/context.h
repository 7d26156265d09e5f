// Cancellation and deadlines shared by a tree of tasks, in the manner of Go's context.
//
// A Context is done when it is cancelled, when its deadline passes, or when its parent
// is done. Contexts are shared through ContextPtr and are thread-safe. Every blocking
// wait in the daemon takes one (or a deadline), so that stopping a component unblocks
// all of its tasks.
//
// Deadlines are watched by one shared timer thread, started on first use. It never keeps
// the process from exiting: it holds only weak references and is never joined. A child
// keeps its parent alive; a parent holds its children only weakly, so dropping a child
// releases it even while the parent lives on. The timer thread does not survive fork: a
// forked child that does not exec sees deadlines through done(), err() and the waits,
// but no onDone callback fires there for a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Error texts of a done context.
  static constexpr std::string_view kCanceled = "context canceled";
  static constexpr std::string_view kDeadlineExceeded = "context deadline exceeded";

  // A context that is never done (one shared instance).
  static ContextPtr background();
  // A child that is done when cancel() is called or the parent is done. Its deadline is
  // the parent's.
  static ContextPtr withCancel(const ContextPtr& parent);
  // A child that is also done at the deadline (the earlier of its own and the parent's).
  static ContextPtr withDeadline(const ContextPtr& parent, SteadyTime deadline);
  static ContextPtr withTimeout(const ContextPtr& parent, std::chrono::nanoseconds timeout);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Marks the context and its descendants done with kCanceled (no-op when already done;
  // kDeadlineExceeded when the deadline has already passed).
  void cancel();
  // True once done (a passed deadline counts even before any waiter noticed it).
  bool done() const;
  // "" while not done, else kCanceled or kDeadlineExceeded. Once not empty it never
  // changes.
  std::string err() const;
  std::optional<SteadyTime> deadline() const { return deadline_; }

  // Blocks until done or until the timeout passes; true when done.
  bool waitFor(std::chrono::nanoseconds timeout) const;
  // Blocks until done (returns at the deadline when there is one).
  void wait() const;

  // Runs fn once when the context becomes done (at once, on this thread, when it already
  // is). fn runs on the thread that cancels, or on the timer thread for deadlines; it must
  // not block. The returned handle unregisters fn when reset or destroyed; once reset
  // returns, fn is not running and will not run (unless reset is called from inside fn).
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    void reset();

   private:
    friend class Context;
    Registration(std::weak_ptr<Context> ctx, std::uint64_t id) : ctx_(std::move(ctx)), id_(id) {}
    std::weak_ptr<Context> ctx_;
    std::uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn);

 private:
  struct Private {};

 public:
  Context(Private, std::optional<SteadyTime> deadline);

 private:
  static ContextPtr makeChild(const ContextPtr& parent, std::optional<SteadyTime> deadline);
  bool deadlinePassed() const;
  void finish(std::string_view why);
  void unregister(std::uint64_t id);

  struct State;
  std::unique_ptr<State> state_;
  std::optional<SteadyTime> deadline_;
  std::uint64_t timerId_ = 0;  // entry in the shared timer, 0 when none
  bool never_ = false;         // background(): never done, children need no registration
  ContextPtr parent_;
  Registration parentReg_;
};

}  // namespace mossgate::base
