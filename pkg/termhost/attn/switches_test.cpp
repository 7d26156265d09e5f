#include "pkg/termhost/attn/switches.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "pkg/base/files.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

TEST(AttnTkoSwitch, ReadsOnlyALiteralTrueInAPlainSmallFile) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.str();
  const std::string f = base::joinPath(dir, kAttnTkoFile);
  EXPECT_FALSE(ReadAttnTkoSwitch(dir)) << "missing file";
  struct {
    std::string text;
    bool on;
  } cases[] = {
      {"{\"enabled\":true}\n", true},
      {"{ \"enabled\" : true, \"other\": 1 }", true},
      {"{\"enabled\":false}\n", false},
      {"{\"enabled\":\"true\"}", false},
      {"{\"enabled\":1}", false},
      {"[true]", false},
      {"{\"enabled\":true", false},
      {"", false},
      {"{\"enabled\":true," + std::string(250, ' ') + "\"x\":1}", false},  // over 256 bytes
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(base::writeFileAtomic(f, c.text, 0600));
    EXPECT_EQ(ReadAttnTkoSwitch(dir), c.on) << c.text;
  }
  // A link to a file that says on, and a directory, are off.
  const std::string target = base::joinPath(dir, "target.json");
  ASSERT_TRUE(base::writeFileAtomic(target, "{\"enabled\":true}", 0600));
  ASSERT_EQ(::unlink(f.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), f.c_str()), 0);
  EXPECT_FALSE(ReadAttnTkoSwitch(dir));
  ASSERT_EQ(::unlink(f.c_str()), 0);
  ASSERT_EQ(::mkdir(f.c_str(), 0700), 0);
  EXPECT_FALSE(ReadAttnTkoSwitch(dir));
}

TEST(AttnTkoSwitch, WriteCreatesThePrivateDirectoryAndTheExactText) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.str() + "/state/sub";
  ASSERT_TRUE(WriteAttnTkoSwitch(dir, true));
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const std::string f = base::joinPath(dir, kAttnTkoFile);
  EXPECT_EQ(*base::readFileErrno(f), "{\"enabled\":true}\n");
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(ReadAttnTkoSwitch(dir));
  ASSERT_TRUE(WriteAttnTkoSwitch(dir, false));
  EXPECT_EQ(*base::readFileErrno(f), "{\"enabled\":false}\n");
  EXPECT_FALSE(ReadAttnTkoSwitch(dir));
}

TEST(AttnTkoSwitch, CachedReaderRereadsAfterTwoSecondsOrWhenTheClockGoesBack) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.str();
  base::SysTime now{std::chrono::seconds(1'700'000'000)};
  auto on = NewAttnTkoSwitch(dir, [&] { return now; });
  EXPECT_FALSE(on());
  ASSERT_TRUE(WriteAttnTkoSwitch(dir, true));
  now += 2s;
  EXPECT_FALSE(on()) << "exactly 2 s later the held value stands";
  now += 1ms;
  EXPECT_TRUE(on());
  ASSERT_TRUE(WriteAttnTkoSwitch(dir, false));
  now -= 1s;
  EXPECT_FALSE(on()) << "a clock that went back reads at once";
}

}  // namespace
}  // namespace mossgate::termhost
