// Tests only: a main loop run on a thread of its own, as the agent's main thread runs it.
// onMain runs a function on the loop and returns its result once it has run.
#pragma once

#include <future>
#include <thread>
#include <type_traits>

#include "pkg/deskagent/loop/mainloop.h"

namespace mossgate::deskagent {

class LoopThread {
 public:
  LoopThread() : thread_([this] { loop_.run(); }) {}
  ~LoopThread() {
    loop_.quit();
    thread_.join();
  }
  LoopThread(const LoopThread&) = delete;
  LoopThread& operator=(const LoopThread&) = delete;

  MainLoop& loop() { return loop_; }

  template <class F>
  auto onMain(F f) {
    std::promise<decltype(f())> p;
    auto fut = p.get_future();
    loop_.onMain([&] {
      if constexpr (std::is_void_v<decltype(f())>) {
        f();
        p.set_value();
      } else {
        p.set_value(f());
      }
    });
    return fut.get();
  }

 private:
  MainLoop loop_;
  std::thread thread_;
};

}  // namespace mossgate::deskagent
