#include "platform/power.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "build_config.h"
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
  auto pids = PgrepShutdown();
  EXPECT_TRUE(pids) << pids.error();
  EXPECT_FALSE(TerminateProcess(1));
}

}  // namespace
}  // namespace mossgate::platform
