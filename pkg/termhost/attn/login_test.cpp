// Login forwarding in a real PTY session: a login tool in the foreground printing its
// device link raises a "login" item; the same text printed by cat is refused once with
// its audit line; the keychain request answers from its refusal table.
#include "pkg/termhost/attn/login.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/termhost/attn/screen_test_support.h"
#include "pkg/termhost/attn/test_phone.h"
#include "pkg/termhost/session/client.h"
#include "test/support/controller.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWallet = "0x00000000000000000000000000000000000000c7";

class LoginFwdReal : public AttnScreenReal {
 protected:
  ~LoginFwdReal() override {
    if (phone_) phone_->Close();
    phone_.reset();
    stopManager();  // before ctl_, which the phone's frames go to, is gone
  }

  void SetUp() override {
    if (::getuid() == 0) GTEST_SKIP() << "process control is off as root";
    AttnConfig cfg;
    cfg.Tick = std::chrono::milliseconds(-1);
    cfg.Quiet = 1ms;
    AttnCallouts co;
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = std::string(kWallet);
      return k;
    };
    installPC();
    AttnLoginFwd::Config lc;
    lc.On = [] { return true; };
    lc.KcSupported = [this] { return kc_; };
    lc.Pc = pc_;
    login_ = std::make_shared<AttnLoginFwd>(std::move(lc));
    AttnLoginFwd::install(login_, co);
    f_ = std::make_shared<AttnFeature>(cfg, "", std::move(co));
    login_->bind(*f_);
    const Actor owner = testing::walletActor(kWallet);
    startSession("main", 80, owner);
    auto c = testing::joinPhone(m_, ctl_, "phone", owner, testing::OnRefused::keep);
    ASSERT_TRUE(c);
    phone_ = *c;
    testing::subscribePhone(ctl_);
    // A fake gh: prints its one-time code and device link, then waits for the browser.
    fakeProgram("gh",
                "! First copy your one-time code: 1A2B-C3D4\n"
                "Press Enter to open https://github.com/login/device in your browser...\n");
  }

  testsupport::Controller ctl_;
  std::shared_ptr<AttnLoginFwd> login_;
  std::shared_ptr<Client> phone_;
  bool kc_ = false;
};

TEST_F(LoginFwdReal, CatIsRefusedOnceAndGhInTheForegroundRaisesTheItem) {
  // Printed by cat while the shell holds the terminal: refused, audited once.
  type("cat " + tmp_.str() + "/out.txt\n");
  ASSERT_TRUE(until([](attnSess& a) { return !a.y.seenSig.empty(); }));
  {
    std::lock_guard lk(m_->mu());
    EXPECT_NE(f_->stateLocked(*s_)->kind, "login");
  }
  EXPECT_EQ(audits("event=attn_login_refused id=" + std::to_string(s_->id) + " via=gh fg="), 1);
  type("echo again; cat " + tmp_.str() + "/out.txt\n");
  std::this_thread::sleep_for(300ms);
  until([](attnSess& a) { return !a.activity; });
  EXPECT_EQ(audits("event=attn_login_refused"), 1);

  // Clear the screen of it, then run the fake gh in the foreground.
  type("for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17; do echo line$i; done\n");
  ASSERT_TRUE(until([](attnSess& a) { return a.y.seenSig.empty(); }));
  type(tmp_.str() + "/gh\n");
  ASSERT_TRUE(until([](attnSess& a) { return a.kind == "login"; }));
  std::lock_guard lk(m_->mu());
  attnSess& a = *f_->stateLocked(*s_);
  ASSERT_TRUE(a.y.login);
  EXPECT_EQ(a.y.login->URL, "https://github.com/login/device");
  EXPECT_EQ(a.y.login->Via, "gh");
  EXPECT_EQ(a.y.login->By, "gh");
  EXPECT_EQ(a.y.login->Code, "1A2B-C3D4");
  EXPECT_EQ(a.state, kAttnWaiting);
  AttnItem it;
  login_->fillLocked(a, it);
  EXPECT_EQ(it.Login.value("by", ""), "gh");
  EXPECT_EQ(audits("event=attn_login_refused"), 1);
}

TEST_F(LoginFwdReal, KeychainRequestRefusals) {
  auto req = [&](const std::string& body) {
    base::Bytes p;
    p.push_back(0x36);
    p.insert(p.end(), body.begin(), body.end());
    ctl_.send(kFrameAttn, 0, 0, p);
  };
  // Not supported on this system.
  req(R"({"v":1,"req":"0123456789abcdef","sid":)" + std::to_string(s_->id) + R"(,"attn":"x"})");
  EXPECT_EQ(audits("event=attn_kc_refused client=phone reason=not_supported"), 1);
  // Malformed: no audit line.
  req(R"({"v":2,"req":"0123456789abcdef"})");
  req("not json");
  EXPECT_EQ(audits("event=attn_kc_refused"), 1);
  // Supported: a stale item, then a job in the foreground.
  kc_ = true;
  type("echo 'security: User interaction is not allowed.'\n");
  ASSERT_TRUE(until([](attnSess& a) { return a.kind == "keychain"; }));
  std::string id;
  {
    std::lock_guard lk(m_->mu());
    id = f_->stateLocked(*s_)->attn;
  }
  req(R"({"v":1,"req":"0123456789abcdef","sid":)" + std::to_string(s_->id) + R"(,"attn":"other"})");
  EXPECT_EQ(audits("event=attn_kc_refused client=phone reason=stale"), 1);
  req(R"({"v":1,"req":"0123456789abcdef","sid":)" + std::to_string(s_->id) + R"(,"attn":")" + id + R"("})");
  EXPECT_EQ(audits("event=attn_kc_type id=" + std::to_string(s_->id) + " client=phone"), 1);
  std::lock_guard lk(m_->mu());
  EXPECT_NE(f_->stateLocked(*s_)->kind, "keychain");
}

}  // namespace
}  // namespace mossgate::termhost
