#include "pkg/termhost/supervise/stall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include "pkg/termhost/attn/ext_test_support.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using testing::ExtTest;

// With stall supervision: stall time 2 min, automatic continue switched on, agent
// processes alive while alive is set.
class ExtStallTest : public ExtTest {
 protected:
  void extras(AttnCallouts& co) override {
    stall_ = std::make_shared<AttnStall>();
    AttnStall::install(stall_, co);
  }
  void bindExtras() override { stall_->bind(*f_); }
  void startStall() {
    start(8, [this](AttnConfig& c) {
      c.StallAfter = [] { return AttnDuration(2min); };
      c.AutoContinue = [] { return true; };
      c.PidAlive = [this](std::int64_t) { return std::pair{alive_.load(), true}; };
    });
  }
  std::atomic<bool> alive_{true};
  std::shared_ptr<AttnStall> stall_;
};

// An external agent inside a turn whose process lives and that reports nothing for the
// stall time gets a "stalled" item; the entry outlives its expiry while the item stands,
// and goes once the agent is gone.
TEST_F(ExtStallTest, StalledEntryKeptWhileAgentLives) {
  startStall();
  HookEvent busy = ev("PreToolUse", "s1");
  busy.AgentPid = 4242;
  ASSERT_EQ(hook(busy).reason, "");
  ASSERT_TRUE(entry("claude", "s1"));
  EXPECT_TRUE(entry("claude", "s1")->a.x.ext);
  clock_.advance(119s);
  tick();
  EXPECT_FALSE(entry("claude", "s1")->a.hasItem());
  clock_.advance(1s);
  tick();
  auto e = entry("claude", "s1");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->a.hasItem());
  EXPECT_EQ(e->a.kind, "stalled");
  EXPECT_EQ(e->a.state, kAttnWaiting);
  EXPECT_EQ(e->a.src, "hook");
  // Far past the 1800 s of silence that would end it, it stays while the agent lives.
  clock_.advance(3600s);
  tick();
  e = entry("claude", "s1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->a.kind, "stalled");
  // The agent is gone: nothing keeps the silent entry any more.
  alive_ = false;
  tick();
  EXPECT_FALSE(entry("claude", "s1"));

  // A turn that ended is no stall, however long the silence.
  alive_ = true;
  HookEvent done = ev("PreToolUse", "s2");
  done.AgentPid = 4343;
  ASSERT_EQ(hook(done).reason, "");
  done.Event = "Stop";
  ASSERT_EQ(hook(done).reason, "");
  clock_.advance(599s);
  tick();
  e = entry("claude", "s2");
  ASSERT_TRUE(e);
  EXPECT_NE(e->a.kind, "stalled");
  clock_.advance(1s);
  tick();
  EXPECT_FALSE(entry("claude", "s2"));  // the stopped entry's 600 s
}

// A trusted limit hook gives an external entry a "limit" item that is never armed to
// continue by itself (no terminal to type into), and keeps the stopped entry until 600 s
// after the reset.
TEST_F(ExtStallTest, LimitKeepsEntryUntilAfterResetNeverArmed) {
  startStall();
  const base::SysTime reset = std::chrono::floor<std::chrono::seconds>(clock_.now()) + 1h;
  HookEvent lim = ev("StopFailure", "s1");
  lim.AgentPid = 4242;
  lim.ErrType = "rate_limit";
  lim.Msg = "Claude usage limit reached|" +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(reset.time_since_epoch()).count());
  ASSERT_EQ(hook(lim).reason, "");
  auto e = entry("claude", "s1");
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->a.x.ext);
  EXPECT_EQ(e->a.kind, "limit");
  EXPECT_EQ(e->a.x.until, reset);
  EXPECT_FALSE(e->a.x.autoCont);
  // The same hook on a terminal session's state (not external) is armed.
  attnSess own = e->a;
  own.x.ext = false;
  locked([&] {
    stall_->attnLimitFromHook(own, clock_.now(), lim);
    return 0;
  });
  EXPECT_TRUE(own.x.autoCont);

  clock_.advance(reset + 599s - clock_.now());
  tick();
  e = entry("claude", "s1");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->a.kind, "limit");
  EXPECT_FALSE(e->a.x.autoCont);
  clock_.advance(1s);
  tick();
  EXPECT_FALSE(entry("claude", "s1"));
}

}  // namespace
}  // namespace mossgate::termhost
