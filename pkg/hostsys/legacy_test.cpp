#include "pkg/hostsys/legacy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/paths.h"
#include "test/support/tempdir.h"

namespace mossgate::hostsys {
namespace {

using testsupport::ScopedEnv;

TEST(Legacy, UIDsRunning) {
  const std::string needle = "/Applications/Mossgate Host.app/Contents/Library/LoginItems/Mossgate Host Agent.app";
  const std::string agent = needle + "/Contents/MacOS/Mossgate Host Agent";
  struct Case {
    const char* name;
    std::string ps;
    std::vector<std::int64_t> known;
    std::vector<std::int64_t> want;
  } cases[] = {
      {"two users", "  501 " + agent + "\n  502 " + agent + "\n", {}, {501, 502}},
      {"root ignored", "    0 " + agent + "\n  501 " + agent + "\n", {}, {501}},
      {"duplicates", "  501 " + agent + "\n  501 " + agent + " --again\n", {}, {501}},
      {"without the needle", "  501 /usr/bin/login\n  503 /Applications/Other.app/x\n", {}, {}},
      {"known first", "  502 " + agent + "\n  501 " + agent + "\n", {501, 0, -4, 501, 600}, {501, 600, 502}},
      {"one field only", needle + "\n", {}, {}},
      {"uid not a number", "  abc " + agent + "\n  -5 " + agent + "\n", {}, {}},
      {"empty list", "", {7}, {7}},
      {"tabs and no final newline", "\t504\t" + agent, {}, {504}},
  };
  for (const auto& c : cases) EXPECT_EQ(UIDsRunning(c.ps, needle, c.known), c.want) << c.name;
}

TEST(Legacy, RemovalPlan) {
  ScopedEnv env(std::string(platform::kTestRootEnv), std::nullopt);
  const LegacyPlan plan = LegacyRemovalPlan({501, 0, 502, 501, -1});
  const std::vector<std::vector<std::string>> bootouts{
      {"/bin/launchctl", "bootout", "system/com.mossgate.host"},
      {"/bin/launchctl", "bootout", "system/cloud.mossgate.host"},
      {"/bin/launchctl", "bootout", "system/com.mossgate.host.updater"},
      {"/bin/launchctl", "bootout", "gui/501/com.mossgate.host.agent"},
      {"/bin/launchctl", "bootout", "gui/502/com.mossgate.host.agent"},
  };
  EXPECT_EQ(plan.Bootouts, bootouts);
  const std::vector<std::string> files{
      "/Library/LaunchDaemons/com.mossgate.host.plist",
      "/Library/LaunchDaemons/cloud.mossgate.host.plist",
      "/Library/LaunchDaemons/com.mossgate.host.updater.plist",
      "/Library/LaunchAgents/com.mossgate.host.agent.plist",
      "/Library/PrivilegedHelperTools/com.mossgate.host.updater",
      "/Library/PrivilegedHelperTools/com.mossgate.host.cli",
      "/var/run/com.mossgate.host.updater.sock",
  };
  EXPECT_EQ(plan.Files, files);
  EXPECT_EQ(plan.Dirs, (std::vector<std::string>{"/Applications/Mossgate Host.app",
                                                 "/Library/Application Support/Mossgate Host/updater"}));
  EXPECT_EQ(plan.LinkPath, "/usr/local/bin/mossgate-host");
  EXPECT_EQ(plan.LinkTarget, "/Library/PrivilegedHelperTools/com.mossgate.host.cli");
  EXPECT_EQ(plan.Forget, (std::vector<std::string>{"/usr/sbin/pkgutil", "--forget", "com.mossgate.host.pkg"}));
  EXPECT_EQ(plan.Labels, (std::vector<std::string>{"com.mossgate.host", "cloud.mossgate.host", "com.mossgate.host.updater"}));
}

TEST(Legacy, Present) {
  // No older installation ever existed on Linux: nothing is even looked at.
  int asked = 0;
  EXPECT_FALSE(LegacyPresent([&](const std::string&) { ++asked; return true; }));
  EXPECT_EQ(asked, 0);
  // Candidates are tried in order; the first that exists decides.
  std::vector<std::string> seen;
  auto exists = [&](const std::string& p) {
    seen.push_back(p);
    return p == "/b";
  };
  EXPECT_TRUE(LegacyPresentAmong({"/a", "", "/b", "/c"}, exists));
  EXPECT_EQ(seen, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_FALSE(LegacyPresentAmong({"/a"}, exists));
}

}  // namespace
}  // namespace mossgate::hostsys
