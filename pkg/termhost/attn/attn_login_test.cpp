// Login forwarding in a real PTY session: a login tool in the foreground printing its
// device link raises a "login" item; the same text printed by cat is refused once with
// its audit line; the keychain request answers from its refusal table.
#include "pkg/termhost/attn/attn_login.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/attn_test_phone.h"
#include "pkg/termhost/pty/pty_unix.h"
#include "pkg/termhost/session/client.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kWallet = "0x00000000000000000000000000000000000000c7";

class LoginFwdReal : public ::testing::Test {
 protected:
  LoginFwdReal()
      : home_("HOME", tmp_.str()), shell_("SHELL", "/bin/sh"), env_("ENV", std::nullopt),
        ps1_("PS1", "$ ") {}
  ~LoginFwdReal() override {
    if (phone_) phone_->Close();
    phone_.reset();
    if (m_) {
      m_->Stop();
      EXPECT_TRUE(m_->WaitTasks(20s));
    }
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
    AttnPC::Config pcc;
    pcc.ops = std::make_shared<sysPC>();
    pc_ = std::make_shared<AttnPC>(std::move(pcc));
    AttnPC::install(pc_, co);
    AttnLoginFwd::Config lc;
    lc.On = [] { return true; };
    lc.KcSupported = [this] { return kc_; };
    lc.Pc = pc_;
    login_ = std::make_shared<AttnLoginFwd>(std::move(lc));
    AttnLoginFwd::install(login_, co);
    f_ = std::make_shared<AttnFeature>(cfg, "", std::move(co));
    pc_->bind(*f_);
    login_->bind(*f_);
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(auditMu_);
      audit_.emplace_back(line);
    };
    mc.SpawnEnv = PTYEnvSpawner({});
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
    const Actor owner = testing::walletActor(kWallet);
    auto c = testing::joinPhone(m_, ctl_, "phone", owner, testing::OnRefused::keep);
    ASSERT_TRUE(c);
    phone_ = *c;
    testing::subscribePhone(ctl_);
    {
      std::lock_guard lk(m_->mu());
      auto s = m_->spawnIn("main", 0, 80, 24, BoundSpawner{});
      ASSERT_TRUE(s) << s.error();
      m_->addSessionLocked(*s, owner);
      s_ = *s;
    }
    // A fake gh: prints its one-time code and device link, then waits for the browser.
    const std::string text =
        "! First copy your one-time code: 1A2B-C3D4\n"
        "Press Enter to open https://github.com/login/device in your browser...\n";
    std::ofstream(tmp_.str() + "/out.txt") << text;
    std::ofstream(tmp_.str() + "/gh") << "#!/bin/sh\ncat " << tmp_.str() << "/out.txt\nsleep 30\n";
    ::chmod((tmp_.str() + "/gh").c_str(), 0755);
  }

  void type(const std::string& line) {
    std::lock_guard in(s_->inputMu);
    ASSERT_TRUE(s_->proc->Write(base::asBytes(line)));
  }

  // Ticks until pred holds over the state (lock held).
  bool until(const std::function<bool(attnSess&)>& pred) {
    for (int i = 0; i < 2000; ++i) {
      f_->AttnTick(*m_);
      {
        std::lock_guard lk(m_->mu());
        if (attnSess* a = f_->stateLocked(*s_); a && pred(*a)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  int audits(std::string_view prefix) {
    std::lock_guard lk(auditMu_);
    return static_cast<int>(std::count_if(audit_.begin(), audit_.end(),
                                          [&](const std::string& l) { return l.starts_with(prefix); }));
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_, shell_, env_, ps1_;
  testsupport::Controller ctl_;
  std::shared_ptr<AttnPC> pc_;
  std::shared_ptr<AttnLoginFwd> login_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  std::shared_ptr<Client> phone_;
  SessionPtr s_;
  std::mutex auditMu_;
  std::vector<std::string> audit_;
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
