#include "platform/paths.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace mossgate::platform
