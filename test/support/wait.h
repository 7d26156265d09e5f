// Waiting in tests: a condition polled until it holds or a deadline passes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mossgate::testsupport {

// True once cond holds, polled every 10 ms; after limit, cond's last answer.
inline bool eventually(const std::function<bool()>& cond,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace mossgate::testsupport
