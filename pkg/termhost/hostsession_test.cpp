#include "pkg/termhost/hostsession.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "test/support/node_peer.h"

namespace mossgate::termhost {
namespace {

using base::Bytes;
using base::ByteView;
using base::Json;

constexpr std::int64_t kNow = 1'700'000'000;
constexpr const char* kDevice = "48213379";

std::string b64(ByteView b) { return base::encodeBase64(b, base::Base64::Std); }
Bytes unb64(const Json& v) {
  if (!v.is_string()) return {};
  auto out = base::decodeBase64Strict(v.get<std::string>(), base::Base64::Std);
  return out ? *out : Bytes{};
}

// The controller side: auth_records.js seals each named record on a real channel.
class Records {
 public:
  explicit Records(const Identity& id) {
    auto peer = testsupport::NodePeer::start("auth_records.js");
    if (!peer) {
      error_ = peer.error();
      return;
    }
    peer_ = std::move(*peer);
    Json r = call({{"op", "setup"}, {"device_id", kDevice}, {"host_key", id.PublicB64()}, {"now", kNow}});
    ticketKey = unb64(r["ticket_key"]);
    owner = r.value("owner", "");
    guest = r.value("guest", "");
  }
  const std::string& error() const { return error_; }

  Json call(const Json& req) {
    auto line = peer_->call(base::marshalJSON(req));
    if (!line) {
      ADD_FAILURE() << "peer: " << line.error();
      return Json::object();
    }
    auto reply = base::parseJSON(*line);
    if (!reply || !reply->is_object()) {
      ADD_FAILURE() << "peer reply: " << *line;
      return Json::object();
    }
    if (!reply->value("ok", false)) ADD_FAILURE() << "peer refused: " << *line;
    return *reply;
  }

  Bytes ticketKey;
  std::string owner, guest;

 private:
  std::unique_ptr<testsupport::NodePeer> peer_;
  std::string error_;
};

struct Outcome {
  stepOutcome step = stepDrop;
  std::string reply;  // the opened reply, empty for a drop
};

class HostSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto id = GenerateIdentity();
    ASSERT_TRUE(id.has_value());
    identity_ = std::make_unique<Identity>(*id);
    records_ = std::make_unique<Records>(*identity_);
    ASSERT_TRUE(records_->error().empty()) << records_->error();
    ASSERT_EQ(records_->ticketKey.size(), 32u);
    devices_ = std::make_unique<DeviceStore>();
    devices_->Now = [this] { return clock(); };
  }

  base::SysTime clock() const { return base::SysTime{std::chrono::seconds(now_)}; }

  HostConfig config() {
    HostConfig c;
    c.DeviceID = kDevice;
    c.LocalWallet = records_->owner;
    c.TicketPublicKey = records_->ticketKey;
    c.HostIdentity = identity_.get();
    c.Now = [this] { return clock(); };
    c.VerifyWalletSig = StrictWalletVerifier([this] { return records_->owner; });
    c.Lockout = &lockout_;
    c.Nonces = &nonces_;
    c.Policy = [this] { return policy_; };
    c.CliEnabled = [this] { return cliEnabled_; };
    c.CliRevoked = [](std::string_view) { return false; };
    c.CliLock = &cliLock_;
    c.Caps = "term";
    auto g = std::make_shared<GuestAuth>();
    g->Enabled = [this] { return shareOn_; };
    g->Revoked = [](std::string_view, std::int64_t) { return false; };
    g->Session = [](std::uint32_t sid, std::uint64_t created) {
      return sid == 7 && created == 1'700'000'000'000u;
    };
    c.Guest = g;
    c.Devices = devices_.get();
    return c;
  }

  // Runs one connection with the named record; the session stays for inspection.
  Outcome run(HostSession& s, const std::string& name, const std::string& ticketID = "") {
    Outcome out;
    Json hello = records_->call({{"op", "hello"}});
    Step h = s.OnClientHello(unb64(hello["hello"]));
    EXPECT_EQ(h.outcome, stepSend) << s.reason();
    if (h.outcome != stepSend) return out;
    Json req = {{"op", "record"}, {"case", name}, {"host_hello", b64(h.reply)}};
    if (!ticketID.empty()) req["ticket_id"] = ticketID;
    Json rec = records_->call(req);
    Step a = s.OnAuth(unb64(rec["record"]));
    out.step = a.outcome;
    if (!a.reply.empty()) {
      Json opened = records_->call({{"op", "open"}, {"record", b64(a.reply)}});
      out.reply = opened.value("data", "");
    }
    return out;
  }
  Outcome run(const std::string& name, const std::string& ticketID = "") {
    HostSession s(config());
    return run(s, name, ticketID);
  }

  // Moves the host's clock and the controller's (its tickets are minted for that time).
  void setNow(std::int64_t t) {
    now_ = t;
    records_->call({{"op", "setup"}, {"device_id", kDevice}, {"host_key", identity_->PublicB64()}, {"now", t}});
  }

  std::int64_t now_ = kNow;
  std::string policy_;
  bool cliEnabled_ = true;
  bool shareOn_ = true;
  AuthLockout lockout_;
  NonceCache nonces_;
  CliLockout cliLock_;
  std::unique_ptr<Identity> identity_;
  std::unique_ptr<Records> records_;
  std::unique_ptr<DeviceStore> devices_;
};

std::string refusal(int v, const std::string& word) {
  return "{\"v\":" + std::to_string(v) + ",\"ok\":false,\"err\":\"" + word + "\"}";
}

TEST_F(HostSessionTest, RecordsMapToTheirReasonWords) {
  const std::string ok1 = "{\"v\":1,\"ok\":true}";
  const std::string ok2 = "{\"v\":2,\"ok\":true,\"perms\":[\"exec\",\"shell\"],\"caps\":\"term\"}";
  struct Case {
    const char* name;
    std::string reply;
  } cases[] = {
      {"owner", ok1},
      {"owner_ro", "{\"v\":1,\"ok\":true,\"ro\":true}"},
      {"owner_ro_not_true", ok1},
      {"owner_minute_plus_10", ok1},
      {"owner_wallet_case", ok1},
      {"owner_device_key", ok1},
      {"owner_bad_sig", refusal(1, "wallet_sig")},
      {"owner_sig_no_prefix", refusal(1, "sig_format")},
      // "0X" passes the format check; the strict signature check refuses the capital.
      {"owner_sig_capital_x", refusal(1, "wallet_sig")},
      {"owner_minute_minus_11", refusal(1, "stale")},
      {"owner_v_string", refusal(1, "auth_format")},
      {"owner_v_fraction", refusal(1, "auth_format")},
      {"owner_no_sig", refusal(1, "auth_format")},
      {"owner_not_json", refusal(1, "auth_format")},
      {"owner_other_ticket_key", refusal(1, "ticket")},
      {"owner_guest_kind_mismatch", refusal(1, "ticket")},
      {"owner_other_device", refusal(1, "ticket_device")},
      {"owner_other_host_key", refusal(1, "ticket_host_key")},
      {"owner_not_owner", refusal(1, "not_owner")},
      {"owner_device_bad_sig", refusal(1, "device_sig")},
      {"owner_device_short_key", refusal(1, "auth_format")},
      {"guest", ok1},
      {"guest_ro", ok1},
      {"guest_bad_sig", refusal(1, "guest_sig")},
      {"guest_invite_owner", refusal(1, "share_invite")},
      {"guest_other_device", refusal(1, "share_device")},
      {"guest_invite_expired", refusal(1, "share_expired")},
      {"cli_v1", refusal(1, "ticket_kind")},
      {"cli", ok2},
      {"cli_high_s", refusal(2, "cli_sig")},
      {"cli_deleg_other_signer", refusal(2, "deleg_sig")},
      {"cli_no_claim", refusal(2, "ticket_kind")},
      {"cli_auth_with_v1", refusal(2, "auth_format")},
      {"cli_other_device", refusal(2, "ticket_device")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostSession s(config());
    Outcome o = run(s, c.name);
    EXPECT_EQ(o.reply, c.reply);
    const bool accepted = c.reply.find("\"ok\":true") != std::string::npos;
    EXPECT_EQ(o.step, accepted ? stepAccept : stepRefuse);
    EXPECT_EQ(s.state(), accepted ? hsState::hsOpen : hsState::hsClosed);
    if (accepted) {
      EXPECT_TRUE(s.reason().empty());
    }
  }
}

TEST_F(HostSessionTest, AdmittedActors) {
  {
    HostSession s(config());
    ASSERT_EQ(run(s, "owner_ro").step, stepAccept);
    EXPECT_EQ(s.actor().Kind, "wallet");
    EXPECT_EQ(s.actor().Wallet, records_->owner);
    EXPECT_TRUE(s.actor().ReadOnly);
    EXPECT_TRUE(s.actor().Can("shell"));
    EXPECT_FALSE(s.actor().Can("exec"));
  }
  {
    HostSession s(config());
    ASSERT_EQ(run(s, "owner_device_key").step, stepAccept);
    EXPECT_EQ(s.actor().DeviceKID.size(), 16u);
    EXPECT_FALSE(s.actor().ReadOnly);
  }
  {
    HostSession s(config());
    ASSERT_EQ(run(s, "guest_ro").step, stepAccept);
    EXPECT_EQ(s.actor().Kind, "guest");
    EXPECT_FALSE(s.actor().ReadOnly);  // a guest's "ro" changes nothing
    std::string lowerGuest = records_->guest;
    for (auto& ch : lowerGuest) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(s.actor().Wallet, lowerGuest);
    ASSERT_TRUE(s.actor().Share);
    EXPECT_EQ(s.actor().Share->Sid, 7u);
    EXPECT_EQ(s.actor().Share->Mode, "rw");
    EXPECT_EQ(s.actor().Share->InviteID, "abababababababababababababababab");
  }
  {
    HostSession s(config());
    ASSERT_EQ(run(s, "cli").step, stepAccept);
    EXPECT_EQ(s.actor().Kind, "cli");
    EXPECT_EQ(s.actor().Name, "laptop");
    EXPECT_EQ(s.actor().Perms, (std::vector<std::string>{"exec", "shell"}));
    EXPECT_EQ(s.actor().KeyID.size(), 16u);
    EXPECT_FALSE(s.actor().DelegID.empty());
  }
}

TEST_F(HostSessionTest, HostSideRefusals) {
  // No owner: refused before the ticket is looked at, guests too.
  {
    HostConfig c = config();
    c.LocalWallet.clear();
    for (const char* name : {"owner", "cli", "guest"}) {
      SCOPED_TRACE(name);
      HostSession s(c);
      Outcome o = run(s, name);
      EXPECT_EQ(o.step, stepRefuse);
      EXPECT_EQ(s.reason(), "host_not_logged_in");
      EXPECT_TRUE(s.hostSide());
    }
  }
  policy_ = "kill_switch";
  EXPECT_EQ(run("owner").reply, refusal(1, "kill_switch"));
  policy_.clear();
  cliEnabled_ = false;
  EXPECT_EQ(run("cli").reply, refusal(2, "cli_disabled"));
  shareOn_ = false;
  EXPECT_EQ(run("guest").reply, refusal(1, "share_off"));
  {
    HostConfig c = config();
    c.Nonces = nullptr;
    HostSession s(c);
    EXPECT_EQ(run(s, "owner").reply, refusal(1, "no_nonce_cache"));
  }
  {
    HostConfig c = config();
    c.Policy = nullptr;
    HostSession s(c);
    EXPECT_EQ(run(s, "owner").reply, refusal(1, "no_policy"));
  }
}

TEST_F(HostSessionTest, TicketUsedOnASecondConnectionIsRefused) {
  EXPECT_EQ(run("owner", "t1").step, stepAccept);
  HostSession s(config());
  Outcome o = run(s, "owner", "t1");
  EXPECT_EQ(o.reply, refusal(1, "ticket_reused"));
  EXPECT_EQ(s.refusalAuditLine("0a1b2c3d"), "event=auth_refused sid=0a1b2c3d reason=ticket_reused");
}

TEST_F(HostSessionTest, LockoutCountsDistinctTicketsOnce) {
  // The same ticket with a bad signature ten times counts once.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(run("owner_bad_sig", "same").reply, refusal(1, "wallet_sig"));
  // Three more distinct tickets: four counted failures, still no lock.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(run("owner_bad_sig").reply, refusal(1, "wallet_sig"));
  // The fifth distinct failure locks.
  EXPECT_EQ(run("owner_bad_sig").reply, refusal(1, "locked"));
  setNow(kNow + 300);
  EXPECT_EQ(run("owner_bad_sig").reply, refusal(1, "locked"));
  // A record whose proofs verify is accepted during the lock.
  EXPECT_EQ(run("owner").step, stepAccept);
  // Failures that are not signature failures are not counted and keep their word.
  EXPECT_EQ(run("owner_minute_minus_11").reply, refusal(1, "stale"));
  setNow(kNow + 599);
  EXPECT_EQ(run("owner_bad_sig").reply, refusal(1, "locked"));
  setNow(kNow + 600);
  EXPECT_EQ(run("owner_bad_sig").reply, refusal(1, "wallet_sig"));
}

TEST_F(HostSessionTest, CommandLineLockoutIsPerDelegation) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(run("cli_same_key_high_s").reply, refusal(2, "cli_sig"));
  EXPECT_EQ(run("cli_same_key_high_s").reply, refusal(2, "locked"));
  // Another delegation is not locked; the owner lockout is untouched.
  EXPECT_EQ(run("cli_high_s").reply, refusal(2, "cli_sig"));
  EXPECT_EQ(run("owner_bad_sig").reply, refusal(1, "wallet_sig"));
  // A record whose proofs verify is accepted during the lock.
  EXPECT_EQ(run("cli_same_key").step, stepAccept);
}

TEST_F(HostSessionTest, StepsOutOfOrderDrop) {
  {
    HostSession s(config());
    Step a = s.OnAuth(Bytes(40, 3));
    EXPECT_EQ(a.outcome, stepDrop);
    EXPECT_TRUE(a.reply.empty());
    EXPECT_EQ(s.reason(), "state");
    EXPECT_EQ(s.state(), hsState::hsClosed);
  }
  {
    HostSession s(config());
    Step h = s.OnClientHello(Bytes(67, 9));
    EXPECT_EQ(h.outcome, stepDrop);
    EXPECT_EQ(s.reason(), "bad client hello");
  }
  {
    HostSession s(config());
    ASSERT_EQ(run(s, "owner").step, stepAccept);
    Step again = s.OnAuth(Bytes(40, 3));
    EXPECT_EQ(again.outcome, stepDrop);
    EXPECT_EQ(s.reason(), "state");
  }
  {
    // A second message that is not a sealed record.
    HostSession s(config());
    Json hello = records_->call({{"op", "hello"}});
    ASSERT_EQ(s.OnClientHello(unb64(hello["hello"])).outcome, stepSend);
    EXPECT_EQ(s.OnAuth(Bytes(40, 3)).outcome, stepDrop);
    EXPECT_EQ(s.reason(), "auth record");
  }
}

TEST_F(HostSessionTest, RefusalAuditLinesCarryNoSecrets) {
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"owner_bad_sig", "event=auth_refused sid=s1 reason=wallet_sig"},
      {"cli_high_s", "event=auth_refused sid=s1 reason=cli_sig auth=cli"},
      {"guest_bad_sig", "event=share_auth_refused sid=s1 reason=guest_sig"},
      {"owner_device_bad_sig", "event=auth_refused sid=s1 reason=device_sig"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostSession s(config());
    ASSERT_EQ(run(s, c.name).step, stepRefuse);
    const std::string line = s.refusalAuditLine("s1");
    EXPECT_EQ(line, c.line);
    EXPECT_EQ(line.find("0x"), std::string::npos);
    EXPECT_EQ(line.find(records_->owner.substr(2, 8)), std::string::npos);
  }
}

TEST_F(HostSessionTest, RecheckEndsRevokedAccess) {
  {
    HostSession s(config());
    ASSERT_EQ(run(s, "guest").step, stepAccept);
    EXPECT_TRUE(s.Recheck());
    shareOn_ = false;
    EXPECT_FALSE(s.Recheck());
    EXPECT_EQ(s.reason(), "share_off");
    EXPECT_EQ(s.state(), hsState::hsClosed);
    EXPECT_FALSE(s.Recheck());
    shareOn_ = true;
  }
  {
    HostSession s(config());
    ASSERT_EQ(run(s, "cli").step, stepAccept);
    EXPECT_TRUE(s.Recheck());
    now_ += 3600;  // the delegation ends
    EXPECT_FALSE(s.Recheck());
    EXPECT_EQ(s.reason(), "deleg_expired");
    now_ = kNow;
  }
  {
    HostSession s(config());
    ASSERT_EQ(run(s, "owner").step, stepAccept);
    policy_ = "host_disabled";
    EXPECT_FALSE(s.Recheck());
    EXPECT_EQ(s.reason(), "host_disabled");
  }
}

// A code gate that accepts the confirmation "good" and counts what happened.
class FakeCodeGate : public CodeGate {
 public:
  class Exchange : public CodeExchange {
   public:
    explicit Exchange(FakeCodeGate* g) : g_(g) {}
    Bytes Reply() const override { return base::toBytes("{\"v\":1,\"cpace\":\"host\"}"); }
    std::string Confirm(ByteView plaintext, Bytes& reply, Actor& actor) override {
      if (base::asText(plaintext) != "good") return "code_wrong";
      reply = base::toBytes("{\"v\":1,\"ok\":true}");
      actor.Kind = std::string(kActorCli);
      actor.Code = true;
      actor.Name = "code";
      actor.Perms = {"shell"};
      return {};
    }
    void Abort() override { ++g_->aborted; }

   private:
    FakeCodeGate* g_;
  };
  bool IsCodeRecord(std::string_view record) const override {
    return record.find("\"cpace\"") != std::string_view::npos;
  }
  std::string Begin(const termticket::Ticket& t, std::string_view, ByteView, std::int64_t,
                    std::unique_ptr<CodeExchange>& x) override {
    who = t.Who;
    x = std::make_unique<Exchange>(this);
    return {};
  }
  std::string Recheck(const Actor&) override { return recheck; }

  std::string who, recheck;
  int aborted = 0;
};

TEST_F(HostSessionTest, CodeRecordsGoThroughTheGate) {
  FakeCodeGate gate;
  HostConfig c = config();
  c.Code = &gate;
  {
    HostSession s(c);
    Outcome o = run(s, "code");
    ASSERT_EQ(o.step, stepCode);
    EXPECT_EQ(o.reply, "{\"v\":1,\"cpace\":\"host\"}");
    EXPECT_EQ(s.state(), hsState::hsCode);
    EXPECT_EQ(gate.who, "1234****56");
    Json sealed = records_->call({{"op", "seal"}, {"data", "good"}});
    Step st = s.OnCodeConfirm(unb64(sealed["record"]));
    ASSERT_EQ(st.outcome, stepAccept);
    EXPECT_TRUE(s.actor().Code);
    EXPECT_TRUE(s.Recheck());
    gate.recheck = "code_off";
    EXPECT_FALSE(s.Recheck());
    EXPECT_EQ(s.reason(), "code_off");
    gate.recheck.clear();
  }
  {
    HostSession s(c);
    ASSERT_EQ(run(s, "code").step, stepCode);
    Json sealed = records_->call({{"op", "seal"}, {"data", "bad"}});
    Step st = s.OnCodeConfirm(unb64(sealed["record"]));
    EXPECT_EQ(st.outcome, stepRefuse);
    Json opened = records_->call({{"op", "open"}, {"record", b64(st.reply)}});
    EXPECT_EQ(opened.value("data", ""), refusal(1, "refused"));
    EXPECT_EQ(s.reason(), "code_wrong");
  }
  // A code-shaped record whose ticket is an owner ticket is read as an owner record.
  EXPECT_EQ(run("code_on_term_ticket").reply, refusal(1, "auth_format"));
  // Without the gate a code ticket is no owner ticket.
  EXPECT_EQ(run("code").reply, refusal(1, "auth_format"));
}

}  // namespace
}  // namespace mossgate::termhost
