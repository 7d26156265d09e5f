#include "platform/power.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "build_config.h"
#include "pkg/base/scope.h"
#include "test/support/tempdir.h"

namespace mossgate::platform {
namespace {

TEST(Power, DevelopmentBuildsRefuseRealPowerCommands) {
  EXPECT_EQ(PowerCommandsRefused(), !build::isReleaseBuild());
  // A harmless program stands in for the power program: refused, or run in a release
  // build.
  auto r = RunPowerCommand({"/bin/true"});
  if (build::isReleaseBuild()) {
    EXPECT_TRUE(r);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), kPowerRefusedText);
  }
}

TEST(Power, ScheduledFileAndProcesses) {
  if (build::isReleaseBuild()) GTEST_SKIP() << "a release build never relocates";
  testsupport::TempDir tmp;
  testsupport::ScopedEnv root("MOSSGATE_TEST_ROOT", tmp.str());
  auto none = ScheduledShutdownFile();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  std::filesystem::create_directories(tmp.path() / "run/systemd/shutdown");
  testsupport::writeText(tmp.path() / "run/systemd/shutdown/scheduled", "USEC=1\nMODE=reboot\n");
  auto some = ScheduledShutdownFile();
  ASSERT_TRUE(some && *some);
  EXPECT_EQ(**some, "USEC=1\nMODE=reboot\n");

  EXPECT_FALSE(ProcName(::getpid()).empty());
  EXPECT_EQ(ProcName(0x7ffffff0), "");
  auto pids = ShutdownPids();
  EXPECT_TRUE(pids) << pids.error();
  EXPECT_FALSE(TerminateProcess(1));
}

// The process queries read the process table: a program named "shutdown" is found by
// its name, and its name is read back.
TEST(Power, ShutdownProcessesByName) {
  testsupport::TempDir tmp;
  const std::string prog = tmp.str() + "/shutdown";
  std::filesystem::copy_file("/bin/sleep", prog);
  pid_t pid = 0;
  char arg0[] = "shutdown", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ), 0);
  auto reap = base::Defer([pid] {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  });
  // posix_spawn returns once the program runs, under its own name.
  EXPECT_EQ(ProcName(pid), "shutdown");
  auto pids = ShutdownPids();
  ASSERT_TRUE(pids) << pids.error();
  EXPECT_NE(std::find(pids->begin(), pids->end(), pid), pids->end());
  EXPECT_EQ(std::find(pids->begin(), pids->end(), ::getpid()), pids->end());
}

}  // namespace
}  // namespace mossgate::platform
