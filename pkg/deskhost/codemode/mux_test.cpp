#include "pkg/deskhost/codemode/mux.h"

#include <gtest/gtest.h>

#include "pkg/deskhost/auth/check.h"
#include "pkg/deskhost/codemode/authorizer_test_support.h"

namespace mossgate::deskhost::codemode {
namespace {

using namespace std::chrono_literals;
using testing::CodeModeTest;
using testing::kController;
using testing::kDevice;
using testing::kIP;

// An owner-wallet authorizer played by the test: allows and logs what it was given.
class FakeOwner final : public auth::DeskAuthorizer {
 public:
  auth::Decision Authorize(const base::ContextPtr&, const auth::Request& req) override {
    std::lock_guard lock(mu);
    forms.push_back(req.Claims.Form);
    auth::Decision d;
    d.Allow = true;
    d.Reason = "ok";
    return d;
  }
  std::mutex mu;
  std::vector<std::string> forms;
};

const std::string kOwnerDot = "evm.owner.0x" + std::string(40, 'a') + ".nonce-1.0x" + std::string(130, 'b');

class MuxTest : public CodeModeTest {
 public:
  void SetUp() override {
    CodeModeTest::SetUp();
    owner_ = std::make_shared<FakeOwner>();
    mux_ = std::make_shared<Mux>();
    mux_->Owner = owner_;
    mux_->Code = a_;
  }
  auth::CheckResult check(const std::string& token, const std::string& uid = kController) {
    auth::Request req;
    req.ClientOS = 2;
    req.ControllerID = uid;
    req.DeviceID = kDevice;
    req.ControllerIP = kIP;
    req.SessionID = 7;
    return auth::Check(base::Context::background(), mux_, token, req);
  }
  std::shared_ptr<FakeOwner> owner_;
  std::shared_ptr<Mux> mux_;
};

TEST_F(MuxTest, WithoutTheSwitchCodesAreOnlyPasswords) {
  switchErr_ = std::string(kErrNoFile);
  EXPECT_FALSE(mux_->CodeModeOn());
  for (const std::string& token : {code_, R"({"password":")" + code_ + R"("})"}) {
    SCOPED_TRACE(token);
    const auth::CheckResult r = check(token);
    EXPECT_FALSE(r.Decision.Allow);
    EXPECT_EQ(r.Decision.Reason, "password_only");
  }
  // Asked directly, the authorizer says why.
  EXPECT_EQ(reasonOf(request(code_)), "code_off:no_switch");
  EXPECT_EQ(ky_->calls(), 0u);
}

TEST_F(MuxTest, CodesGoToCodeModeAndOwnersToTheOwnerAuthorizer) {
  EXPECT_TRUE(mux_->CodeModeOn());
  for (const std::string& token : {code_, R"({"password":")" + code_ + R"("})"}) {
    SCOPED_TRACE(token);
    const auth::CheckResult r = check(token, "ctl-" + std::to_string(token.size()));
    EXPECT_TRUE(r.Decision.Allow);
    EXPECT_EQ(r.Decision.Reason, "ok");
    EXPECT_EQ(r.Decision.Kind, "code");
  }
  EXPECT_EQ(ky_->calls(), 2u);
  const auth::CheckResult o = check(kOwnerDot);
  EXPECT_TRUE(o.Decision.Allow);
  EXPECT_EQ(o.Decision.Kind, "owner");
  EXPECT_EQ(owner_->forms, std::vector<std::string>{"dot"});
  EXPECT_EQ(ky_->calls(), 2u);
}

TEST_F(MuxTest, AKyPassThroughCodeSurvivesTheCheck) {
  ky_->reply = [](const base::Json&) -> std::expected<auth::DeskReply, std::string> {
    return auth::DeskReply{4, base::Json{{"reason", "busy"}, {"err_code", 1015}}};
  };
  const auth::CheckResult r = check(code_);
  EXPECT_FALSE(r.Decision.Allow);
  EXPECT_EQ(r.Decision.ErrCode, 1015u);
  EXPECT_EQ(r.Decision.Reason, "code_ky_deny:busy");
}

TEST_F(MuxTest, CheckWaitsLongEnoughForThePrompt) {
  EXPECT_EQ(mux_->TimeoutFor(check(code_, "ctl-a").Claims), 42s);
  EXPECT_EQ(mux_->TimeoutFor(check(kOwnerDot).Claims), 0s);
  {
    std::lock_guard lock(mu_);
    sw_.Prompt = true;
  }
  // Check's own limit (42 s) lies beyond the prompt's context (30 s + 1 s), so the
  // prompt is not cut short by Check's default 10 s.
  EXPECT_EQ(check(code_, "ctl-b").Decision.Reason, "ok");
  EXPECT_GT(asker_->lastCtxLeft, 30s);
}

TEST_F(MuxTest, SessionNoticesReachCodeMode) {
  const auth::Request req = request(code_, kController, kIP, 7);
  EXPECT_EQ(mux_->Authorize(base::Context::background(), req).Reason, "ok");
  mux_->SessionStarted(req, "code");
  EXPECT_EQ(reasonOf(request(code_, kController, kIP, 8)), "resume");
  mux_->SessionEnded(req, "code", /*revoked=*/true);
  EXPECT_EQ(reasonOf(request(code_, kController, kIP, 9)), "ok");
}

TEST(MuxAlone, MissingAuthorizers) {
  Mux m;
  auth::Request code;
  code.Claims.Form = std::string(auth::kFormCode);
  code.Claims.Code = "Abcd1234";
  auth::Decision d = m.Authorize(base::Context::background(), code);
  EXPECT_EQ(d.Reason, "code_off");
  EXPECT_EQ(d.Kind, "code");
  EXPECT_EQ(d.ErrCode, 1u);
  auth::Request owner;
  owner.Claims.Form = std::string(auth::kFormJSON);
  d = m.Authorize(base::Context::background(), owner);
  EXPECT_EQ(d.Reason, "no_authorizer");
  EXPECT_FALSE(m.CodeModeOn());
  EXPECT_EQ(m.TimeoutFor(code.Claims), 0s);
  m.SessionStarted(code, "code");  // nothing to tell, nothing happens
  m.SessionEnded(code, "code", false);
}

}  // namespace
}  // namespace mossgate::deskhost::codemode
