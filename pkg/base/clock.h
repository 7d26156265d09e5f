// A clock whose intervals include the time the machine was suspended.
//
// std::chrono::steady_clock stops while the machine sleeps, so a wait that planned 30
// seconds and lasted an hour of suspend looks like 30 seconds by it. SuspendClock reads
// CLOCK_BOOTTIME: monotonic, unaffected by changes of the wall clock, and it keeps
// counting through suspend. Use it where "how long has really passed" matters (sleep
// detection, ages and spacings that must survive a suspend). Thread-safe; never throws.
#pragma once

#include <chrono>

namespace mossgate::base {

struct SuspendClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SuspendClock, duration>;
  static constexpr bool is_steady = true;

  static time_point now() noexcept;
};

}  // namespace mossgate::base
