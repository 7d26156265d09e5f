#include "pkg/deskhost/codemode/authorizer.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/hex.h"
#include "pkg/deskhost/agentsock/server.h"
#include "pkg/deskhost/codemode/authorizer_test_support.h"
#include "test/support/node_peer.h"
#include "test/support/wait.h"

namespace mossgate::deskhost::codemode {
namespace {

using namespace std::chrono_literals;
using testing::CodeModeTest;
using testing::kController;
using testing::kDevice;
using testing::kIP;

using CodeMode = CodeModeTest;
using FakeKyScript = testing::FakeKy::Script;

// ---------------------------------------------------------------------------------
// Whether code mode is on

TEST_F(CodeMode, EachStateFaultGivesItsOwnReason) {
  const std::string wallet = "0x" + std::string(40, 'a');
  struct Case {
    std::string name;
    std::function<void(CodeModeTest&)> fault;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", [](CodeModeTest&) {}, ""},
      {"seat", [](CodeModeTest& t) { t.a_->Disabled = true; }, "seat"},
      {"no switch", [](CodeModeTest& t) { t.switchErr_ = std::string(kErrNoFile); }, "no_switch"},
      {"untrusted switch", [](CodeModeTest& t) { t.switchErr_ = std::string(kErrUntrusted); }, "switch_invalid"},
      {"switched off", [](CodeModeTest& t) { t.sw_.Enabled = false; }, "off"},
      {"switch for another device", [](CodeModeTest& t) { t.sw_.DeviceID = "11111111"; }, "switch_device"},
      {"no pin hook", [](CodeModeTest& t) { t.a_->Pin = nullptr; }, "no_pin"},
      {"no wallet hook", [](CodeModeTest& t) { t.a_->PairedWallet = nullptr; }, "no_pin"},
      {"pin missing", [](CodeModeTest& t) { t.pinErr_ = std::string(ownerpin::kErrNoPin); }, "owner_pin_missing"},
      {"pin malformed", [](CodeModeTest& t) { t.pinErr_ = std::string(ownerpin::kErrMalformed); },
       "owner_pin_invalid"},
      {"pin for another device", [](CodeModeTest& t) { t.pin_.DeviceID = "11111111"; }, "owner_pin_device"},
      {"owned pin, other wallet", [wallet](CodeModeTest& t) { t.pin_.Wallet = wallet; }, "owner_pin_wallet"},
      {"owned pin, its wallet paired",
       [wallet](CodeModeTest& t) {
         t.pin_.Wallet = wallet;
         t.paired_ = wallet;
       },
       ""},
      {"unowned pin, wallet paired", [wallet](CodeModeTest& t) { t.paired_ = wallet; },
       "owner_pin_unowned_but_paired"},
      {"no code file", [](CodeModeTest& t) { std::filesystem::remove(std::filesystem::path(t.dir_) / kCodeFile); },
       "no_code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    c.fault(*this);
    const CodeState st = a_->State();
    EXPECT_EQ(st.Reason, c.want);
    EXPECT_EQ(a_->CodeModeOn(), c.want.empty());
    const auth::Decision d = authorize(request(code_));
    if (c.want.empty()) {
      EXPECT_EQ(d.Reason, "ok");
      EXPECT_EQ(st.Owner.Code, code_);
    } else {
      EXPECT_EQ(d.Reason, "code_off:" + c.want);
      EXPECT_EQ(d.Kind, "code");
      EXPECT_EQ(d.ErrCode, 1u);
      EXPECT_EQ(ky_->calls(), 0u);
    }
  }
}

TEST_F(CodeMode, APausedFileRefusesEvenTheRightCode) {
  ASSERT_TRUE(Pause(dir_, "owner", std::chrono::system_clock::now(), code_));
  const auth::Decision d = authorize(request(code_));
  EXPECT_EQ(d.Reason, "code_paused");
  EXPECT_EQ(d.Kind, "code");
  EXPECT_EQ(ky_->calls(), 0u);
  ASSERT_TRUE(Resume(dir_));
  EXPECT_EQ(reasonOf(request(code_)), "ok");
}

TEST_F(CodeMode, OnlyWellFormedCodeClaimsAreJudged) {
  auth::Request owner = request(code_);
  owner.Claims.Form = std::string(auth::kFormJSON);
  auth::Request withWallet = request(code_);
  withWallet.Claims.Wallet = "0x" + std::string(40, 'a');
  for (const auth::Request& r : {owner, withWallet, request("short1A"), request("lowercaseonly")}) {
    EXPECT_EQ(reasonOf(r), "code_not_code_claims");
  }
  EXPECT_EQ(refused().size(), 4u);
  EXPECT_EQ(ky_->calls(), 0u);
}

// ---------------------------------------------------------------------------------
// Wrong codes

TEST_F(CodeMode, WrongCodesSlowDownAndARepeatCountsOnce) {
  // Four new wrong codes a second apart cost nothing (the gate is free at that pace).
  for (int i = 0; i < 4; ++i) {
    advance(1s);
    const auth::Decision d = authorize(request(wrongCode(i)));
    EXPECT_EQ(d.Reason, "code_wrong");
    EXPECT_TRUE(d.Retry);
    EXPECT_FALSE(d.RetryFree);
  }
  EXPECT_TRUE(slept().empty());
  // The fourth again: free, but it waits what a fifth failure would cost.
  advance(1s);
  auth::Decision d = authorize(request(wrongCode(3)));
  EXPECT_EQ(d.Reason, "code_wrong");
  EXPECT_TRUE(d.Retry);
  EXPECT_TRUE(d.RetryFree);
  EXPECT_EQ(slept(), std::vector<std::chrono::nanoseconds>{1s});
  clearSlept();
  // The fifth new one is the fifth failure: 1 s, so the repeat added none.
  advance(1s);
  d = authorize(request(wrongCode(4)));
  EXPECT_EQ(d.Reason, "code_wrong");
  EXPECT_FALSE(d.RetryFree);
  EXPECT_EQ(slept(), std::vector<std::chrono::nanoseconds>{1s});
  EXPECT_EQ(ky_->calls(), 0u);
  EXPECT_TRUE(events().empty());
}

TEST_F(CodeMode, ACodeChangeForgetsTheWrongCodes) {
  advance(1s);
  EXPECT_FALSE(authorize(request(wrongCode(0))).RetryFree);
  ASSERT_TRUE(SetCode(dir_, "NewCode12"));
  advance(1s);
  // The same text is a new wrong code against the new code.
  EXPECT_FALSE(authorize(request(wrongCode(0))).RetryFree);
  advance(1s);
  EXPECT_TRUE(authorize(request(wrongCode(0))).RetryFree);
}

TEST_F(CodeMode, TwentyWrongCodesPauseCodeModeUntilResumeOrRotation) {
  for (int i = 0; i < 20; ++i) {
    advance(1s);
    // Five controllers at four addresses, four codes each.
    const auth::Decision d =
        authorize(request(wrongCode(i), "ctl-" + std::to_string(i % 5), "192.0.2." + std::to_string(20 + i % 4)));
    EXPECT_EQ(d.Reason, "code_wrong") << i;
    EXPECT_EQ(events().size(), i == 19 ? 1u : 0u) << i;
  }
  EXPECT_EQ(events(), std::vector<std::string>{"code_paused 2 192.0.2.23"});
  auto file = ReadOwner(dir_);
  ASSERT_TRUE(file) << file.error();
  EXPECT_TRUE(file->Paused);
  EXPECT_EQ(file->PausedWhy, "too_many_wrong_codes");
  EXPECT_EQ(file->PausedAt, std::chrono::floor<std::chrono::seconds>(now()).time_since_epoch().count());
  EXPECT_EQ(file->Code, code_);

  // Paused now, for the right code too, and the event is not told again.
  advance(1s);
  EXPECT_EQ(reasonOf(request(code_)), "code_paused");
  EXPECT_EQ(reasonOf(request(wrongCode(99))), "code_paused");
  EXPECT_EQ(events().size(), 1u);
  // A daemon restart keeps the pause (it is in the file).
  a_ = make();
  EXPECT_EQ(reasonOf(request(code_)), "code_paused");
  // The owner resumes: admitted again (the throttle's global list starts over).
  ASSERT_TRUE(Resume(dir_));
  EXPECT_EQ(reasonOf(request(code_)), "ok");

  // Once more, ended by a rotation this time.
  for (int i = 0; i < 20; ++i) {
    advance(1s);
    (void)authorize(request(wrongCode(100 + i), "ctl-" + std::to_string(i % 5)));
  }
  EXPECT_EQ(reasonOf(request(code_)), "code_paused");
  EXPECT_EQ(events().size(), 2u);
  a_ = make();
  EXPECT_EQ(reasonOf(request(code_)), "code_paused");
  auto r = Rotate(dir_);
  ASSERT_TRUE(r);
  EXPECT_EQ(reasonOf(request(r->Code)), "ok");
}

// ---------------------------------------------------------------------------------
// The right code

TEST_F(CodeMode, RightCodeWhileTheOwnerIsActiveStillClearsTheFailures) {
  for (int i = 0; i < 4; ++i) {
    advance(1s);
    (void)authorize(request(wrongCode(i)));
  }
  ownerActive_ = true;
  advance(1s);
  const auth::Decision d = authorize(request(code_));
  EXPECT_EQ(d.Reason, "code_owner_session_active");
  EXPECT_EQ(d.Kind, "code");
  EXPECT_EQ(ky_->calls(), 0u);
  ownerActive_ = false;
  // The controller's four failures are forgotten: a fifth wrong code is free again.
  advance(1s);
  EXPECT_EQ(reasonOf(request(wrongCode(10))), "code_wrong");
  EXPECT_TRUE(slept().empty());
}

TEST_F(CodeMode, AdmissionAsksTheKyServiceWithAFreshNonce) {
  auth::Request req = request(code_);
  req.ControllerIP = std::string(80, '7');  // not an address: cut for the service, no grant
  const auth::Decision d = authorize(req);
  EXPECT_TRUE(d.Allow);
  EXPECT_EQ(d.ErrCode, 0u);
  EXPECT_EQ(d.Reason, "ok");
  EXPECT_EQ(d.Kind, "code");
  EXPECT_EQ(d.Wallet, "");
  ASSERT_EQ(ky_->methods(), std::vector<std::string>{"deskHostCodeAuth"});
  const base::Json p = ky_->lastParams();
  EXPECT_EQ(p.size(), 3u);
  const std::string nonce = p.value("nonce", "");
  EXPECT_EQ(nonce.size(), 32u);
  EXPECT_TRUE(base::allLowerHex(nonce));
  EXPECT_EQ(p.value("controller_ip", ""), std::string(64, '7'));
  EXPECT_EQ(p.value("client_os", 0), 2);
  EXPECT_EQ(authorize(req).Reason, "ok");
  EXPECT_NE(ky_->lastParams().value("nonce", ""), nonce);
  EXPECT_TRUE(refused().empty());
}

TEST_F(CodeMode, KyAnswersAndTheirWords) {
  using Reply = std::expected<auth::DeskReply, std::string>;
  struct Case {
    std::string name;
    FakeKyScript script;
    std::int64_t offset;
    std::string want;
    std::uint32_t err;
  };
  const auto status = [](std::int64_t code, base::Json result) -> FakeKyScript {
    return [code, result](const base::Json&) -> Reply { return auth::DeskReply{code, result}; };
  };
  const std::vector<Case> cases = {
      {"unreachable", [](const base::Json&) -> Reply { return std::unexpected("desk: Ky not reachable"); }, 0,
       "code_ky_unreachable", 1},
      {"refused with 1015", status(3, {{"reason", "Rate-limited: too_many"}, {"err_code", 1015}}), 0,
       "code_ky_deny:atelimitedtoo_many", 1015},
      {"refused with another code", status(3, {{"reason", "no"}, {"err_code", 7}}), 0, "code_ky_deny:no", 1},
      {"refused without a reason", status(-1, nullptr), 0, "code_ky_deny:refused", 1},
      {"status 0 without allow", status(0, {{"allow", false}}), 0, "code_ky_deny:malformed", 1},
      {"status 0 without a result", status(0, nullptr), 0, "code_ky_deny:malformed", 1},
      {"no issued", status(0, {{"allow", true}, {"sig", "AAAA"}}), 0, "code_ky_signature", 1},
      {"fractional issued", status(0, {{"allow", true}, {"sig", "AAAA"}, {"issued", 1700000000.5}}), 0,
       "code_ky_signature", 1},
      {"bad signature", status(0, {{"allow", true}, {"sig", "AAAA"}, {"issued", 1700000000}}), 0,
       "code_ky_signature", 1},
      {"issued 121 s ago", nullptr, -121, "code_clock_skew", 1},
      {"issued 121 s ahead", nullptr, 121, "code_clock_skew", 1},
      {"issued 120 s ago", nullptr, -120, "ok", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ky_->reply = c.script;
    ky_->IssuedOffset = c.offset;
    const auth::Decision d = authorize(request(code_, "ctl-" + c.name, ""));
    EXPECT_EQ(d.Reason, c.want);
    EXPECT_EQ(d.ErrCode, c.err);
    EXPECT_EQ(d.Kind, "code");
  }
}

TEST_F(CodeMode, NoAllowKeyOrNoServiceRefusesWithoutACall) {
  a_->AllowKey.resize(31);
  EXPECT_EQ(reasonOf(request(code_)), "code_no_allow_key");
  a_ = make();
  a_->Ky = nullptr;
  EXPECT_EQ(reasonOf(request(code_)), "code_ky_unreachable");
  EXPECT_EQ(ky_->calls(), 0u);
}

// ---------------------------------------------------------------------------------
// The prompt

TEST_F(CodeMode, ThePromptDecidesAfterTheService) {
  sw_.Prompt = true;
  EXPECT_EQ(reasonOf(request(code_)), "ok");
  EXPECT_EQ(asker_->asked, 1);
  EXPECT_EQ(asker_->lastOS, 2u);
  EXPECT_EQ(asker_->lastIP, kIP);
  EXPECT_EQ(asker_->lastTimeout, 30s);
  EXPECT_GT(asker_->lastCtxLeft, 30s);
  EXPECT_LE(asker_->lastCtxLeft, 31s);

  asker_->Answer = false;
  EXPECT_EQ(reasonOf(request(code_, "ctl-2")), "prompt_denied");
  asker_->Error = "agentsock: no prompt";
  EXPECT_EQ(reasonOf(request(code_, "ctl-3")), "prompt_unavailable");
  a_->Asker = nullptr;
  EXPECT_EQ(reasonOf(request(code_, "ctl-4")), "prompt_unavailable");
  EXPECT_EQ(ky_->calls(), 4u);  // the service is asked first
}

TEST_F(CodeMode, WhatChangesDuringThePromptTurnsTheApprovalIntoARefusal) {
  sw_.Prompt = true;
  struct Case {
    std::string name;
    std::function<void()> during;
    std::string want;
  };
  base::ContextPtr ctx;
  const std::vector<Case> cases = {
      {"rotated", [&] { ASSERT_TRUE(Rotate(dir_)); }, "code_off:changed"},
      {"paused", [&] { ASSERT_TRUE(Pause(dir_, "owner", std::chrono::system_clock::now(), code_)); },
       "code_off:changed"},
      {"switched off", [&] { std::lock_guard l(mu_); sw_.Enabled = false; }, "code_off:changed"},
      {"owner arrived", [&] { ownerActive_ = true; }, "code_off:changed"},
      {"request gone", [&] { ctx->cancel(); }, "code_off:gone"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    sw_.Prompt = true;
    ctx = base::Context::withCancel(base::Context::background());
    asker_->During = c.during;
    const auth::Decision d = authorize(request(code_), ctx);
    EXPECT_FALSE(d.Allow);
    EXPECT_EQ(d.Reason, c.want);
    EXPECT_EQ(refused(), std::vector<std::string>{c.want});
    ownerActive_ = false;
  }
}

// The prompt through the real agent socket, the harness's scripted agent answering.
TEST_F(CodeMode, PromptThroughTheAgentSocket) {
  deskhost::Config cfg;
  const std::string path = (tmp_ / "sock" / "agent.sock").string();
  std::mutex lm;
  std::vector<std::string> lines;
  cfg.Logf = [&](const std::string& l) {
    std::lock_guard lk(lm);
    lines.push_back(l);
  };
  auto srv = deskhost::Server::Listen(path, std::move(cfg));
  ASSERT_TRUE(srv) << srv.error();
  sw_.Prompt = true;
  a_->Asker = std::shared_ptr<auth::Asker>(srv->get(), [](auth::Asker*) {});

  // No agent: nobody can be asked.
  EXPECT_EQ(reasonOf(request(code_, "ctl-none")), "prompt_unavailable");

  auto peer = testsupport::AgentPeer::dial(path);
  ASSERT_TRUE(peer) << peer.error();
  auto& a = **peer;
  auto ev = a.next();
  ASSERT_TRUE(ev && (*ev)["ev"] == "connected");
  ASSERT_TRUE(a.cmd({{"cmd", "hello"}, {"caps", base::Json::object()}}));
  ASSERT_TRUE(a.nextOf("msg"));  // the daemon's hello
  ASSERT_TRUE(testsupport::eventually([&] { return (*srv)->status().ConnQ; }));

  for (const bool allow : {true, false}) {
    SCOPED_TRACE(allow);
    auth::Decision d;
    std::jthread t([&] { d = authorize(request(code_, allow ? "ctl-yes" : "ctl-no")); });
    auto q = a.nextOf("msg");
    ASSERT_TRUE(q) << q.error();
    EXPECT_EQ((*q)["t"], "conn_q");
    EXPECT_EQ((*q)["ip"], kIP);
    ASSERT_TRUE(a.cmd({{"cmd", "answer"}, {"id", (*q)["id"]}, {"msg", {{"t", "conn_a"}, {"allow", allow}}}}));
    t.join();
    EXPECT_EQ(d.Reason, allow ? "ok" : "prompt_denied");
  }
}

// ---------------------------------------------------------------------------------
// Timing

TEST_F(CodeMode, CodeTokensGetThePromptTimePlusTwelveSeconds) {
  auth::Claims code;
  code.Form = std::string(auth::kFormCode);
  auth::Claims owner;
  owner.Form = std::string(auth::kFormDot);
  EXPECT_EQ(a_->TimeoutFor(code), 42s);
  EXPECT_EQ(a_->TimeoutFor(owner), 0s);
  a_->PromptTimeout = 10s;
  EXPECT_EQ(a_->TimeoutFor(code), 22s);
}

TEST_F(CodeMode, WithoutASleepHookAWaitEndsWithTheRequest) {
  a_->Sleep = nullptr;
  for (int i = 0; i < 4; ++i) {
    advance(1s);
    (void)authorize(request(wrongCode(i)));
  }
  advance(1s);
  auto ctx = base::Context::withTimeout(base::Context::background(), 50ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(authorize(request(wrongCode(4)), ctx).Reason, "code_wrong");  // owes 1 s
  EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
}

// ---------------------------------------------------------------------------------
// The code-terminal generation

TEST_F(CodeMode, TheGenerationFollowsCodeChangesAfterTheFirstLook) {
  EXPECT_EQ(a_->TermGen(), 0u);
  EXPECT_EQ(a_->TermGen(), 0u);
  ASSERT_TRUE(Rotate(dir_));
  EXPECT_EQ(a_->TermGen(), 1u);
  // A pause and a resume keep the code, and so the generation.
  ASSERT_TRUE(Pause(dir_, "owner", std::chrono::system_clock::now(), ReadOwner(dir_)->Code));
  EXPECT_EQ(a_->TermGen(), 1u);
  ASSERT_TRUE(Resume(dir_));
  EXPECT_EQ(a_->TermGen(), 1u);
  ASSERT_TRUE(SetCode(dir_, "Chosen123"));
  EXPECT_EQ(a_->TermGen(), 2u);
}

}  // namespace
}  // namespace mossgate::deskhost::codemode
