// Screen hints in a real PTY session with the real process table: the same captcha text
// printed by cat while the shell holds the terminal raises nothing; printed by a program
// that keeps the foreground (an agent), it raises the hint.
#include <gtest/gtest.h>
#include <unistd.h>

#include "pkg/termhost/attn/screen_test_support.h"
#include "pkg/termhost/supervise/tkohint.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

class TkoHintScreenReal : public AttnScreenReal {
 protected:
  void SetUp() override {
    if (::getuid() == 0) GTEST_SKIP() << "process control is off as root";
    AttnConfig cfg;
    cfg.Tick = std::chrono::milliseconds(-1);
    cfg.Quiet = 300ms;  // the prompt after cat comes well within it
    AttnCallouts co;
    installPC();
    AttnTkoConfig tc;
    tc.Enabled = [] { return true; };
    tko_ = std::make_shared<AttnTko>(std::move(tc));
    AttnTko::install(tko_, co);
    AttnTkoHint::Config hc;
    hc.identOf = [pc = pc_](const ProcessPtr& shell) { return pc->pcIdentOf(shell); };
    hint_ = std::make_shared<AttnTkoHint>(tko_, std::move(hc));
    AttnTkoHint::install(hint_, co);
    f_ = std::make_shared<AttnFeature>(cfg, "", std::move(co));
    tko_->bind(f_.get(), nullptr);
    hint_->bind(*f_);
    Actor owner;
    owner.Kind = std::string(kActorWallet);
    startSession("agent", 100, owner);
    // What a coding agent shows after its browser tool met a captcha.
    fakeProgram("agent",
                "  playwright - Navigate to a URL (MCP)(url: \"https://shop.example/\")\n"
                "  The shop shows a captcha. I'm blocked by it - please solve it on your phone.\n");
  }

  bool hinted() {
    std::lock_guard lk(m_->mu());
    return hint_->currentLocked().has_value();
  }

  std::shared_ptr<AttnTko> tko_;
  std::shared_ptr<AttnTkoHint> hint_;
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
