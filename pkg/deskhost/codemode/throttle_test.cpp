#include "pkg/deskhost/codemode/throttle.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mossgate::deskhost::codemode {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using Time = Throttle::Clock::time_point;

// The settings the code-mode authorizer uses.
void configure(Throttle& t) {
  t.FreeAttempts = 4;
  t.Window = 10min;
  t.BaseDelay = 1s;
  t.MaxDelay = 6s;
  t.GateSpacing = 350ms;
  t.GateHorizon = 60s;
  t.MaxSources = 100000;
  t.PauseShort = 20;
  t.ShortWindow = 10min;
  t.PauseLong = 100;
  t.LongWindow = 24h;
}

const Time kT0 = Time(std::chrono::seconds(1700000000));

std::vector<std::string> keys(const std::string& uid, const std::string& ip = "") {
  std::vector<std::string> k{"uid:" + uid};
  if (!ip.empty()) k.push_back("ip:" + ip);
  return k;
}

TEST(CodeThrottle, PerSourceDelaysGrowThenCap) {
  Throttle t;
  configure(t);
  const auto k = keys("c1");
  const milliseconds want[] = {0ms, 0ms, 0ms, 0ms, 1s, 2s, 4s, 6s, 6s};
  for (std::size_t i = 0; i < std::size(want); ++i) {
    auto v = t.Failure(k, kT0 + std::chrono::seconds(i));  // a second apart: the gate costs nothing
    EXPECT_EQ(v.Delay, want[i]) << "failure " << i + 1;
    EXPECT_FALSE(v.Pause);
  }
}

TEST(CodeThrottle, GateSpacesFailuresAtOneInstant) {
  Throttle t;
  configure(t);
  t.MaxDelay = 24h;  // show the gate alone
  const milliseconds want[] = {0ms, 350ms, 700ms};
  for (std::size_t i = 0; i < std::size(want); ++i)
    EXPECT_EQ(t.Failure(keys("c" + std::to_string(i)), kT0).Delay, want[i]);
  // The gate never reserves beyond the horizon.
  Throttle::Duration last{};
  for (int i = 0; i < 400; ++i) last = t.Repeat(keys("r"), kT0);
  EXPECT_EQ(last, 60s);
  // Under the authorizer's settings every delay is capped at 6 s.
  Throttle u;
  configure(u);
  for (int i = 0; i < 30; ++i) last = u.Failure({}, kT0).Delay;
  EXPECT_EQ(last, 6s);
}

TEST(CodeThrottle, LargerOfUidAndIpWins) {
  Throttle t;
  configure(t);
  // The address fails six times under other identities, the identity once.
  for (int i = 0; i < 6; ++i) t.Failure(keys("other" + std::to_string(i), "192.0.2.1"), kT0 + std::chrono::seconds(i));
  EXPECT_EQ(t.Failure(keys("c1", "192.0.2.1"), kT0 + 10s).Delay, 4s);  // ip's 7th
  EXPECT_EQ(t.Failure(keys("c1"), kT0 + 20s).Delay, 0s);                // uid's 2nd
  // Repeat costs what the next failure would, recording nothing.
  EXPECT_EQ(t.Repeat(keys("x", "192.0.2.1"), kT0 + 30s), 6s);
  EXPECT_EQ(t.Repeat(keys("x", "192.0.2.1"), kT0 + 40s), 6s);
  EXPECT_EQ(t.Repeat(keys("c1"), kT0 + 50s), 0s);
}

TEST(CodeThrottle, OldFailuresLeaveTheSourceButStayGlobal) {
  Throttle t;
  configure(t);
  const auto k = keys("c1");
  Time now = kT0;
  // 19 failures within 10 minutes: no pause yet.
  for (int i = 0; i < 19; ++i) EXPECT_FALSE(t.Failure(k, now += 1s).Pause);
  // Eleven minutes on the source is fresh again, but the global list counts on.
  now += 11min;
  auto v = t.Failure(k, now);
  EXPECT_EQ(v.Delay, 0s);
  EXPECT_FALSE(v.Pause);
  // Spread out, the 100th failure in 24 hours asks for a pause.
  int n = 20;
  while (n < 99) {
    now += 11min;
    EXPECT_FALSE(t.Failure(keys("s" + std::to_string(n)), now).Pause) << n;
    ++n;
  }
  EXPECT_TRUE(t.Failure(keys("s99"), now += 11min).Pause);
  // After Reset (a new code) the list starts over.
  t.Reset();
  EXPECT_FALSE(t.Failure(keys("s100"), now += 11min).Pause);
  // Entries older than 24 hours stop counting.
  Throttle u;
  configure(u);
  for (int i = 0; i < 99; ++i) u.Failure({}, kT0 + std::chrono::minutes(11 * i));
  EXPECT_FALSE(u.Failure({}, kT0 + 24h + 1min).Pause);
}

TEST(CodeThrottle, TwentyQuickFailuresFromAnySourcesPause) {
  Throttle t;
  configure(t);
  for (int i = 0; i < 19; ++i)
    EXPECT_FALSE(t.Failure(keys("c" + std::to_string(i), "198.51.100." + std::to_string(i)), kT0 + std::chrono::seconds(i)).Pause);
  EXPECT_TRUE(t.Failure(keys("c19"), kT0 + 19s).Pause);
}

TEST(CodeThrottle, SuccessForgetsOnlyTheTwoSources) {
  Throttle t;
  configure(t);
  const auto k = keys("c1", "192.0.2.1");
  for (int i = 0; i < 5; ++i) t.Failure(k, kT0 + std::chrono::seconds(i));
  for (int i = 0; i < 5; ++i) t.Failure(keys("c2"), kT0 + std::chrono::seconds(10 + i));
  // Repeats record nothing: the sixth failure still costs 2 s afterwards.
  for (int i = 0; i < 10; ++i) t.Repeat(keys("c2"), kT0 + 20s);
  t.Success(k);
  EXPECT_EQ(t.Failure(k, kT0 + 30s).Delay, 0s);
  EXPECT_EQ(t.Failure(keys("c2"), kT0 + 40s).Delay, 2s);
  // The global list kept every failure: 12 so far, 8 more within 10 minutes pause.
  bool pause = false;
  for (int i = 0; i < 8; ++i) pause = t.Failure(keys("n" + std::to_string(i)), kT0 + std::chrono::seconds(50 + i)).Pause;
  EXPECT_TRUE(pause);
}

TEST(CodeThrottle, FullTableStillCountsGlobally) {
  Throttle t;
  configure(t);
  t.MaxSources = 1000;
  t.ShortWindow = 24h;
  t.PauseShort = 1009;
  t.PauseLong = 1000000;
  for (int i = 0; i < 1000; ++i) t.Failure(keys("c" + std::to_string(i)), kT0);
  EXPECT_EQ(t.trackedSources(), 1000u);
  Time now = kT0 + 1h;  // past the gate
  for (int i = 0; i < 8; ++i) {
    auto v = t.Failure(keys("new"), now += 1s);
    EXPECT_EQ(v.Delay, 0s) << i;
    EXPECT_FALSE(v.Pause) << i;
  }
  EXPECT_EQ(t.trackedSources(), 1000u);
  // The global list counted the untracked source's failures: this is the 1009th.
  EXPECT_TRUE(t.Failure(keys("new"), now += 1s).Pause);
}

TEST(CodeThrottle, SweepForgetsStaleSources) {
  Throttle t;
  configure(t);
  for (int i = 0; i < 300; ++i) t.Failure(keys("old" + std::to_string(i)), kT0);
  EXPECT_EQ(t.trackedSources(), 300u);
  Time now = kT0 + 11min;
  for (int i = 0; i < 211; ++i) t.Failure(keys("fresh"), now);
  EXPECT_EQ(t.trackedSources(), 301u);
  t.Failure(keys("fresh"), now);  // the 512th call sweeps
  EXPECT_EQ(t.trackedSources(), 1u);
}

TEST(CodeThrottle, WithTheAuthorizersLimit) {
  Throttle t;
  configure(t);
  for (int i = 0; i < 100000; ++i) t.Failure(keys("c" + std::to_string(i)), kT0);
  ASSERT_EQ(t.trackedSources(), 100000u);
  Time now = kT0 + 2h;
  t.Reset();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t.Failure(keys("late"), now += 1s).Delay, 0s);
  // Within ten minutes the fresh global list pauses at 20 even for an untracked source.
  bool pause = false;
  for (int i = 0; i < 14; ++i) pause = t.Failure(keys("late"), now += 1s).Pause;
  EXPECT_TRUE(pause);
}

}  // namespace
}  // namespace mossgate::deskhost::codemode
