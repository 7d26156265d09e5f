// Owner approvals end to end: a command-line key client runs commands and opens shells
// through the real job table and approval gate; the requests appear as external items of
// the attention inbox, which a fake phone (the test controller joined as an owner client)
// reads and answers.
#include "pkg/termhost/attn/exec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/attn/test_proc.h"
#include "pkg/termhost/exec/test_client.h"
#include "pkg/termhost/exec/grant.h"
#include "pkg/termhost/exec/grant_classify.h"
#include "pkg/termhost/exec/jobs.h"
#include "test/support/tempdir.h"
#include "test/support/wait.h"

namespace mossgate::termhost {
namespace {

using testsupport::eventually;

using namespace std::chrono_literals;
using base::Json;

constexpr char kWallet[] = "0x00000000000000000000000000000000000000aa";

// One fake phone or second command-line client: a controller served by a client.
struct Peer : testing::PhoneLink {
  std::deque<std::string> inboxes;
  std::string send(base::Bytes payload) { return ctl.send(kFrameAttn, 0, 0, payload); }
  void subscribe() { send({kAttnOpSub}); }
  std::optional<std::string> body(std::uint8_t marker, std::chrono::milliseconds t = 10s) {
    auto f = ctl.waitFrame(
        [&](const Frame& f) {
          return f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == marker;
        },
        t);
    if (!f) return std::nullopt;
    return std::string(f->Payload.begin() + 1, f->Payload.end());
  }
  // The latest inbox document that arrives within t (the last one when several do).
  Json inbox(std::chrono::milliseconds t = 2s) {
    std::optional<std::string> last;
    for (auto b = body(kAttnMarkInbox, t); b; b = body(kAttnMarkInbox, 200ms)) last = b;
    return last ? Json::parse(*last) : Json(nullptr);
  }
  Json answer(std::uint32_t sid, const std::string& attn, const std::string& choice) {
    base::Bytes p{kAttnOpAnswer};
    const std::string t = base::marshalJSON(
        Json{{"sid", sid}, {"attn", attn}, {"choice", choice}, {"rv", 4}, {"ack_cut", true}});
    p.insert(p.end(), t.begin(), t.end());
    send(p);
    auto b = body(kAttnMarkResult);
    return b ? Json::parse(*b) : Json(nullptr);
  }
};

class ExecApprTest : public ExecClientTest {
 protected:
  void start() {
    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);
    cfg.Enabled = [on = on_] { return on->load(); };
    AttnExtConfig xc;
    auto key = [have = haveKey_]() -> std::optional<AttnKeyInfo> {
      if (!have->load()) return std::nullopt;
      AttnKeyInfo k;
      k.Wallet = kWallet;
      k.Kid = "kid1";
      k.Key = {1, 2, 3};
      return k;
    };
    xc.Key = key;
    xc.Watch = [this](const ManagedClient& c) { return attnWatchOf(f_.get(), c); };
    ext_ = std::make_shared<AttnExt>(std::move(xc));
    AttnCallouts co = AttnExt::wire(ext_);
    co.reportKey = key;
    f_ = std::make_shared<AttnFeature>(cfg, "", std::move(co));
    ext_->bind(*f_);

    ExecApprConfig gc;
    gc.Attn = attnExecHooks(ext_, [f = f_.get()] { return f; }, key);
    gc.ExecApprovalOn = [a = apprOn_] { return a->load(); };
    gc.EndShells = [a = apprOn_, e = endShells_] { return a->load() && e->load(); };
    gc.Now = [this] { return clock_.now(); };
    gc.Mono = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(mono_.ns.load())); };
    gc.Tick = 100ms;
    gc.GrantRunnerAllowed = [this](Manager&, const ExecStart& s) { runners_.push_back(s.grant + "/" + s.grantRunner); };
    gate_ = std::make_shared<ExecApprGate>(std::move(gc));
    if (withGrants_) {
      // Grants, wired as the runtime wires them, under the base mode "normal".
      GrantConfig grc;
      grc.SecSettings = [] {
        attnbase::AttnSecSettings sec;
        sec.McpMode = "normal";
        return sec;
      };
      grc.AskOwner = [g = gate_](Client& c, std::uint32_t id, const ExecStart& s) {
        return g->execApprAskOpenLocked(c, id, std::nullopt, s);
      };
      grc.Changed = [f = f_.get()](Manager& m) { f->attnChangedLocked(m); };
      grants_ = std::make_shared<GrantTable>(std::move(grc));
    }
    ExecJobsConfig jc;
    jc.Spawn = [](const ExecSpec& s) { return startUnixExec(s); };
    jc.BaseEnv = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "LC_ALL=C"}; };
    jc.ExecAllow = [] { return std::vector<std::string>{"true"}; };
    jc.AskOwner = [g = gate_](Client& c, std::uint32_t id, const ExecStart& s) {
      return g->execApprAskOpenLocked(c, id, std::nullopt, s);
    };
    jc.Pending = [g = gate_](const Client& c, std::uint32_t id) { return g->pendingIdLocked(c, id); };
    if (grants_) grantJobHooks(jc, grants_);
    jobs_ = std::make_shared<ExecJobTable>(jc);
    gate_->bindJobs(jobs_.get());
    if (grants_) grants_->bindJobs(jobs_.get());

    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view l) {
      std::lock_guard lk(auditMu_);
      audit_ += std::string(l) + "\n";
    };
    mc.Spawn = [](const std::string&, std::uint8_t, std::uint16_t, std::uint16_t) -> SpawnResult {
      return std::make_shared<testing::QuietProc>();
    };
    mc.Features = {std::make_shared<ExecFeature>(ExecConfig{jc.Spawn, "/bin/sh", jobs_}), gate_, f_};
    if (grants_) mc.Features.push_back(grants_);
    m_ = Manager::NewManager(std::move(mc));
  }
  void TearDown() override {
    phone_.reset();
    other_.reset();
    ExecClientTest::TearDown();
  }

  std::unique_ptr<Peer> peer(const Actor& a, const std::string& label) {
    return testing::newPhone<Peer>(m_, label, a, testing::OnRefused::end);
  }
  static Actor wallet() {
    Actor a;
    a.Kind = std::string(kActorWallet);
    a.Wallet = kWallet;
    return a;
  }
  static Actor key(std::string deleg = "d1", std::vector<std::string> perms = {"exec", "shell"}) {
    Actor a = cli(std::move(perms));
    a.DelegID = std::move(deleg);
    a.KeyID = "0123456789abcdef";
    return a;
  }
  // The phone, subscribed, with its first inbox taken.
  void phoneOn() {
    phone_ = peer(wallet(), "phone");
    phone_->subscribe();
    (void)phone_->inbox(500ms);
  }
  static ExecStart lineRec(std::string l) {
    ExecStart s;
    s.Args = {std::move(l)};
    return s;
  }
  // The exec items of an inbox.
  static std::vector<Json> execItems(const Json& d) {
    std::vector<Json> out;
    if (d.is_object() && d.contains("items"))
      for (const Json& it : d["items"])
        if (it.value("kind", "") == "exec") out.push_back(it);
    return out;
  }
  std::size_t extCount() {
    std::lock_guard lk(m_->mu());
    return ext_->tableLocked().size();
  }
  std::size_t pending() {
    std::lock_guard lk(m_->mu());
    return gate_->pendingLocked().size();
  }
  std::string auditText() {
    std::lock_guard lk(auditMu_);
    return audit_;
  }
  bool audited(std::string_view s) { return auditText().find(s) != std::string::npos; }

  testing::AttnFakeClock clock_;
  testing::AttnFakeClock mono_;  // the monotonic clock of the approval waits
  std::shared_ptr<std::atomic<bool>> on_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> haveKey_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> apprOn_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> endShells_ = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<AttnExt> ext_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<ExecApprGate> gate_;
  std::shared_ptr<ExecJobTable> jobs_;
  std::unique_ptr<Peer> phone_, other_;
  std::vector<std::string> runners_;  // under the manager's lock
  bool withGrants_ = false;
  std::shared_ptr<GrantTable> grants_;
  std::mutex auditMu_;
  std::string audit_;
};

TEST_F(ExecApprTest, ItemFieldsThenAllowAndDeny) {
  start();
  phoneOn();
  connect(key());
  ExecStart s = lineRec("echo hi");
  s.Cwd = "/tmp";
  s.Env = {{"B", "1"}, {"A", "2"}};
  ASSERT_EQ(run(1, s), "");
  auto items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  const Json& it = items[0];
  EXPECT_EQ(it["ext"], true);
  EXPECT_EQ(it["name"], "exec-laptop");
  EXPECT_EQ(it["state"], "waiting");
  EXPECT_EQ(it["src"], "host");
  EXPECT_EQ(it["answerable"], true);
  EXPECT_GE(it["sid"].get<std::uint32_t>(), 0x40000000u);
  EXPECT_EQ(it["exec"], (Json{{"cmd", "echo hi"},
                              {"cwd", "/tmp"},
                              {"name", "laptop"},
                              {"key", "01234567"},
                              {"deleg", "d1"},
                              {"shell", "login"},
                              {"env", {"A", "B"}}}));
  EXPECT_EQ(it["tool"], Json::array({"Exec"}));
  EXPECT_EQ(it["lines"][0]["t"], Json::array({"echo hi"})) << it.dump();
  EXPECT_EQ(it["lines"][1]["t"], Json::array({"\"/tmp\""}));
  EXPECT_TRUE(audited("event=exec_approval_wait client=c1 id=1 ")) << auditText();
  EXPECT_TRUE(audited(" cmd=\"echo hi\""));
  // While it waits, the id is in use.
  ASSERT_EQ(run(1, s), "");
  auto again = collect(1, false, 2s);
  ASSERT_TRUE(again.abort);
  EXPECT_EQ(again.abort->first, kExecAbortIdInUse);

  clock_.advance(2s);
  Json r = phone_->answer(it["sid"], it["attn"], "approve");
  EXPECT_EQ(r["ok"], true) << r.dump();
  Seen ran = collect(1);
  EXPECT_TRUE(ran.started);
  EXPECT_EQ(ran.out, "hi\n");
  EXPECT_TRUE(audited("event=exec_approved client=c1 id=1 ")) << auditText();
  EXPECT_TRUE(audited(" by=phone\n"));
  EXPECT_TRUE(eventually([&] { return extCount() == 0 && pending() == 0; }));

  ASSERT_EQ(run(2, lineRec("echo no")), "");
  items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  clock_.advance(2s);
  EXPECT_EQ(phone_->answer(items[0]["sid"], items[0]["attn"], "deny")["ok"], true);
  Seen denied = collect(2);
  ASSERT_TRUE(denied.abort);
  EXPECT_EQ(*denied.abort, (std::pair<std::uint16_t, std::string>{2, "exec_denied"}));
  EXPECT_TRUE(audited("event=exec_denied client=c1 id=2 ")) << auditText();
  EXPECT_FALSE(denied.started);
}

TEST_F(ExecApprTest, TimeoutUnreachableAndAttentionOff) {
  start();
  phoneOn();
  connect(key());
  ASSERT_EQ(run(1, lineRec("echo a")), "");
  ASSERT_TRUE(eventually([&] { return extCount() == 1; }));
  // The wall clock jumps: the wait runs on the monotonic clock and goes on.
  clock_.advance(300s);
  EXPECT_FALSE(collect(1, true, 500ms).abort);
  EXPECT_EQ(pending(), 1u);
  mono_.advance(300s);
  Seen t = collect(1);
  ASSERT_TRUE(t.abort);
  EXPECT_EQ(t.abort->second, "approval_timeout");
  EXPECT_EQ(extCount(), 0u);
  EXPECT_TRUE(execItems(phone_->inbox()).empty());

  // Attention switched off while a request waits: "approval_unavailable" within a tick.
  ASSERT_EQ(run(2, lineRec("echo b")), "");
  ASSERT_TRUE(eventually([&] { return pending() == 1; }));
  on_->store(false);
  Seen off = collect(2, true, 3s);
  ASSERT_TRUE(off.abort);
  EXPECT_EQ(off.abort->second, "approval_unavailable");
  // Off when asking, and without an owner wallet: refused at once.
  ASSERT_EQ(run(3, lineRec("echo c")), "");
  EXPECT_EQ(collect(3, true, 3s).abort->second, "approval_unavailable");
  EXPECT_TRUE(audited("event=exec_refused client=c1 id=3 actor=cli ")) << auditText();
  EXPECT_TRUE(audited(" reason=approval_unavailable\n")) << auditText();
  on_->store(true);
  haveKey_->store(false);
  ASSERT_EQ(run(4, lineRec("echo d")), "");
  EXPECT_EQ(collect(4, true, 3s).abort->second, "approval_unavailable");
  haveKey_->store(true);

  // No phone reachable: refused at once, and no item stays.
  phone_.reset();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(m_->mu());
    return m_->liveClientsLocked() == 1;
  }));
  ASSERT_EQ(run(5, lineRec("echo e")), "");
  Seen u = collect(5, true, 3s);
  ASSERT_TRUE(u.abort);
  EXPECT_EQ(u.abort->second, "approval_unreachable");
  EXPECT_EQ(extCount(), 0u);
  EXPECT_EQ(pending(), 0u);
}

TEST_F(ExecApprTest, LimitsAndDrops) {
  start();
  phoneOn();
  connect(key("d1"));
  // Other delegations' clients ask through the gate directly.
  std::vector<std::unique_ptr<Peer>> keys;
  keys.push_back(peer(key("d2"), "k2"));
  keys.push_back(peer(key("d3"), "k3"));
  auto ask = [&](Client& c, std::uint32_t id) {
    std::lock_guard lk(m_->mu());
    return gate_->execApprAskOpenLocked(c, id, std::nullopt, lineRec("echo x"));
  };
  ASSERT_EQ(run(1, lineRec("echo 1")), "");
  ASSERT_EQ(run(2, lineRec("echo 2")), "");
  ASSERT_TRUE(eventually([&] { return pending() == 2; }));
  // The third of one delegation.
  ASSERT_EQ(run(3, lineRec("echo 3")), "");
  Seen third = collect(3, true, 3s);
  ASSERT_TRUE(third.abort);
  EXPECT_EQ(*third.abort, (std::pair<std::uint16_t, std::string>{2, "busy"}));
  EXPECT_TRUE(audited("event=exec_refused client=c1 id=3 actor=cli ")) << auditText();
  EXPECT_TRUE(audited(" reason=busy\n")) << auditText();
  EXPECT_EQ(ask(*keys[0]->c, 1), "pending");
  EXPECT_EQ(ask(*keys[0]->c, 2), "pending");
  // The fifth of the host.
  EXPECT_EQ(ask(*keys[1]->c, 1), "busy");
  EXPECT_EQ(pending(), 4u);

  // A blocked key: its approvals end with the block's reason, not a timeout.
  EXPECT_EQ(m_->EndCli([](const Actor& a) { return a.DelegID == "d1" ? "blocked" : ""; }), 2);
  for (std::uint32_t id : {1u, 2u}) {
    Seen d = collect(id, true, 3s);
    ASSERT_TRUE(d.abort) << id;
    EXPECT_EQ(d.abort->second, "blocked");
  }
  EXPECT_TRUE(eventually([&] { return pending() == 2; }));
}

TEST_F(ExecApprTest, CardShowsControlAndBidiCharactersEscaped) {
  start();
  phoneOn();
  connect(key());
  ASSERT_EQ(run(1, lineRec("echo ok\x1b[2K\rrm -rf ~ \u202e#txt.exe\nls")), "");
  auto items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  const std::string cmd = items[0]["exec"]["cmd"];
  EXPECT_EQ(cmd, "echo ok\\x1b[2K\\rrm -rf ~ \\u202e#txt.exe\\x0als");
  const std::string d = items[0].dump();
  EXPECT_EQ(d.find("\x1b"), std::string::npos);
  EXPECT_EQ(d.find("\u202e"), std::string::npos);
  // The detail text, line by line as built.
  std::string detail;
  {
    std::lock_guard lk(m_->mu());
    detail = ext_->tableLocked().begin()->second.a.detail;
  }
  EXPECT_EQ(detail,
            "\u2502 echo ok\\x1b[2K\\rrm -rf ~ \\u202e#txt.exe\n\u2502 ls\n"
            "\u2022 cwd: \"~\"\n\u2022 key: \"laptop\" 01234567");
}

// One command line too long for a frame once escaped: the card's command is cut, the
// phone still gets its inbox (with the audit line that says so) and can answer.
TEST_F(ExecApprTest, ALongCommandIsCutOnTheCardAndTheInboxStillArrives) {
  start();
  phoneOn();
  connect(key());
  // Each control character takes four bytes on the card and five in the document.
  ASSERT_EQ(run(1, lineRec("echo " + std::string(30000, '\x01'))), "");
  auto items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  const std::string cmd = items[0]["exec"]["cmd"];
  EXPECT_LE(cmd.size(), kAttnCardCmdMax);
  EXPECT_GT(cmd.size(), kAttnCardCmdMax - 20);
  EXPECT_TRUE(cmd.starts_with("echo \\x01\\x01"));
  EXPECT_TRUE(cmd.ends_with("\\x01" + std::string(kAttnCut))) << cmd.substr(cmd.size() - 20);
  EXPECT_EQ(items[0]["detailCut"], true);
  EXPECT_TRUE(audited("event=attn_inbox_trimmed client=phone cmds=1 shed=0\n")) << auditText();
  clock_.advance(2s);
  EXPECT_EQ(phone_->answer(items[0]["sid"], items[0]["attn"], "deny")["ok"], true);
  Seen denied = collect(1);
  ASSERT_TRUE(denied.abort);
  EXPECT_EQ(denied.abort->second, "exec_denied");
}

TEST_F(ExecApprTest, ShellOpens) {
  start();
  phoneOn();
  other_ = peer(key("d1"), "k1");
  auto openReply = [&](const std::string& name) {
    EXPECT_EQ(other_->ctl.open(name), "");
  };
  auto waitReply = [&]() -> std::pair<bool, std::pair<std::uint16_t, std::string>> {
    auto f = other_->ctl.reply(10s);
    if (!f) return {false, {0, "<none>"}};
    if (f->Type == kFrameError) {
      auto e = DecodeErrorReport(f->Payload);
      return {false, {e->Code, e->Text}};
    }
    return {true, {0, ""}};
  };

  // Approved: the open's reply comes after the owner's answer.
  openReply("s1");
  auto items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["exec"]["cmd"], "open shell \"s1\"");
  EXPECT_TRUE(audited("event=open_approval_wait client=k1 ")) << auditText();
  EXPECT_FALSE(other_->ctl.reply(300ms));
  clock_.advance(2s);
  EXPECT_EQ(phone_->answer(items[0]["sid"], items[0]["attn"], "approve")["ok"], true);
  auto r = waitReply();
  EXPECT_TRUE(r.first) << r.second.second;
  EXPECT_TRUE(audited("event=open_approved client=k1 ")) << auditText();

  // A session of the same name opened meanwhile: "exists".
  openReply("s2");
  items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  {
    std::lock_guard lk(m_->mu());
    auto s = m_->spawnIn("s2", 0, 80, 24);
    ASSERT_TRUE(s);
    m_->addSessionLocked(*s, wallet());
  }
  clock_.advance(2s);
  EXPECT_EQ(phone_->answer(items[0]["sid"], items[0]["attn"], "approve")["ok"], true);
  EXPECT_EQ(waitReply().second, (std::pair<std::uint16_t, std::string>{3, "exists"}));

  // Denied.
  openReply("s3");
  items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  clock_.advance(2s);
  EXPECT_EQ(phone_->answer(items[0]["sid"], items[0]["attn"], "deny")["ok"], true);
  EXPECT_EQ(waitReply().second, (std::pair<std::uint16_t, std::string>{11, "open_denied"}));

  // Exec approval on: refused at once, no item; the running shell of the key ends.
  apprOn_->store(true);
  openReply("s4");
  EXPECT_EQ(waitReply().second, (std::pair<std::uint16_t, std::string>{11, "exec_approval_shell"}));
  EXPECT_EQ(extCount(), 0u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lk(m_->mu());
    auto s = m_->sessionByNameLocked("s1");
    return !s || s->ending || s->exited;
  }));
  EXPECT_TRUE(audited(" reason=exec_approval_shell\n"));
  EXPECT_TRUE(audited("event=kill id=")) << auditText();
  // An owner's session stays.
  {
    std::lock_guard lk(m_->mu());
    auto s = m_->sessionByNameLocked("s2");
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->ending);
  }
}

// Exec approval that only a stand-in default turns on (the baseline store has not
// answered yet) refuses new shells and typing, but ends no running shell, and the shell
// takes input again once the refusal passes.
TEST_F(ExecApprTest, AStandInRefusalEndsNoShellAndKeepsItsInput) {
  start();
  phoneOn();
  other_ = peer(key("d1"), "k1");
  ASSERT_EQ(other_->ctl.open("s1"), "");
  auto items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  clock_.advance(2s);
  EXPECT_EQ(phone_->answer(items[0]["sid"], items[0]["attn"], "approve")["ok"], true);
  auto ack = other_->ctl.reply(10s);
  ASSERT_TRUE(ack && ack->Type == kFrameAck);
  const std::uint32_t sid = ack->Session;
  auto ending = [&] {
    std::lock_guard lk(m_->mu());
    auto s = m_->sessionByNameLocked("s1");
    return !s || s->ending || s->exited;
  };

  endShells_->store(false);
  apprOn_->store(true);
  std::this_thread::sleep_for(500ms);  // five ticks of the gate
  EXPECT_FALSE(ending()) << auditText();
  EXPECT_EQ(other_->ctl.type(sid, "x"), "");
  auto err = other_->ctl.reply(10s);
  ASSERT_TRUE(err && err->Type == kFrameError);
  EXPECT_EQ(DecodeErrorReport(err->Payload)->Text, "exec_approval_shell");
  EXPECT_FALSE(ending()) << "typing is refused, the shell stays";
  EXPECT_FALSE(audited(" reason=exec_approval_shell\n")) << auditText();

  // The refusal passes: the same shell takes input within its window.
  apprOn_->store(false);
  EXPECT_EQ(other_->ctl.type(sid, "y"), "");
  EXPECT_FALSE(other_->ctl.reply(300ms));
  EXPECT_FALSE(ending());

  // Exec approval on for real: the shell ends.
  apprOn_->store(true);
  endShells_->store(true);
  EXPECT_TRUE(eventually(ending)) << auditText();
}

TEST_F(ExecApprTest, ApproveForTheGrantOnlyWithARunnerKey) {
  start();
  phoneOn();
  connect(key());
  // A plain request cannot be approved for a grant.
  ASSERT_EQ(run(1, lineRec("echo plain")), "");
  auto items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_FALSE(items[0]["exec"].contains("grant_runner"));
  clock_.advance(2s);
  EXPECT_EQ(phone_->answer(items[0]["sid"], items[0]["attn"], "approve_grant")["err"], "not_answerable");
  EXPECT_EQ(phone_->answer(items[0]["sid"], items[0]["attn"], "deny")["ok"], true);
  EXPECT_EQ(collect(1).abort->second, "exec_denied");

  // A record that the grant step marked with its grant and a runner key.
  ExecStart g = lineRec("echo granted");
  g.grant = "g1";
  g.grantRunner = "r1";
  {
    std::lock_guard lk(m_->mu());
    ASSERT_EQ(gate_->execApprAskOpenLocked(*c_, 2, std::nullopt, g), "pending");
  }
  items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0]["exec"]["grant_runner"], true);
  clock_.advance(2s);
  EXPECT_EQ(phone_->answer(items[0]["sid"], items[0]["attn"], "approve_grant")["ok"], true);
  Seen ran = collect(2);
  EXPECT_TRUE(ran.started);
  EXPECT_EQ(ran.out, "granted\n");
  std::lock_guard lk(m_->mu());
  EXPECT_EQ(runners_, std::vector<std::string>{"g1/r1"});
}

// A grant request through the phone: the item carries the grant and shows the grant card;
// the owner's approval creates the grant, and a covered command then runs without an
// item.
TEST_F(ExecApprTest, GrantRequestShowsTheCardAndTheApprovalCreatesTheGrant) {
  withGrants_ = true;
  start();
  phoneOn();
  connect(key());
  testsupport::TempDir work;
  const std::string folder = std::filesystem::canonical(work.path()).string();
  std::ofstream(folder + "/a.txt") << "in the folder\n";
  ExecStart req;
  req.Flags = kExecFlagArgv | kExecFlagGrant;
  req.Args = {"grant", "normal", folder, "+3600"};
  ASSERT_EQ(run(1, req), "");
  auto items = execItems(phone_->inbox());
  ASSERT_EQ(items.size(), 1u);
  const Json& it = items[0];
  EXPECT_EQ(it["exec"]["grant"], (Json{{"mode", "normal"}, {"folder", folder}, {"secs", 3600}}));
  EXPECT_EQ(it["exec"]["cmd"], "grant normal " + folder);
  // The card's lines: its head, then one field per bullet.
  EXPECT_EQ(it["lines"][0]["t"],
            Json::array({"GRANT: let this AI key work on this PC without asking for each step"}))
      << it.dump();
  EXPECT_EQ(it["lines"][2]["k"], Json::array({"folder"}));
  EXPECT_EQ(it["lines"][2]["t"], Json::array({"\"" + folder + "\""}));
  EXPECT_EQ(it["lines"][3]["k"], Json::array({"for"}));
  EXPECT_EQ(it["lines"][3]["t"], Json::array({"1 h"}));
  clock_.advance(2s);
  EXPECT_EQ(phone_->answer(it["sid"], it["attn"], "approve")["ok"], true);
  Seen g = collect(1);
  EXPECT_TRUE(g.started);
  auto answer = base::parseJSON(g.out);
  ASSERT_TRUE(answer) << g.out;
  EXPECT_EQ((*answer)["mode"], "normal");
  EXPECT_EQ((*answer)["folder"], folder);
  const std::string gid = (*answer)["grant"];
  EXPECT_TRUE(audited("event=grant_start id=" + gid)) << auditText();

  ExecStart cat = lineRec("cat a.txt");
  cat.Cwd = folder;
  ASSERT_EQ(run(2, cat), "");
  Seen ran = collect(2);
  EXPECT_EQ(ran.out, "in the folder\n");
  EXPECT_TRUE(execItems(phone_->inbox(300ms)).empty());
  EXPECT_TRUE(audited("allow=grant:" + gid));
}

// One-time-code clients are actors of kind "cli" too, but pass like the owner: their
// shells open at once and stay while exec approval is on.
TEST_F(ExecApprTest, CodeClientsPassUntouched) {
  start();
  phoneOn();
  apprOn_->store(true);
  Actor code = key("code-0123456789abcdef", {"shell"});
  code.Code = true;
  other_ = peer(code, "code1");
  ASSERT_EQ(other_->ctl.open("c1"), "");
  auto f = other_->ctl.reply(10s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Type, kFrameAck);
  EXPECT_EQ(extCount(), 0u);
  std::this_thread::sleep_for(300ms);  // a few ticks of the gate
  std::lock_guard lk(m_->mu());
  auto s = m_->sessionByNameLocked("c1");
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->ending);
  EXPECT_EQ(gate_->execApprShellDeniedLocked(code), "");
}

TEST(ExecApprText, ShownCommandAndLabel) {
  struct Case {
    std::vector<std::string> args;
    bool argv;
    std::string want;
  } cases[] = {
      {{"ls", "my dir"}, true, "ls 'my dir'"},
      {{"echo", "it's"}, true, "echo 'it'\\''s'"},
      {{"git", "log", "--format=%H", "a/b.c:1", "x@y,z+w"}, true, "git log --format=%H a/b.c:1 x@y,z+w"},
      {{"echo", ""}, true, "echo ''"},
      {{"ls -la | wc"}, false, "ls -la | wc"},
      {{}, false, ""},
  };
  for (const Case& c : cases) {
    ExecStart s;
    s.Args = c.args;
    if (c.argv) s.Flags = kExecFlagArgv;
    EXPECT_EQ(execShownCommand(s), c.want);
  }
  Actor a;
  a.Kind = std::string(kActorCli);
  a.Name = "my laptop!";
  a.KeyID = "0123456789abcdef";
  EXPECT_EQ(execLabel(a), "exec-my_laptop");
  a.Name = "\u202e";
  EXPECT_EQ(execLabel(a), "exec-01234567");
  ExecStart s;
  s.Flags = kExecFlagPTY | kExecFlagStdin;
  s.Args = {"top"};
  s.Env = {{"B", "1"}, {"A", "2"}};
  a.Name = "a\"b";
  EXPECT_EQ(execApprDetail(s, a),
            "\u2502 top\n\u2022 cwd: \"~\"\n\u2022 key: \"a\\\"b\" 01234567\n\u2022 pty: true\n"
            "\u2022 stdin: open\n\u2022 env: \"A B\"");
}

}  // namespace
}  // namespace mossgate::termhost
