#include "pkg/termhost/owner/grant_mode.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "pkg/termhost/attn/settings.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

TEST(SetAttnMcpMode, WritesTheModeKeepsTheRestAndCallsBack) {
  testsupport::TempDir dir;
  AttnSettings s;
  s.Mode = "on";
  s.McpMode = "strict";
  ASSERT_TRUE(WriteAttnSettings(dir.str(), s));
  int calls = 0;
  for (std::string_view m : {"normal", "trust", "strict"}) {
    ASSERT_TRUE(SetAttnMcpMode(dir.str(), m, [&] { ++calls; }));
    auto got = ReadAttnSettings(dir.str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->McpMode, m);
    EXPECT_EQ(got->ModeOf(), "on");
  }
  EXPECT_EQ(calls, 3);
  ASSERT_TRUE(SetAttnMcpMode(dir.str(), "trust", nullptr));
}

TEST(SetAttnMcpMode, RefusesOtherModesAndUnreadableFiles) {
  testsupport::TempDir dir;
  int calls = 0;
  for (std::string_view m : {"", "Trust", "auto", "trust "}) {
    auto r = SetAttnMcpMode(dir.str(), m, [&] { ++calls; });
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error(), "invalid argument");
  }
  ASSERT_TRUE(base::writeFileAtomic(dir.str() + "/attn.json", "[1,2]", 0600));
  EXPECT_FALSE(SetAttnMcpMode(dir.str(), "normal", [&] { ++calls; }));
  EXPECT_EQ(*base::readFileErrno(dir.str() + "/attn.json"), "[1,2]");
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace mossgate::termhost
