#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/mossgate-host/cmd_attn.h"
#include "cmd/mossgate-host/cmd_attn_test_support.h"
#include "pkg/termhost/attn/settings.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

namespace th = termhost;

class AttnTasksCmd : public testing::AttnCmdTest {};

constexpr const char* kTasksUsage =
    "usage: mossgate-host attn tasks on|off|status|list | tasks allow-key <key id> | tasks disallow-key <key id>\n";
constexpr const char* kApprUsage =
    "usage: mossgate-host attn phone-actions on|off|status\n"
    "       mossgate-host attn approvers list | revoke <kid> | revoke-all   (also: attn phones ...)\n";
constexpr const char* kTasksLine =
    "tasks: %s (scheduled / conditional tasks the owner sets from the phone or web; run on this PC)\n";
constexpr const char* kNoWs =
    "no workspaces: tasks that watch a file or run a command in a folder need one (mossgate-host attn workspace add "
    "<dir>)\n";
constexpr const char* kKeyMsg =
    "a key id is 16 lower-case hex characters (mossgate-host attn security status lists the keys)\n";

std::string tasksLine(const char* w) {
  char buf[256];
  std::snprintf(buf, sizeof buf, kTasksLine, w);
  return buf;
}

TEST_F(AttnTasksCmd, TasksSwitchKeysAndUsage) {
  struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"attn", "tasks"}, 2, "", kTasksUsage},
      {{"attn", "tasks", "on", "now"}, 2, "", kTasksUsage},
      {{"attn", "tasks", "pause"}, 2, "", kTasksUsage},
      {{"attn", "tasks", "status", "extra"}, 0, tasksLine("off") + kNoWs, ""},
      {{"attn", "tasks", "on"}, 0, tasksLine("on") + kNoWs, ""},
      {{"attn", "tasks", "allow-key", "0123456789abcde"}, 2, "", kKeyMsg},
      {{"attn", "tasks", "allow-key", "0123456789ABCDEF"}, 2, "", kKeyMsg},
      {{"attn", "tasks", "allow-key"}, 2, "", kKeyMsg},
      {{"attn", "tasks", "list"}, 0, "no tasks\n", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args[2];
    EXPECT_EQ(r.out, c.out) << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
  }
  // 16 keys, then a 17th refused; allowing a listed key moves it to the end.
  for (int i = 0; i < 16; ++i) {
    char k[17];
    std::snprintf(k, sizeof k, "%016x", i);
    ASSERT_EQ(run({"attn", "tasks", "allow-key", k}).exit, 0);
  }
  auto full = run({"attn", "tasks", "allow-key", "ffffffffffffffff"});
  EXPECT_EQ(full.exit, 1);
  EXPECT_EQ(full.err, "mossgate-host: at most 16 keys\n");
  auto again = run({"attn", "tasks", "allow-key", "0000000000000000"});
  EXPECT_EQ(again.exit, 0);
  auto keys = settings().TasksCliKeys;
  ASSERT_EQ(keys.size(), 16u);
  EXPECT_EQ(keys.back(), "0000000000000000");
  EXPECT_EQ(keys.front(), "0000000000000001");
  EXPECT_NE(again.out.find("command-line keys that may propose tasks (each runs only after you approve it): "
                           "0000000000000001, 0000000000000002"),
            std::string::npos)
      << again.out;
  auto dis = run({"attn", "tasks", "disallow-key", "0000000000000001"});
  EXPECT_EQ(dis.exit, 0);
  EXPECT_EQ(settings().TasksCliKeys.size(), 15u);

  // Attention off while tasks are on.
  auto s = settings();
  s.Mode = "off";
  s.Workspaces = {home().string()};
  ASSERT_TRUE(th::WriteAttnSettings(dir(), s));
  auto st = run({"attn", "tasks", "status"});
  EXPECT_NE(st.out.find("attention itself is turned off on this PC: mossgate-host attn auto\n"), std::string::npos);
  EXPECT_EQ(st.out.find("no workspaces"), std::string::npos);

  // An unreadable attn.json refuses before any word is looked at.
  std::ofstream(state() / "attn.json") << "[1]";
  auto bad = run({"attn", "tasks", "list"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_EQ(bad.err.rfind("mossgate-host: attn.json is not readable: ", 0), 0u) << bad.err;
}

TEST_F(AttnTasksCmd, TheTaskListFormat) {
  std::ofstream(state() / "attn_tasks.json")
      << R"({"v":1,"tasks":[)"
      << R"({"id":"00000000000000a1","name":"back \"up\"","enabled":true,"trigger":{"type":"daily","time":"09:00"},"action":{"type":"cmd","cmd":"x"},"by":"wallet","approved":true},)"
      << R"({"id":"00000000000000a2","name":"nightly","enabled":true,"trigger":{"type":"cpu","cmp":"above","pct":80,"min":5},"action":{"type":"notify"},"by":"cli laptop 01234567","key":"0123456789abcdef","approved":false},)"
      << R"({"id":"00000000000000a3","name":"off","enabled":false,"trigger":{"type":"at","date":"2030-01-01","time":"10:00"},"action":{"type":"power","power":"sleep"},"by":"wallet","approved":true}]})"
      << "\n";
  auto r = run({"attn", "tasks", "list"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out,
            "00000000000000a1  \"back \\\"up\\\"\"  daily -> cmd  (on, by wallet)\n"
            "00000000000000a2  \"nightly\"  cpu -> notify  (waiting for your approval, by cli laptop 01234567)\n"
            "00000000000000a3  \"off\"  at -> power  (off, by wallet)\n");
  std::ofstream(state() / "attn_tasks.json") << R"({"v":1,"tasks":[{"id":5}]})";
  auto bad = run({"attn", "tasks", "list"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_EQ(bad.err, "mossgate-host: attn_tasks.json is not readable\n");
}

TEST_F(AttnTasksCmd, PhoneActionsAndApprovers) {
  const std::string paOff =
      "phone actions: off (Approve / Deny on enrolled phones' notifications for small, fully shown requests)\n";
  const std::string paOn =
      "phone actions: on (Approve / Deny on enrolled phones' notifications for small, fully shown requests)\n";
  struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"attn", "phone-actions"}, 2, "", kApprUsage},
      {{"attn", "phone-actions", "on", "off"}, 2, "", kApprUsage},
      {{"attn", "phone-actions", "status"}, 0, paOff, ""},
      {{"attn", "phone-actions", "on"},
       0,
       paOn + "no phone enrolled yet: open this PC's terminal in the Mossgate phone app and allow the phone there\n",
       ""},
      {{"attn", "approvers"}, 0, "no phones enrolled\n", ""},
      {{"attn", "phones", "list"}, 0, "no phones enrolled\n", ""},
      {{"attn", "approvers", "list", "all"}, 2, "", kApprUsage},
      {{"attn", "approvers", "revoke"}, 2, "", kApprUsage},
      {{"attn", "approvers", "revoke", " 0123456789ABCDEF "},
       1,
       "",
       "no enrolled phone 0123456789abcdef (mossgate-host attn approvers list)\n"},
      {{"attn", "approvers", "revoke-all"}, 0, "0 phone(s) removed\n", ""},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
  EXPECT_TRUE(settings().PhoneActions);
}

}  // namespace
}  // namespace mossgate::cmd
