#include "pkg/termhost/attn/sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/attn/switches.h"
#include "pkg/termhost/exec/allow.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using Strings = std::vector<std::string>;

AttnSettings parse(std::string_view text) {
  auto s = parseAttnSettings(text);
  EXPECT_TRUE(s) << s.error();
  return s ? *s : AttnSettings{};
}

void writeSettings(const std::string& dir, std::string_view text) {
  ASSERT_TRUE(base::writeFileAtomic(base::joinPath(dir, kAttnSettingsFile), text, 0600));
}

TEST(AttnSections, DirTextAndWorkspaceRules) {
  struct Case {
    std::string text;
    bool dirOK, workspaceOK;
  };
  const std::vector<Case> cases = {
      {"/w/Mon Projet", true, true},
      {"/w/é", true, true},
      {"", false, false},
      {"/", true, false},
      {"w/rel", true, false},
      {"/a/../b", true, false},
      {"/a/./b", true, false},
      {"/a//b", true, false},
      {"/a/b/", true, false},
      {"/a/\tb", false, false},
      {"/a/\x7f", false, false},
      {"/a/\xc2\x85", false, false},  // U+0085, a C1 control
      {"/a/\xff", false, false},      // not UTF-8
      {"/" + std::string(1023, 'a'), true, true},
      {"/" + std::string(1024, 'a'), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(attnDirTextOK(c.text), c.dirOK);
    EXPECT_EQ(attnWorkspaceOK(c.text), c.workspaceOK);
  }
}

// Switches are on only for the JSON literal true: "true" the text and 1 read as off.
TEST(AttnSections, SwitchesAreOnOnlyForLiteralTrue) {
  const char* keys[] = {"snapshot_on_start", "security", "exec_approval", "cli_inbox", "cli_gui",
                        "code_term_ro",      "tasks",    "runs",          "respawn",   "git_actions",
                        "git_commit_hooks",  "record"};
  auto field = [](const AttnSettings& s, std::string_view k) {
    if (k == "snapshot_on_start") return s.SnapshotOnStart;
    if (k == "security") return s.Security;
    if (k == "exec_approval") return s.ExecApproval;
    if (k == "cli_inbox") return s.CliInbox;
    if (k == "cli_gui") return s.CliGui;
    if (k == "code_term_ro") return s.CodeTermRO;
    if (k == "tasks") return s.Tasks;
    if (k == "runs") return s.Runs;
    if (k == "respawn") return s.Respawn;
    if (k == "git_actions") return s.GitActions;
    if (k == "git_commit_hooks") return s.GitCommitHooks;
    return s.Record;
  };
  for (const char* k : keys) {
    SCOPED_TRACE(k);
    for (const char* off : {"\"true\"", "1", "null", "{}", "false"})
      EXPECT_FALSE(field(parse(std::string("{\"") + k + "\":" + off + "}"), k)) << off;
    EXPECT_TRUE(field(parse(std::string("{\"") + k + "\":true}"), k));
  }
}

// The same from fixture files, through the readers the features use.
TEST(AttnSections, FixtureFilesThroughTheLiveSwitches) {
  testsupport::TempDir d;
  writeSettings(d.str(), R"({"runs":"true","respawn":1,"git_actions":"true","git_commit_hooks":1,"record":"true"})");
  auto runs = NewAttnRunSwitches(d.str());
  auto git = NewAttnGitSwitches(d.str());
  auto rec = NewAttnRecordSwitch(d.str());
  EXPECT_FALSE(runs.On());
  EXPECT_FALSE(runs.Respawn());
  EXPECT_FALSE(git.On());
  EXPECT_FALSE(git.Hooks());
  EXPECT_FALSE(rec());
  auto s = ReadAttnSettings(d.str());
  ASSERT_TRUE(s) << s.error();
  EXPECT_FALSE(s->Runs || s->Respawn || s->GitActions || s->GitCommitHooks || s->Record);

  testsupport::TempDir e;
  writeSettings(e.str(), R"({"runs":true,"respawn":true,"git_actions":true,"git_commit_hooks":true,"record":true})");
  auto runs2 = NewAttnRunSwitches(e.str());
  auto git2 = NewAttnGitSwitches(e.str());
  EXPECT_TRUE(runs2.On());
  EXPECT_TRUE(runs2.Respawn());
  EXPECT_TRUE(git2.On());
  EXPECT_TRUE(git2.Hooks());
  EXPECT_TRUE(NewAttnRecordSwitch(e.str())());
}

// One cache serves both switches of a set: re-read only after 2 seconds or when the clock
// went back; an unreadable file turns both off.
TEST(AttnSections, SwitchCacheRereadsAfterTwoSecondsOrABackwardClock) {
  testsupport::TempDir d;
  base::SysTime now = base::SysTime{} + std::chrono::hours(1000);
  auto clock = [&] { return now; };
  writeSettings(d.str(), R"({"runs":true,"respawn":true})");
  auto sw = NewAttnRunSwitches(d.str(), clock);
  EXPECT_TRUE(sw.On());
  writeSettings(d.str(), R"({"runs":false,"respawn":false})");
  now += std::chrono::milliseconds(1999);
  EXPECT_TRUE(sw.On());
  EXPECT_TRUE(sw.Respawn());
  now += std::chrono::milliseconds(1);
  EXPECT_FALSE(sw.Respawn());  // the shared cache re-read for Respawn ...
  writeSettings(d.str(), R"({"runs":true})");
  EXPECT_FALSE(sw.On());  // ... and On, asked right after, takes the same reading
  now -= std::chrono::milliseconds(1);
  EXPECT_TRUE(sw.On());  // the clock went back
  writeSettings(d.str(), "[not json");
  now += std::chrono::seconds(5);
  EXPECT_FALSE(sw.On());
}

TEST(AttnSections, Workspaces) {
  // A 33rd root is ignored; bad elements are skipped, repeats dropped.
  std::string many = "{\"workspaces\":[";
  for (int i = 1; i <= 33; ++i) many += (i > 1 ? ",\"/w/" : "\"/w/") + std::to_string(i) + "\"";
  many += "]}";
  auto s = parse(many);
  ASSERT_EQ(s.Workspaces.size(), 32u);
  EXPECT_EQ(s.Workspaces.back(), "/w/32");

  s = parse(R"({"workspaces":["/", "rel", "/a/../b", "/a//b", "/a/b/", 7, null, "/ok", "/ok", "/a/b"]})");
  EXPECT_EQ(s.Workspaces, (Strings{"/ok", "/a/b"}));
  // Skipped elements do not count towards the 32.
  std::string padded = "{\"workspaces\":[";
  for (int i = 0; i < 40; ++i) padded += "\"/\",";
  padded += "\"/late\"]}";
  EXPECT_EQ(parse(padded).Workspaces, (Strings{"/late"}));
  EXPECT_TRUE(parse(R"({"workspaces":"/w"})").Workspaces.empty());
}

TEST(AttnSections, SnapshotMaxMB) {
  struct Case {
    std::string value;
    std::int64_t want;
  };
  const std::vector<Case> cases = {
      {"1", 1},    {"2048", 2048}, {"1048576", 1048576}, {"1048577", 0},         {"0", 0},
      {"-5", 0},   {"5.0", 0},     {"1e3", 0},           {"\"64\"", 0},         {"true", 0},
      {"null", 0}, {"18446744073709551615", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse("{\"snapshot_max_mb\":" + c.value + "}").SnapshotMaxMB, c.want);
  }
}

TEST(AttnSections, SecurityKeys) {
  struct Case {
    std::string value;
    std::string want;
  };
  const std::vector<Case> modes = {
      {"", ""},          {"null", ""},          {"\"strict\"", "strict"}, {"\"normal\"", "normal"},
      {"\"trust\"", "trust"}, {"\"Trust\"", "strict"}, {"\"ask\"", "strict"}, {"7", "strict"},
      {"[]", "strict"},
  };
  for (const Case& c : modes) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(parse(c.value.empty() ? "{}" : "{\"mcp_mode\":" + c.value + "}").McpMode, c.want);
  }
  auto s = parse(R"({"exec_allow":["git status", 1, "git status", "bash -c", "ls *", null, "make"]})");
  for (const std::string& p : s.ExecAllow) EXPECT_TRUE(ValidExecPattern(p)) << p;
  EXPECT_EQ(std::count(s.ExecAllow.begin(), s.ExecAllow.end(), "git status"), 1);
  EXPECT_NE(std::find(s.ExecAllow.begin(), s.ExecAllow.end(), "make"), s.ExecAllow.end());

  std::string many = "{\"exec_allow\":[";
  for (int i = 0; i < 70; ++i) many += (i ? ",\"cmd" : "\"cmd") + std::to_string(i) + "\"";
  many += "]}";
  s = parse(many);
  ASSERT_EQ(s.ExecAllow.size(), 64u);
  EXPECT_EQ(s.ExecAllow.back(), "cmd63");
  EXPECT_TRUE(parse(R"({"exec_allow":"ls"})").ExecAllow.empty());
}

TEST(AttnSections, TaskCliKeys) {
  auto s = parse(R"({"tasks_cli_keys":["0123456789abcdef","0123456789ABCDEF",12,"0123456789abcdef",)"
                 R"("0123456789abcde","fedcba9876543210"]})");
  EXPECT_EQ(s.TasksCliKeys, (Strings{"0123456789abcdef", "fedcba9876543210"}));
  std::string many = "{\"tasks_cli_keys\":[";
  for (int i = 0; i < 20; ++i) {
    char id[17];
    std::snprintf(id, sizeof id, "%016x", i);
    many += std::string(i ? ",\"" : "\"") + id + "\"";
  }
  many += "]}";
  s = parse(many);
  ASSERT_EQ(s.TasksCliKeys.size(), 16u);
  EXPECT_EQ(s.TasksCliKeys.back(), "000000000000000f");
  EXPECT_TRUE(parse(R"({"tasks_cli_keys":{"a":1}})").TasksCliKeys.empty());
}

}  // namespace
}  // namespace mossgate::termhost
