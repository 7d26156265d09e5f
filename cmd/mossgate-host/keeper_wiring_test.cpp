// The daemon's keeper start and kill-all against the built program running as keeper.
#include "cmd/mossgate-host/keeper_wiring.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "build_config.h"
#include "cmd/mossgate-host/cmd_keeper.h"
#include "pkg/termhost/keeper/keep_test_support.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

using namespace std::chrono_literals;
using termhost::testing::LogSink;

class KeeperWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "the keeper refuses root";
    dir_ = tmp_.str() + "/state";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
  }
  void TearDown() override {
    if (!dir_.empty()) termhost::testing::stopTestKeeper(dir_);
  }

  termhost::KeepLogf logf() {
    return [sink = log_](const std::string& l) { sink->add(l); };
  }

  // Starts the built program as the keeper of the directory and returns a client of it.
  termhost::KeepClientPtr startRealKeeper() {
    termhost::KeepOptions o;
    o.Dir = dir_;
    o.Exe = MG_HOST_BINARY;
    o.Version = std::string(build::kVersion);
    o.PeerOK = keeperPeerOK(nullptr);
    o.Logf = logf();
    auto c = termhost::EnsureKeeper(o);
    EXPECT_TRUE(c) << c.error();
    return c ? *c : nullptr;
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::string dir_;
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
};

TEST_F(KeeperWiringTest, StartKeepOffersTheKeepersShellsAndKillAllEndsThem) {
  int shellPid = 0;
  {
    auto c = startRealKeeper();
    ASSERT_TRUE(c);
    auto p = c->Spawn("left", 80, 24, "", keeperShellBaseEnv(), {});
    ASSERT_TRUE(p) << p.error();
    shellPid = (*p)->Pid();
    c->Close();  // the daemon that started the shell is gone
  }
  // startKeep would start the running program as keeper when none answered: make sure
  // the one above does.
  auto peek = termhost::PeekKeeper(termhost::KeepOptions{
      dir_, "", "peek", keeperPeerOK(nullptr), nullptr});
  ASSERT_TRUE(peek) << peek.error();

  auto started = startKeep(dir_, logf());
  ASSERT_TRUE(started.link) << log_->text();
  ASSERT_EQ(started.shells.size(), 1u);
  EXPECT_EQ(started.shells[0].Name, "left");
  EXPECT_EQ(started.shells[0].Proc->Pid(), shellPid);
  EXPECT_TRUE(log_->has("event=keeper_connected pid=" + std::to_string(peek->Pid) + " version=" +
                        std::string(build::kVersion) + " shells=1"))
      << log_->text();
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/keeper-bin/mossgate-host-" +
                                      std::string(build::kVersion)));

  keeperKillAll(dir_, started.link, logf());
  EXPECT_NE(started.shells[0].Proc->Wait(), 0);
  EXPECT_FALSE(log_->has("event=keeper_killall_failed"));
  (void)started.shells[0].Proc->Close();
}

TEST_F(KeeperWiringTest, KillAllWithoutALinkReachesARunningKeeper) {
  auto c = startRealKeeper();
  ASSERT_TRUE(c);
  auto p = c->Spawn("other", 80, 24, "", {}, {});
  ASSERT_TRUE(p) << p.error();
  const int pid = (*p)->Pid();
  keeperKillAll(dir_, nullptr, logf());
  // The kill-all connection replaced this client as the keeper's host; the shell's end
  // shows in its pid.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (termhost::processAlive(pid) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(termhost::processAlive(pid));
  EXPECT_FALSE(log_->has("event=keeper_killall_failed")) << log_->text();
}

TEST_F(KeeperWiringTest, KeeperSwitchedOff) {
  std::ofstream(dir_ + "/keeper_off") << "1\n";
  auto started = startKeep(dir_, logf());
  EXPECT_FALSE(started.link);
  EXPECT_TRUE(started.shells.empty());
  EXPECT_EQ(log_->lines(), std::vector<std::string>{"event=keeper_off"});
  // Nothing to reach and nothing started.
  keeperKillAll(dir_, nullptr, logf());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/keeper.sock"));
}

TEST(KeeperShellEnv, LangEntry) {
  {
    testsupport::ScopedEnv lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(keeperShellBaseEnv(), std::vector<std::string>{"LANG=de_DE.UTF-8"});
  }
  testsupport::ScopedEnv lang("LANG", "");
  EXPECT_EQ(keeperShellBaseEnv(), std::vector<std::string>{"LANG=C.UTF-8"});
}

}  // namespace
}  // namespace mossgate::cmd
