// Process control from a fake phone (the test controller joined as the owner's client):
// a real job in a real PTY session is frozen, resumed and killed; the rules that need
// tables no test could build with real processes (another user's child, an external
// agent in the background) run on the in-memory table.
#include "pkg/termhost/supervise/process_ctl.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/process_fake.h"
#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/session/client.h"
#include "platform/proctable.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"
#include "test/support/wait.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using base::Json;

constexpr std::string_view kWallet = "0x00000000000000000000000000000000000000c7";
constexpr std::string_view kHookTok = "0123456789abcdef0123456789abcdef";

using testsupport::eventually;

// The system's table, recording every signal asked of it.
class recPC final : public pcOps {
 public:
  std::vector<std::string> Args(int pid) const override { return sys_.Args(pid); }
  std::optional<pcProc> Get(int pid) const override { return sys_.Get(pid); }
  std::vector<pcProc> List() const override { return sys_.List(); }
  int Self() const override { return sys_.Self(); }
  int Uid() const override { return sys_.Uid(); }
  std::expected<void, int> Signal(int pid, pcSig kind) const override {
    {
      std::lock_guard lk(mu_);
      sent_.push_back({pid, kind});
    }
    return sys_.Signal(pid, kind);
  }
  std::vector<fakePC::Sent> sent() const {
    std::lock_guard lk(mu_);
    return sent_;
  }
  int count(pcSig k) const {
    auto s = sent();
    return static_cast<int>(std::count_if(s.begin(), s.end(), [&](auto& x) { return x.kind == k; }));
  }

 private:
  sysPC sys_;
  mutable std::mutex mu_;
  mutable std::vector<fakePC::Sent> sent_;
};

class PcCtlTest : public ::testing::Test {
 protected:
  ~PcCtlTest() override { stop(); }

  // A manager with the attention feature, its external table and process control over
  // ops (null: the system's choice). The grace between TERM and KILL passes when the
  // test opens it.
  void start(pcOpsPtr ops, EnvSpawner spawn = nullptr) {
    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);
    cfg.PushPath = [] { return true; };
    AttnExtConfig xc;
    xc.Key = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = std::string(kWallet);
      return k;
    };
    xc.Seed = [] { return 0x40000010u; };
    ext_ = std::make_shared<AttnExt>(std::move(xc));
    AttnCallouts co = AttnExt::wire(ext_);
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = std::string(kWallet);
      return k;
    };
    AttnPC::Config pc;
    pc.ops = std::move(ops);
    pc.grace = 7s;
    pc.sleep = [this](AttnDuration d) {
      if (d < 1s) {
        std::this_thread::sleep_for(d);
        return;
      }
      std::unique_lock lk(graceMu_);
      graces_.push_back(d);
      graceCv_.notify_all();
      graceCv_.wait(lk, [&] { return graceOpen_; });
    };
    pc_ = std::make_shared<AttnPC>(std::move(pc));
    AttnPC::install(pc_, co, ext_);
    f_ = std::make_shared<AttnFeature>(cfg, "", std::move(co));
    ext_->bind(*f_);
    pc_->bind(*f_);
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(auditMu_);
      audit_.emplace_back(line);
    };
    mc.SpawnEnv = std::move(spawn);
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
    ext_->SetAttnHookToken(*m_, std::string(kHookTok));

    auto c = testing::joinPhone(m_, ctl_, "phone", testing::walletActor(kWallet), testing::OnRefused::keep);
    ASSERT_TRUE(c);
    phone_ = *c;
    testing::subscribePhone(ctl_);
  }

  void stop() {
    openGrace();
    if (phone_) phone_->Close();
    phone_.reset();
    if (!m_) return;
    m_->Stop();
    EXPECT_TRUE(m_->WaitTasks(20s));
    m_.reset();
  }

  void openGrace() {
    std::lock_guard lk(graceMu_);
    graceOpen_ = true;
    graceCv_.notify_all();
  }
  bool graceAsked(AttnDuration d) {
    std::unique_lock lk(graceMu_);
    return graceCv_.wait_for(lk, 20s, [&] { return std::count(graces_.begin(), graces_.end(), d) > 0; });
  }

  SessionPtr open(const std::string& name, bool real) {
    std::lock_guard lk(m_->mu());
    BoundSpawner bound;
    if (!real) {
      auto p = std::make_shared<testing::QuietProc>();
      bound = [p](const std::vector<std::string>&) -> SpawnResult { return p; };
    }
    auto s = m_->spawnIn(name, 0, 80, 24, bound);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return nullptr;
    Actor owner;
    owner.Kind = std::string(kActorWallet);
    m_->addSessionLocked(*s, owner);
    return *s;
  }

  void tick() { f_->AttnTick(*m_); }

  template <class F>
  auto locked(F fn) {
    std::lock_guard lk(m_->mu());
    return fn();
  }

  // The item of sid in the next inbox document that has one satisfying pred.
  Json item(std::uint32_t sid, const std::function<bool(const Json&)>& pred) {
    Json found;
    ctl_.waitFrame(
        [&](const Frame& f) {
          if (f.Type != kFrameAttn || f.Payload.empty() || f.Payload[0] != kAttnMarkInbox)
            return false;
          auto d = base::parseJSON(std::string_view(
              reinterpret_cast<const char*>(f.Payload.data() + 1), f.Payload.size() - 1));
          if (!d) return false;
          for (const Json& it : (*d)["items"])
            if (it.value("sid", 0u) == sid && pred(it)) found = it;
          return !found.is_null();
        },
        20s);
    return found;
  }

  // The item of sid as the inbox shows it now (a new subscription sends the document).
  Json itemNow(std::uint32_t sid) {
    const base::Bytes sub{kAttnOpSub};
    ctl_.send(kFrameAttn, 0, 0, sub);
    return item(sid, [](const Json&) { return true; });
  }

  // Sends a "ctl" answer; the result frame.
  Json ctl(std::uint32_t sid, const std::string& op, const std::string& ag) {
    Json a{{"sid", sid}, {"attn", ""}, {"choice", "ctl"}, {"ctl", op}, {"ag", ag}};
    base::Bytes p{kAttnOpAnswer};
    const std::string t = base::marshalJSON(a);
    p.insert(p.end(), t.begin(), t.end());
    ctl_.send(kFrameAttn, 0, 0, p);
    auto f = ctl_.waitFrame(
        [](const Frame& f) {
          return f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kAttnMarkResult;
        },
        30s);
    if (!f) return nullptr;
    return Json::parse(std::string(f->Payload.begin() + 1, f->Payload.end()));
  }

  std::vector<std::string> auditOf(std::string_view event) {
    std::lock_guard lk(auditMu_);
    std::vector<std::string> out;
    const std::string head = "event=" + std::string(event) + " ";
    for (const auto& l : audit_)
      if (l.starts_with(head)) out.push_back(l);
    return out;
  }

  attnSess stateOf(const SessionPtr& s) {
    return locked([&] {
      const attnSess* a = f_->stateLocked(*s);
      return a ? *a : attnSess{};
    });
  }

  testing::AttnFakeClock clock_;
  std::shared_ptr<AttnExt> ext_;
  std::shared_ptr<AttnPC> pc_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  testsupport::Controller ctl_;
  ClientPtr phone_;
  std::mutex auditMu_;
  std::vector<std::string> audit_;
  std::mutex graceMu_;
  std::condition_variable graceCv_;
  std::vector<AttnDuration> graces_;
  bool graceOpen_ = false;
};

// ---- A real job ---------------------------------------------------------------------

char stateLetter(int pid) {
  auto p = platform::readProc(pid);
  return p ? p->state : '-';
}

class PcCtlReal : public PcCtlTest {
 protected:
  PcCtlReal()
      : home_("HOME", tmp_.str()),
        shell_("SHELL", "/bin/sh"),
        env_("ENV", std::nullopt),
        ps1_("PS1", "$ ") {}

  void SetUp() override {
    ops_ = std::make_shared<recPC>();
    start(ops_, PTYEnvSpawner({}));
    s_ = open("main", true);
    ASSERT_TRUE(s_);
    shell_pid_ = s_->proc->Pid();
  }

  void type(const std::string& line) {
    std::lock_guard in(s_->inputMu);
    ASSERT_TRUE(s_->proc->Write(base::asBytes(line)));
  }

  // The processes of the session's foreground job (not the shell).
  std::vector<int> job() {
    std::vector<int> out;
    auto t = platform::readProcTable();
    if (!t) return out;
    for (const auto& p : *t)
      if (p.sid == shell_pid_ && p.pid != shell_pid_ && !p.zombie()) out.push_back(p.pid);
    return out;
  }
  bool all(const std::vector<int>& pids, const std::function<bool(char)>& st) {
    return std::all_of(pids.begin(), pids.end(), [&](int p) { return st(stateLetter(p)); });
  }
  static bool stopped(char c) { return c == 'T' || c == 't'; }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_, shell_, env_, ps1_;
  std::shared_ptr<recPC> ops_;
  SessionPtr s_;
  int shell_pid_ = 0;
};

TEST_F(PcCtlReal, FreezeResumeUnfreezeAndKillAnEightProcessJob) {
  const std::uint32_t sid = s_->id;
  // The shell at its prompt: no agent, no token.
  ASSERT_TRUE(eventually([&] { return stateLetter(shell_pid_) == 'S'; }));
  tick();
  EXPECT_TRUE(stateOf(s_).x.agTok.empty());
  EXPECT_EQ(ctl(sid, "freeze", "")["err"], "no_job");

  // A job of 8 processes that ignores SIGTERM: sh with 7 sleeps.
  type("sh -c 'trap \"\" TERM; for i in 1 2 3 4 5 6 7; do sleep 300 & done; wait'\n");
  ASSERT_TRUE(eventually([&] { return job().size() == 8; }));
  const std::vector<int> members = job();
  tick();
  const Json it = item(sid, [](const Json& i) { return i.contains("ag"); });
  ASSERT_FALSE(it.is_null());
  const std::string ag = it["ag"];
  EXPECT_EQ(ag.size(), 16u);
  EXPECT_EQ(stateOf(s_).x.agRef.Pid, *std::min_element(members.begin(), members.end()));

  // A stale token and an unknown operation: refused before any signal.
  Json r = ctl(sid, "freeze", "0000000000000000");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["err"], "stale");
  EXPECT_EQ(ctl(sid, "pause", ag)["err"], "bad_request");
  EXPECT_TRUE(ops_->sent().empty());

  // Freeze: every member and the pinned shell stop.
  r = ctl(sid, "freeze", ag);
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["sid"], sid);
  EXPECT_EQ(r["ctl"], "freeze");
  EXPECT_FALSE(r.contains("partial"));
  EXPECT_TRUE(eventually([&] { return all(members, stopped) && stopped(stateLetter(shell_pid_)); }));
  const Json frozen = itemNow(sid);
  EXPECT_EQ(frozen["state"], "frozen");
  EXPECT_EQ(frozen["ag"], ag);
  ASSERT_EQ(auditOf("attn_frozen").size(), 1u);
  EXPECT_EQ(auditOf("attn_frozen")[0],
            "event=attn_frozen id=" + std::to_string(sid) + " procs=8 pinned_shell=true left_out=0");
  EXPECT_EQ(auditOf("attn_ctl")[0], "event=attn_ctl id=" + std::to_string(sid) +
                                        " name=main client=phone op=freeze");
  EXPECT_EQ(auditOf("attn_ctl_done")[0],
            "event=attn_ctl_done id=" + std::to_string(sid) + " op=freeze result=ok partial=false");
  EXPECT_EQ(ctl(sid, "freeze", ag)["err"], "already_frozen");
  // The tick keeps the freeze while the members stay stopped.
  tick();
  EXPECT_TRUE(stateOf(s_).frozen);

  // Resume: everything runs again.
  r = ctl(sid, "resume", ag);
  EXPECT_EQ(r["ok"], true);
  EXPECT_FALSE(r.contains("bg"));
  EXPECT_TRUE(eventually([&] { return all(members, [](char c) { return !stopped(c); }) &&
                                      !stopped(stateLetter(shell_pid_)); }));
  EXPECT_EQ(auditOf("attn_resumed").back(), "event=attn_resumed id=" + std::to_string(sid) + " bg=false");
  EXPECT_FALSE(stateOf(s_).frozen);
  EXPECT_EQ(ctl(sid, "resume", ag)["err"], "not_frozen");

  // Frozen again, then continued from outside: one member still stopped holds the
  // freeze, none lifts it at the next tick.
  ASSERT_EQ(ctl(sid, "freeze", ag)["ok"], true);
  ASSERT_TRUE(eventually([&] { return all(members, stopped); }));
  for (std::size_t i = 1; i < members.size(); ++i) ::kill(members[i], SIGCONT);
  tick();
  EXPECT_TRUE(stateOf(s_).frozen);
  ::kill(members[0], SIGCONT);
  ASSERT_TRUE(eventually([&] { return all(members, [](char c) { return !stopped(c); }); }));
  tick();
  EXPECT_FALSE(stateOf(s_).frozen);
  EXPECT_EQ(auditOf("attn_unfrozen"),
            std::vector<std::string>{"event=attn_unfrozen id=" + std::to_string(sid) +
                                     " reason=processes_changed"});
  EXPECT_TRUE(eventually([&] { return !stopped(stateLetter(shell_pid_)); }));  // the pin too

  // Kill a frozen job: each member continued before SIGTERM; the job ignores it, and
  // SIGKILL follows once the grace has passed.
  tick();  // the same agent keeps its token
  EXPECT_EQ(stateOf(s_).x.agTok, ag);
  ASSERT_EQ(ctl(sid, "freeze", ag)["ok"], true);
  ASSERT_TRUE(eventually([&] { return all(members, stopped); }));
  const auto before = ops_->sent().size();
  r = ctl(sid, "kill", ag);
  EXPECT_EQ(r["ok"], true) << r.dump();
  const auto sent = ops_->sent();
  std::vector<fakePC::Sent> killSeq(sent.begin() + static_cast<long>(before), sent.end());
  for (int pid : members) {
    auto cont = std::find(killSeq.begin(), killSeq.end(), fakePC::Sent{pid, pcSig::cont});
    auto term = std::find(killSeq.begin(), killSeq.end(), fakePC::Sent{pid, pcSig::term});
    ASSERT_TRUE(cont != killSeq.end() && term != killSeq.end()) << pid;
    EXPECT_LT(cont - killSeq.begin(), term - killSeq.begin()) << pid;
  }
  EXPECT_EQ(auditOf("attn_killed").back(), "event=attn_killed id=" + std::to_string(sid) + " procs=8");
  EXPECT_FALSE(stateOf(s_).frozen);
  ASSERT_TRUE(graceAsked(7s));
  // TERM is ignored: the job still runs until the grace passes.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(all(members, [](char c) { return c == 'S' || c == 'R'; }));
  EXPECT_EQ(ops_->count(pcSig::kill), 0);
  openGrace();
  EXPECT_TRUE(pc_->workWait(20s));
  EXPECT_EQ(ops_->count(pcSig::kill), 8);
  EXPECT_TRUE(eventually([&] { return job().empty(); }));
}

// ---- Rules on the in-memory table ---------------------------------------------------

constexpr int kUid = kFakePcUid;
constexpr int kSelf = kFakePcSelf;
constexpr int kShell = 4242;  // the quiet stand-in shell's pid

class PcCtlFake : public PcCtlTest {
 protected:
  void SetUp() override {
    ops_ = std::make_shared<fakePC>(kSelf, kUid);
    start(ops_);
  }
  std::shared_ptr<fakePC> ops_;
};

TEST_F(PcCtlFake, ForeignChildMakesAPartialFreeze) {
  ops_->set({pcRow(kShell, 1, kShell, kShell, 5000, "bash", 50),
             pcRow(5000, kShell, 5000, kShell, 5000, "claude"),
             pcRow(5001, 5000, 5000, kShell, 5000, "node", 110),
             pcRow(5002, 5001, 5002, kShell, 5000, "sudo", 120, 0)});
  SessionPtr s = open("work", false);
  tick();
  const std::string ag = stateOf(s).x.agTok;
  ASSERT_EQ(ag.size(), 16u);
  Json r = ctl(s->id, "freeze", ag);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["partial"], true);
  EXPECT_EQ(auditOf("attn_frozen")[0], "event=attn_frozen id=" + std::to_string(s->id) +
                                           " procs=2 pinned_shell=true left_out=1");
  EXPECT_EQ(auditOf("attn_ctl_done")[0], "event=attn_ctl_done id=" + std::to_string(s->id) +
                                             " op=freeze result=ok partial=true");
  const std::vector<fakePC::Sent> want{{kShell, pcSig::stop}, {5000, pcSig::stop}, {5001, pcSig::stop}};
  EXPECT_EQ(ops_->sent(), want);
  // The frozen item's waiting state is given up.
  EXPECT_TRUE(stateOf(s).frozen);
  EXPECT_EQ(stateOf(s).state, "working");
}

TEST_F(PcCtlFake, ANewAgentProcessDrawsANewTokenAndMakesTheOldStale) {
  ops_->set({pcRow(kShell, 1, kShell, kShell, 5000, "bash", 50),
             pcRow(5000, kShell, 5000, kShell, 5000, "claude")});
  SessionPtr s = open("work", false);
  tick();
  const std::string ag = stateOf(s).x.agTok;
  tick();
  EXPECT_EQ(stateOf(s).x.agTok, ag);
  // The same pid comes back as another process.
  ops_->put(pcRow(5000, kShell, 5000, kShell, 5000, "claude", 999));
  tick();
  const std::string ag2 = stateOf(s).x.agTok;
  EXPECT_NE(ag2, ag);
  EXPECT_EQ(ctl(s->id, "kill", ag)["err"], "stale");
  EXPECT_TRUE(ops_->sent().empty());
  // Back at the prompt: no token, nothing to control.
  ops_->set({pcRow(kShell, 1, kShell, kShell, kShell, "bash", 50)});
  tick();
  EXPECT_TRUE(stateOf(s).x.agTok.empty());
  EXPECT_EQ(ctl(s->id, "kill", ag2)["err"], "no_job");
  // A shell that cannot be stopped gives "busy" and is continued again.
  ops_->set({pcRow(kShell, 1, kShell, kShell, 5000, "bash", 50),
             pcRow(5000, kShell, 5000, kShell, 5000, "claude")});
  tick();
  const std::string ag3 = stateOf(s).x.agTok;
  ASSERT_EQ(ag3.size(), 16u);
  ops_->failSignals(kShell, EPERM);
  EXPECT_EQ(ctl(s->id, "freeze", ag3)["err"], "busy");
  const std::vector<fakePC::Sent> want{{kShell, pcSig::stop}, {kShell, pcSig::cont}};
  EXPECT_EQ(ops_->sent(), want);
  EXPECT_FALSE(stateOf(s).frozen);
}

// An external agent 7000 (run in a terminal whose foreground is another job, 7100) that
// sends its hook events from process 7001.
class PcCtlExt : public PcCtlFake {
 protected:
  void table(bool agentStopped, int tpgid) {
    auto root = pcRow(7000, 6999, 7000, 6990, tpgid, "claude", 100);
    root.Stopped = agentStopped;
    ops_->set({pcRow(6990, 1, 6990, 6990, tpgid, "kitty", 10),
               pcRow(6999, 6990, 6999, 6990, tpgid, "bash", 20), root,
               pcRow(7001, 7000, 7000, 6990, tpgid, "mossgate-host", 200),
               pcRow(7002, 7000, 7000, 6990, tpgid, "node", 150)});
  }
  std::uint32_t hookEvent() {
    HookEvent e;
    e.Ext = true;
    e.Token = std::string(kHookTok);
    e.Agent = "claude";
    e.Event = "UserPromptSubmit";
    e.Key = "k1";
    e.PeerPid = 7001;
    auto r = f_->attnHookEvent(*m_, e);
    EXPECT_TRUE(r.reason.empty()) << r.reason;
    return locked([&] {
      auto* x = ext_->findKeyLocked(attnExtKey(attnAgent("claude"), "k1"));
      return x ? x->sid : 0u;
    });
  }
  attnSess extState(std::uint32_t sid) {
    return locked([&] {
      auto& t = ext_->tableLocked();
      auto it = t.find(sid);
      return it == t.end() ? attnSess{} : it->second.a;
    });
  }
};

TEST_F(PcCtlExt, BackgroundResumeIsWatchedUntilTheAgentIsBackInFront) {
  table(false, 7100);
  // Before any hook event names its process, the agent cannot be controlled.
  HookEvent e;
  e.Ext = true;
  e.Token = std::string(kHookTok);
  e.Agent = "claude";
  e.Event = "UserPromptSubmit";
  e.Key = "k1";
  ASSERT_TRUE(f_->attnHookEvent(*m_, e).reason.empty());
  const std::uint32_t sid0 = locked([&] {
    return ext_->findKeyLocked(attnExtKey(attnAgent("claude"), "k1"))->sid;
  });
  EXPECT_EQ(ctl(sid0, "freeze", "")["err"], "not_supported");

  const std::uint32_t sid = hookEvent();
  ASSERT_EQ(sid, sid0);
  EXPECT_EQ(locked([&] { return pc_->extLocked(sid); }), (pcRef{7000, 100}));
  const std::string ag = extState(sid).x.agTok;
  ASSERT_EQ(ag.size(), 16u);

  Json r = ctl(sid, "freeze", ag);
  ASSERT_EQ(r["ok"], true) << r.dump();
  // The hook process is in the tree; the tree's processes, no pin.
  EXPECT_EQ(auditOf("attn_frozen")[0],
            "event=attn_frozen id=" + std::to_string(sid) + " procs=3 pinned_shell=false left_out=0");
  EXPECT_TRUE(extState(sid).frozen);

  r = ctl(sid, "resume", ag);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["bg"], true);
  EXPECT_EQ(auditOf("attn_resumed").back(), "event=attn_resumed id=" + std::to_string(sid) + " bg=true");
  EXPECT_EQ(locked([&] { return pc_->bgLocked(sid); }), (pcRef{7000, 100}));

  // The terminal stops the background agent when it reads: the state shows "fg".
  table(true, 7100);
  tick();
  EXPECT_TRUE(extState(sid).x.needFg);
  EXPECT_TRUE(extState(sid).frozen);
  // A resume of the watched agent continues its tree: bg again, no audit line.
  ops_->clearSent();
  const auto resumed = auditOf("attn_resumed").size();
  r = ctl(sid, "resume", ag);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["bg"], true);
  EXPECT_EQ(auditOf("attn_resumed").size(), resumed);
  EXPECT_FALSE(ops_->sent().empty());
  // Brought to the foreground by the user: the mark goes, the watch ends.
  table(false, 7000);
  tick();
  EXPECT_FALSE(extState(sid).x.needFg);
  EXPECT_FALSE(extState(sid).frozen);
  EXPECT_FALSE(locked([&] { return pc_->bgLocked(sid); }));
}

TEST_F(PcCtlExt, KillOfAnAgentWhoseTermIsNotDeliveredIsGone) {
  table(false, 7000);
  const std::uint32_t sid = hookEvent();
  const std::string ag = extState(sid).x.agTok;
  for (int pid : {7000, 7001, 7002}) ops_->failSignals(pid, EPERM);
  Json r = ctl(sid, "kill", ag);
  EXPECT_EQ(r["err"], "gone");
  EXPECT_EQ(auditOf("attn_killed")[0], "event=attn_killed id=" + std::to_string(sid) + " procs=0");
  EXPECT_EQ(auditOf("attn_ctl_done")[0],
            "event=attn_ctl_done id=" + std::to_string(sid) + " op=kill result=gone partial=false");
  EXPECT_TRUE(pc_->workWait(1s));  // no delayed kill
}

// A frozen external agent keeps its entry however long it is quiet, so the phone can
// still resume it; when its entry goes another way (the hook token is withdrawn), the
// next tick continues every process the freeze stopped.
TEST_F(PcCtlExt, AFrozenAgentKeepsItsEntryAndIsResumedWhenTheEntryGoes) {
  table(false, 7000);
  const std::uint32_t sid = hookEvent();
  const std::string ag = extState(sid).x.agTok;
  ASSERT_EQ(ctl(sid, "freeze", ag)["ok"], true);
  ops_->clearSent();
  clock_.advance(kAttnExtExpire + 60s);
  tick();
  EXPECT_TRUE(locked([&] { return ext_->tableLocked().count(sid) == 1; })) << "the quiet frozen agent stays";
  EXPECT_TRUE(locked([&] { return pc_->frozenLocked(sid) != nullptr; }));
  EXPECT_TRUE(extState(sid).frozen);
  EXPECT_TRUE(ops_->sent().empty());
  // Resumed, it is an ordinary quiet entry again and expires.
  ASSERT_EQ(ctl(sid, "resume", ag)["ok"], true);
  tick();
  EXPECT_EQ(locked([&] { return ext_->tableLocked().count(sid); }), 0u);

  // Frozen again under a new entry; the token goes and the entry with it.
  const std::uint32_t sid2 = hookEvent();
  const std::string ag2 = extState(sid2).x.agTok;
  ASSERT_EQ(ctl(sid2, "freeze", ag2)["ok"], true);
  for (int pid : {7000, 7001, 7002}) EXPECT_TRUE(ops_->Get(pid)->Stopped);
  ops_->clearSent();
  ext_->SetAttnHookToken(*m_, "");
  tick();
  EXPECT_FALSE(locked([&] { return pc_->frozenLocked(sid2) != nullptr; }));
  for (int pid : {7000, 7001, 7002}) EXPECT_FALSE(ops_->Get(pid)->Stopped) << pid;
  EXPECT_EQ(auditOf("attn_unfrozen").back(),
            "event=attn_unfrozen id=" + std::to_string(sid2) + " reason=processes_changed");
}

// An agent that process control saw stopped in the background likewise stays.
TEST_F(PcCtlExt, AnAgentSeenStoppedInTheBackgroundKeepsItsEntry) {
  table(false, 7100);
  const std::uint32_t sid = hookEvent();
  const std::string ag = extState(sid).x.agTok;
  ASSERT_EQ(ctl(sid, "freeze", ag)["ok"], true);
  ASSERT_EQ(ctl(sid, "resume", ag)["bg"], true);
  table(true, 7100);
  tick();
  ASSERT_TRUE(extState(sid).x.needFg);
  clock_.advance(kAttnExtExpire + 60s);
  tick();
  EXPECT_TRUE(locked([&] { return ext_->tableLocked().count(sid) == 1; }));
  EXPECT_TRUE(locked([&] { return pc_->bgLocked(sid).has_value(); }));
  // Back in front and running: the entry expires.
  table(false, 7000);
  tick();
  tick();
  EXPECT_EQ(locked([&] { return ext_->tableLocked().count(sid); }), 0u);
}

// ---- No process control as root ----------------------------------------------------

TEST_F(PcCtlTest, NoTokenIsEverDrawnAsRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "runs as root";
  start(nullptr);
  EXPECT_FALSE(pc_->pcOps());
  SessionPtr s = open("work", false);
  tick();
  EXPECT_TRUE(stateOf(s).x.agTok.empty());
  EXPECT_EQ(ctl(s->id, "freeze", "")["err"], "no_job");
  HookEvent e;
  e.Ext = true;
  e.Token = std::string(kHookTok);
  e.Agent = "claude";
  e.Event = "UserPromptSubmit";
  e.Key = "k1";
  e.PeerPid = ::getpid();
  ASSERT_TRUE(f_->attnHookEvent(*m_, e).reason.empty());
  const std::uint32_t sid = locked([&] {
    return ext_->findKeyLocked(attnExtKey(attnAgent("claude"), "k1"))->sid;
  });
  EXPECT_EQ(ctl(sid, "kill", "")["err"], "not_supported");
}

}  // namespace
}  // namespace mossgate::termhost
