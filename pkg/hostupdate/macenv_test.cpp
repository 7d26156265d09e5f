#include "pkg/hostupdate/macenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.h"
#include "test/support/tempdir.h"

namespace mossgate::hostupdate {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

TEST(Console, SessionActiveTable) {
  struct Case {
    const char* owner;
    const char* who;
    bool active;
  } cases[] = {
      {"loginwindow\n", "", false},
      {"loginwindow", "alice    ttys000  Dec 17 10:00\n", false},
      {"loginwindow", "alice    console  Dec 17 10:00\n", true},
      {"root", "bob console Dec 17\n", true},
      {"_mbsetupuser", "  bob   console\n", true},
      {"_mbsetupuser", "console\n", false},  // "console" as the first field only
      {" alice \n", "", true},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(ConsoleSessionActive(c.owner, c.who), c.active) << c.owner << "|" << c.who;
}

TEST(Console, ParseHIDIdleTakesTheSmallest) {
  EXPECT_EQ(ParseHIDIdle(""), std::nullopt);
  EXPECT_EQ(ParseHIDIdle("\"HIDIdleTime\" = \n"), std::nullopt);
  EXPECT_EQ(ParseHIDIdle("  | |   \"HIDIdleTime\" = 5000\n"), 5000);
  EXPECT_EQ(ParseHIDIdle("\"HIDIdleTime\"=900\n\"HIDIdleTime\"   =   12\n"), 12);
  EXPECT_EQ(ParseHIDIdle("\"HIDIdleTime\" = 99999999999999999999999\n\"HIDIdleTime\" = 7"), 7);
  EXPECT_EQ(ParseHIDIdle("\"HIDIdleTime\" = -5\n"), std::nullopt);
}

TEST(Console, InUseTable) {
  EXPECT_FALSE(ConsoleInUse(false, std::nullopt));
  EXPECT_FALSE(ConsoleInUse(false, 0));
  EXPECT_TRUE(ConsoleInUse(true, std::nullopt));  // a user logged in, no ioreg output
  EXPECT_TRUE(ConsoleInUse(true, 899 * kSecond));
  EXPECT_TRUE(ConsoleInUse(true, 900 * kSecond - 1));
  EXPECT_FALSE(ConsoleInUse(true, 900 * kSecond));  // exactly 15 minutes idle is free
}

// The tools of the path map, replaced by scripts under a test root.
class ConsoleProbe : public ::testing::Test {
 protected:
  void tool(const std::string& path, const std::string& body) {
    const auto p = root_.path() / path.substr(1);
    std::filesystem::create_directories(p.parent_path());
    testsupport::writeText(p, "#!/bin/sh\n" + body + "\n", 0755);
  }
  testsupport::TempDir root_;
  testsupport::ScopedEnv env_{std::string(platform::kTestRootEnv), root_.str()};
};

TEST_F(ConsoleProbe, RunsTheToolsAndCombinesThem) {
  tool("/usr/bin/stat", "[ \"$1 $2 $3\" = '-f %Su /dev/console' ] || exit 9; echo loginwindow");
  tool("/usr/bin/who", "echo 'alice ttys001 Dec 17'");
  tool("/usr/sbin/ioreg", "exit 1");
  auto r = consoleSessionActive(base::Context::background());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);

  tool("/usr/bin/stat", "echo alice");
  tool("/usr/sbin/ioreg", "echo '    \"HIDIdleTime\" = 1000000000000'");  // 1000 s
  r = consoleSessionActive(base::Context::background());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*r);

  tool("/usr/sbin/ioreg", "exit 3");  // idle time unknown: in use
  r = consoleSessionActive(base::Context::background());
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(*r);

  tool("/usr/bin/who", "exit 2");  // a failing tool is an error, which the checker treats as in use
  r = consoleSessionActive(base::Context::background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("who"), std::string::npos) << r.error();
}

}  // namespace
}  // namespace mossgate::hostupdate
