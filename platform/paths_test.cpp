#include "platform/paths.h"

#include <gtest/gtest.h>

#include "build_config.h"
#include "test/support/tempdir.h"

namespace mossgate::platform {
namespace {

using testsupport::ScopedEnv;

TEST(RootPaths, UnchangedWithoutTestRoot) {
  ScopedEnv env(std::string(kTestRootEnv), std::nullopt);
  EXPECT_EQ(rootSupportDir(), "/etc/mossgate-host");
  EXPECT_EQ(rootSupportFile("disabled"), "/etc/mossgate-host/disabled");
  EXPECT_EQ(rootPath("/usr/lib/mossgate/edition"), "/usr/lib/mossgate/edition");
}

TEST(RootPaths, TestRootRelocatesEveryAbsolutePath) {
  if (build::isReleaseBuild()) GTEST_SKIP() << "a release build never relocates";
  struct Case {
    const char* root;
    const char* in;
    const char* want;
  } cases[] = {
      {"/tmp/t1", "/etc/mossgate-host", "/tmp/t1/etc/mossgate-host"},
      {"/tmp/t1/", "/usr/lib/mossgate/edition", "/tmp/t1/usr/lib/mossgate/edition"},
      {"/tmp/t1//", "/var/run/x.sock", "/tmp/t1/var/run/x.sock"},
      // Relative or empty settings are ignored, and relative paths are left alone.
      {"relative/root", "/etc/mossgate-host", "/etc/mossgate-host"},
      {"", "/etc/mossgate-host", "/etc/mossgate-host"},
      {"/", "/etc/mossgate-host", "/etc/mossgate-host"},
      {"/tmp/t1", "state/file", "state/file"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(std::string(kTestRootEnv), std::string(c.root));
    EXPECT_EQ(rootPath(c.in), c.want) << "root=" << c.root << " in=" << c.in;
  }
  ScopedEnv env(std::string(kTestRootEnv), std::string("/tmp/t2"));
  EXPECT_EQ(rootSupportFile("owner_pin"), "/tmp/t2/etc/mossgate-host/owner_pin");
}

// The daemon logs the folder while the relocation is in effect; a release build ignores
// the setting, so that "sudo -E" cannot move install targets or the "disabled" switch.
TEST(RootPaths, TestRootOnlyInDevelopmentBuilds) {
  const bool dev = !build::isReleaseBuild();
  {
    ScopedEnv env(std::string(kTestRootEnv), std::string("/tmp/t3//"));
    EXPECT_EQ(testRoot(), dev ? std::optional<std::string>("/tmp/t3") : std::nullopt);
    EXPECT_EQ(rootSupportFile("disabled"),
              dev ? "/tmp/t3/etc/mossgate-host/disabled" : "/etc/mossgate-host/disabled");
    EXPECT_EQ(rootPath("/etc/systemd/system/mossgate-host.service"),
              dev ? "/tmp/t3/etc/systemd/system/mossgate-host.service"
                  : "/etc/systemd/system/mossgate-host.service");
  }
  for (const char* ignored : {"", "/", "//", "relative"}) {
    ScopedEnv env{std::string(kTestRootEnv), std::string(ignored)};
    EXPECT_EQ(testRoot(), std::nullopt) << "root=" << ignored;
  }
  ScopedEnv env(std::string(kTestRootEnv), std::nullopt);
  EXPECT_EQ(testRoot(), std::nullopt);
}

}  // namespace
}  // namespace mossgate::platform
