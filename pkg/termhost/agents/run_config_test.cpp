#include "pkg/termhost/agents/run_config.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/termhost/agents/run_bin.h"
#include "pkg/termhost/agents/workspace.h"
#include "pkg/termhost/attn/test_proc.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using testsupport::TempDir;
using testsupport::writeText;

AttnNewConfig newCfgWithSpawner() {
  AttnNewConfig n;
  n.Spawn = [](const std::string&, std::uint16_t, std::uint16_t, const std::vector<std::string>&,
               const std::string&) -> SpawnResult { return std::unexpected(std::string("unused")); };
  return n;
}

struct CapsFixture : ::testing::Test {
  TempDir tmp;
  testing::AttnFakeClock clock;
  AttnRunConfig cfg = NewAttnRunConfig(tmp.str(), [this] { return clock.now(); });
  AttnNewConfig newCfg = newCfgWithSpawner();
  void settings(const std::string& json) { writeText(tmp / "attn.json", json); }
};

TEST_F(CapsFixture, CapabilityTextFollowsTheSwitches) {
  struct Case {
    const char* json;
    const char* caps;
  } cases[] = {
      {R"({"runs":true,"respawn":true})", ";attnrun=1;attnrespawn=1"},
      {R"({"respawn":true})", ";attnrespawn=1"},
      {R"({"runs":true})", ";attnrun=1"},
      {R"({"runs":"true","respawn":1})", ""},
      {R"({})", ""},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    settings(c.json);
    clock.advance(2s);  // the switch cache reads again
    EXPECT_EQ(runCaps(&cfg, true, &newCfg), c.caps) << c.json;
  }
}

TEST_F(CapsFixture, RootOrMissingPiecesGiveNothing) {
  settings(R"({"runs":true,"respawn":true})");
  EXPECT_EQ(runCaps(&cfg, false, &newCfg), "");  // the daemon runs as root
  EXPECT_EQ(runCaps(nullptr, true, &newCfg), "");
  EXPECT_EQ(runCaps(&cfg, true, nullptr), "");
  AttnNewConfig noSpawn;
  EXPECT_EQ(runCaps(&cfg, true, &noSpawn), "");
  EXPECT_TRUE(runAvailable(&cfg, true, &newCfg));
}

TEST_F(CapsFixture, ASwitchChangeIsSeenWithinTwoSeconds) {
  settings(R"({"runs":true})");
  EXPECT_TRUE(runsOn(&cfg, true, &newCfg));
  settings(R"({"runs":false})");
  clock.advance(1s);
  EXPECT_TRUE(runsOn(&cfg, true, &newCfg));  // cached
  clock.advance(1s);
  EXPECT_FALSE(runsOn(&cfg, true, &newCfg));
}

TEST(RunConfig, FilePathAndTokenLife) {
  AttnRunConfig c;
  EXPECT_EQ(runFilePath(nullptr), "");
  EXPECT_EQ(runFilePath(&c), "");
  c.Dir = "/state";
  EXPECT_EQ(runFilePath(&c), "/state/attn_runs.json");
  EXPECT_EQ(c.tokenTTL(), 120s);
  c.TokenTTL = -1s;
  EXPECT_EQ(c.tokenTTL(), 120s);
  c.TokenTTL = 5s;
  EXPECT_EQ(c.tokenTTL(), 5s);
}

TEST(RunBin, TypeablePaths) {
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/usr/local/bin/mossgate-host", true},
      {"/Applications/Moss Gate.app/x", true},
      {"/opt/h\xc3\xa9/bin", true},
      {"", false},
      {"bin/mossgate-host", false},
      {"/it's", false},
      {"/back\\slash", false},
      {"/tab\there", false},
      {"/del\x7f", false},
      {"/c1\xc2\x85", false},
      {"/bad\xff", false},
      {"/" + std::string(1023, 'a'), true},
      {"/" + std::string(1024, 'a'), false},
  };
  for (const Case& c : cases) EXPECT_EQ(runBinOK(c.path), c.ok) << c.path;
}

TEST(RunBin, HookOwnPathAndWrapperLine) {
  auto fromHook = runBin([] { return std::expected<std::string, std::string>("/opt/mg/mossgate-host"); });
  ASSERT_TRUE(fromHook);
  EXPECT_EQ(*fromHook, "/opt/mg/mossgate-host");
  auto bad = runBin([] { return std::expected<std::string, std::string>("/opt/it's/x"); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "termhost: binary path not typeable");
  auto failing = runBin([] { return std::expected<std::string, std::string>(std::unexpected("no path")); });
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error(), "no path");
  auto own = runBin({});
  ASSERT_TRUE(own) << own.error();
  EXPECT_TRUE(own->ends_with("mg_termhost_agents_tests")) << *own;

  EXPECT_EQ(runWrapperLine("/opt/mg/host", "0123456789abcdef0123456789abcdef"),
            "\x15 '/opt/mg/host' agent-run 0123456789abcdef0123456789abcdef\r");
}

}  // namespace
}  // namespace mossgate::termhost
