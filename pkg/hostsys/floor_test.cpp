#include "pkg/hostsys/floor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "build_config.h"
#include "pkg/base/files.h"
#include "platform/paths.h"
#include "test/support/tempdir.h"

namespace mossgate::hostsys {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

constexpr const char* kUnreadable = "hostsys: app_state.json unreadable";

class AppStateFile : public ::testing::Test {
 protected:
  std::string path() const { return (dir_ / "app_state.json").string(); }
  ino_t inode() const {
    struct stat st {};
    return ::stat(path().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  testsupport::TempDir dir_;
};

TEST_F(AppStateFile, MissingFileIsTheZeroRecordAndNoFloor) {
  auto s = ReadState(path());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_TRUE(s->highest_version.empty() && s->bundle.empty());
  auto f = ReadFloor(path());
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, "");
  EXPECT_TRUE(CheckFloor(path(), "0.0.1").has_value());
}

TEST_F(AppStateFile, ReadingTable) {
  struct Case {
    const char* name;
    std::string text;
    bool state;  // ReadState passes
    bool floor;  // ReadFloor passes
  } cases[] = {
      {"empty object", "{}\n", true, false},
      {"app floor", R"({"highest_version":"1.2.3"})", true, true},
      {"host floor only", R"({"highest_host_version":"2.0.0"})", true, true},
      {"all members", R"({"highest_version":"1.2.3","installed_version":"1.2.3","bundle":"/Applications/Mossgate.app","installed_host_version":"2.0.0","highest_host_version":"2.0.0"})", true, true},
      {"extra key", R"({"highest_version":"1.2.3","note":"x"})", false, false},
      {"bundle outside /Applications", R"({"highest_version":"1.2.3","bundle":"/Users/me/Mossgate.app"})", false, false},
      {"bundle in a subfolder", R"({"highest_version":"1.2.3","bundle":"/Applications/Sub/Mossgate.app"})", false, false},
      {"bad version", R"({"highest_version":"1.2"})", false, false},
      {"bad host version", R"({"highest_version":"1.2.3","installed_host_version":"01.2.3"})", false, false},
      {"number", R"({"highest_version":123})", false, false},
      {"data after the object", R"({"highest_version":"1.2.3"} {})", false, false},
      {"array", "[]", false, false},
      {"not JSON", "highest_version=1.2.3", false, false},
      {"empty file", "", false, false},
      {"over 4096 bytes", R"({"highest_version":"1.2.3"})" + std::string(4096, ' '), false, false},
  };
  for (const auto& c : cases) {
    writeText(path(), c.text);
    auto s = ReadState(path());
    EXPECT_EQ(s.has_value(), c.state) << c.name;
    if (!s) {
      EXPECT_EQ(s.error(), kUnreadable) << c.name;
    }
    auto f = ReadFloor(path());
    EXPECT_EQ(f.has_value(), c.floor) << c.name;
    if (!f) {
      EXPECT_EQ(f.error(), kUnreadable) << c.name;
    }
  }
  // A link in the record's place is not followed.
  fs::remove(path());
  writeText(dir_ / "other.json", R"({"highest_version":"1.2.3"})");
  fs::create_symlink(dir_ / "other.json", path());
  EXPECT_EQ(ReadState(path()).error(), kUnreadable);
}

// A bundle recorded below a test root is judged where it would lie on a real system.
TEST_F(AppStateFile, BundleUnderATestRoot) {
  if (build::isReleaseBuild()) GTEST_SKIP() << "a release build never relocates";
  testsupport::ScopedEnv env(std::string(platform::kTestRootEnv), dir_.str());
  const std::string bundle = dir_.str() + "/Applications/Mossgate.app";
  writeText(path(), R"({"highest_version":"1.2.3","bundle":")" + bundle + R"("})");
  auto s = ReadState(path());
  ASSERT_TRUE(s.has_value()) << s.error();
  EXPECT_EQ(s->bundle, bundle);
}

TEST_F(AppStateFile, WriteStateRoundTripsWithMode0644) {
  AppState s;
  s.highest_version = "1.2.3";
  s.bundle = "/Applications/Mossgate.app";
  s.highest_host_version = "2.0.0";
  ASSERT_TRUE(WriteState(path(), s).has_value());
  EXPECT_EQ(readText(path()),
            R"({"highest_version":"1.2.3","bundle":"/Applications/Mossgate.app","highest_host_version":"2.0.0"})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  auto back = ReadState(path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->bundle, s.bundle);
  EXPECT_EQ(back->highest_host_version, "2.0.0");
  for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_EQ(e.path().filename(), "app_state.json");
}

// A crash between writing the temporary file and the rename leaves the old record whole.
TEST_F(AppStateFile, OldRecordSurvivesUntilTheRename) {
  writeText(path(), R"({"highest_version":"1.0.0"})");
  static std::string seenTmp, seenOld;
  static std::string recordPath;
  recordPath = path();
  base::setBeforeRenameHookForTesting([](const std::string& tmp) {
    seenTmp = tmp;
    seenOld = testsupport::readText(recordPath);
  });
  AppState s;
  s.highest_version = "1.1.0";
  auto r = WriteState(path(), s);
  base::setBeforeRenameHookForTesting(nullptr);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(seenOld, R"({"highest_version":"1.0.0"})");
  EXPECT_TRUE(fs::path(seenTmp).filename().string().starts_with(".app_state-")) << seenTmp;
  EXPECT_EQ(fs::path(seenTmp).parent_path(), dir_.path());
  EXPECT_FALSE(fs::exists(seenTmp));
  EXPECT_EQ(ReadFloor(path()).value_or(""), "1.1.0");
}

TEST_F(AppStateFile, WriteSyncedRefusesWhatIsNotARegularFile) {
  fs::create_directory(path());
  EXPECT_EQ(writeSynced(path(), "{}\n", 0644).error(), path() + ": not a regular file, refusing");
  fs::remove(path());
  writeText(dir_ / "target", "keep");
  fs::create_symlink(dir_ / "target", path());
  EXPECT_EQ(writeSynced(path(), "{}\n", 0644).error(), path() + ": not a regular file, refusing");
  EXPECT_EQ(readText(dir_ / "target"), "keep");
}

TEST_F(AppStateFile, FloorsOnlyRise) {
  // The first accepted app sets the floor.
  ASSERT_TRUE(RaiseFloor(path(), "1.2.3").has_value());
  EXPECT_EQ(ReadFloor(path()).value_or(""), "1.2.3");
  // An equal version writes nothing (the file is not even replaced).
  const ino_t before = inode();
  ASSERT_TRUE(RaiseFloor(path(), "1.2.3").has_value());
  EXPECT_EQ(inode(), before);
  // A lower one fails and writes nothing.
  auto lower = RaiseFloor(path(), "1.2.2");
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error(), "hostsys: app version below the floor");
  EXPECT_EQ(inode(), before);
  EXPECT_EQ(CheckFloor(path(), "1.2.2").error(), "hostsys: app version below the floor");
  EXPECT_EQ(CheckFloor(path(), "1.2").error(), "hostsys: app version unreadable");
  // A higher one raises it and keeps the other members.
  AppState s = *ReadState(path());
  s.highest_host_version = "3.0.0";
  ASSERT_TRUE(WriteState(path(), s).has_value());
  ASSERT_TRUE(RaiseFloor(path(), "1.10.0").has_value());
  auto after = ReadState(path());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->highest_version, "1.10.0");
  EXPECT_EQ(after->highest_host_version, "3.0.0");
  // A damaged record stops every floor check.
  writeText(path(), "{}");
  EXPECT_EQ(CheckFloor(path(), "9.9.9").error(), kUnreadable);
  EXPECT_EQ(RaiseFloor(path(), "9.9.9").error(), kUnreadable);
  EXPECT_EQ(readText(path()), "{}");
}

TEST_F(AppStateFile, ResetFloorMovesTheRecordAside) {
  ASSERT_TRUE(RaiseFloor(path(), "5.0.0").has_value());
  const std::string stamp = ResetStamp(*base::parseRFC3339("2026-03-04T05:06:07.9+02:00"));
  EXPECT_EQ(stamp, "20260304T030607Z");
  EXPECT_EQ(stamp.size(), 16u);
  auto moved = ResetFloor(path(), stamp);
  ASSERT_TRUE(moved.has_value()) << moved.error();
  EXPECT_EQ(*moved, path() + ".reset-20260304T030607Z");
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(ReadFloor(path()).value_or("x"), "");
  EXPECT_TRUE(CheckFloor(path(), "1.0.0").has_value());
  auto again = ResetFloor(path(), stamp);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), "rename " + path() + " " + path() + ".reset-" + stamp + ": no such file or directory");
}

}  // namespace
}  // namespace mossgate::hostsys
