// Screen hints in a real PTY session with the real process table: the same captcha text
// printed by cat while the shell holds the terminal raises nothing; printed by a program
// that keeps the foreground (an agent), it raises the hint.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "pkg/termhost/attn/attn_pc_ctl.h"
#include "pkg/termhost/attn/attn_tkohint.h"
#include "pkg/termhost/pty/pty_unix.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

class TkoHintScreenReal : public ::testing::Test {
 protected:
  TkoHintScreenReal()
      : home_("HOME", tmp_.str()), shell_("SHELL", "/bin/sh"), env_("ENV", std::nullopt),
        ps1_("PS1", "$ ") {}
  ~TkoHintScreenReal() override {
    if (m_) {
      m_->Stop();
      EXPECT_TRUE(m_->WaitTasks(20s));
    }
  }

  void SetUp() override {
    if (::getuid() == 0) GTEST_SKIP() << "process control is off as root";
    AttnConfig cfg;
    cfg.Tick = std::chrono::milliseconds(-1);
    cfg.Quiet = 300ms;  // the prompt after cat comes well within it
    AttnCallouts co;
    AttnPC::Config pcc;
    pcc.ops = std::make_shared<sysPC>();
    pc_ = std::make_shared<AttnPC>(std::move(pcc));
    AttnPC::install(pc_, co);
    AttnTkoConfig tc;
    tc.Enabled = [] { return true; };
    tko_ = std::make_shared<AttnTko>(std::move(tc));
    AttnTko::install(tko_, co);
    AttnTkoHint::Config hc;
    hc.identOf = [pc = pc_](const ProcessPtr& shell) { return pc->pcIdentOf(shell); };
    hint_ = std::make_shared<AttnTkoHint>(tko_, std::move(hc));
    AttnTkoHint::install(hint_, co);
    f_ = std::make_shared<AttnFeature>(cfg, "", std::move(co));
    pc_->bind(*f_);
    tko_->bind(f_.get(), nullptr);
    hint_->bind(*f_);
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(auditMu_);
      audit_.emplace_back(line);
    };
    mc.SpawnEnv = PTYEnvSpawner({});
    mc.Features = {f_};
    m_ = Manager::NewManager(std::move(mc));
    {
      std::lock_guard lk(m_->mu());
      auto s = m_->spawnIn("agent", 0, 100, 24, BoundSpawner{});
      ASSERT_TRUE(s) << s.error();
      Actor owner;
      owner.Kind = std::string(kActorWallet);
      m_->addSessionLocked(*s, owner);
      s_ = *s;
    }
    // What a coding agent shows after its browser tool met a captcha.
    std::ofstream(tmp_.str() + "/out.txt")
        << "  playwright - Navigate to a URL (MCP)(url: \"https://shop.example/\")\n"
        << "  The shop shows a captcha. I'm blocked by it - please solve it on your phone.\n";
    std::ofstream(tmp_.str() + "/agent") << "#!/bin/sh\ncat " << tmp_.str() << "/out.txt\nsleep 30\n";
    ::chmod((tmp_.str() + "/agent").c_str(), 0755);
  }

  void type(const std::string& line) {
    std::lock_guard in(s_->inputMu);
    ASSERT_TRUE(s_->proc->Write(base::asBytes(line)));
  }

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
  bool hinted() {
    std::lock_guard lk(m_->mu());
    return hint_->currentLocked().has_value();
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_, shell_, env_, ps1_;
  std::shared_ptr<AttnPC> pc_;
  std::shared_ptr<AttnTko> tko_;
  std::shared_ptr<AttnTkoHint> hint_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  SessionPtr s_;
  std::mutex auditMu_;
  std::vector<std::string> audit_;
};

TEST_F(TkoHintScreenReal, OnlyAnAgentInTheForegroundGetsAHint) {
  type("cat " + tmp_.str() + "/out.txt\n");
  ASSERT_TRUE(until([](attnSess& a) {
    return !a.activity && a.tail.find("please solve") != std::string::npos &&
           a.tail.rfind("$ ") > a.tail.find("please solve");
  }));
  EXPECT_FALSE(hinted());
  {
    std::lock_guard lk(m_->mu());
    EXPECT_EQ(f_->stateLocked(*s_)->y.hintSig, "");
  }

  type(tmp_.str() + "/agent\n");
  ASSERT_TRUE(until([this](attnSess&) { return hint_->currentLocked().has_value(); }));  // lock held
  std::lock_guard lk(m_->mu());
  const tkoHint& h = *hint_->currentLocked();
  EXPECT_EQ(h.reason, "captcha");
  EXPECT_EQ(h.from, "agent");
  EXPECT_EQ(f_->stateLocked(*s_)->y.hintSig, std::string("captcha\0", 8));
  std::lock_guard al(auditMu_);
  EXPECT_EQ(std::count_if(audit_.begin(), audit_.end(),
                          [](const std::string& l) { return l.find("by=screen") != std::string::npos; }),
            1);
}

}  // namespace
}  // namespace mossgate::termhost
