#include "pkg/termhost/agents/run_respawn.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "pkg/termhost/attn/process_fake.h"
#include "pkg/termhost/attn/test_proc.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Strings = std::vector<std::string>;

constexpr std::uint32_t kSid = 7;
constexpr int kShell = 5000;
constexpr int kAgentRun = 5100;
constexpr int kUid = 1000;

// A session of the fake daemon.
struct FakeSess {
  bool exited = false;
  bool hasProc = true;
  attnSess a;
  std::string agentTok = "agtok-0123456789";
};

// The daemon around the machine: a settable clock, sessions, process control, the shell
// check's word, the switch, and records of what the machine typed, audited and killed.
class FakeEnv final : public RunEnv {
 public:
  testing::AttnFakeClock clock;
  std::map<std::uint32_t, FakeSess> sess;
  fakePC procs{4000, kUid};
  bool havePC = true;
  bool held = false;
  std::string shellWord;
  bool on = true;
  std::expected<std::string, std::string> binPath = "/opt/mg/mossgate-host";
  Strings audits;
  std::vector<std::pair<std::uint32_t, std::string>> typed;
  std::vector<std::function<void()>> tasks;
  std::vector<AttnCtlTarget> kills;
  std::string killErr;
  int changes = 0;

  FakeEnv() {
    sess[kSid];
    procs.put({.Pid = kShell, .Pgid = kShell, .Sid = kShell, .Tpgid = kShell, .Uid = kUid, .Comm = "zsh"});
    procs.put({.Pid = kAgentRun, .Pgid = kAgentRun, .Sid = kShell, .Tpgid = kAgentRun, .Uid = kUid,
               .Comm = "mossgate-host"});
  }

  base::SysTime now() override { return clock.now(); }
  RunSessView sessionLocked(std::uint32_t sid) override {
    RunSessView v;
    auto it = sess.find(sid);
    if (it == sess.end()) return v;
    v.found = true;
    v.exited = it->second.exited;
    v.hasProc = it->second.hasProc;
    v.shellPid = it->second.hasProc ? kShell : 0;
    v.attn = &it->second.a;
    v.agentPid = 5200;
    v.ag = {5200, 42};
    v.agentTok = it->second.agentTok;
    return v;
  }
  const pcOps* procOps() override { return havePC ? &procs : nullptr; }
  bool agentHeldLocked(std::uint32_t) override { return held; }
  std::string shellCheckLocked(std::uint32_t) override { return shellWord; }
  bool respawnOn() override { return on; }
  std::expected<std::string, std::string> bin() override { return binPath; }
  void audit(std::string_view line) override { audits.emplace_back(line); }
  void changedLocked() override { ++changes; }
  void typeLocked(std::uint32_t sid, std::string bytes) override { typed.emplace_back(sid, std::move(bytes)); }
  void go(std::function<void()> task) override { tasks.push_back(std::move(task)); }
  void withLock(const std::function<void()>& f) override { f(); }
  AttnCtlResult ctlHost(const AttnCtlTarget& t) override {
    kills.push_back(t);
    return {killErr};
  }
  // Changes one process of the table.
  void edit(int pid, const std::function<void(pcProc&)>& f) {
    pcProc p = *procs.Get(pid);
    f(p);
    procs.put(p);
  }

  void runTasks() {
    auto t = std::move(tasks);
    tasks.clear();
    for (auto& f : t) f();
  }
  attnSess& attn() { return sess[kSid].a; }
};

// The token of the last wrapper line typed.
std::string typedToken(const std::string& line) {
  EXPECT_TRUE(line.starts_with("\x15 '/opt/mg/mossgate-host' agent-run ")) << line;
  EXPECT_TRUE(line.ends_with("\r"));
  return line.substr(line.size() - 33, 32);
}

// The machine with its fake daemon.
struct Rig {
  FakeEnv env;
  RunRespawn m;
  std::map<std::uint32_t, AttnRunTag> tags;

  const runWrap& wrap() {
    const runWrap* w = m.wrapLocked(kSid);
    EXPECT_NE(w, nullptr);
    return *w;
  }
  // Begins a wrap and redeems its first token.
  void start(bool respawn = true, std::int64_t stallMin = 0, std::string agent = "claude") {
    const std::string tok = m.runWrapBeginLocked(env, kSid, agent, {agent, "do it"}, respawn, stallMin, "0123abcd");
    const RunRedeem r = m.runRedeemLocked(env, tok, kAgentRun);
    ASSERT_EQ(r.err, "");
    ASSERT_EQ(wrap().state, kRunRunning);
  }
  void tick() { m.runTickLocked(env, env.now(), tags); }
  // Redeems the token of the last typed wrapper line.
  RunRedeem redeemTyped() {
    EXPECT_FALSE(env.typed.empty());
    return m.runRedeemLocked(env, typedToken(env.typed.back().second), kAgentRun);
  }
  // An open "stalled" episode that began ago.
  void stall(std::chrono::nanoseconds ago) {
    env.attn().begin(env.now() - ago, kAttnWaiting, "stalled", "heuristic");
  }
};

struct Respawn : ::testing::Test, Rig {};

TEST_F(Respawn, TokenWorksUpToItsLifeAndOnlyOnce) {
  const std::string tok = m.runWrapBeginLocked(env, kSid, "codex", {"codex", "fix"}, true, 0, "0123abcd");
  EXPECT_EQ(tok.size(), 32u);
  env.clock.advance(120s);
  RunRedeem r = m.runRedeemLocked(env, tok, kAgentRun);
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.argv, ElementsAre("codex", "fix"));
  EXPECT_EQ(r.sid, kSid);
  EXPECT_EQ(r.gen, 1);
  EXPECT_EQ(wrap().state, kRunRunning);
  EXPECT_EQ(m.runRedeemLocked(env, tok, kAgentRun).err, kRunBadToken);
}

TEST_F(Respawn, TokenAMomentLateExpiresAndLosesTheWrap) {
  const std::string tok = m.runWrapBeginLocked(env, kSid, "codex", {"codex"}, true, 0, "0123abcd");
  env.clock.advance(120s + 1ns);
  EXPECT_EQ(m.runRedeemLocked(env, tok, kAgentRun).err, kRunExpired);
  EXPECT_EQ(wrap().state, kRunLost);
  EXPECT_EQ(m.runRedeemLocked(env, tok, kAgentRun).err, kRunBadToken);
  EXPECT_TRUE(env.audits.empty());  // only a foreign peer is audited at redeem time
}

TEST_F(Respawn, ShorterConfiguredLife) {
  RunRespawn shortLived(5s);
  const std::string tok = shortLived.runWrapBeginLocked(env, kSid, "codex", {"codex"}, true, 0, "0123abcd");
  env.clock.advance(6s);
  EXPECT_EQ(shortLived.runRedeemLocked(env, tok, kAgentRun).err, kRunExpired);
}

TEST_F(Respawn, UnredeemedTokenIsFoundByTheTick) {
  const std::string tok = m.runWrapBeginLocked(env, kSid, "codex", {"codex"}, true, 0, "0123abcd");
  env.clock.advance(120s);
  tick();
  EXPECT_EQ(wrap().state, kRunStarting);
  env.clock.advance(1s);
  tick();
  EXPECT_EQ(wrap().state, kRunLost);
  EXPECT_EQ(m.tokensLocked(), 0u);
  EXPECT_THAT(env.audits, ElementsAre("event=attn_respawn_stopped id=7 reason=lost"));
  EXPECT_EQ(m.runRedeemLocked(env, tok, kAgentRun).err, kRunBadToken);
}

TEST_F(Respawn, RedeemRefusals) {
  struct Case {
    const char* name;
    std::function<void(FakeEnv&)> setup;
    int peer;
    std::string_view err;
    std::string_view state;
  } cases[] = {
      {"foreign terminal session", [](FakeEnv& e) { e.edit(kAgentRun, [](pcProc& p) { p.Sid = 9999; }); }, kAgentRun,
       kRunNotThisSession, kRunLost},
      {"another user", [](FakeEnv& e) { e.edit(kAgentRun, [](pcProc& p) { p.Uid = 0; }); }, kAgentRun, kRunNotThisSession,
       kRunLost},
      {"unknown peer", [](FakeEnv&) {}, 0, kRunNotThisSession, kRunLost},
      {"peer is init", [](FakeEnv&) {}, 1, kRunNotThisSession, kRunLost},
      {"peer not in the table", [](FakeEnv&) {}, 4321, kRunNotThisSession, kRunLost},
      {"no process control", [](FakeEnv& e) { e.havePC = false; }, kAgentRun, kRunNotSupported, kRunStarting},
      {"session exited", [](FakeEnv& e) { e.sess[kSid].exited = true; }, kAgentRun, kRunGone, kRunStarting},
      {"no process", [](FakeEnv& e) { e.sess[kSid].hasProc = false; }, kAgentRun, kRunGone, kRunStarting},
  };
  for (const Case& c : cases) {
    FakeEnv e;
    RunRespawn rm;
    c.setup(e);
    const std::string tok = rm.runWrapBeginLocked(e, kSid, "claude", {"claude"}, true, 0, "0123abcd");
    EXPECT_EQ(rm.runRedeemLocked(e, tok, c.peer).err, c.err) << c.name;
    EXPECT_EQ(rm.wrapLocked(kSid)->state, c.state) << c.name;
    if (c.err == kRunNotThisSession)
      EXPECT_THAT(e.audits, ElementsAre("event=attn_respawn_stopped id=7 reason=not_this_session")) << c.name;
    else
      EXPECT_TRUE(e.audits.empty()) << c.name;
  }
}

TEST(RunExit, Classification) {
  struct Case {
    int code;
    const char* sig;
    std::string_view want;
  } cases[] = {
      {0, "", "done"},       {130, "", "stopped"},   {129, "", "stopped"}, {143, "", "stopped"},
      {0, "HUP", "stopped"}, {1, "INT", "stopped"},  {0, "TERM", "stopped"}, {137, "KILL", "crash"},
      {1, "", "crash"},      {139, "SEGV", "crash"}, {0, "KILL", "crash"},   {-1, "", "crash"},
  };
  for (const Case& c : cases) EXPECT_EQ(runClassifyExit(c.code, c.sig), c.want) << c.code << " " << c.sig;
}

TEST_F(Respawn, EndsOfAWrappedAgent) {
  struct Case {
    bool respawn;
    int code;
    const char* sig;
    std::string_view state;
    const char* audit;  // nullptr: none
  } cases[] = {
      {true, 0, "", kRunDone, nullptr},
      {true, 130, "", kRunStopped, "event=attn_respawn_stopped id=7 reason=deliberate code=130"},
      {true, 0, "TERM", kRunStopped, "event=attn_respawn_stopped id=7 reason=deliberate code=0"},
      {true, 137, "KILL", kRunBackoff, nullptr},
      {false, 137, "KILL", kRunCrashed, nullptr},
      {false, 1, "", kRunCrashed, nullptr},
  };
  for (const Case& c : cases) {
    FakeEnv e;
    RunRespawn rm;
    const std::string tok = rm.runWrapBeginLocked(e, kSid, "claude", {"claude"}, c.respawn, 0, "0123abcd");
    ASSERT_EQ(rm.runRedeemLocked(e, tok, kAgentRun).err, "");
    rm.runWrapExitLocked(e, kSid, 1, c.code, c.sig);
    const runWrap& w = *rm.wrapLocked(kSid);
    EXPECT_EQ(w.state, c.state) << c.code << c.sig;
    EXPECT_EQ(w.code, c.code);
    EXPECT_EQ(w.sig, c.sig);
    if (c.audit) EXPECT_THAT(e.audits, ElementsAre(c.audit));
    else EXPECT_TRUE(e.audits.empty()) << e.audits.front();
  }
}

TEST_F(Respawn, EndOfAnotherGenerationOrStateIsIgnored) {
  start();
  m.runWrapExitLocked(env, kSid, 2, 1, "");
  EXPECT_EQ(wrap().state, kRunRunning);
  m.runWrapExitLocked(env, 99, 1, 1, "");
  m.runWrapExitLocked(env, kSid, 1, 0, "");
  m.runWrapExitLocked(env, kSid, 1, 1, "");  // already done
  EXPECT_EQ(wrap().state, kRunDone);
  m.runWrapLostLocked(env, kSid, 1);
  EXPECT_EQ(wrap().state, kRunDone);
}

TEST_F(Respawn, BackoffsThenBreaker) {
  start(true, 0, "codex");
  const std::vector<std::chrono::seconds> want{30s, 60s, 120s};
  for (std::size_t i = 0; i < want.size(); ++i) {
    env.clock.advance(5s);  // a short run
    m.runWrapExitLocked(env, kSid, wrap().gen, 1, "");
    ASSERT_EQ(wrap().state, kRunBackoff) << i;
    EXPECT_EQ(wrap().reason, "crash");
    EXPECT_EQ(wrap().nextAt - env.now(), want[i]) << i;
    env.clock.advance(want[i] - 1s);
    tick();
    EXPECT_EQ(env.typed.size(), i);  // not before the back-off ends
    env.clock.advance(1s);
    tick();
    ASSERT_EQ(env.typed.size(), i + 1);
    EXPECT_EQ(env.typed.back().first, kSid);
    EXPECT_EQ(wrap().state, kRunStarting);
    EXPECT_EQ(wrap().gen, static_cast<std::int64_t>(i) + 2);
    EXPECT_EQ(env.audits.back(),
              "event=attn_respawn id=7 reason=crash code=1 count=" + std::to_string(i + 1));
    const RunRedeem r = redeemTyped();
    ASSERT_EQ(r.err, "");
    EXPECT_THAT(r.argv, ElementsAre("codex", "resume", "--last"));
    EXPECT_EQ(r.gen, wrap().gen);
  }
  env.clock.advance(5s);
  m.runWrapExitLocked(env, kSid, wrap().gen, 1, "");
  EXPECT_EQ(wrap().state, kRunFailed);
  EXPECT_TRUE(wrap().breaker);
  EXPECT_EQ(env.audits.back(), "event=attn_respawn_stopped id=7 reason=breaker count=3");
  EXPECT_EQ(env.attn().state, kAttnWaiting);
  EXPECT_EQ(env.attn().kind, kRunRespawnFailed);
  EXPECT_EQ(env.attn().src, "host");
  EXPECT_EQ(env.attn().agent, "codex");
  EXPECT_FALSE(env.attn().attn.empty());
  env.clock.advance(1h);
  tick();
  EXPECT_EQ(env.typed.size(), 3u);  // no further respawn until the owner turns it on
}

TEST_F(Respawn, OldTokenAfterARespawnIsStale) {
  const std::string first = m.runWrapBeginLocked(env, kSid, "claude", {"claude"}, true, 0, "0123abcd");
  const std::string second = m.runWrapBeginLocked(env, kSid, "claude", {"claude"}, true, 0, "0123abcd");
  (void)second;
  // A new wrap replaced the record; its generation is 1 again but its state moves on.
  ASSERT_EQ(m.runRedeemLocked(env, second, kAgentRun).err, "");
  EXPECT_EQ(m.runRedeemLocked(env, first, kAgentRun).err, kRunStale);

  FakeEnv e;
  RunRespawn rm;
  const std::string g1 = rm.runWrapBeginLocked(e, kSid, "claude", {"claude"}, true, 0, "0123abcd");
  const std::string g1b = rm.runWrapBeginLocked(e, kSid, "claude", {"claude"}, true, 0, "0123abcd");
  ASSERT_EQ(rm.runRedeemLocked(e, g1b, kAgentRun).err, "");
  rm.runWrapExitLocked(e, kSid, 1, 1, "");
  e.clock.advance(30s);
  std::map<std::uint32_t, AttnRunTag> t;
  rm.runTickLocked(e, e.now(), t);
  ASSERT_EQ(rm.wrapLocked(kSid)->gen, 2);
  ASSERT_EQ(rm.wrapLocked(kSid)->state, kRunStarting);
  EXPECT_EQ(rm.runRedeemLocked(e, g1, kAgentRun).err, kRunStale);  // issued for generation 1
}

TEST_F(Respawn, LongRunResetsTheBackoffButNotTheBreaker) {
  start();
  for (int i = 0; i < 3; ++i) {
    env.clock.advance(10min);  // each run lasts 10 minutes
    m.runWrapExitLocked(env, kSid, wrap().gen, 1, "SEGV");
    ASSERT_EQ(wrap().state, kRunBackoff) << i;
    EXPECT_EQ(wrap().nextAt - env.now(), 30s) << i;
    env.clock.advance(30s);
    tick();
    ASSERT_EQ(redeemTyped().err, "");
  }
  env.clock.advance(10min);
  m.runWrapExitLocked(env, kSid, wrap().gen, 1, "SEGV");
  // The three restarts lie within the hour: 10.5, 21 and 31.5 minutes ago at most.
  EXPECT_EQ(wrap().state, kRunFailed);
  EXPECT_TRUE(wrap().breaker);
}

TEST(RunBackoff, Doubles) {
  EXPECT_EQ(runBackoff(0), 30s);
  EXPECT_EQ(runBackoff(1), 60s);
  EXPECT_EQ(runBackoff(2), 120s);
  EXPECT_EQ(runBackoff(3), 240s);
  EXPECT_EQ(runBackoff(4), 300s);
  EXPECT_EQ(runBackoff(40), 300s);
  EXPECT_THAT(runResumeArgv("claude"), ElementsAre("claude", "--continue"));
  EXPECT_THAT(runResumeArgv("gemini"), ElementsAre("gemini", "--resume", "latest"));
  EXPECT_TRUE(runResumeArgv("aider").empty());
}

TEST_F(Respawn, OwnerKillOfARunningAgentIsNotUndone) {
  start();
  m.runNoteOwnerCtlLocked(env, kSid, "freeze");
  EXPECT_FALSE(wrap().ownerKilled);
  m.runNoteOwnerCtlLocked(env, kSid, "kill");
  EXPECT_EQ(wrap().state, kRunRunning);
  m.runWrapExitLocked(env, kSid, 1, 137, "KILL");
  EXPECT_EQ(wrap().state, kRunKilled);
  EXPECT_THAT(env.audits, ElementsAre("event=attn_respawn_stopped id=7 reason=owner_kill code=137"));
  env.clock.advance(1h);
  tick();
  EXPECT_TRUE(env.typed.empty());
}

TEST_F(Respawn, OwnerKillDuringABackoffEndsItAtOnce) {
  start();
  m.runWrapExitLocked(env, kSid, 1, 1, "");
  ASSERT_EQ(wrap().state, kRunBackoff);
  m.runNoteOwnerCtlLocked(env, kSid, "kill");
  EXPECT_EQ(wrap().state, kRunKilled);
  EXPECT_THAT(env.audits, ElementsAre("event=attn_respawn_stopped id=7 reason=owner_kill"));
  env.clock.advance(1h);
  tick();
  EXPECT_TRUE(env.typed.empty());
}

using StallKill = Respawn;

TEST_F(StallKill, KillsOnceSchedulesAStallAndTypesTheResumeLine) {
  start(true, 2, "gemini");
  stall(119s);
  tick();
  EXPECT_TRUE(env.tasks.empty());  // not yet 2 minutes
  env.clock.advance(1s);
  tick();
  ASSERT_EQ(env.tasks.size(), 1u);
  EXPECT_TRUE(wrap().stallKill);
  EXPECT_EQ(env.audits.back(), "event=attn_respawn id=7 reason=stall_kill");
  tick();
  EXPECT_EQ(env.tasks.size(), 1u);  // killed once
  env.runTasks();
  ASSERT_EQ(env.kills.size(), 1u);
  EXPECT_EQ(env.kills[0].Sid, kSid);
  EXPECT_EQ(env.kills[0].Op, "kill");
  EXPECT_FALSE(env.kills[0].Ext);
  EXPECT_EQ(env.kills[0].AgentPid, 5200);
  EXPECT_EQ(env.kills[0].Ag, (pcRef{5200, 42}));
  EXPECT_EQ(env.kills[0].AgTok, "agtok-0123456789");
  EXPECT_TRUE(wrap().stallKill);

  m.runWrapExitLocked(env, kSid, 1, 137, "KILL");
  EXPECT_EQ(wrap().state, kRunBackoff);
  EXPECT_EQ(wrap().reason, "stall");
  EXPECT_FALSE(wrap().stallKill);
  env.attn().clearAttn();
  env.attn().state = std::string(kAttnIdle);
  env.clock.advance(30s);
  tick();
  EXPECT_EQ(env.audits.back(), "event=attn_respawn id=7 reason=stall code=137 count=1");
  const RunRedeem r = redeemTyped();
  ASSERT_EQ(r.err, "");
  EXPECT_THAT(r.argv, ElementsAre("gemini", "--resume", "latest"));
}

TEST_F(StallKill, FailedKillIsRetriedAndAuditedOnceAMinute) {
  start(true, 1);
  env.killErr = "failed";
  stall(2min);
  int lines = 0;
  for (int i = 0; i < 10; ++i) {  // 10 ticks 10 s apart
    tick();
    env.runTasks();
    EXPECT_FALSE(wrap().stallKill) << i;
    env.clock.advance(10s);
  }
  EXPECT_EQ(env.kills.size(), 10u);
  for (const std::string& l : env.audits) lines += l == "event=attn_respawn id=7 reason=stall_kill";
  EXPECT_EQ(lines, 2);  // at 0 s and 60 s
}

TEST_F(StallKill, NotWithoutItsConditions) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> setup;
  } cases[] = {
      {"stall minutes 0", [](Rig& t) { t.start(true, 0); }},
      {"respawn off for the agent", [](Rig& t) { t.start(false, 1); }},
      {"switch off", [](Rig& t) { t.start(true, 1), t.env.on = false; }},
      {"frozen", [](Rig& t) { t.start(true, 1), t.env.attn().frozen = true; }},
      {"owner killed", [](Rig& t) { t.start(true, 1), t.m.runNoteOwnerCtlLocked(t.env, kSid, "kill"); }},
      {"no control token", [](Rig& t) { t.start(true, 1), t.env.sess[kSid].agentTok.clear(); }},
  };
  for (const Case& c : cases) {
    Rig t;
    c.setup(t);
    t.stall(10min);
    t.tick();
    EXPECT_TRUE(t.env.tasks.empty()) << c.name;
  }
  Rig other;  // another kind of episode
  other.start(true, 1);
  other.env.attn().begin(other.env.now() - 10min, kAttnWaiting, "permission", "hook");
  other.tick();
  EXPECT_TRUE(other.env.tasks.empty());
}

TEST_F(StallKill, ClearsOnlyItsOwnWrap) {
  start(true, 1);
  env.killErr = "failed";
  stall(5min);
  tick();
  ASSERT_EQ(env.tasks.size(), 1u);
  start(true, 1);  // a new wrap replaces the record before the kill returns
  const runWrap* fresh = m.wrapLocked(kSid);
  const_cast<runWrap*>(fresh)->stallKill = true;
  env.runTasks();
  EXPECT_TRUE(wrap().stallKill);
}

struct BackoffEnd : Respawn {
  void crashAndWait() {
    start();
    m.runWrapExitLocked(env, kSid, 1, 1, "");
    env.clock.advance(30s);
  }
};

TEST_F(BackoffEnd, ForegroundProgramGivesBusyUntilTurnedOnAgain) {
  crashAndWait();
  env.held = true;
  tick();
  EXPECT_EQ(wrap().state, kRunBusy);
  EXPECT_TRUE(env.typed.empty());
  EXPECT_EQ(env.audits.back(), "event=attn_respawn_stopped id=7 reason=busy");
  tick();
  EXPECT_EQ(wrap().state, kRunBusy);  // no retry by itself
  env.held = false;
  EXPECT_EQ(m.runRespawnSetLocked(env, {kSid, true, std::nullopt}), "");
  EXPECT_EQ(wrap().state, kRunBackoff);
  tick();
  EXPECT_EQ(wrap().state, kRunStarting);
  EXPECT_EQ(env.typed.size(), 1u);
}

TEST_F(BackoffEnd, ShellRefusalFailsAndRaisesAttention) {
  crashAndWait();
  env.shellWord = std::string(kRunViPending);
  tick();
  EXPECT_EQ(wrap().state, kRunBackoff);  // waits for the answer
  env.shellWord = std::string(kRunViMode);
  tick();
  EXPECT_EQ(wrap().state, kRunFailed);
  EXPECT_EQ(wrap().why, "vi_mode");
  EXPECT_FALSE(wrap().breaker);
  EXPECT_EQ(env.audits.back(), "event=attn_respawn_stopped id=7 reason=vi_mode count=0");
  EXPECT_EQ(env.attn().kind, kRunRespawnFailed);
  EXPECT_EQ(env.attn().agent, "claude");
  EXPECT_TRUE(env.typed.empty());
}

TEST_F(BackoffEnd, PendingDecisionKeepsTheAttention) {
  crashAndWait();
  env.attn().begin(env.now(), kAttnWaiting, "permission", "hook");
  env.attn().decide = newAttnDecision();
  const std::string id = env.attn().attn;
  env.shellWord = std::string(kRunShellUnsupported);
  tick();
  EXPECT_EQ(wrap().state, kRunFailed);
  EXPECT_EQ(env.attn().attn, id);
  EXPECT_EQ(env.attn().kind, "permission");
}

TEST_F(BackoffEnd, FrozenSwitchOffAndNoProgram) {
  crashAndWait();
  env.attn().frozen = true;
  tick();
  EXPECT_EQ(wrap().state, kRunBackoff);
  env.attn().frozen = false;
  env.binPath = std::unexpected(std::string("termhost: binary path not typeable"));
  tick();
  EXPECT_EQ(wrap().state, kRunOff);
  EXPECT_TRUE(env.audits.empty());  // silently

  FakeEnv e;
  RunRespawn rm;
  const std::string tok = rm.runWrapBeginLocked(e, kSid, "claude", {"claude"}, true, 0, "0123abcd");
  ASSERT_EQ(rm.runRedeemLocked(e, tok, kAgentRun).err, "");
  e.on = false;
  rm.runWrapExitLocked(e, kSid, 1, 1, "");
  EXPECT_EQ(rm.wrapLocked(kSid)->state, kRunOff);
  EXPECT_THAT(e.audits, ElementsAre("event=attn_respawn_stopped id=7 reason=off"));
}

TEST_F(Respawn, TurningRespawnOnForACrashedWrap) {
  start(false);
  m.runWrapExitLocked(env, kSid, 1, 137, "KILL");
  ASSERT_EQ(wrap().state, kRunCrashed);
  EXPECT_EQ(m.runRespawnSetLocked(env, {kSid, true, 5}), "");
  EXPECT_EQ(wrap().state, kRunBackoff);
  EXPECT_EQ(wrap().reason, "crash");
  EXPECT_EQ(wrap().nextAt, env.now());
  EXPECT_EQ(wrap().stallMin, 5);
  tick();
  ASSERT_EQ(env.typed.size(), 1u);
  const RunRedeem r = redeemTyped();
  ASSERT_EQ(r.err, "");
  EXPECT_THAT(r.argv, ElementsAre("claude", "--continue"));
}

TEST_F(Respawn, TurningRespawnOnForEndedWrapsChangesOnlyTheSettings) {
  struct Case {
    int code;
    const char* sig;
    std::function<void(RunRespawn&, FakeEnv&)> end;
    std::string_view state;
  } cases[] = {
      {130, "", {}, kRunStopped},
      {0, "", {}, kRunDone},
      {137, "KILL", [](RunRespawn& rm, FakeEnv& e) { rm.runNoteOwnerCtlLocked(e, kSid, "kill"); }, kRunKilled},
      {0, "", [](RunRespawn& rm, FakeEnv& e) { rm.runWrapLostLocked(e, kSid, 1); }, kRunLost},
  };
  for (const Case& c : cases) {
    FakeEnv e;
    RunRespawn rm;
    const std::string tok = rm.runWrapBeginLocked(e, kSid, "claude", {"claude"}, false, 0, "0123abcd");
    ASSERT_EQ(rm.runRedeemLocked(e, tok, kAgentRun).err, "");
    if (c.end) c.end(rm, e);
    if (c.state != kRunLost) rm.runWrapExitLocked(e, kSid, 1, c.code, c.sig);
    ASSERT_EQ(rm.wrapLocked(kSid)->state, c.state);
    EXPECT_EQ(rm.runRespawnSetLocked(e, {kSid, true, 3}), "");
    const runWrap& w = *rm.wrapLocked(kSid);
    EXPECT_EQ(w.state, c.state);
    EXPECT_TRUE(w.respawn);
    EXPECT_EQ(w.stallMin, 3);
  }
}

TEST_F(Respawn, RespawnSwitchRefusalsChangeNothing) {
  start(true, 7);
  for (std::int64_t bad : {241, -1}) {
    EXPECT_EQ(m.runRespawnSetLocked(env, {kSid, false, bad}), kRunBadRequest);
    EXPECT_TRUE(wrap().respawn);
    EXPECT_EQ(wrap().stallMin, 7);
  }
  EXPECT_EQ(m.runRespawnSetLocked(env, {kSid, true, 240}), "");
  EXPECT_EQ(m.runRespawnSetLocked(env, {kSid, true, 0}), "");
  EXPECT_EQ(m.runRespawnSetLocked(env, {99, true, std::nullopt}), kRunGone);
  env.sess[8];
  EXPECT_EQ(m.runRespawnSetLocked(env, {8, true, std::nullopt}), kRunNotSupported);
  env.sess[kSid].exited = true;
  EXPECT_EQ(m.runRespawnSetLocked(env, {kSid, true, std::nullopt}), kRunGone);
}

TEST_F(Respawn, TurningOnAfterTheBreakerDismissesItsAttention) {
  start();
  m.runWrapExitLocked(env, kSid, 1, 1, "");
  env.shellWord = "shell_unknown";
  env.clock.advance(30s);
  tick();
  ASSERT_EQ(env.attn().kind, kRunRespawnFailed);
  AttnDecision ch = newAttnDecision();
  env.attn().decide = ch;
  env.attn().outAfterWait = 9;
  env.shellWord.clear();
  EXPECT_EQ(m.runRespawnSetLocked(env, {kSid, true, std::nullopt}), "");
  EXPECT_EQ(ch->tryTake(), std::optional<std::string>(""));
  EXPECT_EQ(env.attn().decide, nullptr);
  EXPECT_TRUE(env.attn().attn.empty());
  EXPECT_TRUE(env.attn().kind.empty());
  EXPECT_EQ(env.attn().state, kAttnIdle);
  EXPECT_EQ(env.attn().outAfterWait, 0);
  EXPECT_EQ(wrap().why, "");
  EXPECT_EQ(wrap().state, kRunBackoff);
}

TEST_F(Respawn, TurningOffEndsABackoff) {
  start();
  m.runWrapExitLocked(env, kSid, 1, 1, "");
  EXPECT_EQ(m.runRespawnSetLocked(env, {kSid, false, std::nullopt}), "");
  EXPECT_EQ(wrap().state, kRunOff);
  EXPECT_FALSE(wrap().respawn);
}

TEST_F(Respawn, TickDropsGoneSessionsAndTheirTags) {
  start();
  env.sess[8];
  tags[kSid] = {"0123abcd", 1, 2};
  tags[8] = {"0123abcd", 2, 2};
  tags[9] = {"0123abcd", 3, 3};  // no such session
  env.sess[8].exited = true;
  tick();
  EXPECT_EQ(tags.size(), 1u);
  EXPECT_TRUE(tags.contains(kSid));
  EXPECT_NE(m.wrapLocked(kSid), nullptr);
  env.sess.erase(kSid);
  tick();
  EXPECT_EQ(m.wrapLocked(kSid), nullptr);
  EXPECT_TRUE(tags.empty());
}

TEST_F(Respawn, LostAgentRunCommand) {
  start();
  m.runWrapLostLocked(env, kSid, 1);
  EXPECT_EQ(wrap().state, kRunLost);
  EXPECT_THAT(env.audits, ElementsAre("event=attn_respawn_stopped id=7 reason=lost"));
}

}  // namespace
}  // namespace mossgate::termhost
