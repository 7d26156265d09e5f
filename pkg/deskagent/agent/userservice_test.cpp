#include "pkg/deskagent/agent/userservice.h"

#include <stdlib.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/filelock.h"
#include "pkg/base/files.h"
#include "test/support/tempdir.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

platform::RunResult exited(int code) {
  platform::RunResult r;
  r.exitCode = code;
  if (code != 0) r.err = "exit status " + std::to_string(code);
  return r;
}

struct Fixture {
  testsupport::TempDir dir;
  std::string state = (dir / "state").string();
  std::string home = (dir / "home").string();
  std::vector<Argv> ran;
  int probeExit = 0;
  int startExit = 0;
  int spawned = 0;
  base::FileLock agentLock;  // taken by the stand-in "agent"

  UserService::Env env() {
    UserService::Env e;
    e.exe = "/opt/mossgate host/bin/mossgate-desk-agent";
    e.stateDir = state;
    e.home = home;
    e.wait = 300ms;
    e.run = [this](const Argv& a) {
      ran.push_back(a);
      if (a == UserService::argv(UserService::Step::probe)) return exited(probeExit);
      if (a == UserService::argv(UserService::Step::start)) {
        if (startExit == 0) takeLock();
        return exited(startExit);
      }
      return exited(0);
    };
    e.spawnDetached = [this]() -> std::expected<void, std::string> {
      ++spawned;
      takeLock();
      return {};
    };
    return e;
  }
  void takeLock() {
    ASSERT_TRUE(base::EnsureDir(state));
    auto l = base::lockFile(state + "/desk_agent.lock", 0ms);
    ASSERT_TRUE(l) << l.error();
    agentLock = std::move(*l);
  }
};

TEST(UserServiceTest, CommandsAreExact) {
  EXPECT_EQ(UserService::argv(UserService::Step::probe), (Argv{"/usr/bin/systemctl", "--user", "show-environment"}));
  EXPECT_EQ(UserService::argv(UserService::Step::importEnvironment),
            (Argv{"/usr/bin/systemctl", "--user", "import-environment", "DISPLAY", "XAUTHORITY"}));
  EXPECT_EQ(UserService::argv(UserService::Step::reload), (Argv{"/usr/bin/systemctl", "--user", "daemon-reload"}));
  EXPECT_EQ(UserService::argv(UserService::Step::start),
            (Argv{"/usr/bin/systemctl", "--user", "start", "mossgate-desk-agent.service"}));
}

TEST(UserServiceTest, WithAUserManagerTheUnitIsWrittenReloadedAndStarted) {
  Fixture f;
  ::unsetenv("XDG_CONFIG_HOME");
  auto r = UserService::start(f.env());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "systemd user unit");
  EXPECT_EQ(f.ran, (std::vector<Argv>{UserService::argv(UserService::Step::probe),
                                      UserService::argv(UserService::Step::importEnvironment),
                                      UserService::argv(UserService::Step::reload),
                                      UserService::argv(UserService::Step::start)}));
  EXPECT_EQ(f.spawned, 0);
  auto unit = base::readFileErrno(f.home + "/.config/systemd/user/mossgate-desk-agent.service");
  ASSERT_TRUE(unit);
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=Mossgate Host screen agent\n"
            "After=graphical-session.target\n"
            "PartOf=graphical-session.target\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/mossgate host/bin/mossgate-desk-agent\"\n"
            "Restart=on-failure\n"
            "RestartSec=2\n"
            "\n"
            "[Install]\n"
            "WantedBy=graphical-session.target\n");
}

TEST(UserServiceTest, UnitFolderFollowsAnAbsoluteXdgConfigHome) {
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(UserService::unitDir("/home/u"), "/cfg/systemd/user");
  ::setenv("XDG_CONFIG_HOME", "cfg", 1);
  EXPECT_EQ(UserService::unitDir("/home/u"), "/home/u/.config/systemd/user");
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(UserService::quoteExec("/a b/\"c\"%$\\"), "\"/a b/\\\"c\\\"%%$$\\\\\"");
}

TEST(UserServiceTest, SystemdAcceptsTheUnit) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  testsupport::TempDir dir;
  const std::string unit = (dir / "mossgate-desk-agent.service").string();
  ASSERT_TRUE(base::writeFileAtomic(unit, UserService::unitText("/bin/true"), 0644));
  const platform::RunResult r =
      platform::RunCombined({"/usr/bin/systemd-analyze", "verify", "--man=no", unit}, std::chrono::seconds(60));
  EXPECT_EQ(r.exitCode, 0) << r.out;
  EXPECT_EQ(r.out.find("mossgate-desk-agent.service:"), std::string::npos) << r.out;
}

TEST(UserServiceTest, WithoutAUserManagerTheAgentStartsDetached) {
  Fixture f;
  f.probeExit = 1;
  auto r = UserService::start(f.env());
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, "detached process");
  EXPECT_EQ(f.ran, (std::vector<Argv>{UserService::argv(UserService::Step::probe)}));
  EXPECT_EQ(f.spawned, 1);
}

TEST(UserServiceTest, FailuresAreReportedWithAReason) {
  {
    Fixture f;
    f.startExit = 5;
    auto r = UserService::start(f.env());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("start: exit status 5")) << r.error();
  }
  {
    // Started, but no agent ever takes the lock.
    Fixture f;
    f.probeExit = 1;
    auto e = f.env();
    e.spawnDetached = [] { return std::expected<void, std::string>(); };
    auto r = UserService::start(e);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("no agent runs"), std::string::npos) << r.error();
  }
}

TEST(UserServiceTest, HeldByAgentLooksWithoutKeepingTheLock) {
  Fixture f;
  ASSERT_TRUE(base::EnsureDir(f.state));
  EXPECT_FALSE(UserService::heldByAgent(f.state));
  // Looking did not keep it: an agent can take it at once.
  f.takeLock();
  EXPECT_TRUE(UserService::heldByAgent(f.state));
}

}  // namespace
}  // namespace mossgate::deskagent
