#include "pkg/deskagent/core/vdmachine.h"

#include <gtest/gtest.h>

namespace mossgate::deskagent {
namespace {

using S = VDMachine::State;
using std::nullopt;

const VDConfig hd{true, 1920, 1080, false, false};
const VDCapability yes = VDCapability::yes();
constexpr double t0 = 1'700'000'000;

// A machine driven by a clock of its own; each verb runs one step or one report.
struct Drive {
  VDMachine m;
  double now = t0;
  VDConfig config = hd;
  int monitors = 0;

  VDAction step() { return m.step(now, config, nullopt, yes, monitors); }
  VDAction at(double t) {
    now = t;
    return step();
  }
  // Steps until a create, two seconds apart; the create's time.
  double stepUntilCreate() {
    for (int i = 0; i < 400; ++i, now += 2) {
      if (step().createMode() != nullptr) return now;
    }
    ADD_FAILURE() << "no create";
    return now;
  }
  // Creates successfully and returns the time.
  double bringUp() {
    const double t = stepUntilCreate();
    m.created(true, "", now);
    m.confirmedOnline();
    return t;
  }
};

TEST(VDMachine, HeadlessCreatesAfterTheSettleWait) {
  Drive r;
  EXPECT_EQ(r.step(), VDAction::none());
  EXPECT_EQ(r.m.state(), S::waiting);
  EXPECT_EQ(r.m.reason(), "no display connected; creating one");
  EXPECT_EQ(r.at(t0 + 4), VDAction::none());
  EXPECT_EQ(r.m.generation(), 0);
  EXPECT_EQ(r.at(t0 + 5), VDAction::create(VDMode{1920, 1080, false, 60}));
  EXPECT_EQ(r.m.generation(), 1);
  EXPECT_EQ(r.m.state(), S::waiting);
  EXPECT_EQ(r.m.reason(), "creating");
  r.m.created(true, "", r.now);
  EXPECT_EQ(r.m.state(), S::active);
  EXPECT_EQ(r.m.live(), (VDMode{1920, 1080, false, 60}));
  EXPECT_EQ(r.at(t0 + 7), VDAction::none());
  EXPECT_EQ(r.m.state(), S::active);
  EXPECT_EQ(r.m.reason(), "");
}

TEST(VDMachine, FailedCreationRetriesWithDoublingDelays) {
  const std::string refused = "WindowServer refused the virtual display (no GUI session?)";
  Drive r;
  const double t = r.stepUntilCreate();
  r.m.created(false, refused, t);
  EXPECT_EQ(r.m.state(), S::failed);
  EXPECT_EQ(r.m.reason(), refused);
  EXPECT_EQ(r.m.nextAttempt(), t + 10);
  EXPECT_EQ(r.at(t + 4), VDAction::none());
  EXPECT_EQ(r.m.reason(), refused + " (retry in 6 s)");
  EXPECT_EQ(r.at(t + 9.5), VDAction::none());
  EXPECT_EQ(r.m.reason(), refused + " (retry in 1 s)");
  // The settle wait has long passed: the retry creates at once.
  EXPECT_NE(r.at(t + 10).createMode(), nullptr);
  EXPECT_EQ(r.m.generation(), 2);

  // Each failure doubles the delay up to 300 s.
  const double want[] = {20, 40, 80, 160, 300, 300, 300, 300};
  for (double delay : want) {
    const double failedAt = r.now;
    r.m.created(false, "creation failed", failedAt);
    EXPECT_EQ(r.m.nextAttempt() - failedAt, delay);
    EXPECT_EQ(r.at(failedAt + delay - 1), VDAction::none());
    EXPECT_NE(r.at(failedAt + delay).createMode(), nullptr);
  }
  EXPECT_EQ(r.m.failures(), 9);
  EXPECT_EQ(r.m.onlineGraceNow(), 60);
  // A report with nothing pending changes nothing.
  r.m.created(true, "", r.now);
  r.m.created(false, "late", r.now);
  EXPECT_EQ(r.m.state(), S::active);
}

TEST(VDMachine, MonitorDebounceAndFlapWaits) {
  Drive r;
  r.bringUp();
  // Seen once, gone at the next step: nothing happens, no removal is kept.
  r.monitors = 1;
  EXPECT_EQ(r.at(r.now + 2), VDAction::none());
  EXPECT_EQ(r.m.state(), S::active);
  r.monitors = 0;
  EXPECT_EQ(r.at(r.now + 2), VDAction::none());
  EXPECT_TRUE(r.m.removals().empty());

  // Seen for 2 s: destroy, standby, one removal; then 5 s of settle.
  const auto removeOnce = [&] {
    r.monitors = 1;
    EXPECT_EQ(r.at(r.now + 2), VDAction::none());
    EXPECT_EQ(r.at(r.now + 2), VDAction::destroy());
    EXPECT_EQ(r.m.state(), S::standby);
    EXPECT_EQ(r.m.reason(), "a display is connected");
    r.m.destroyed();
    EXPECT_EQ(r.at(r.now + 2), VDAction::none());
    EXPECT_EQ(r.m.state(), S::standby);
    r.monitors = 0;
  };
  removeOnce();
  EXPECT_EQ(r.m.removals().size(), 1u);
  const double gone1 = r.now + 2;
  EXPECT_EQ(r.at(gone1), VDAction::none());
  EXPECT_EQ(r.m.reason(), "no display connected; creating one");
  EXPECT_EQ(r.m.recreateDelay(gone1), 5);
  EXPECT_EQ(r.at(gone1 + 4), VDAction::none());
  EXPECT_NE(r.at(gone1 + 5).createMode(), nullptr);
  r.m.created(true, "", r.now);

  // A second removal: 30 s, counting down.
  removeOnce();
  const double gone2 = r.now + 2;
  EXPECT_EQ(r.at(gone2), VDAction::none());
  EXPECT_EQ(r.m.reason(), "a display was connected and removed repeatedly; creating one in 30 s");
  EXPECT_EQ(r.at(gone2 + 2), VDAction::none());
  EXPECT_EQ(r.m.reason(), "a display was connected and removed repeatedly; creating one in 28 s");
  EXPECT_EQ(r.at(gone2 + 29.5), VDAction::none());
  EXPECT_EQ(r.m.reason(), "a display was connected and removed repeatedly; creating one in 1 s");
  EXPECT_NE(r.at(gone2 + 30).createMode(), nullptr);
  r.m.created(true, "", r.now);

  // A third and later: 120 s.
  removeOnce();
  const double gone3 = r.now + 2;
  EXPECT_EQ(r.at(gone3), VDAction::none());
  EXPECT_EQ(r.m.reason(), "a display was connected and removed repeatedly; creating one in 120 s");
  EXPECT_EQ(r.at(gone3 + 119), VDAction::none());
  EXPECT_NE(r.at(gone3 + 120).createMode(), nullptr);
  r.m.created(true, "", r.now);

  // Removals further back than 300 s from the latest are forgotten.
  EXPECT_EQ(r.m.recreateDelay(r.now + 301), 5);
  r.monitors = 1;
  r.at(r.now + 400);
  EXPECT_EQ(r.m.state(), S::active);  // debounce: nothing yet
  EXPECT_TRUE(r.m.removals().empty());  // the step forgot the old removals
  EXPECT_EQ(r.at(r.now + 2), VDAction::destroy());
  EXPECT_EQ(r.m.removals().size(), 1u);
}

TEST(VDMachine, KeepsTheTenLatestRemovals) {
  Drive r;
  for (int i = 0; i < 11; ++i) {
    r.bringUp();
    r.monitors = 1;
    r.at(r.now + 2);
    EXPECT_EQ(r.at(r.now + 2), VDAction::destroy());
    r.m.destroyed();
    r.monitors = 0;
    r.at(r.now + 2);
  }
  ASSERT_EQ(r.m.removals().size(), 10u);
  EXPECT_EQ(r.m.recreateDelay(r.now), 120);
}

TEST(VDMachine, AlwaysIgnoresMonitorsAndTheSettleWait) {
  Drive r;
  r.config.always = true;
  r.monitors = 2;
  EXPECT_NE(r.step().createMode(), nullptr);
  r.m.created(true, "", r.now);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.at(r.now + 2), VDAction::none());
  EXPECT_EQ(r.m.state(), S::active);
  EXPECT_TRUE(r.m.removals().empty());
}

TEST(VDMachine, SizeChangeRecreatesAtOnceAndResetsTheRetry) {
  Drive r;
  r.bringUp();
  r.m.lost("the virtual display went offline", r.now);
  EXPECT_EQ(r.m.failures(), 1);
  // Recreate, then change the size while active.
  r.stepUntilCreate();
  r.m.created(true, "", r.now);
  EXPECT_EQ(r.m.failures(), 1);  // a successful creation alone does not reset it
  r.config = VDConfig{true, 2560, 1440, true, false};
  EXPECT_EQ(r.at(r.now + 2), VDAction::destroy());
  EXPECT_EQ(r.m.state(), S::waiting);
  EXPECT_EQ(r.m.reason(), "changing the resolution");
  EXPECT_EQ(r.m.failures(), 0);
  r.m.destroyed();
  EXPECT_EQ(r.at(r.now + 0.5), VDAction::create(VDMode{2560, 1440, true, 60}));
  // Without skipSettle the next create would wait again.
  r.m.created(false, "creation failed", r.now);
  EXPECT_EQ(r.at(r.now + 10).createMode() != nullptr, true);
}

TEST(VDMachine, OlderTerminationChangesNothing) {
  Drive r;
  r.bringUp();
  r.m.lost("macOS removed the virtual display", r.now);
  r.stepUntilCreate();
  r.m.created(true, "", r.now);
  ASSERT_EQ(r.m.generation(), 2);
  r.m.terminated(1, r.now);
  EXPECT_EQ(r.m.state(), S::active);
  EXPECT_TRUE(r.m.live().has_value());
  r.m.terminated(2, r.now);
  EXPECT_EQ(r.m.state(), S::failed);
  EXPECT_EQ(r.m.reason(), "macOS removed the virtual display");
  EXPECT_FALSE(r.m.live().has_value());
  // Nothing live: another termination or loss is ignored.
  const double next = r.m.nextAttempt();
  r.m.terminated(2, r.now + 1);
  r.m.lost("x", r.now + 1);
  EXPECT_EQ(r.m.nextAttempt(), next);
}

TEST(VDMachine, DisabledUnavailableAndUnsupported) {
  Drive r;
  r.bringUp();
  EXPECT_EQ(r.m.step(r.now, VDConfig::off, std::string("vdisplay.json: size missing"), yes, 0),
            VDAction::destroy());
  EXPECT_EQ(r.m.state(), S::off);
  EXPECT_EQ(r.m.reason(), "vdisplay.json: size missing");
  r.m.destroyed();
  EXPECT_EQ(r.m.step(r.now, VDConfig::off, nullopt, yes, 0), VDAction::none());
  EXPECT_EQ(r.m.reason(), "");

  EXPECT_EQ(r.m.step(r.now, hd, nullopt, VDCapability::unavailable("not supported on this system"), 0),
            VDAction::none());
  EXPECT_EQ(r.m.state(), S::unavailable);
  EXPECT_EQ(r.m.reason(), "not supported on this system");

  EXPECT_EQ(r.m.step(r.now, VDConfig{true, 1024, 768, false, false}, nullopt, yes, 0), VDAction::none());
  EXPECT_EQ(r.m.state(), S::failed);
  EXPECT_EQ(r.m.reason(), "unsupported size");
}

TEST(VDMachine, ModeCheckSwitchesBetweenActiveAndDegraded) {
  Drive r;
  r.bringUp();
  r.m.modeChecked("macOS shows 1280×720 (1280×720 px), not 1920×1080");
  EXPECT_EQ(r.m.state(), S::degraded);
  r.at(r.now + 2);
  EXPECT_EQ(r.m.state(), S::degraded);
  EXPECT_EQ(r.m.reason(), "macOS shows 1280×720 (1280×720 px), not 1920×1080");
  r.m.modeChecked(nullopt);
  EXPECT_EQ(r.m.state(), S::active);
  EXPECT_EQ(r.m.reason(), "");
  // In another state only the problem is kept.
  r.monitors = 1;
  r.at(r.now + 2);
  r.at(r.now + 2);
  EXPECT_EQ(r.m.state(), S::standby);
  r.m.modeChecked("x");
  EXPECT_EQ(r.m.state(), S::standby);
}

TEST(VDMachine, OnlineGraceDoubles) {
  Drive r;
  const double want[] = {6, 12, 24, 48, 60, 60};
  for (double g : want) {
    EXPECT_EQ(r.m.onlineGraceNow(), g);
    r.stepUntilCreate();
    r.m.created(false, "creation failed", r.now);
  }
}

TEST(VDPresence, ObservesAppearanceAndLoss) {
  using K = VDPresence::Event::Kind;
  VDPresence p;
  p.reset(100);
  EXPECT_EQ(p.observe(nullopt, 200, 6).kind, K::none);
  EXPECT_EQ(p.observe(true, 102, 6).kind, K::cameOnline);
  EXPECT_EQ(p.observe(true, 104, 6).kind, K::none);
  EXPECT_EQ(p.observe(false, 106, 6).kind, K::none);
  EXPECT_EQ(p.observe(false, 108, 6).kind, K::none);
  EXPECT_EQ(p.observe(true, 110, 6).kind, K::none);  // a sighting clears the misses
  EXPECT_EQ(p.observe(false, 112, 6).kind, K::none);
  EXPECT_EQ(p.observe(false, 114, 6).kind, K::none);
  EXPECT_EQ(p.observe(false, 116, 6), (VDPresence::Event{K::lost, false}));

  // Never listed: lost once the grace has passed (strictly more).
  for (double grace : {6.0, 12.0, 60.0}) {
    p.reset(100);
    EXPECT_EQ(p.observe(false, 100 + grace, grace).kind, K::none) << grace;
    EXPECT_EQ(p.observe(false, 100 + grace + 1, grace), (VDPresence::Event{K::lost, true})) << grace;
  }
}

}  // namespace
}  // namespace mossgate::deskagent
