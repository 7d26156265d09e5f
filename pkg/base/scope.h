// Runs a cleanup step when a scope ends, on every way out (return, break, exception):
//   auto closeIt = base::Defer([&] { ::close(fd); });
// Release() cancels it. Not copyable or movable: it belongs to the scope that made it.
#pragma once

#include <utility>

namespace mossgate::base {

template <class Fn>
class [[nodiscard]] ScopeGuard {
 public:
  explicit ScopeGuard(Fn fn) : fn_(std::move(fn)) {}
  ~ScopeGuard() {
    if (armed_) fn_();
  }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

  // The step will not run.
  void Release() { armed_ = false; }

 private:
  Fn fn_;
  bool armed_ = true;
};

template <class Fn>
[[nodiscard]] ScopeGuard<Fn> Defer(Fn fn) {
  return ScopeGuard<Fn>(std::move(fn));
}

}  // namespace mossgate::base
