#include "pkg/base/clock.h"

#include <ctime>
#include <thread>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using namespace std::chrono_literals;

TEST(SuspendClock, CountsFromBootAndNeverGoesBack) {
  // Boot time includes every suspend, so it is never behind the monotonic clock, which
  // leaves them out.
  timespec mono{};
  ASSERT_EQ(::clock_gettime(CLOCK_MONOTONIC, &mono), 0);
  auto a = SuspendClock::now();
  EXPECT_GE(a.time_since_epoch(), std::chrono::seconds(mono.tv_sec) + std::chrono::nanoseconds(mono.tv_nsec));
  auto prev = a;
  for (int i = 0; i < 1000; ++i) {
    auto t = SuspendClock::now();
    ASSERT_GE(t, prev);
    prev = t;
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(SuspendClock::now() - a, 20ms);
}

}  // namespace
}  // namespace mossgate::base
