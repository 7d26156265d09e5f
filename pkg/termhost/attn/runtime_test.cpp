#include "pkg/termhost/attn/runtime.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/files.h"
#include "pkg/termhost/attn/hooktoken.h"
#include "pkg/termhost/attn/state_test_support.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(AttnState, ApplyReportsSwitchAndPhoneActionChanges) {
  attnState st;
  EXPECT_FALSE(st.enabled.load());
  EXPECT_EQ(st.modeNow(), "");
  EXPECT_EQ(st.stallFor(), 15min);
  EXPECT_TRUE(st.apply(AttnSettings{.Mode = "auto"}));
  EXPECT_TRUE(st.enabled.load());
  EXPECT_EQ(st.extIdleFor(), 120s);
  EXPECT_FALSE(st.apply(AttnSettings{.Mode = "on", .ExtIdleS = 30, .StallMin = 0}));
  EXPECT_EQ(st.modeNow(), "on");
  EXPECT_EQ(st.extIdleFor(), 30s);
  EXPECT_EQ(st.stallFor(), 0s);
  EXPECT_TRUE(st.apply(AttnSettings{.Mode = "on", .PhoneActions = true}));
  EXPECT_TRUE(st.phoneAct.load());
  EXPECT_TRUE(st.apply(AttnSettings{}));  // the zero record of a failed read: off
  EXPECT_EQ(st.modeNow(), "off");
  EXPECT_FALSE(st.enabled.load());
}

class AttnRuntimeTest : public testing::AttnFixture {
 protected:
  void build(std::function<bool()> rotate = nullptr) {
    start(nullptr, (dir_.path() / "attn.sock").string());
    AttnRuntimeConfig c;
    c.Dir = dir_.str();
    c.SockPath = (dir_.path() / "attn.sock").string();
    c.Audit = [this](std::string_view l) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(l);
    };
    c.OnSwitch = [this] { ++switches_; };
    c.Rotate = std::move(rotate);
    c.AutoTick = [this](const AttnSettings& s) { autoModes_.push_back(s.ModeOf()); };
    c.OnHookToken = [this](const std::string& t) {
      std::lock_guard lk(mu_);
      pushed_ = t;
    };
    rt_ = std::make_shared<AttnRuntime>(std::move(c));
    rt_->attach(m_, f_);
  }
  int count(std::string_view line) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l == line;
    return n;
  }
  std::string tokenFile() { return ReadAttnHookToken(dir_.str()); }

  testsupport::TempDir dir_;
  std::shared_ptr<AttnRuntime> rt_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  int switches_ = 0;
  std::vector<std::string> autoModes_;
  std::string pushed_ = "unset";  // the token last handed to the external sessions
};

TEST_F(AttnRuntimeTest, TickFollowsTheFileAndTheHookToken) {
  build();
  ::chmod(dir_.str().c_str(), 0700);
  rt_->Tick();  // no file: "auto", on
  EXPECT_EQ(count("event=attn_settings why=settings mode=auto enabled=true phone_actions=false"), 1);
  EXPECT_EQ(switches_, 1);
  const std::string tok = rt_->hookToken();
  EXPECT_EQ(tok.size(), 32u);
  EXPECT_EQ(tokenFile(), tok);
  EXPECT_EQ(count("event=attn_hooktoken"), 1);
  EXPECT_EQ(pushed_, tok);

  // A token file changed behind the daemon's back is written again; no new token.
  ASSERT_TRUE(WriteAttnHookToken(dir_.str(), std::string(32, 'a')));
  rt_->Tick();
  EXPECT_EQ(tokenFile(), tok);
  EXPECT_EQ(switches_, 1);

  // An unreadable file turns attention off: announced, token withdrawn.
  std::ofstream(dir_.path() / "attn.json") << "[]";
  rt_->Tick();
  EXPECT_EQ(count("event=attn_settings why=settings mode=off enabled=false phone_actions=false"), 1);
  EXPECT_EQ(count("event=attn_hooktoken_removed"), 1);
  EXPECT_EQ(rt_->hookToken(), "");
  EXPECT_EQ(pushed_, "");
  EXPECT_FALSE(fs::exists(dir_.path() / "attn.hooktoken"));
  rt_->Tick();
  EXPECT_EQ(switches_, 2);
  EXPECT_EQ(count("event=attn_hooktoken_removed"), 1);

  ASSERT_TRUE(WriteAttnSettings(dir_.str(), AttnSettings{.Mode = "on", .PhoneActions = true}));
  rt_->Tick();
  EXPECT_EQ(count("event=attn_settings why=settings mode=on enabled=true phone_actions=true"), 1);
  EXPECT_EQ(rt_->hookToken().size(), 32u);
  EXPECT_NE(rt_->hookToken(), tok);
  EXPECT_EQ(pushed_, rt_->hookToken());
  EXPECT_EQ(autoModes_, (std::vector<std::string>{"auto", "auto", "off", "off", "on"}));
}

TEST_F(AttnRuntimeTest, RotationEntryNeedsAKeyStore) {
  build();
  std::ofstream(dir_.path() / "attn_rotate") << "";
  rt_->Tick();
  rt_->Tick();
  EXPECT_TRUE(fs::exists(dir_.path() / "attn_rotate")) << "without a key store the entry stays";
}

TEST_F(AttnRuntimeTest, RotationConsumesTheEntryAndRenewsTheToken) {
  int rotations = 0;
  bool ok = false;
  build([&] {
    ++rotations;
    return ok;
  });
  rt_->Tick();
  const std::string first = rt_->hookToken();
  fs::create_symlink("/nonexistent", dir_.path() / "attn_rotate");  // a link is not followed
  rt_->Tick();
  EXPECT_EQ(rotations, 1);
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "attn_rotate")));
  EXPECT_EQ(count("event=attn_key_rotate_failed"), 1);
  EXPECT_NE(rt_->hookToken(), first);
  ok = true;
  std::ofstream(dir_.path() / "attn_rotate") << "";
  rt_->Tick();
  EXPECT_EQ(rotations, 2);
  EXPECT_EQ(count("event=attn_key_rotate_failed"), 1);
}

TEST_F(AttnRuntimeTest, StartServesTheSocketAndStopCleansUp) {
  build();
  rt_->Tick();
  auto ctx = base::Context::withCancel(base::Context::background());
  auto r = rt_->Start(ctx);
  ASSERT_TRUE(r) << r.error();
  const fs::path sock = dir_.path() / "attn.sock";
  EXPECT_TRUE(fs::is_socket(sock));
  EXPECT_EQ(tokenFile(), rt_->hookToken());
  rt_->Stop();
  const auto until = std::chrono::steady_clock::now() + 10s;
  while ((fs::exists(fs::symlink_status(sock)) || fs::exists(dir_.path() / "attn.hooktoken")) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(fs::exists(fs::symlink_status(sock)));
  EXPECT_FALSE(fs::exists(dir_.path() / "attn.hooktoken"));
  ctx->cancel();
}

TEST_F(AttnRuntimeTest, StartFailsOnAPathThatIsNoSocket) {
  build();
  std::ofstream(dir_.path() / "attn.sock") << "x";
  auto r = rt_->Start(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "attn socket path is not a socket");
}

}  // namespace
}  // namespace mossgate::termhost
