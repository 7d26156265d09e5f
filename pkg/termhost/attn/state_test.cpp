#include "pkg/termhost/attn/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pkg/termhost/attn/state_test_support.h"
#include "test/support/wait.h"

namespace mossgate::termhost {
namespace {

using testsupport::eventually;

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::AttnFixture;
using testing::QuietProc;

// ---- Settings and texts ------------------------------------------------------------

TEST(AttnConfigTest, NormFillsZeroDurationsAndKeepsNegativeOnes) {
  AttnConfig c;
  c.Tick = -1ms;
  c.Quiet = 5s;
  c.norm();
  EXPECT_EQ(c.Tick, -1ms);
  EXPECT_EQ(c.Quiet, 5s);
  EXPECT_EQ(c.IdleAfter, 60s);
  EXPECT_EQ(c.VisFor, 45s);
  EXPECT_EQ(c.HookWait, 105s);
  EXPECT_EQ(c.ExtHookWait, 105s);
  EXPECT_EQ(c.MinNewAttn, 30s);
  EXPECT_EQ(c.HookQuiet, 30min);
  AttnConfig d;
  d.norm();
  EXPECT_EQ(d.Tick, 500ms);
  EXPECT_EQ(d.Quiet, 3s);
  EXPECT_TRUE(d.enabled());
}

TEST(AttnMsgCutTest, Limits) {
  const std::string m300(300, 'a');
  auto [whole, left] = msgCut(m300, 300);
  EXPECT_EQ(whole, m300);
  EXPECT_EQ(left, 0);

  // Declared one byte longer: a clean prefix of at most 291 bytes and the cut mark.
  auto [cut, left2] = msgCut(m300, 301);
  EXPECT_TRUE(cut.ends_with(kAttnCutMark));
  EXPECT_EQ(cut.size(), 291 + kAttnCutMark.size());
  EXPECT_EQ(left2, 301 - 291);

  // Never splits a character: 2-byte characters cut on a character start.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "\xc3\xa9";
  auto [w, wl] = msgCut(wide, 0);
  EXPECT_TRUE(w.ends_with(kAttnCutMark));
  EXPECT_LE(w.size(), 300u);
  EXPECT_EQ((w.size() - kAttnCutMark.size()) % 2, 0u);
  EXPECT_EQ(wl, 400 - static_cast<std::int64_t>(w.size() - kAttnCutMark.size()));

  // Control characters are shown escaped, so the clean text can grow past the limit.
  std::string ctl(150, '\x01');
  auto [c, cl] = msgCut(ctl, 0);
  EXPECT_LE(c.size(), 300u);
  EXPECT_TRUE(c.ends_with(kAttnCutMark));
  EXPECT_GT(cl, 0);
}

TEST(AttnReqTest, CutsToolAndDetail) {
  HookEvent ev;
  ev.Tool = std::string(100, 't');
  ev.Detail = "$ ls\nline2";
  ev.DetailLen = 20000;
  ev.DetailLines = 400;
  ev.Msg = "hi";
  attnReq r = newAttnReqFromHook("claude", ev);
  EXPECT_EQ(r.attn.size(), 32u);
  EXPECT_EQ(r.tool.size(), 64u);
  EXPECT_TRUE(r.toolCut);
  EXPECT_EQ(r.detailLen, 20000);
  EXPECT_EQ(r.detailLines, 400);
  EXPECT_TRUE(r.detail.ends_with(kAttnCutMark)) << r.detail;
  EXPECT_GT(r.detailHidden, 0);
  EXPECT_EQ(r.hidLns, 400 - 2);
  EXPECT_EQ(r.msg, "hi");

  HookEvent small;
  small.Tool = "Bash";
  small.Detail = "$ ls";
  attnReq s = newAttnReqFromHook("codex", small);
  EXPECT_FALSE(s.toolCut);
  EXPECT_EQ(s.detailHidden, 0);
  EXPECT_EQ(s.hidLns, 0);
  EXPECT_EQ(s.detailLines, 1);
  EXPECT_FALSE(s.detail.ends_with(kAttnCutMark));
}

TEST(AttnDecisionTest, RoomForOneAndSignalsInOrder) {
  auto ch = newAttnDecision();
  EXPECT_TRUE(ch->offer("allow"));
  EXPECT_FALSE(ch->offer("deny"));  // never blocks, the second is dropped
  ch->giveUp();
  EXPECT_EQ(ch->wait(std::chrono::steady_clock::now()), AttnDecisionChan::Woke::Decision);
  EXPECT_EQ(ch->tryTake(), "allow");
  EXPECT_EQ(ch->wait(std::chrono::steady_clock::now()), AttnDecisionChan::Woke::GiveUp);
  EXPECT_EQ(ch->wait(std::chrono::steady_clock::now()), AttnDecisionChan::Woke::Timeout);
  ch->end();
  EXPECT_EQ(ch->wait(std::chrono::steady_clock::now() + 1h), AttnDecisionChan::Woke::End);
  EXPECT_FALSE(ch->tryTake());
}

// ---- Hook events -------------------------------------------------------------------

class AttnStateTest : public AttnFixture {
 protected:
  void SetUp() override {
    start();
    s_ = open("main");
    ASSERT_TRUE(s_);
  }
  SessionPtr s_;
};

TEST_F(AttnStateTest, SessionGetsTokenAndIdleState) {
  attnSess a = state(s_);
  EXPECT_EQ(a.token.size(), 32u);
  EXPECT_EQ(a.state, "idle");
  EXPECT_EQ(a.lastOut, clock_.now());
  auto other = open("second");
  EXPECT_NE(state(other).token, a.token);
}

TEST_F(AttnStateTest, EventsMoveTheState) {
  struct Case {
    std::string event, ntype, agent, state, kind;
    bool channel;
  };
  const std::vector<Case> cases = {
      {"SessionStart", "", "claude", "working", "", false},
      {"Notification", "", "claude", "waiting", "question", false},
      {"UserPromptSubmit", "", "claude", "working", "", false},
      {"Notification", "permission_prompt", "gemini", "waiting", "permission", false},
      {"PreToolUse", "", "gemini", "working", "", false},
      {"Stop", "", "claude", "done", "done", false},
      {"PostToolUse", "", "claude", "working", "", false},
      {"StopFailure", "", "claude", "error", "error", false},
      {"active", "", "codex", "working", "", false},
      {"PermissionRequest", "", "gemini", "waiting", "permission", false},
      {"active", "", "gemini", "working", "", false},
      {"PermissionRequest", "", "claude", "waiting", "permission", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event + "/" + c.agent);
    auto r = hook(event(s_, c.event, c.agent, c.ntype));
    EXPECT_EQ(r.reason, "");
    EXPECT_EQ(r.decide != nullptr, c.channel);
    attnSess a = state(s_);
    EXPECT_EQ(a.state, c.state);
    EXPECT_EQ(a.kind, c.kind);
    EXPECT_EQ(a.agent, c.agent);
    if (!c.kind.empty()) {
      EXPECT_EQ(a.src, "hook");
      EXPECT_EQ(r.id, a.attn);
    }
  }
}

TEST_F(AttnStateTest, Refusals) {
  HookEvent bad = event(s_, "Stop");
  bad.Token += "0";  // differs only in length
  EXPECT_EQ(hook(bad).reason, "token");
  bad.Token = std::string(32, '0');
  EXPECT_EQ(hook(bad).reason, "token");
  HookEvent none = event(s_, "Stop");
  none.Session = "nope";
  EXPECT_EQ(hook(none).reason, "session");
  EXPECT_EQ(hook(event(s_, "SessionEnd")).reason, "event");
  EXPECT_EQ(hook(event(s_, "Notification", "claude", "other_type")).reason, "event");
  HookEvent ext = event(s_, "Stop");
  ext.Ext = true;
  EXPECT_EQ(hook(ext).reason, "session");  // no external sessions are known here
  EXPECT_EQ(state(s_).state, "idle");
}

class AttnOffTest : public AttnFixture {};

TEST_F(AttnOffTest, DisabledRefusesOffAndSpawnsNoState) {
  std::atomic<bool> on{false};
  start([&](AttnConfig& c) { c.Enabled = [&] { return on.load(); }; });
  auto s = open("x");
  EXPECT_TRUE(locked([&] { return f_->stateLocked(*s) == nullptr; }));
  on = true;
  HookEvent e;
  e.Session = "x";
  e.Event = "Stop";
  EXPECT_EQ(hook(e).reason, "session");
  on = false;
  EXPECT_EQ(hook(e).reason, "off");
  stop();
}

TEST_F(AttnStateTest, QueueOfBlockingRequests) {
  auto first = hook(event(s_, "PermissionRequest"));
  ASSERT_TRUE(first.decide);
  std::vector<AttnHookResult> queued;
  for (int i = 0; i < 8; ++i) {
    auto r = hook(event(s_, "PermissionRequest"));
    ASSERT_TRUE(r.decide) << i;
    EXPECT_NE(r.id, first.id);
    queued.push_back(r);
  }
  attnSess a = state(s_);
  EXPECT_EQ(a.queue.size(), 8u);
  EXPECT_EQ(a.attn, first.id);

  // The ninth queued one is refused, counted, and the pending request stays.
  const int before = changes_;
  EXPECT_EQ(hook(event(s_, "PermissionRequest")).reason, "busy");
  a = state(s_);
  EXPECT_EQ(a.overflow, 1);
  EXPECT_EQ(a.queue.size(), 8u);
  EXPECT_GT(changes_, before);

  // A note while a request waits leaves it, its texts and its channel as they were.
  HookEvent note = event(s_, "Notification", "claude");
  note.Msg = "look here";
  EXPECT_EQ(hook(note).reason, "");
  attnSess b = state(s_);
  EXPECT_EQ(b.attn, first.id);
  EXPECT_EQ(b.decide, first.decide);
  EXPECT_EQ(b.msg, a.msg);

  // Withdrawing the open one promotes the oldest queued request.
  EXPECT_EQ(f_->attnHookAbandon(*m_, first.id, first.decide, event(s_, "PermissionRequest")), "");
  EXPECT_FALSE(first.decide->tryTake());  // abandon took its release
  b = state(s_);
  EXPECT_EQ(b.attn, queued[0].id);
  EXPECT_EQ(b.decide, queued[0].decide);
  EXPECT_EQ(b.state, "waiting");
  EXPECT_EQ(b.queue.size(), 7u);
  EXPECT_EQ(b.overflow, 1);  // the queue is not empty

  // Withdrawing a queued one just drops it; an unknown id changes nothing.
  f_->attnHookAbandon(*m_, queued[3].id, queued[3].decide, event(s_, "x"));
  EXPECT_EQ(state(s_).queue.size(), 6u);
  f_->attnHookAbandon(*m_, "unknown", nullptr, event(s_, "x"));
  EXPECT_EQ(state(s_).queue.size(), 6u);

  // A decision offered before the hook gave up still reaches it.
  queued[0].decide->offer("allow");
  EXPECT_EQ(f_->attnHookAbandon(*m_, queued[0].id, queued[0].decide, event(s_, "x")), "allow");

  // "Stop" releases the open request and every queued one and opens a done item.
  EXPECT_EQ(hook(event(s_, "Stop")).reason, "");
  for (int i : {2, 4, 5, 6, 7}) EXPECT_EQ(queued[i].decide->tryTake(), "") << i;
  b = state(s_);
  EXPECT_EQ(b.state, "done");
  EXPECT_EQ(b.kind, "done");
  EXPECT_TRUE(b.queue.empty());
  EXPECT_FALSE(b.decide);
  EXPECT_EQ(b.overflow, 0);
}

TEST_F(AttnStateTest, RateBudgets) {
  // 30 non-working events in 60 s; an unrecognised one uses the budget before it is
  // refused "event"; working events have their own budget of 600.
  for (int i = 0; i < 29; ++i) ASSERT_EQ(hook(event(s_, "Stop")).reason, "") << i;
  EXPECT_EQ(hook(event(s_, "SessionEnd")).reason, "event");
  EXPECT_EQ(hook(event(s_, "Stop")).reason, "rate");
  EXPECT_EQ(hook(event(s_, "SessionEnd")).reason, "rate");
  for (int i = 0; i < 600; ++i) ASSERT_EQ(hook(event(s_, "PreToolUse")).reason, "") << i;
  EXPECT_EQ(hook(event(s_, "PreToolUse")).reason, "rate");
  EXPECT_EQ(state(s_).state, "working");
  clock_.advance(60s);
  EXPECT_EQ(hook(event(s_, "Stop")).reason, "rate");  // not more than 60 s yet
  clock_.advance(1ms);
  EXPECT_EQ(hook(event(s_, "Stop")).reason, "");
  EXPECT_EQ(hook(event(s_, "PreToolUse")).reason, "");
}

TEST_F(AttnStateTest, TurnFlagPidAndAgentStick) {
  HookEvent e = event(s_, "UserPromptSubmit");
  e.AgentPid = 777;
  hook(e);
  attnSess a = state(s_);
  EXPECT_TRUE(a.x.turnOpen);
  EXPECT_EQ(a.x.pid, 777);
  EXPECT_EQ(a.x.progressAt, clock_.now());
  hook(event(s_, "Notification", "claude", "idle_prompt"));
  EXPECT_FALSE(state(s_).x.turnOpen);
  // A blocking request arriving while one waits does not change the agent.
  hook(event(s_, "PermissionRequest", "claude"));
  hook(event(s_, "PermissionRequest", "codex"));
  EXPECT_EQ(state(s_).agent, "claude");
}

// ---- Output, input, exit -----------------------------------------------------------

TEST_F(AttnStateTest, OutputClearsItemsPast512Bytes) {
  auto out = [&](std::size_t n) {
    std::string b(n, 'x');
    locked([&] { f_->attnOutput(*m_, *s_, base::asBytes(b)); });
  };
  out(1);
  EXPECT_EQ(state(s_).state, "working");  // idle → working
  hook(event(s_, "Stop"));
  out(512);
  EXPECT_EQ(state(s_).state, "done");
  out(1);
  EXPECT_EQ(state(s_).state, "working");
  EXPECT_TRUE(state(s_).attn.empty());

  // Never an item that waits for a decision, nor a stalled or limit item.
  auto r = hook(event(s_, "PermissionRequest"));
  out(4000);
  EXPECT_EQ(state(s_).attn, r.id);
  for (const char* kind : {"stalled", "limit"}) {
    locked([&] { f_->stateLocked(*s_)->begin(clock_.now(), kAttnWaiting, kind, "stall"); });
    out(4000);
    EXPECT_EQ(state(s_).kind, kind);
  }
  EXPECT_EQ(r.decide->tryTake(), "");  // begin released the request
  // The tail keeps the last 4096 bytes.
  EXPECT_EQ(state(s_).tail.size(), 4096u);
}

TEST_F(AttnStateTest, TypingClearsQuestionButNotLimit) {
  hook(event(s_, "Notification"));
  locked([&] { f_->attnOutput(*m_, *s_, base::asBytes(std::string("abc"))); });
  locked([&] { f_->attnInput(*m_, *s_); });
  attnSess a = state(s_);
  EXPECT_EQ(a.state, "working");
  EXPECT_TRUE(a.attn.empty());
  EXPECT_TRUE(a.tail.empty());
  EXPECT_EQ(a.x.inputAt, clock_.now());
  locked([&] { f_->stateLocked(*s_)->begin(clock_.now(), kAttnWaiting, "limit", "limit"); });
  locked([&] { f_->attnInput(*m_, *s_); });
  EXPECT_EQ(state(s_).kind, "limit");
}

TEST_F(AttnStateTest, ExitCodes) {
  auto p0 = std::make_shared<QuietProc>();
  auto p1 = std::make_shared<QuietProc>();
  auto s0 = open("zero", p0);
  auto s1 = open("one", p1);
  auto req = hook(event(s1, "PermissionRequest"));
  HookEvent late = event(s0, "Stop");
  p0->exit(0);
  p1->exit(3);
  ASSERT_TRUE(eventually([&] { return state(s0).exited && state(s1).exited; }));
  EXPECT_EQ(state(s0).state, "exited");
  EXPECT_EQ(state(s1).state, "error");
  EXPECT_TRUE(state(s1).attn.empty());
  EXPECT_EQ(req.decide->tryTake(), "");
  EXPECT_EQ(hook(late).reason, "session");
  // Output and input no longer change an exited state.
  locked([&] { f_->attnOutput(*m_, *s0, base::asBytes(std::string("x"))); });
  EXPECT_EQ(state(s0).state, "exited");
}

// ---- The tick ----------------------------------------------------------------------

TEST_F(AttnStateTest, TickRaisesHeuristicPromptsAndIdles) {
  auto out = [&](const std::string& b) {
    locked([&] { f_->attnOutput(*m_, *s_, base::asBytes(b)); });
  };
  out("Do you want to proceed? ");
  clock_.advance(2s);
  f_->AttnTick(*m_);
  EXPECT_EQ(state(s_).state, "working");  // not quiet for 3 s yet
  clock_.advance(1s);
  f_->AttnTick(*m_);
  attnSess a = state(s_);
  ASSERT_EQ(a.state, "waiting");
  EXPECT_EQ(a.src, "heuristic");
  EXPECT_FALSE(a.kind.empty());
  const std::string first = a.attn;

  // The same tail is not raised again within MinNewAttn, even after the item went.
  locked([&] { f_->attnInput(*m_, *s_); });
  out("Do you want to proceed? ");
  clock_.advance(10s);
  f_->AttnTick(*m_);
  EXPECT_EQ(state(s_).state, "working");
  out("x");  // new activity; the tail still ends the same way
  locked([&] { f_->stateLocked(*s_)->tail = "Do you want to proceed? "; });
  clock_.advance(21s);  // 31 s since the first prompt
  f_->AttnTick(*m_);
  a = state(s_);
  EXPECT_EQ(a.state, "waiting");
  EXPECT_NE(a.attn, first);

  // A hook event within the last 30 minutes keeps the heuristics off.
  hook(event(s_, "PreToolUse"));
  out("Proceed? (y/n) ");
  clock_.advance(5s);
  f_->AttnTick(*m_);
  EXPECT_EQ(state(s_).state, "working");

  // Quiet for IdleAfter: idle.
  clock_.advance(60s);
  f_->AttnTick(*m_);
  EXPECT_EQ(state(s_).state, "idle");
}

// A feature whose tick blocks until the test lets it go, and then fails.
class StuckTickFeature final : public Feature {
 public:
  FeatureInfo info() const override {
    FeatureInfo fi;
    fi.Name = "stuck";
    fi.Tick = 5ms;
    return fi;
  }
  void tick(Manager&) override {
    std::unique_lock lk(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lk, [this] { return released_; });
    throw std::runtime_error("gave up");
  }
  bool waitEntered() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [this] { return entered_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

// The attention loop is a task of its own named "attn": another feature's tick that
// blocks does not hold it up, and one that fails does not end it.
TEST(AttnLoop, RunsOnItsOwnTask) {
  auto stuck = std::make_shared<StuckTickFeature>();
  std::mutex mu;
  int ticks = 0;
  std::set<std::string> threads;
  AttnConfig cfg;
  cfg.Tick = 10ms;
  AttnCallouts co;
  co.extTickLocked = [&](Manager&, base::SysTime) {
    char name[16] = {};
    (void)pthread_getname_np(pthread_self(), name, sizeof name);
    std::lock_guard lk(mu);
    ++ticks;
    threads.insert(name);
  };
  auto f = std::make_shared<AttnFeature>(cfg, std::string(), std::move(co));
  std::vector<std::string> audit;
  ManagerConfig mc;
  mc.Housekeeping = 1h;
  mc.Audit = [&](std::string_view l) {
    std::lock_guard lk(mu);
    audit.emplace_back(l);
  };
  mc.Features = {stuck, f};  // the stuck feature's tick comes first
  auto m = Manager::NewManager(std::move(mc));
  auto count = [&] {
    std::lock_guard lk(mu);
    return ticks;
  };
  ASSERT_TRUE(stuck->waitEntered());
  int before = count();
  EXPECT_TRUE(eventually([&] { return count() >= before + 5; })) << "ticks while another feature's tick blocks";
  stuck->release();
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return std::any_of(audit.begin(), audit.end(),
                       [](const std::string& l) { return l.find("event=thread_error") != std::string::npos; });
  }));
  before = count();
  EXPECT_TRUE(eventually([&] { return count() >= before + 5; })) << "ticks after another feature's tick failed";
  m->Stop();
  EXPECT_TRUE(m->WaitTasks(20s));
  EXPECT_EQ(threads, (std::set<std::string>{"attn"}));
}

// ---- Keeping the token across a hand-over ------------------------------------------

TEST_F(AttnStateTest, KeepAndAdopt) {
  hook(event(s_, "PermissionRequest"));
  keepSnap snap = locked([&] { return m_->keepSnapLocked(*s_, false); });
  ASSERT_TRUE(snap.Attn);
  EXPECT_EQ(snap.Attn->Token, state(s_).token);
  EXPECT_EQ(snap.Attn->State, "idle");  // waiting is kept as idle
  EXPECT_EQ(snap.Attn->Agent, "claude");
  EXPECT_EQ(snap.Attn->Src, "hook");

  auto s2 = open("adopted");
  for (const char* st : {"working", "done", "idle", "error"}) {
    keepSnap k = snap;
    k.Attn->State = st;
    k.Attn->Frozen = true;
    locked([&] { f_->adoptedLocked(*m_, *s2, k); });
    attnSess a = state(s2);
    EXPECT_EQ(a.token, snap.Attn->Token);
    EXPECT_EQ(a.state, std::string(st) == "error" ? "idle" : st);
    EXPECT_TRUE(a.frozen);
    EXPECT_EQ(a.agent, "claude");
  }
  keepSnap bare = snap;
  bare.Attn.reset();
  locked([&] { f_->adoptedLocked(*m_, *s2, bare); });
  EXPECT_EQ(state(s2).token.size(), 32u);
  EXPECT_NE(state(s2).token, snap.Attn->Token);
}

}  // namespace
}  // namespace mossgate::termhost
