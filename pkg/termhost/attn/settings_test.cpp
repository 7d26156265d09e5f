#include "pkg/termhost/attn/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "pkg/base/files.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

void writeText(const std::string& dir, std::string_view text) {
  std::ofstream(base::joinPath(dir, kAttnSettingsFile)) << text;
}

std::string readText(const std::string& dir) {
  auto t = base::readFileErrno(base::joinPath(dir, kAttnSettingsFile));
  return t ? *t : "<missing>";
}

TEST(AttnSettings, MissingFileIsAuto) {
  testsupport::TempDir d;
  auto s = ReadAttnSettings(d.str());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->ModeOf(), "auto");
  EXPECT_FALSE(s->Enabled);
  EXPECT_FALSE(s->TurnedOff());
  EXPECT_EQ(s->ExtIdle(), 120s);
  EXPECT_EQ(s->StallAfter(), 15min);
}

// The mode rule, the number rule and the literal-true rule on one key each.
TEST(AttnSettings, ReadingRules) {
  struct Case {
    std::string text;
    std::string mode;
    std::chrono::nanoseconds extIdle = 120s;
    std::chrono::nanoseconds stall = 15min;
    bool autoCont = false;
  };
  const std::vector<Case> cases = {
      {R"({})", "auto"},
      {R"({"enabled": true})", "on"},
      {R"({"enabled": false})", "off"},
      {R"({"enabled": "TRUE"})", "on"},
      {R"({"enabled": "On"})", "on"},
      {R"({"enabled": "0"})", "off"},
      {R"({"enabled": "nope"})", "auto"},
      {R"({"enabled": 1})", "auto"},
      {R"({"mode": "AUTO", "enabled": false})", "off"},
      {R"({"mode": "off", "enabled": true})", "off"},
      {R"({"mode": 3})", "auto"},
      {R"({"ext_idle_s": 9.5})", "auto", 10s},
      {R"({"ext_idle_s": 9.4})", "auto", 120s},
      {R"({"ext_idle_s": 86400})", "auto", 86400s},
      {R"({"ext_idle_s": 86400.5})", "auto", 120s},
      {R"({"ext_idle_s": "30"})", "auto", 120s},
      {R"({"ext_idle_s": -10})", "auto", 120s},
      {R"({"stall_min": 0})", "auto", 120s, 0min},
      {R"({"stall_min": 1440})", "auto", 120s, 1440min},
      {R"({"stall_min": 1441})", "auto", 120s, 15min},
      {R"({"stall_min": -0.4})", "auto", 120s, 0min},
      {R"({"stall_min": null})", "auto", 120s, 15min},
      {R"({"auto_continue": true})", "auto", 120s, 15min, true},
      {R"({"auto_continue": "true"})", "auto"},
      {R"({"auto_continue": 1})", "auto"},
      {R"({"auto_continue": null, "unknown": [1,2]})", "auto"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto s = parseAttnSettings(c.text);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->ModeOf(), c.mode);
    EXPECT_EQ(s->Enabled, c.mode == "on");
    EXPECT_EQ(s->ExtIdle(), c.extIdle);
    EXPECT_EQ(s->StallAfter(), c.stall);
    EXPECT_EQ(s->AutoContinue, c.autoCont);
  }
}

TEST(AttnSettings, NonObjectsFailTheRead) {
  testsupport::TempDir d;
  for (std::string_view text : {"[]", "\"on\"", "null", "{", ""}) {
    SCOPED_TRACE(text);
    writeText(d.str(), text);
    auto s = ReadAttnSettings(d.str());
    EXPECT_FALSE(s);
    // The tick's view of a failed read is the zero record, whose mode is "off".
    EXPECT_EQ(AttnSettings{}.ModeOf(), "off");
  }
}

TEST(AttnSettings, WrongKindsOfSectionKeysKeepTheirDefaults) {
  auto s = parseAttnSettings(
      R"({"mode":"on","workspaces":"x","exec_allow":["a",1],"max_agents":"3","mcp_mode":7,)"
      R"("prices":[1],"mem_free_min_mb":2.5,"phone_actions":true,"tasks_cli_keys":["k",null]})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->Workspaces.empty());
  EXPECT_EQ(s->ExecAllow, (std::vector<std::string>{"a"}));  // elements of another kind are skipped
  EXPECT_EQ(s->MaxAgents, 0);
  EXPECT_EQ(s->McpMode, "strict");  // a mode of another kind is read as the strictest
  EXPECT_TRUE(s->Prices.empty());
  EXPECT_EQ(s->MemFreeMinMB, 3);  // rounded, halves away from zero
  EXPECT_TRUE(s->PhoneActions);
  EXPECT_TRUE(s->TasksCliKeys.empty());
}

// Byte-exact writer output.
TEST(AttnSettings, WriterGoldens) {
  struct Case {
    std::string name;
    AttnSettings s;
    std::string want;
  };
  AttnSettings odd;
  odd.Mode = "maybe";
  odd.Enabled = true;
  AttnSettings oddOff;
  oddOff.Mode = "";
  AttnSettings stall0;
  stall0.Mode = "auto";
  stall0.StallMin = 0;
  AttnSettings full;
  full.Mode = "off";
  full.Enabled = true;
  full.ExtIdleS = 300;
  full.StallMin = 20;
  full.AutoContinue = true;
  full.Workspaces = {"/w/<a>"};
  full.SnapshotOnStart = true;
  full.SnapshotMaxMB = 64;
  full.GitActions = full.GitCommitHooks = full.Record = full.PhoneActions = true;
  full.Security = full.ExecApproval = true;
  full.ExecAllow = {"ls"};
  full.CliInbox = full.CliGui = true;
  full.McpMode = "trust";
  full.CodeTermRO = full.Monitor = full.Usage = true;
  full.MemFreeMinMB = 0;
  full.MemAlertPressure = "critical";
  full.MaxAgents = 4;
  full.DailyCostLimit = 12.5;
  full.Prices = base::Json::object();
  full.Prices["gpt"] = base::Json{{"in", 1.5}};
  full.ChangesView = full.Uploads = full.LoginForward = full.Runs = full.Respawn = true;
  full.ShareCounts = full.Tasks = true;
  full.TasksCliKeys = {"0123456789abcdef"};
  full.AiAssist = true;
  const std::vector<Case> cases = {
      {"on", AttnSettings{.Mode = "on"}, "{\"mode\":\"on\",\"enabled\":true}\n"},
      {"on from enabled", odd, "{\"mode\":\"on\",\"enabled\":true}\n"},
      {"off from nothing", oddOff, "{\"mode\":\"off\",\"enabled\":false}\n"},
      {"stall 0 is kept", stall0, "{\"mode\":\"auto\",\"enabled\":false,\"stall_min\":0}\n"},
      {"every key", full,
       "{\"mode\":\"off\",\"enabled\":false,\"ext_idle_s\":300,\"stall_min\":20,\"auto_continue\":true,"
       "\"workspaces\":[\"/w/\\u003ca\\u003e\"],\"snapshot_on_start\":true,\"snapshot_max_mb\":64,"
       "\"git_actions\":true,\"git_commit_hooks\":true,\"record\":true,\"phone_actions\":true,"
       "\"security\":true,\"exec_approval\":true,\"exec_allow\":[\"ls\"],\"cli_inbox\":true,"
       "\"cli_gui\":true,\"mcp_mode\":\"trust\",\"code_term_ro\":true,\"monitor\":true,\"usage\":true,"
       "\"mem_free_min_mb\":0,\"mem_alert_pressure\":\"critical\",\"max_agents\":4,"
       "\"daily_cost_limit\":12.5,\"prices\":{\"gpt\":{\"in\":1.5}},\"changes_view\":true,"
       "\"uploads\":true,\"login_forward\":true,\"runs\":true,\"respawn\":true,\"share_counts\":true,"
       "\"tasks\":true,\"tasks_cli_keys\":[\"0123456789abcdef\"],\"ai_assist\":true}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encodeAttnSettings(c.s), c.want);
    // What is written reads back to the same bytes.
    auto back = parseAttnSettings(c.want);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(encodeAttnSettings(*back), c.want);
  }
}

TEST(AttnSettings, RewriteNormalises) {
  testsupport::TempDir d;
  writeText(d.str(), R"({"enabled":"TRUE","stall_min":0,"ext_idle_s":9.5,"other":1,"uploads":"true"})");
  auto s = UpdateAttnSettings(d.str(), [](AttnSettings&) -> std::expected<void, std::string> { return {}; });
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(readText(d.str()), "{\"mode\":\"on\",\"enabled\":true,\"ext_idle_s\":10,\"stall_min\":0}\n");
  struct stat st {};
  ASSERT_EQ(::stat(base::joinPath(d.str(), kAttnSettingsFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  writeText(d.str(), R"({"mode":"on","stall_min":1441})");
  ASSERT_TRUE(UpdateAttnSettings(d.str(), [](AttnSettings&) -> std::expected<void, std::string> { return {}; }));
  EXPECT_EQ(readText(d.str()), "{\"mode\":\"on\",\"enabled\":true}\n");
}

TEST(AttnSettings, UpdateOfAnUnreadableFileWritesNothing) {
  testsupport::TempDir d;
  writeText(d.str(), "[]");
  bool called = false;
  auto s = UpdateAttnSettings(d.str(), [&](AttnSettings&) -> std::expected<void, std::string> {
    called = true;
    return {};
  });
  EXPECT_FALSE(s);
  EXPECT_FALSE(called);
  EXPECT_EQ(readText(d.str()), "[]");
}

TEST(AttnSettings, WriteCreatesTheDirectoryAndFailsWhenItCannot) {
  testsupport::TempDir d;
  const std::string sub = d.str() + "/a/b";
  ASSERT_TRUE(WriteAttnSettings(sub, AttnSettings{.Mode = "auto"}));
  EXPECT_EQ(readText(sub), "{\"mode\":\"auto\",\"enabled\":false}\n");
  std::ofstream(d.str() + "/file") << "x";
  EXPECT_FALSE(WriteAttnSettings(d.str() + "/file/sub", AttnSettings{.Mode = "on"}));
}

// Two processes (the command line and the daemon) each flip their own key many times
// at once; under the lock every update survives.
TEST(AttnSettings, ConcurrentWritersLoseNoUpdate) {
  testsupport::TempDir d;
  const std::string dir = d.str();
  ASSERT_TRUE(WriteAttnSettings(dir, AttnSettings{.Mode = "on"}));
  constexpr int kRounds = 40;
  auto writer = [&](bool first) {
    for (int i = 1; i <= kRounds; ++i) {
      auto r = UpdateAttnSettings(dir, [&](AttnSettings& s) -> std::expected<void, std::string> {
        if (first) {
          s.MaxAgents += 1;
        } else {
          s.SnapshotMaxMB += 1;
        }
        return {};
      });
      if (!r) return false;
    }
    return true;
  };
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) _exit(writer(false) ? 0 : 1);
  const bool mine = writer(true);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(mine);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto s = ReadAttnSettings(dir);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->MaxAgents, kRounds);
  EXPECT_EQ(s->SnapshotMaxMB, kRounds);
}

TEST(AttnSettings, LiveReadersFollowTheFileEveryTwoSeconds) {
  testsupport::TempDir d;
  base::SysTime now = std::chrono::system_clock::now();
  auto clock = [&] { return now; };
  AttnMoreConfig more = NewAttnMoreConfig(d.str(), clock);
  auto share = NewAttnShareCounts(d.str(), clock);
  EXPECT_FALSE(more.Uploads());
  EXPECT_FALSE(share());

  ASSERT_TRUE(WriteAttnSettings(d.str(), AttnSettings{.Mode = "on", .Uploads = true, .ShareCounts = true}));
  now += 1900ms;
  EXPECT_FALSE(more.Uploads());  // read less than 2 s ago
  now += 100ms;
  EXPECT_TRUE(more.Uploads());
  EXPECT_TRUE(share());
  EXPECT_FALSE(more.Changes());
  EXPECT_FALSE(more.Login());

  ASSERT_TRUE(WriteAttnSettings(d.str(), AttnSettings{.Mode = "on"}));
  now -= 1s;  // a clock set back reads at once
  EXPECT_FALSE(more.Uploads());

  writeText(d.str(), "[]");  // a failed read gives false
  ASSERT_TRUE(WriteAttnSettings(d.str(), AttnSettings{.Mode = "on", .Uploads = true}));
  now += 2s;
  EXPECT_TRUE(more.Uploads());
  writeText(d.str(), "[]");
  now += 2s;
  EXPECT_FALSE(more.Uploads());
  EXPECT_TRUE(more.Home());
}

}  // namespace
}  // namespace mossgate::termhost
