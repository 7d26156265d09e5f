#include "pkg/termhost/supervise/stall.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using testing::AttnFakeClock;
using testing::TypedProc;

constexpr pcRef kAgent{777, 12345};

class StallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("attn_stall_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(dir_);
  }

  void start(const std::function<void(AttnConfig&)>& tune = nullptr) {
    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);
    cfg.StateDir = dir_.string();
    cfg.StallAfter = [] { return AttnDuration(2min); };
    cfg.AutoContinue = [this] { return autoOn_.load(); };
    cfg.PidAlive = [](std::int64_t) { return std::pair{true, true}; };
    if (tune) tune(cfg);
    AttnStall::Config sc;
    sc.identOf = [this](const ProcessPtr&) -> std::optional<pcRef> {
      if (m_ && m_->mu().heldByMe()) ++identUnderLock_;
      std::lock_guard lk(identMu_);
      return ident_;
    };
    stall_ = std::make_shared<AttnStall>(sc);
    AttnCallouts co;
    // The screen checks of login forwarding and takeover hints: whether the state had an
    // item open when each ran.
    co.loginTick = [this](Manager&, Session&, attnSess& a, base::SysTime, AttnDuration, bool) {
      screenChecks_.push_back(a.hasItem());
    };
    AttnStall::install(stall_, co);
    f_ = std::make_shared<AttnFeature>(cfg, std::string(), std::move(co));
    stall_->bind(*f_);
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(auditMu_);
      audit_.emplace_back(line);
    };
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
  }

  void stop() {
    if (!m_) return;
    m_->Stop();
    EXPECT_TRUE(m_->WaitTasks(std::chrono::seconds(20)));
    m_.reset();
  }

  SessionPtr open(std::shared_ptr<TypedProc> p) {
    std::lock_guard lk(m_->mu());
    BoundSpawner bound = [p](const std::vector<std::string>&) -> SpawnResult { return p; };
    auto s = m_->spawnIn("agent", 0, 80, 24, bound);
    EXPECT_TRUE(s);
    if (!s) return nullptr;
    Actor owner;
    owner.Kind = std::string(kActorWallet);
    m_->addSessionLocked(*s, owner);
    return *s;
  }

  template <class F>
  auto locked(F fn) {
    std::lock_guard lk(m_->mu());
    return fn();
  }
  attnSess state(const SessionPtr& s) {
    return locked([&] { return *f_->stateLocked(*s); });
  }
  void output(const SessionPtr& s, std::string_view text) {
    locked([&] {
      f_->attnOutput(*m_, *s, base::asBytes(text));
      return 0;
    });
  }
  void tick() { f_->AttnTick(*m_); }
  std::vector<std::string> auditWith(std::string_view word) {
    std::lock_guard lk(auditMu_);
    std::vector<std::string> out;
    for (const auto& l : audit_)
      if (l.find(word) != std::string::npos) out.push_back(l);
    return out;
  }
  std::string logPath() const { return (dir_ / std::string(kAttnAutoLogFile)).string(); }

  // A Claude StopFailure hook that reports a limit resetting at reset.
  void limitHook(const SessionPtr& s, base::SysTime reset) {
    HookEvent e;
    e.Session = s->name;
    e.Token = state(s).token;
    e.Agent = "claude";
    e.Event = "StopFailure";
    e.ErrType = "rate_limit";
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(reset.time_since_epoch()).count();
    e.Msg = "Claude usage limit reached|" + std::to_string(secs);
    auto r = f_->attnHookEvent(*m_, e);
    ASSERT_TRUE(r.reason.empty()) << r.reason;
  }
  void setAgent(const SessionPtr& s) {
    locked([&] {
      f_->stateLocked(*s)->x.agRef = kAgent;
      return 0;
    });
    std::lock_guard lk(identMu_);
    ident_ = kAgent;
  }

  std::filesystem::path dir_;
  AttnFakeClock clock_;
  std::atomic<bool> autoOn_{true};
  std::mutex identMu_;
  std::optional<pcRef> ident_;
  std::atomic<int> identUnderLock_{0};  // process lookups made with the manager's lock held
  std::shared_ptr<AttnStall> stall_;
  std::vector<bool> screenChecks_;  // under the manager's lock
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  std::mutex auditMu_;
  std::vector<std::string> audit_;
};

// A busy agent whose screen changes only in its timer stalls; Enter is refused, Esc is
// typed and clears the item.
TEST_F(StallTest, BusyTimerBecomesStalledAndTakesEsc) {
  start();
  auto p = std::make_shared<TypedProc>();
  auto s = open(p);
  for (int i = 0; i < 5; ++i) {
    output(s, "\r\n* Thinking... (" + std::to_string(10 + i * 30) + "s, esc to interrupt)\r\n");
    clock_.advance(30s);
    tick();
  }
  EXPECT_EQ(state(s).kind, "stalled");
  EXPECT_EQ(state(s).state, kAttnWaiting);
  EXPECT_EQ(state(s).src, "heuristic");

  locked([&] {
    attnSess& a = *f_->stateLocked(*s);
    auto [err, bytes] = stall_->attnSendKey(a, s.get(), "enter", clock_.now());
    EXPECT_EQ(err, kAttnNotAnswerable);
    auto [err2, b2] = stall_->attnSendKey(a, s.get(), "bogus", clock_.now());
    EXPECT_EQ(err2, kAttnBadRequest);
    auto [err3, b3] = stall_->attnSendKey(a, s.get(), "esc", clock_.now());
    EXPECT_EQ(err3, "");
    EXPECT_EQ(b3, "\x1b");
    EXPECT_FALSE(a.hasItem());
    return 0;
  });
}

// Real progress on the screen keeps it from stalling; a frozen agent never stalls; the
// stall time at zero turns detection off; an idle screen is not watched.
TEST_F(StallTest, NoStallCases) {
  struct Case {
    const char* name;
    AttnDuration stallAfter;
    bool frozen;
    bool progress;
    bool busy;
  };
  for (const Case& c : {Case{"progress", 2min, false, true, true}, Case{"frozen", 2min, true, false, true},
                        Case{"off", 0min, false, false, true}, Case{"idle", 2min, false, false, false}}) {
    SCOPED_TRACE(c.name);
    start([&](AttnConfig& cfg) { cfg.StallAfter = [d = c.stallAfter] { return d; }; });
    auto s = open(std::make_shared<TypedProc>());
    if (c.frozen) locked([&] { return f_->stateLocked(*s)->frozen = true; });
    for (int i = 0; i < 8; ++i) {
      std::string line = c.progress ? "step " + std::string(1, char('a' + i)) + " done" : "waiting";
      output(s, line + (c.busy ? "\r\n(esc to interrupt)\r\n" : "\r\n"));
      clock_.advance(30s);
      tick();
    }
    EXPECT_NE(state(s).kind, "stalled");
    stop();
  }
}

// The screen checks of login forwarding and takeover hints run inside the stall tick,
// before it raises a stall on that same tick; a frozen session gets none.
TEST_F(StallTest, ScreenChecksRunInsideTheStallTickAndNeverWhenFrozen) {
  start();
  auto s = open(std::make_shared<TypedProc>());
  output(s, "working\r\n(esc to interrupt)\r\n");
  clock_.advance(30s);
  tick();
  clock_.advance(2min);
  tick();
  EXPECT_EQ(state(s).kind, "stalled");
  EXPECT_EQ(locked([&] { return screenChecks_; }), (std::vector<bool>{false, false}))
      << "the stall of the second tick came after its screen check";

  locked([&] { return f_->stateLocked(*s)->frozen = true; });
  for (int i = 0; i < 3; ++i) {
    output(s, "Sign in at https://example.com/device\r\n");
    clock_.advance(30s);
    tick();
  }
  EXPECT_EQ(locked([&] { return screenChecks_.size(); }), 2u) << "a frozen session's screen is not read";
}

// A usage-limit line on the screen gives a "limit" item with its reset time, never
// armed; it goes when the line leaves the screen.
TEST_F(StallTest, ScreenLimitLine) {
  start();
  auto s = open(std::make_shared<TypedProc>());
  output(s, "You've hit your limit \xc2\xb7 resets in 2h\r\n");
  clock_.advance(4s);
  const base::SysTime at = clock_.now();
  tick();
  attnSess a = state(s);
  EXPECT_EQ(a.kind, "limit");
  EXPECT_EQ(a.src, "heuristic");
  EXPECT_EQ(a.x.until, at + 2h);
  EXPECT_FALSE(a.x.autoCont);
  AttnItem it;
  AttnStall::attnFillExtra(it, a);
  EXPECT_EQ(it.Until, std::chrono::duration_cast<std::chrono::milliseconds>((at + 2h).time_since_epoch()).count());

  // The same limit seen again changes nothing.
  const std::string id = a.attn;
  output(s, "You've hit your limit \xc2\xb7 resets in 2h\r\n");
  clock_.advance(4s);
  tick();
  EXPECT_EQ(state(s).attn, id);

  for (int i = 0; i < 9; ++i) output(s, "line " + std::string(1, char('a' + i)) + "\r\n");
  clock_.advance(4s);
  tick();
  EXPECT_FALSE(state(s).hasItem());
}

// A trusted limit hook types "continue\r" 30 s after the reset, once; the log holds it.
TEST_F(StallTest, HookLimitContinuesOnce) {
  start();
  auto p = std::make_shared<TypedProc>();
  auto s = open(p);
  setAgent(s);
  const base::SysTime reset = std::chrono::floor<std::chrono::seconds>(clock_.now()) + 1h;
  limitHook(s, reset);
  attnSess a = state(s);
  EXPECT_EQ(a.kind, "limit");
  EXPECT_EQ(a.x.until, reset);
  EXPECT_TRUE(a.x.autoCont);

  clock_.advance(reset + 29s - clock_.now());
  tick();
  EXPECT_EQ(p->typed(), "");
  clock_.advance(2s);
  tick();
  EXPECT_EQ(p->typed(), "continue\r");
  a = state(s);
  EXPECT_FALSE(a.hasItem());
  EXPECT_EQ(a.x.note, "resumed");
  EXPECT_EQ(a.x.noteID.size(), 32u);
  EXPECT_EQ(auditWith("event=attn_auto_continue id=" + std::to_string(s->id) + " name=agent").size(), 1u);
  clock_.advance(10s);
  tick();
  EXPECT_EQ(p->typed(), "continue\r");
  EXPECT_EQ(identUnderLock_.load(), 0) << "the agent's process is looked up after the lock is released";

  auto txt = base::readFileBounded(logPath(), 4096);
  ASSERT_TRUE(txt);
  auto j = base::parseJSON(*txt);
  ASSERT_TRUE(j);
  EXPECT_EQ((*j)["v"], 1);
  EXPECT_EQ((*j)["at"].size(), 1u);
  EXPECT_EQ(txt->back(), '\n');
  EXPECT_EQ(std::filesystem::status(logPath()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second limit within 30 minutes of the last continue is not continued.
  limitHook(s, std::chrono::floor<std::chrono::seconds>(clock_.now()) + 5min);
  clock_.advance(6min);
  tick();
  EXPECT_EQ(p->typed(), "continue\r");
  EXPECT_FALSE(state(s).x.autoCont);
}

// No continue when the agent changed since the limit was armed, when a menu shows, or
// when the switch is off (it stays armed then).
TEST_F(StallTest, NoContinueCases) {
  start();
  auto p = std::make_shared<TypedProc>();
  auto s = open(p);
  setAgent(s);
  limitHook(s, std::chrono::floor<std::chrono::seconds>(clock_.now()) + 1min);
  autoOn_ = false;
  clock_.advance(2min);
  tick();
  EXPECT_TRUE(state(s).x.autoCont);
  autoOn_ = true;
  {
    std::lock_guard lk(identMu_);
    ident_ = pcRef{778, 1};
  }
  tick();
  EXPECT_EQ(p->typed(), "");
  EXPECT_FALSE(state(s).x.autoCont);

  setAgent(s);
  limitHook(s, std::chrono::floor<std::chrono::seconds>(clock_.now()) + 1min);
  output(s, "Do you want to proceed?\r\n\xe2\x9d\xaf 1. Yes\r\n  2. No\r\n");
  clock_.advance(2min);
  tick();
  EXPECT_EQ(p->typed(), "");
}

// The daily cap counts continues from before a restart; a log that cannot be read
// fills the cap instead of resetting it.
TEST_F(StallTest, DailyCapSurvivesRestartAndBadLog) {
  const auto nowSec = [&] {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  };
  struct Case {
    const char* name;
    std::function<std::string()> file;
    bool continues;
    bool unreadable;
  };
  const std::vector<Case> cases = {
      {"three recent", [&] {
         return "{\"v\":1,\"at\":[" + std::to_string(nowSec() - 7200) + "," + std::to_string(nowSec() - 3600) +
                "," + std::to_string(nowSec() - 60) + "]}\n";
       }, false, false},
      {"three old", [&] {
         const auto old = nowSec() - 25 * 3600;
         return "{\"v\":1,\"at\":[" + std::to_string(old) + "," + std::to_string(old) + "," +
                std::to_string(old) + "]}\n";
       }, true, false},
      {"garbage", [] { return std::string("not json"); }, false, true},
      {"other version", [] { return std::string("{\"v\":2,\"at\":[]}\n"); }, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(base::writeFileAtomic(logPath(), c.file(), 0600));
    start();
    auto p = std::make_shared<TypedProc>();
    auto s = open(p);
    setAgent(s);
    limitHook(s, std::chrono::floor<std::chrono::seconds>(clock_.now()) + 1min);
    clock_.advance(2min);
    tick();
    EXPECT_EQ(p->typed(), c.continues ? "continue\r" : "");
    EXPECT_EQ(auditWith("event=attn_auto_state_unreadable cap=reached").size(), c.unreadable ? 1u : 0u);
    stop();
    {
      std::lock_guard lk(auditMu_);
      audit_.clear();
    }
  }

  // Across a real restart: three continues fill the cap for the next daemon.
  std::filesystem::remove(logPath());
  for (int i = 0; i < 4; ++i) {
    start();
    auto p = std::make_shared<TypedProc>();
    auto s = open(p);
    setAgent(s);
    limitHook(s, std::chrono::floor<std::chrono::seconds>(clock_.now()) + 1min);
    clock_.advance(2min);
    tick();
    EXPECT_EQ(p->typed(), i < 3 ? "continue\r" : "") << i;
    stop();
    clock_.advance(40min);
  }
}

// An unwritable log refuses the continue at hand.
TEST_F(StallTest, UnwritableLogRefuses) {
  start([&](AttnConfig& cfg) { cfg.StateDir = (dir_ / "missing" / "dir").string(); });
  auto p = std::make_shared<TypedProc>();
  auto s = open(p);
  setAgent(s);
  limitHook(s, std::chrono::floor<std::chrono::seconds>(clock_.now()) + 1min);
  clock_.advance(2min);
  tick();
  EXPECT_EQ(p->typed(), "");
  EXPECT_EQ(auditWith("reason=state_unwritable").size(), 1u);
  EXPECT_FALSE(state(s).x.autoCont);
}

TEST(StallFuncs, TrustedLimitAndRecent) {
  HookEvent e;
  e.Agent = "claude";
  e.Event = "StopFailure";
  for (auto [t, want] : std::vector<std::pair<const char*, bool>>{
           {"rate_limit", true}, {"Billing_Error", true}, {"QUOTA", true}, {"server_error", false}}) {
    e.ErrType = t;
    EXPECT_EQ(attnTrustedLimit(e), want) << t;
  }
  e.ErrType = "rate_limit";
  e.Agent = "codex";
  EXPECT_FALSE(attnTrustedLimit(e));

  const base::SysTime now{std::chrono::seconds(1'800'000'000)};
  auto r = attnAutoRecent({now - 25h, now - 23h, now, now + 4min, now + 6min}, now);
  EXPECT_EQ(r, (std::vector<base::SysTime>{now - 23h, now, now + 4min}));
}

}  // namespace
}  // namespace mossgate::termhost
