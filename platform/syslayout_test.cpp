#include "platform/syslayout.h"

#include <gtest/gtest.h>

#include <string>

#include "build_config.h"
#include "test/support/tempdir.h"

namespace mossgate::platform {
namespace {

using testsupport::ScopedEnv;

TEST(SysLayout, LinuxValuesOfTheRootService) {
  ScopedEnv env(std::string(kTestRootEnv), std::nullopt);
  struct Case {
    SysPath role;
    const char* want;
  } cases[] = {
      {kSysRootSupportDir, "/etc/mossgate-host"},
      {kSysAppStateFile, "/etc/mossgate-host/app_state.json"},
      {kSysRootCopy, "/usr/libexec/mossgate-host/com.mossgate.host.system"},
      {kSysRootCopyDir, "/usr/libexec/mossgate-host"},
      {kSysServiceFile, "/etc/systemd/system/mossgate-host-system.service"},
      {kSysSystemSocket, "/run/com.mossgate.host.system.sock"},
      {kSysUpdaterSocket, "/run/com.mossgate.host.updater.sock"},
      {kSysSupervisorLog, "/var/log/mossgate-host-system.log"},
      {kSysAdminRightFile, "/usr/share/polkit-1/actions/org.mossgate.host.admin.policy"},
      {kSysServiceTool, "/usr/bin/systemctl"},
      {kSysAdminCheckTool, "/usr/bin/pkcheck"},
      {kSysSessionTool, "/usr/bin/loginctl"},
      {kSysLegacyDaemonPlist, ""},
      {kSysLegacyAgentApp, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(sysPath(c.role), c.want) << c.role.macOS;
  EXPECT_EQ(std::string(kSysRootSupportDir.onLinux) + "/app_state.json", kSysAppStateFile.onLinux);
  EXPECT_EQ(std::string(kSysRootCopyDir.onLinux) + "/com.mossgate.host.system", kSysRootCopy.onLinux);
  EXPECT_EQ(kSysServiceName.onLinux, "mossgate-host-system.service");
  EXPECT_EQ(kSysAdminRight.onLinux, "org.mossgate.host.admin");
  EXPECT_EQ(sysPathMacOS(kSysRootCopy), "/Library/PrivilegedHelperTools/com.mossgate.host.system");
  EXPECT_EQ(sysPathMacOS(kSysAdminRightFile), "");
}

TEST(SysLayout, EveryValueIsAnAbsoluteCleanPath) {
  for (const SysPath& p : kSysPaths) {
    for (std::string_view v : {p.macOS, p.onLinux}) {
      if (v.empty()) continue;
      EXPECT_EQ(v.front(), '/') << v;
      EXPECT_NE(v.back(), '/') << v;
      EXPECT_EQ(v.find("//"), std::string_view::npos) << v;
      EXPECT_EQ(v.find("/./"), std::string_view::npos) << v;
      EXPECT_EQ(v.find("/../"), std::string_view::npos) << v;
    }
  }
}

// A test root moves the tools with the files, so tests can put fakes in their place.
TEST(SysLayout, TestRootMovesPathsAndTools) {
  if (build::isReleaseBuild()) GTEST_SKIP() << "a release build never relocates";
  ScopedEnv env(std::string(kTestRootEnv), std::string("/tmp/sysroot"));
  EXPECT_EQ(sysPath(kSysServiceTool), "/tmp/sysroot/usr/bin/systemctl");
  EXPECT_EQ(sysPath(kSysPs), "/tmp/sysroot/bin/ps");
  EXPECT_EQ(sysPath(kSysRootCopy), "/tmp/sysroot/usr/libexec/mossgate-host/com.mossgate.host.system");
  EXPECT_EQ(sysPathMacOS(kSysLegacyDaemonPlist), "/tmp/sysroot/Library/LaunchDaemons/com.mossgate.host.plist");
  EXPECT_EQ(sysPath(kSysLegacyDaemonPlist), "");
}

TEST(UnrootPath, InverseOfRootPath) {
  if (build::isReleaseBuild()) GTEST_SKIP() << "a release build never relocates";
  {
    ScopedEnv env(std::string(kTestRootEnv), std::string("/tmp/t1/"));
    struct Case {
      const char* in;
      const char* want;
    } cases[] = {
        {"/tmp/t1/Applications/Mossgate.app", "/Applications/Mossgate.app"},
        {"/tmp/t1", "/"},
        {"/tmp/t1/", "/"},
        // Not below the root: a sibling with the same prefix, another folder, relative.
        {"/tmp/t1x/Applications/A.app", "/tmp/t1x/Applications/A.app"},
        {"/Applications/A.app", "/Applications/A.app"},
        {"tmp/t1/a", "tmp/t1/a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(unrootPath(c.in), c.want) << c.in;
    for (const SysPath& p : kSysPaths) {
      if (!p.macOS.empty()) {
        EXPECT_EQ(unrootPath(rootPath(p.macOS)), p.macOS);
      }
      if (!p.onLinux.empty()) {
        EXPECT_EQ(unrootPath(sysPath(p)), p.onLinux);
      }
    }
  }
  ScopedEnv env(std::string(kTestRootEnv), std::nullopt);
  EXPECT_EQ(unrootPath("/tmp/t1/Applications/A.app"), "/tmp/t1/Applications/A.app");
}

}  // namespace
}  // namespace mossgate::platform
