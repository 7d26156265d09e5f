// Approver requests over the attention frame from a fake phone (enrolments signed by the
// owner's wallet with ethers in Node) and signed phone decisions (Node-signed blobs)
// answering a waiting permission request.
#include "pkg/termhost/owner/approvers_req.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pkg/attnact/phone_test_peer.h"
#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/state_test_support.h"
#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/proto/proto.h"
#include "pkg/termhost/session/client.h"
#include "test/support/controller.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using attnact::testing::fromHex;
using attnact::testing::phone;
using base::Json;
using testing::AttnFixture;

constexpr const char* kOwnerKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
constexpr const char* kDevice = "123456";

// The owner wallet of kOwnerKey, as ethers writes it.
std::string ownerWallet() {
  static std::string w = phone({{"op", "enrol"}, {"walletKey", kOwnerKey}, {"device", kDevice},
                                {"pub", std::string(130, '0')}, {"name", "x"}, {"platform", "ios"},
                                {"nonce", std::string(32, '0')}, {"issued", 1}})
                             .value("wallet", "");
  return w;
}

struct FakePhone : testing::PhoneLink {
  // Sends one 0x20 request and returns its reply.
  Json appr(const std::string& body, std::uint32_t session = 0) {
    base::Bytes p{kAttnOpAppr};
    p.insert(p.end(), body.begin(), body.end());
    ctl.send(kFrameAttn, 0, session, p);
    auto f = ctl.waitFrame(
        [](const Frame& f) { return f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kAttnMarkAppr; },
        10s);
    if (!f) return Json(nullptr);
    return Json::parse(std::string(f->Payload.begin() + 1, f->Payload.end()));
  }
  Json appr(const Json& req) { return appr(base::marshalJSON(req)); }
};

class ApproverRequests : public AttnFixture {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("apprq-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    owner_ = ownerWallet();
    ASSERT_FALSE(owner_.empty());
  }
  void TearDown() override {
    stop();
    std::filesystem::remove_all(dir_);
  }

  void daemon() {
    auto store = std::make_shared<AttnApprovers>(dir_.string());
    store->Now = [this] { return clock_.now(); };
    appr_ = std::make_shared<AttnApprovals>(store);
    AttnCallouts co;
    co.reportKey = [this]() -> std::optional<AttnKeyInfo> {
      if (keyWallet_.empty()) return std::nullopt;
      AttnKeyInfo k;
      k.Wallet = keyWallet_;
      k.Kid = "kid1";
      return k;
    };
    AttnApprovals::install(appr_, co);
    AttnConfig cfg;
    cfg.Now = [this] { return clock_.now(); };
    cfg.Tick = std::chrono::milliseconds(-1);
    cfg.DeviceID = kDevice;
    cfg.PhoneActions = [this] { return phoneActions_.load(); };
    f_ = std::make_shared<AttnFeature>(cfg, "", std::move(co));
    appr_->attach(f_.get());
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(auditMu_);
      audit_.emplace_back(line);
    };
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
  }

  Actor ownerActor() const {
    Actor a;
    a.Kind = std::string(kActorWallet);
    a.Wallet = owner_;
    return a;
  }

  std::unique_ptr<FakePhone> connect(Actor a) {
    return testing::newPhone<FakePhone>(m_, "phone" + std::to_string(++phones_), a, testing::OnRefused::end);
  }

  std::int64_t nowSec() const { return base::unixMillis(clock_.now()) / 1000; }

  // A new phone key kept by the Node peer under name: (pub as base64url, kid).
  std::pair<std::string, std::string> newKey(const std::string& name) {
    Json k = phone({{"op", "key"}, {"name", name}});
    return {base::encodeBase64(fromHex(k.value("pub", "")), base::Base64::RawURL), k.value("kid", "")};
  }

  // The enroll request of a key with the owner's signature over its statement.
  Json enrollReq(const std::string& keyName, const std::string& nonce, std::int64_t issued,
                 const std::string& signKey = kOwnerKey) {
    auto [pub, kid] = newKeyOrKnown(keyName);
    Json s = phone({{"op", "enrol"}, {"walletKey", kOwnerKey}, {"signKey", signKey}, {"device", kDevice},
                    {"pub", base::LowerHex(*base::decodeBase64(pub, base::Base64::RawURL))},
                    {"name", "Pixel " + keyName}, {"platform", "android"}, {"nonce", nonce}, {"issued", issued}});
    return Json{{"op", "enroll"}, {"pub", pub},       {"name", "Pixel " + keyName}, {"platform", "android"},
                {"nonce", nonce}, {"issued", issued}, {"sig", s.value("sig", "")},  {"attest", {"a1"}}};
  }
  std::pair<std::string, std::string> newKeyOrKnown(const std::string& name) {
    auto it = keys_.find(name);
    if (it != keys_.end()) return it->second;
    return keys_[name] = newKey(name);
  }
  std::string kid(const std::string& name) { return newKeyOrKnown(name).second; }

  // Enrols a key over the frame; the reply.
  Json enroll(FakePhone& p, const std::string& keyName) {
    Json n = p.appr(Json{{"op", "nonce"}});
    return p.appr(enrollReq(keyName, n.value("nonce", ""), n.value("issued", std::int64_t(0))));
  }

  bool audited(const std::string& prefix) {
    for (const auto& l : auditLines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

  std::filesystem::path dir_;
  std::string owner_;
  std::string keyWallet_{"set in SetUp"};
  std::atomic<bool> phoneActions_{true};
  std::shared_ptr<AttnApprovals> appr_;
  std::map<std::string, std::pair<std::string, std::string>> keys_;
  int phones_ = 0;
};

// Request members are read leniently: an exact key first, else one that differs in
// case; unknown keys are ignored; a member of the wrong type refuses the whole request.
TEST(ApproverRequestDecode, LenientKeysStrictTypes) {
  auto r = decodeApprReq(R"({"OP":"enroll","Pub":"cHVi","NAME":"Pixel","Platform":"android",)"
                         R"("Nonce":"n","SIG":"s","Kid":"k","Issued":7,"ATTEST":["a","b"],"extra":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->op, "enroll");
  EXPECT_EQ(r->pub, "cHVi");
  EXPECT_EQ(r->name, "Pixel");
  EXPECT_EQ(r->platform, "android");
  EXPECT_EQ(r->nonce, "n");
  EXPECT_EQ(r->sig, "s");
  EXPECT_EQ(r->kid, "k");
  EXPECT_EQ(r->issued, 7);
  EXPECT_EQ(r->attest, (std::vector<std::string>{"a", "b"}));
  // The exact key wins over one that differs in case.
  EXPECT_EQ(decodeApprReq(R"({"OP":"list","op":"nonce"})")->op, "nonce");
  for (const char* bad : {R"({"op":5})", R"({"Issued":"soon"})", R"({"issued":1.5})", R"({"attest":"a"})",
                          R"([])", "not json"})
    EXPECT_FALSE(decodeApprReq(bad)) << bad;
}

TEST_F(ApproverRequests, NonceEnrolListRevoke) {
  keyWallet_ = owner_;
  daemon();
  auto p = connect(ownerActor());

  Json n = p->appr(Json{{"op", "nonce"}});
  ASSERT_EQ(n.value("nonce", "").size(), 32u) << n.dump();
  EXPECT_FALSE(n.contains("ok"));
  EXPECT_EQ(n["issued"], nowSec());
  EXPECT_EQ(n["device"], kDevice);
  EXPECT_EQ(n["wallet"], normWallet(owner_));

  // A wrong signature leaves the nonce usable for a corrected request.
  Json bad = enrollReq("a", n["nonce"], n["issued"], "0x" + std::string(63, '1') + "2");
  EXPECT_EQ(p->appr(bad), (Json{{"op", "enroll"}, {"err", "bad_sig"}}));
  Json e = p->appr(enrollReq("a", n["nonce"], n["issued"]));
  EXPECT_EQ(e, (Json{{"op", "enroll"}, {"ok", true}, {"kid", kid("a")}}));
  EXPECT_TRUE(audited("event=attn_approver_added kid=" + kid("a") + " platform=android name=\"Pixel a\" attest=1 client=phone1"));
  // The nonce is spent.
  EXPECT_EQ(p->appr(enrollReq("a", n["nonce"], n["issued"]))["err"], "replay");

  Json l = p->appr(Json{{"op", "list"}});
  ASSERT_EQ(l["approvers"].size(), 1u) << l.dump();
  EXPECT_EQ(l["approvers"][0],
            (Json{{"kid", kid("a")}, {"name", "Pixel a"}, {"platform", "android"}, {"added", nowSec()}}));

  EXPECT_EQ(p->appr(Json{{"op", "revoke"}, {"kid", "ABCDEF0123456789"}})["err"], "bad_request");
  EXPECT_EQ(p->appr(Json{{"op", "revoke"}, {"kid", "0123456789abcdef"}})["err"], "unknown_key");
  EXPECT_EQ(p->appr(Json{{"op", "revoke"}, {"kid", kid("a")}}),
            (Json{{"op", "revoke"}, {"ok", true}, {"kid", kid("a")}}));
  EXPECT_TRUE(audited("event=attn_approver_revoked kid=" + kid("a") + " client=phone1"));
  EXPECT_EQ(p->appr(Json{{"op", "list"}}), (Json{{"op", "list"}, {"ok", true}, {"approvers", Json::array()}}));
}

TEST_F(ApproverRequests, LimitsAndRefusals) {
  keyWallet_ = owner_;
  daemon();
  auto p = connect(ownerActor());

  // Four keys fit; a fifth is full (and its nonce is spent).
  for (const char* k : {"a", "b", "c", "d"}) EXPECT_EQ(enroll(*p, k)["ok"], true) << k;
  EXPECT_EQ(enroll(*p, "e")["err"], "full");
  EXPECT_EQ(p->appr(Json{{"op", "list"}})["approvers"].size(), 4u);

  // Eight open nonces; the ninth is busy until the oldest is 300 seconds old.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(p->appr(Json{{"op", "nonce"}}).value("nonce", "").size(), 32u) << i;
    if (i == 0) clock_.advance(10s);
  }
  EXPECT_EQ(p->appr(Json{{"op", "nonce"}}), (Json{{"op", "nonce"}, {"err", "busy"}}));
  clock_.advance(290s);
  EXPECT_EQ(p->appr(Json{{"op", "nonce"}}).value("nonce", "").size(), 32u);
  EXPECT_EQ(p->appr(Json{{"op", "nonce"}})["err"], "busy");

  // An expired nonce: "replay" when the issued time passes, "expired" when it does not.
  clock_.advance(301s);
  for (int i = 0; i < 8; ++i) p->appr(Json{{"op", "nonce"}});  // drops the old ones
  clock_.advance(301s);
  Json old = p->appr(Json{{"op", "nonce"}});
  ASSERT_TRUE(old.contains("nonce")) << old.dump();
  clock_.advance(301s);
  EXPECT_EQ(p->appr(enrollReq("x", old["nonce"], nowSec()))["err"], "replay");
  EXPECT_EQ(p->appr(enrollReq("x", old["nonce"], old["issued"]))["err"], "expired");

  // Requests that cannot be read.
  EXPECT_EQ(p->appr(std::string("not json")), (Json{{"op", ""}, {"err", "bad_request"}}));
  EXPECT_EQ(p->appr(Json{{"op", "enroll"}, {"issued", "soon"}}), (Json{{"op", ""}, {"err", "bad_request"}}));
  EXPECT_EQ(p->appr(std::string(65519, ' ')), (Json{{"op", ""}, {"err", "bad_request"}}));
  EXPECT_EQ(p->appr(Json{{"op", "enroll"}, {"pub", "***"}})["err"], "bad_request");
  EXPECT_TRUE(audited("event=attn_approver_refused client=phone1 reason=bad_request"));
  EXPECT_EQ(p->appr(Json{{"op", "enroll"}, {"pub", "AAAA"}})["err"], "bad_request");
  EXPECT_EQ(p->appr(Json{{"op", "dance"}})["err"], "bad_request");

  // Phone actions off: no nonce or enrolment, but list and revoke still work.
  phoneActions_ = false;
  EXPECT_EQ(p->appr(Json{{"op", "nonce"}})["err"], "off");
  EXPECT_EQ(p->appr(enrollReq("x", std::string(32, 'a'), nowSec()))["err"], "off");
  // Every refusal of an enrolment is audited, "off" too.
  EXPECT_TRUE(audited("event=attn_approver_refused client=phone1 reason=off"));
  EXPECT_EQ(p->appr(Json{{"op", "list"}})["approvers"].size(), 4u);
  EXPECT_EQ(p->appr(Json{{"op", "revoke"}, {"kid", kid("a")}})["ok"], true);
}

TEST_F(ApproverRequests, OnlyTheOwnerMayAsk) {
  keyWallet_ = owner_;
  daemon();
  Actor cli;
  cli.Kind = std::string(kActorCli);
  cli.DelegID = "d1";
  auto c = connect(cli);
  EXPECT_EQ(c->appr(Json{{"op", "list"}}), (Json{{"op", "list"}, {"err", "not_permitted"}}));
  EXPECT_TRUE(audited("event=attn_appr_refused client=phone1 "));

  // A connection of another wallet gets no enrolment.
  Actor other = ownerActor();
  other.Wallet = "0x1111111111111111111111111111111111111111";
  EXPECT_EQ(connect(other)->appr(Json{{"op", "nonce"}})["err"], "not_permitted");

  // No owner key: nothing is permitted.
  keyWallet_.clear();
  EXPECT_EQ(connect(ownerActor())->appr(Json{{"op", "list"}})["err"], "not_permitted");
}

// ---- Phone actions ----

class PhoneActions : public ApproverRequests {
 protected:
  // A permission request waiting on the session; its id.
  std::string ask(const SessionPtr& s, const std::string& tool, const std::string& detail) {
    HookEvent e = event(s, "PermissionRequest");
    e.Tool = tool;
    e.Detail = detail;
    auto r = hook(e);
    EXPECT_TRUE(r.decide);
    decisions_.push_back(r.decide);
    return r.id;
  }
  SessionPtr open(const std::string& name = "main") {
    std::lock_guard lk(m_->mu());
    auto p = std::make_shared<testing::QuietProc>();
    auto s = m_->spawnIn(name, 0, 80, 24, [p](const std::vector<std::string>&) -> SpawnResult { return p; });
    EXPECT_TRUE(s);
    m_->addSessionLocked(*s, ownerActor());
    return *s;
  }
  // A decision signed by the Node peer with a key it keeps.
  // The phone signs the tool and full detail text that the report offered ("tool", "ad").
  std::string blob(const std::string& key, std::uint32_t sid, const std::string& attn, int choice,
                   const std::string& tool, const std::string& shown, const std::string& device = kDevice) {
    const std::string detail = locked([&] {
      SessionPtr s = m_->sessionLocked(sid);
      const attnSess* a = s ? f_->stateLocked(*s) : nullptr;
      return a && a->attn == attn ? a->detail : shown;
    });
    Json b = phone({{"op", "blob"}, {"key", key}, {"device", device}, {"sid", sid}, {"attn", attn},
                    {"choice", choice}, {"nonce", newAttnID()},
                    {"issued", nowSec()}, {"exp", nowSec() + 60}, {"tool", tool}, {"detail", detail}});
    return b.value("blob", "");
  }
  std::vector<AttnDecision> decisions_;
};

TEST_F(PhoneActions, ASignedDecisionAnswersTheWaitingHook) {
  keyWallet_ = owner_;
  daemon();
  auto p = connect(ownerActor());
  ASSERT_EQ(enroll(*p, "a")["ok"], true);
  SessionPtr s = open();
  const std::string id = ask(s, "Bash", "ls -la");
  clock_.advance(2s);

  const std::string b = blob("a", s->id, id, attnact::kChoiceApprove, "Bash", "ls -la");
  AttnPhoneResult r = appr_->AttnPhoneAction(*m_, b);
  EXPECT_EQ(r.reason, "");
  EXPECT_TRUE(r.send);
  EXPECT_EQ(r.dec.KidHex(), kid("a"));
  EXPECT_EQ(decisions_[0]->tryTake(), "allow");
  EXPECT_EQ(state(s).state, "working");
  EXPECT_TRUE(audited("event=attn_answer id=" + std::to_string(s->id) + " name=main client=phone:" + kid("a") +
                      " choice=approve len=0"));
  EXPECT_EQ(appr_->store()->List(owner_)[0].LastUsed, nowSec());

  // The same blob again: the request is gone and the nonce spent.
  r = appr_->AttnPhoneAction(*m_, b);
  EXPECT_NE(r.reason, "");
  EXPECT_TRUE(r.send);
  EXPECT_TRUE(audited("event=attn_phone_refused kid=" + kid("a") + " reason="));
}

TEST_F(PhoneActions, RefusalsAndWhoHearsOfThem) {
  keyWallet_ = owner_;
  daemon();
  auto p = connect(ownerActor());
  ASSERT_EQ(enroll(*p, "a")["ok"], true);
  SessionPtr s = open();
  const std::string id = ask(s, "Bash", "git push --force");

  // Within a second of the request: too soon, nothing answered.
  AttnPhoneResult r = appr_->AttnPhoneAction(*m_, blob("a", s->id, id, attnact::kChoiceDeny, "Bash", "git push --force"));
  EXPECT_EQ(r.reason, "too_soon");
  clock_.advance(2s);
  // A dangerous command may be denied, never approved.
  r = appr_->AttnPhoneAction(*m_, blob("a", s->id, id, attnact::kChoiceApprove, "Bash", "git push --force"));
  EXPECT_EQ(r.reason, "not_permitted");
  EXPECT_FALSE(decisions_[0]->pending());
  // A key that is not enrolled.
  newKey("stranger");
  r = appr_->AttnPhoneAction(*m_, blob("stranger", s->id, id, attnact::kChoiceDeny, "Bash", "git push --force"));
  EXPECT_EQ(r.reason, "unknown_key");
  // Another host's decision and an unreadable blob are not answered.
  r = appr_->AttnPhoneAction(*m_, blob("a", s->id, id, attnact::kChoiceDeny, "Bash", "git push --force", "999999"));
  EXPECT_FALSE(r.send);
  r = appr_->AttnPhoneAction(*m_, "@@@");
  EXPECT_FALSE(r.send);
  EXPECT_EQ(r.dec, attnact::Decision{});
  // Phone actions off: "off" for this host, not audited.
  phoneActions_ = false;
  r = appr_->AttnPhoneAction(*m_, blob("a", s->id, id, attnact::kChoiceDeny, "Bash", "git push --force"));
  EXPECT_EQ(r.reason, "off");
  EXPECT_TRUE(r.send);
  phoneActions_ = true;
  // A new owner: the previous owner's key is unknown.
  keyWallet_ = "0x1111111111111111111111111111111111111111";
  r = appr_->AttnPhoneAction(*m_, blob("a", s->id, id, attnact::kChoiceDeny, "Bash", "git push --force"));
  EXPECT_EQ(r.reason, "unknown_key");
  keyWallet_ = owner_;
  // The deny goes through.
  r = appr_->AttnPhoneAction(*m_, blob("a", s->id, id, attnact::kChoiceDeny, "Bash", "git push --force"));
  EXPECT_EQ(r.reason, "");
  EXPECT_EQ(decisions_[0]->tryTake(), "deny");

  // A held store lock: busy.
  appr_->store()->lockWait = 50ms;
  const std::string id2 = ask(s, "Bash", "ls");
  clock_.advance(2s);
  std::filesystem::create_directory(dir_ / "attn_approvers.lock");
  r = appr_->AttnPhoneAction(*m_, blob("a", s->id, id2, attnact::kChoiceApprove, "Bash", "ls"));
  EXPECT_EQ(r.reason, "busy");
  EXPECT_TRUE(audited("event=attn_phone_refused kid=" + kid("a") + " reason=busy"));
}


TEST_F(PhoneActions, TheReportOffersTheLatestDecidableItem) {
  keyWallet_ = owner_;
  daemon();
  SessionPtr s1 = open("one");
  SessionPtr s2 = open("two");
  SessionPtr s3 = open("three");
  ask(s1, "Bash", "ls");
  clock_.advance(1s);
  const std::string id2 = ask(s2, "Bash", "rm -rf build");
  clock_.advance(1s);
  HookEvent idle = event(s3, "Notification", "claude", "idle_prompt");
  hook(idle);  // not answerable: no offer
  auto offered = [&] {
    std::vector<std::string> out;
    for (const Json& r : appr_->AttnSnapshot(*m_))
      if (r.contains("act")) out.push_back(r.value("attn", "") + " " + r.value("act", "") + " " + r.value("tool", ""));
    return out;
  };
  const std::string detail2 = state(s2).detail;
  EXPECT_EQ(offered(), (std::vector<std::string>{id2 + " d Bash"}));
  for (const Json& r : appr_->AttnSnapshot(*m_)) {
    if (r.contains("act")) {
      EXPECT_EQ(r["ad"], detail2);
    }
  }
  phoneActions_ = false;
  EXPECT_TRUE(offered().empty());
}

}  // namespace
}  // namespace mossgate::termhost
