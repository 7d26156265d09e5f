#include "pkg/base/clock.h"

#include <ctime>

namespace mossgate::base {

SuspendClock::time_point SuspendClock::now() noexcept {
  timespec ts{};
  if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0) {
    // Only an unsupported clock id fails; fall back to a clock that at least never
    // goes backwards.
    return time_point(std::chrono::duration_cast<duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
  return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

}  // namespace mossgate::base
