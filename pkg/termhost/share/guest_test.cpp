#include "pkg/termhost/share/guest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "pkg/termhost/session/test_support.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using testing::Conn;
using testing::errorOf;

const std::string kInvite = "0123456789abcdef0123456789abcdef";

class GuestTest : public ::testing::Test {
 protected:
  void TearDown() override {
    conns_.clear();
    if (m_) {
      m_->Stop();
      EXPECT_TRUE(m_->WaitTasks(20s));
    }
  }

  void start(bool enabled = true) {
    ASSERT_TRUE(WriteShareSettings(tmp_.str(), {enabled, 0, {}}, base::SysTime(std::chrono::system_clock::now())));
    store_ = std::make_shared<ShareStore>(tmp_.str());
    ShareConfig sc;
    sc.Store = store_;
    sc.AttnOn = [] { return true; };
    sc.AttnPending = [this](const Session&) { return pending_.load(); };
    feat_ = std::make_shared<ShareFeature>(sc);
    ManagerConfig cfg;
    cfg.Housekeeping = 1h;
    cfg.MaxClients = 16;
    cfg.Audit = [this](std::string_view l) {
      std::lock_guard lk(auditMu_);
      audit_ += std::string(l) + "\n";
    };
    cfg.SpawnEnv = PTYEnvSpawner({"PS1=$ "});
    cfg.OwnerWallet = [] { return std::string("0xAbCdEf0123456789abcdef0123456789ABCDEF01"); };
    cfg.Features = {feat_};
    m_ = Manager::NewManager(std::move(cfg));
    owner_ = connect(testing::walletActor("0xabcdef0123456789abcdef0123456789abcdef01"));
    ASSERT_TRUE(owner_);
    auto ack = testing::openAcked(*owner_, "work");
    ASSERT_TRUE(ack);
    sid_ = ack->Session;
    std::lock_guard lk(m_->mu());
    created_ = static_cast<std::uint64_t>(m_->sessionLocked(sid_)->createdWall);
  }

  Conn* connect(const Actor& a) {
    auto conn = std::make_unique<Conn>();
    auto c = Client::NewClientAs(m_, "c" + std::to_string(conns_.size() + 1), conn->ctl.sendFn(), a);
    if (!c) return nullptr;
    conn->c = *c;
    ClientPtr cl = *c;
    conn->ctl.bind([cl](const Frame& f) -> std::string {
      auto r = cl->HandleFrame(f);
      if (r) return {};
      cl->ProtocolError(r.error());
      return r.error();
    });
    conns_.push_back(std::move(conn));
    return conns_.back().get();
  }

  Conn* guest(std::string_view mode, bool approve = false) {
    auto g = std::make_shared<ShareGrant>();
    g->InviteID = kInvite;
    g->Sid = sid_;
    g->Created = created_;
    g->Mode = std::string(mode);
    g->Approve = approve;
    g->Issued = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count() - 10;
    g->Expires = base::SysTime(std::chrono::system_clock::now()) + 1h;
    Actor a;
    a.Kind = std::string(kActorGuest);
    a.Wallet = "0x1234567890abcdef1234567890abcdef12345678";
    a.Share = g;
    return connect(a);
  }

  int countAudit(std::string_view needle) {
    std::lock_guard lk(auditMu_);
    int n = 0;
    for (std::size_t p = audit_.find(needle); p != std::string::npos; p = audit_.find(needle, p + 1)) n++;
    return n;
  }

  // The error report of the next reply.
  std::optional<ErrorReport> errorReply(Conn& k) { return errorOf(k.ctl.reply(5s)); }

  // The connection got its protocol error with this word, and closed.
  bool endedWith(Conn& k, std::string_view word) {
    auto f = k.ctl.waitFrame(
        [&](const Frame& fr) {
          auto e = DecodeErrorReport(fr.Payload);
          return fr.Type == kFrameError && e && e->Code == kErrProtocol && e->Text == word;
        },
        5s);
    return f.has_value();
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv shell_{"SHELL", "/bin/sh"};
  testsupport::ScopedEnv home_{"HOME", tmp_.str()};
  testsupport::ScopedEnv env_{"ENV", std::nullopt};
  std::shared_ptr<ShareStore> store_;
  std::shared_ptr<ShareFeature> feat_;
  std::shared_ptr<Manager> m_;
  std::vector<std::unique_ptr<Conn>> conns_;
  Conn* owner_ = nullptr;
  std::uint32_t sid_ = 0;
  std::uint64_t created_ = 0;
  std::atomic<bool> pending_{false};
  std::mutex auditMu_;
  std::string audit_;
};

TEST_F(GuestTest, AttachReplaysTheWholeScrollbackOnce) {
  start();
  ASSERT_EQ(owner_->ctl.type(sid_, "echo mark-$((6*7))\n"), "");
  ASSERT_TRUE(owner_->ctl.waitOutput(sid_, "mark-42", 10s));
  Conn* g = guest("ro");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->ctl.attach("work"), "");
  auto r = g->ctl.reply(5s);
  ASSERT_TRUE(r && r->Type == kFrameAck);
  EXPECT_TRUE(g->ctl.waitOutput(sid_, "mark-42", 5s));
  ASSERT_EQ(g->ctl.attach("work"), "");
  r = g->ctl.reply(5s);
  ASSERT_TRUE(r && r->Type == kFrameAck);
  EXPECT_EQ(countAudit("event=attach id=" + std::to_string(sid_) + " name=work client=c2 actor=guest"), 1);
  EXPECT_EQ(countAudit("replay_bytes="), 1);

  // Another name is not the shared session.
  ASSERT_EQ(g->ctl.attach("other"), "");
  auto e = errorReply(*g);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, kErrNotFound);
  EXPECT_EQ(e->Text, "not found");
}

TEST_F(GuestTest, RefusalsKeepTheGuestConnected) {
  start();
  Conn* g = guest("ro");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->ctl.attach("work"), "");
  ASSERT_TRUE(g->ctl.reply(5s));
  struct Case {
    std::uint8_t type, flags;
    std::string payload;
    std::uint16_t code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kFrameData, 0, "ls\n", kErrRefused, "read_only"},
      {kFrameClose, 0, "", kErrRefused, "not_permitted"},  // no detach flag: a kill
      {kFrameOpen, 0, "", kErrRefused, "not_permitted"},
      {kFrameResize, 0, "", kErrRefused, "not_permitted"},
  };
  for (const Case& c : cases) {
    base::Bytes p(c.payload.begin(), c.payload.end());
    ASSERT_EQ(g->ctl.send(c.type, c.flags, sid_, p), "") << int(c.type);
    auto e = errorReply(*g);
    ASSERT_TRUE(e) << int(c.type);
    EXPECT_EQ(e->Code, c.code) << int(c.type);
    EXPECT_EQ(e->Text, c.text) << int(c.type);
  }
  EXPECT_EQ(m_->SessionCount(), 1);
  {
    std::lock_guard lk(m_->mu());
    auto s = m_->sessionLocked(sid_);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->ending);
    GuestPart marks = feat_->guestMarksLocked(*g->c);
    EXPECT_EQ(marks.refused, cases.size());
    EXPECT_EQ(marks.refusedIn, 3u);
    EXPECT_FALSE(g->c->closingLocked());
  }
  // Detach is allowed and acknowledged.
  ASSERT_EQ(g->ctl.send(kFrameClose, kFlagDetach, sid_), "");
  auto r = g->ctl.reply(5s);
  ASSERT_TRUE(r && r->Type == kFrameAck);
}

TEST_F(GuestTest, WaitingAgentBlocksTypingWithoutApprove) {
  start();
  Conn* g = guest("rw");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->ctl.attach("work"), "");
  ASSERT_TRUE(g->ctl.reply(5s));
  ASSERT_EQ(g->ctl.type(sid_, "echo typed-$((2+3))\n"), "");
  EXPECT_TRUE(owner_->ctl.waitOutput(sid_, "typed-5", 10s));
  pending_ = true;
  ASSERT_EQ(g->ctl.type(sid_, "x"), "");
  auto e = errorReply(*g);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, kErrRefused);
  EXPECT_EQ(e->Text, "attn_pending");
}

TEST_F(GuestTest, RefusedInputIsTakenAtOnceAndNeverFillsTheWindow) {
  start();
  Conn* g = guest("ro");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->ctl.attach("work"), "");
  ASSERT_TRUE(g->ctl.reply(5s));
  // Four times the input window, sent without waiting for any flow ack.
  const std::size_t chunk = 16384, n = 64;
  const base::Bytes data(chunk, 'x');
  for (std::size_t i = 0; i < n; i++) ASSERT_EQ(g->ctl.send(kFrameData, 0, sid_, data), "") << i;
  std::uint64_t acked = 0;
  int refusals = 0;
  while (auto f = g->ctl.next(2s)) {
    if (f->Type == kFrameAck && (f->Flags & kFlagValue)) {
      auto v = DecodeFlowAck(f->Payload);
      ASSERT_TRUE(v);
      acked = *v;
    } else if (auto e = errorOf(f)) {
      ASSERT_EQ(e->Text, "read_only");
      refusals++;
    }
    if (refusals == int(n) && acked == n * chunk) break;
  }
  EXPECT_EQ(refusals, int(n));
  EXPECT_EQ(acked, n * chunk);
  std::lock_guard lk(m_->mu());
  EXPECT_FALSE(g->c->closingLocked());
  GuestPart marks = feat_->guestMarksLocked(*g->c);
  EXPECT_EQ(marks.refusedIn, n * chunk);
  EXPECT_EQ(marks.refused, n);
}

TEST_F(GuestTest, InputCountSpansDetachAndReattach) {
  start();
  Conn* g = guest("rw", true);
  ASSERT_TRUE(g);
  auto typed = [&](const std::string& text, const std::string& mark) {
    ASSERT_EQ(g->ctl.attach("work"), "");
    ASSERT_TRUE(g->ctl.reply(5s));
    ASSERT_EQ(g->ctl.type(sid_, text), "");
    ASSERT_TRUE(g->ctl.waitOutput(sid_, mark, 10s));
  };
  typed("echo one-$((1+1))\n", "one-2");  // 18 bytes
  ASSERT_EQ(g->ctl.send(kFrameClose, kFlagDetach, sid_), "");
  ASSERT_TRUE(g->ctl.reply(5s));
  typed("echo two-$((2+2))\n", "two-4");  // 18 more, on a new attachment
  std::lock_guard lk(m_->mu());
  GuestPart marks = feat_->guestMarksLocked(*g->c);
  std::uint64_t current = 0;
  for (const auto& [sid, a] : g->c->attachmentsLocked()) current += a.bytesTaken;
  EXPECT_EQ(marks.guestIn, 18u);
  EXPECT_EQ(marks.guestIn + current, 36u);
}

TEST_F(GuestTest, CapsAnswerAndEcho) {
  start();
  for (bool approve : {false, true}) {
    Conn* g = guest("rw", approve);
    ASSERT_TRUE(g);
    const std::string_view caps = kCapsPing;
    ASSERT_EQ(g->ctl.send(kFramePing, 0, 0, base::Bytes(caps.begin(), caps.end())), "");
    auto f = g->ctl.waitFrame([](const Frame& fr) { return fr.Type == kFramePing; }, 5s);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Flags, kFlagPong);
    EXPECT_EQ(std::string(f->Payload.begin(), f->Payload.end()),
              approve ? "mossgate-caps:v1;share_guest=1;share_attn=1" : "mossgate-caps:v1;share_guest=1");
  }
  Conn* g = guest("ro");
  ASSERT_EQ(g->ctl.send(kFramePing, 0, 0, base::Bytes{1, 2, 3}), "");
  auto f = g->ctl.waitFrame([](const Frame& fr) { return fr.Type == kFramePing; }, 5s);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Payload, (base::Bytes{1, 2, 3}));
  ASSERT_EQ(g->ctl.send(kFramePing, 0, 0, base::Bytes(65, 0)), "ping");
}

TEST_F(GuestTest, SessionGoneThenEnforcementEndsTheShare) {
  start();
  Conn* g = guest("rw");
  ASSERT_TRUE(g);
  ASSERT_EQ(g->ctl.attach("work"), "");
  ASSERT_TRUE(g->ctl.reply(5s));
  ASSERT_EQ(owner_->ctl.type(sid_, "exit\n"), "");
  for (int i = 0; i < 250 && m_->ShareSessionExists(sid_, created_); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_FALSE(m_->ShareSessionExists(sid_, created_));
  // Ack and ping still pass; anything else is "gone" with code 4.
  ASSERT_EQ(g->ctl.send(kFramePing, 0, 0, base::Bytes{7}), "");
  ASSERT_TRUE(g->ctl.waitFrame([](const Frame& fr) { return fr.Type == kFramePing; }, 5s));
  ASSERT_EQ(g->ctl.send(kFrameList, 0, 0), "");
  auto e = errorReply(*g);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Code, kErrNotFound);
  EXPECT_EQ(e->Text, "gone");
  // The one-second enforcement ends it with "gone".
  EXPECT_TRUE(endedWith(*g, "gone"));
  EXPECT_EQ(countAudit("event=guest_refused client=c2 op=connection reason=gone"), 1);
}

TEST_F(GuestTest, SharingSwitchedOffEndsEveryGuest) {
  start();
  Conn* a = guest("ro");
  Conn* b = guest("rw", true);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(UpdateShareSettings(tmp_.str(), base::SysTime(std::chrono::system_clock::now()),
                                  [](ShareSettings& s) -> std::expected<void, std::string> {
                                    s.Enabled = false;
                                    return {};
                                  }));
  EXPECT_TRUE(endedWith(*a, "share_off"));
  EXPECT_TRUE(endedWith(*b, "share_off"));
}

TEST_F(GuestTest, RevokedInviteEndsOnAckAndEveryGuestOfIt) {
  start();
  Conn* a = guest("ro");
  Conn* b = guest("ro");
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(store_->Revoke(kInvite, base::SysTime{}));
  {
    std::lock_guard lk(m_->mu());
    EXPECT_EQ(feat_->ShareGuestCountLocked(*m_, kInvite), std::make_pair(2, 2));
  }
  ASSERT_EQ(a->ctl.ack(sid_, 0), "");
  EXPECT_TRUE(endedWith(*a, "revoked"));
  EXPECT_TRUE(endedWith(*b, "revoked"));
}

TEST_F(GuestTest, MayAnswerTable) {
  start();
  Conn* rwApprove = guest("rw", true);
  Conn* rwPlain = guest("rw", false);
  Conn* roApprove = guest("ro", true);
  ASSERT_TRUE(rwApprove && rwPlain && roApprove);
  std::lock_guard lk(m_->mu());
  EXPECT_TRUE(feat_->guestMayAnswerLocked(*rwApprove->c, sid_, "approve"));
  EXPECT_TRUE(feat_->guestMayAnswerLocked(*rwApprove->c, sid_, "reply"));
  EXPECT_FALSE(feat_->guestMayAnswerLocked(*rwApprove->c, sid_, "other"));
  EXPECT_FALSE(feat_->guestMayAnswerLocked(*rwApprove->c, sid_ + 1, "deny"));
  EXPECT_FALSE(feat_->guestMayAnswerLocked(*rwApprove->c, 0x40000000, "deny"));
  EXPECT_FALSE(feat_->guestMayAnswerLocked(*rwPlain->c, sid_, "deny"));
  EXPECT_FALSE(feat_->guestMayAnswerLocked(*roApprove->c, sid_, "deny"));
  EXPECT_FALSE(feat_->guestMayAnswerLocked(*owner_->c, sid_, "deny"));
  // Once its invite is revoked the guest answers no more.
  ASSERT_TRUE(store_->Revoke(kInvite, {}));
  EXPECT_FALSE(feat_->guestMayAnswerLocked(*rwApprove->c, sid_, "approve"));
}

// ---- The share page -------------------------------------------------------------------------

class SharePageTest : public GuestTest {
 protected:
  // Sends one share page request from k (as the attention feature hands it on) and
  // returns the decoded reply.
  base::Json page(Conn& k, const std::string& body, std::uint32_t session = 0) {
    base::Bytes p{kAttnOpShare};
    p.insert(p.end(), body.begin(), body.end());
    const base::Bytes payload = p;
    EXPECT_EQ(feat_->handleShare(*k.c, FrameRef{kFrameAttn, 0, session, 0, payload}), "");
    auto f = k.ctl.waitFrame(
        [](const Frame& fr) { return fr.Type == kFrameAttn && !fr.Payload.empty() && fr.Payload[0] == kAttnMarkShare; },
        5s);
    if (!f) return {};
    auto j = base::parseJSON(std::string_view(reinterpret_cast<const char*>(f->Payload.data()) + 1, f->Payload.size() - 1));
    return j ? *j : base::Json();
  }
};

const std::string kReq = "00112233aabbccdd";

TEST_F(SharePageTest, ListsGuestsWithEveryField) {
  start();
  Conn* a = guest("rw", true);
  Conn* b = guest("ro");
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->ctl.attach("work"), "");
  ASSERT_TRUE(a->ctl.reply(5s));
  base::Json r = page(*owner_, R"({"v":1,"req":")" + kReq + R"(","op":"list"})");
  ASSERT_TRUE(r.is_object());
  const std::string head = R"({"v":1,"req":")" + kReq + R"(","op":"list","ok":true,"on":true,"guests":[)";
  EXPECT_EQ(base::marshalJSON(r).substr(0, head.size()), head);
  ASSERT_EQ(r["guests"].size(), 2u);
  const base::Json& g = r["guests"][0];
  std::vector<std::string> keys;
  for (auto it = g.begin(); it != g.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"client", "wallet", "mode", "approve", "sid", "name", "since", "expires",
                                            "invite", "attached", "bytes_in", "refused_in", "refused"}));
  EXPECT_EQ(g["client"], a->c->id());
  EXPECT_EQ(g["name"], "work");
  EXPECT_EQ(g["attached"], true);
  EXPECT_EQ(g["invite"], kInvite);
  EXPECT_EQ(g["bytes_in"], 0);
  EXPECT_EQ(r["guests"][1]["client"], b->c->id());
  EXPECT_EQ(r["guests"][1]["attached"], false);
  EXPECT_EQ(r["on"], true);
}

TEST_F(SharePageTest, KickEndsTheWholeInviteAndRevokesIt) {
  start();
  Conn* a = guest("ro");
  Conn* b = guest("ro");
  ASSERT_TRUE(a && b);
  base::Json r = page(*owner_, R"({"v":1,"req":")" + kReq + R"(","op":"kick","client":)" + std::to_string(a->c->id()) + "}");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(endedWith(*a, "kicked"));
  EXPECT_TRUE(endedWith(*b, "kicked"));
  EXPECT_TRUE(store_->RevokedInvite(kInvite, 0));  // a new admission fails
  r = page(*owner_, R"({"v":1,"req":")" + kReq + R"(","op":"kick","client":999})");
  EXPECT_EQ(r["err"], "gone");
}

TEST_F(SharePageTest, RevokeAndRefusals) {
  start();
  Conn* a = guest("ro");
  ASSERT_TRUE(a);
  base::Json r = page(*owner_, R"({"v":1,"req":")" + kReq + R"(","op":"revoke","id":")" + kInvite + "\"}");
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_TRUE(endedWith(*a, "revoked"));
  EXPECT_EQ(countAudit("event=share_revoke client=c1 invite=01234567 count=1"), 1);

  struct Case {
    std::string body;
    std::string err;
    std::uint32_t session = 0;
  };
  const std::vector<Case> cases = {
      {R"({"v":1,"req":")" + kReq + R"(","op":"revoke","id":"0123456789ABCDEF0123456789ABCDEF"})", "bad_request"},
      {R"({"v":2,"req":")" + kReq + R"(","op":"list"})", "bad_request"},
      {R"({"v":1,"req":"00112233AABBCCDD","op":"list"})", "bad_request"},
      {R"({"v":1,"req":")" + kReq + R"(","op":"list","x":")" + std::string(1024, 'x') + "\"}", "bad_request"},
      {R"({"v":1,"req":")" + kReq + R"(","op":"list"})", "bad_request", 5},
      {R"({"v":1,"req":")" + kReq + R"(","op":"other"})", "bad_request"},
      {"{", "bad_request"},
  };
  for (const Case& c : cases) {
    base::Json x = page(*owner_, c.body, c.session);
    EXPECT_EQ(x["ok"], false) << c.body.substr(0, 80);
    EXPECT_EQ(x["err"], c.err) << c.body.substr(0, 80);
  }

  // A guest or a command-line client may not use the page.
  Conn* g = guest("rw", true);
  Actor cli;
  cli.Kind = std::string(kActorCli);
  cli.Wallet = "0xabcdef0123456789abcdef0123456789abcdef01";
  Conn* k = connect(cli);
  for (Conn* who : {g, k}) {
    ASSERT_TRUE(who);
    base::Json x = page(*who, R"({"v":1,"req":")" + kReq + R"(","op":"list"})");
    EXPECT_EQ(x["err"], "not_permitted");
    EXPECT_EQ(x["on"], false);
  }
}

}  // namespace
}  // namespace mossgate::termhost
