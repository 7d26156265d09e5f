// The WebRTC stack's threads: one RTC thread that runs the event loop owning every
// pipeline (all calls into the stack are posted to it), and one dispatcher thread from
// which every callback reaches its user, in the order the events happened.
//
// Callbacks are copies made when the event happened; they run on the dispatcher thread,
// never under a lock of this package, and may call any method of a peer or channel
// (including close). Work posted to the RTC thread must not wait for the dispatcher.
//
// Lifetime: peers hold their engine; the engine's threads end when the last holder lets
// it go (possibly from one of its own threads: nothing then joins itself). Thread-safe;
// not copyable.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace mossgate::rtc {

class Engine {
 public:
  // Starts the two threads (and initializes the media library once per process).
  static std::expected<std::shared_ptr<Engine>, std::string> Start();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Builds and drops one throw-away peer on the RTC thread, so that the first real peer
  // does not pay for loading and initializing the stack (about half a second). Returns
  // at once; WaitWarm waits for it.
  void Warm();
  bool WaitWarm(std::chrono::milliseconds timeout);

  // Runs fn on the RTC thread, soon; fn is dropped unrun when the engine stops first.
  void post(std::function<void()> fn);
  // Runs fn on the RTC thread after delay.
  void postAfter(std::chrono::milliseconds delay, std::function<void()> fn);
  // Runs fn on the RTC thread and waits for it up to timeout; false when it did not run
  // in time (it may still run later: capture by value).
  bool call(std::function<void()> fn, std::chrono::milliseconds timeout);
  // Runs fn on the dispatcher thread, after every callback queued before it.
  void dispatch(std::function<void()> fn);
  // Whether the caller runs on the RTC thread or on the dispatcher.
  bool onRtcThread() const;
  bool onDispatcher() const;

  struct State;

 private:
  Engine() = default;
  std::shared_ptr<State> st_;
};

}  // namespace mossgate::rtc
