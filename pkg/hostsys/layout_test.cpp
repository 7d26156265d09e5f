#include "pkg/hostsys/layout.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "build_config.h"
#include "platform/paths.h"
#include "test/support/tempdir.h"

namespace mossgate::hostsys {
namespace {

namespace fs = std::filesystem;
using testsupport::ScopedEnv;

TEST(BundleLayout, BundleInApplications) {
  struct Case {
    const char* path;
    bool want;
  } cases[] = {
      {"/Applications/Mossgate.app", true},
      {"/Applications/Mossgate Host.app", true},
      {"/Applications/x.app", true},
      {"/Applications/Sub/Mossgate.app", false},
      {"/Applications/Mossgate.app/", false},
      {"/Applications/./Mossgate.app", false},
      {"/Applications//Mossgate.app", false},
      {"/Applications/.app", false},
      {"/Applications/..app", false},
      {"/Applications/Mossgate", false},
      {"/Users/me/Applications/Mossgate.app", false},
      {"Applications/Mossgate.app", false},
      {"/Applications/Mossgate.APP", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(BundleInApplications(c.path), c.want) << c.path;
}

TEST(BundleLayout, BundleFromExecutable) {
  struct Case {
    const char* exe;
    std::optional<std::string> want;
  } cases[] = {
      {"/Applications/Mossgate.app/Contents/MacOS/mossgate-host", "/Applications/Mossgate.app"},
      {"/Applications//Mossgate.app/Contents/./MacOS/mossgate-host", "/Applications/Mossgate.app"},
      {"/Users/me/Build/Mossgate.app/Contents/MacOS/mossgate-host", "/Users/me/Build/Mossgate.app"},
      {"/Applications/.app/Contents/MacOS/mossgate-host", std::nullopt},
      {"/a.app/Contents/MacOS/mossgate-host", "/a.app"},  // longer than 5, not ending in "/.app"
      {"Applications/Mossgate.app/Contents/MacOS/mossgate-host", std::nullopt},
      {"/Applications/Mossgate/Contents/MacOS/mossgate-host", std::nullopt},
      {"/Applications/Mossgate.app/Contents/MacOS/mossgate-host-other", std::nullopt},
      {"/usr/bin/mossgate-host", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(BundleFromExecutable(c.exe), c.want) << c.exe;
}

TEST(BundleLayout, ValidBundleID) {
  EXPECT_TRUE(ValidBundleID("com.mossgate.host"));
  EXPECT_TRUE(ValidBundleID("cloud.mossgate-mac.Host2"));
  EXPECT_FALSE(ValidBundleID("mossgate"));
  EXPECT_FALSE(ValidBundleID("com..mossgate"));
  EXPECT_FALSE(ValidBundleID(".com.mossgate"));
  EXPECT_FALSE(ValidBundleID("com.mossgate."));
  EXPECT_FALSE(ValidBundleID("com.moss_gate"));
  EXPECT_FALSE(ValidBundleID("com.moss gate"));
  std::string longID = "com." + std::string(151, 'a');  // 155 characters
  EXPECT_TRUE(ValidBundleID(longID));
  EXPECT_FALSE(ValidBundleID(longID + "a"));
}

// Real bundles below a test root: the "/Applications" rule judges the unmoved path, the
// file checks the real one.
TEST(BundleLayout, CheckBundlePathOnDisk) {
  if (build::isReleaseBuild()) GTEST_SKIP() << "a release build never relocates";
  testsupport::TempDir root;
  const std::string real = fs::canonical(root.path()).string();
  ScopedEnv env(std::string(platform::kTestRootEnv), real);
  const fs::path apps = fs::path(real) / "Applications";
  fs::create_directories(apps / "Mossgate.app" / "Contents");
  fs::create_directories(fs::path(real) / "elsewhere" / "Real.app");
  fs::create_directories(fs::path(real) / "Sub.app");
  fs::create_directory_symlink(fs::path(real) / "elsewhere" / "Real.app", apps / "Linked.app");
  testsupport::writeText(apps / "File.app", "not a bundle");
  // A bundle under a linked /Applications.
  const fs::path linkedRoot = fs::path(real) / "linked-root";
  fs::create_directories(linkedRoot);
  fs::create_directory_symlink(fs::path(real) / "elsewhere", linkedRoot / "Applications");

  const std::string good = (apps / "Mossgate.app").string();
  EXPECT_TRUE(CheckBundlePath(good, lstatPath, realPath).has_value());
  struct Case {
    std::string path;
    std::string err;
  } cases[] = {
      {(apps / "Linked.app").string(), (apps / "Linked.app").string() + ": not a real directory"},
      {(apps / "File.app").string(), (apps / "File.app").string() + ": not a real directory"},
      {(apps / "Missing.app").string(), "lstat " + (apps / "Missing.app").string() + ": no such file or directory"},
      {(fs::path(real) / "Sub.app").string(), "the app is not directly in /Applications"},
      {good + "/", "the app is not directly in /Applications"},
  };
  for (const auto& c : cases) {
    auto r = CheckBundlePath(c.path, lstatPath, realPath);
    ASSERT_FALSE(r.has_value()) << c.path;
    EXPECT_EQ(r.error(), c.err) << c.path;
  }
  {
    // The same bundle reached through a linked root folder resolves elsewhere.
    ScopedEnv linked(std::string(platform::kTestRootEnv), linkedRoot.string());
    const std::string viaLink = (linkedRoot / "Applications" / "Real.app").string();
    auto r = CheckBundlePath(viaLink, lstatPath, realPath);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), viaLink + ": its real path differs (symlink)");
  }
  // The injected functions are used as given; their errors pass through unchanged.
  auto failing = [](const std::string&) -> std::expected<struct stat, std::string> {
    return std::unexpected("lstat: injected");
  };
  EXPECT_EQ(CheckBundlePath(good, failing, realPath).error(), "lstat: injected");
  auto unresolved = [](const std::string&) -> std::expected<std::string, std::string> {
    return std::unexpected("no");
  };
  EXPECT_EQ(CheckBundlePath(good, lstatPath, unresolved).error(), good + ": its real path differs (symlink)");
}

}  // namespace
}  // namespace mossgate::hostsys
