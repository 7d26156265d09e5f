#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/mossgate-host/cmd_attn.h"
#include "cmd/mossgate-host/cmd_attn_test_support.h"
#include "cmd/mossgate-host/cmd_test_support.h"
#include "pkg/aicu/providers.h"
#include "pkg/aicu/settings.h"
#include "pkg/base/files.h"
#include "pkg/termhost/attn/settings.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

namespace fs = std::filesystem;
namespace th = termhost;

class AttnFeature : public testing::AttnCmdTest {
 protected:
  void setMode(std::string mode) {
    auto s = settings();
    s.Mode = std::move(mode);
    ASSERT_TRUE(th::WriteAttnSettings(dir(), s));
  }
};

constexpr const char* kItselfOff = "attention itself is turned off on this PC: mossgate-host attn auto\n";

// Text and exit code of each switch, run in order on one state directory whose attention
// mode is "off".
TEST_F(AttnFeature, SwitchTextsAndExitCodes) {
  setMode("off");
  const std::string share =
      "Apple and Mossgate's servers can see how many agents are working / waiting / done on this PC; never PC "
      "names, commands or content\n";
  const std::string gitNote =
      " (git / PR actions from the phone (status, stage, commit, push to the upstream without force, gh PR / CI))\n";
  const std::string hooksNote =
      " (git commit hooks (the owner may tick \"run this repository's commit hooks\" on a commit from the phone; "
      "never by default))\n";
  const std::string monOff =
      "machine panel: off (memory and the agents' memory / CPU, alert when memory is short)\n";
  const std::string costOff =
      "cost: off (reads Claude Code / Codex usage logs on this PC, and Gemini CLI telemetry if turned on with "
      "--gemini-telemetry; read-only; API-price estimate)\n";
  const std::string costOn =
      "cost: on (reads Claude Code / Codex usage logs on this PC, and Gemini CLI telemetry if turned on with "
      "--gemini-telemetry; read-only; API-price estimate)\n";
  const std::string monUsage =
      "usage: mossgate-host attn monitor on|off|status | usage on|off|status | max-agents <1-64>|off | cost-limit "
      "<usd>|off\n";
  struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err;
  } cases[] = {
      {{"attn", "share-counts", "status"},
       0,
       "share counts with the phone's Live Activity: off (the daemon applies it within seconds)\n" + share,
       ""},
      {{"attn", "share-counts", "on"},
       0,
       "share counts with the phone's Live Activity: on (the daemon applies it within seconds)\n" + share +
           "they are sent only while one of your phones has \"Share counts only\" turned on\n" + kItselfOff,
       ""},
      {{"attn", "share-counts"}, 2, "", "usage: mossgate-host attn share-counts on|off|status [--dir D]\n"},
      {{"attn", "share-counts", "yes"}, 2, "", "usage: mossgate-host attn share-counts on|off|status [--dir D]\n"},
      {{"attn", "git", "on"},
       0,
       "git: on" + gitNote + "commit hooks: off (mossgate-host attn git hooks on|off)\n" + kItselfOff,
       ""},
      {{"attn", "git", "hooks", "on"}, 0, "git: on" + hooksNote + kItselfOff, ""},
      {{"attn", "git", "status"},
       0,
       "git: on" + gitNote + "commit hooks: on (mossgate-host attn git hooks on|off)\n" + kItselfOff,
       ""},
      {{"attn", "git", "hooks", "status"},
       2,
       "",
       "usage: mossgate-host attn git on|off|status | attn git hooks on|off | attn record on|off|status\n"},
      {{"attn", "record", "hooks", "on"},
       2,
       "",
       "usage: mossgate-host attn git on|off|status | attn git hooks on|off | attn record on|off|status\n"},
      {{"attn", "changes", "on"},
       0,
       "changes: on (changes view (the phone can read git status / diff of an agent's folder, read-only))\n" +
           std::string(kItselfOff),
       ""},
      {{"attn", "uploads", "status"},
       0,
       "uploads: off (files from the phone (saved in ~/.mossgate-host/uploads, kept 7 days))\n",
       ""},
      {{"attn", "login", "on"},
       0,
       "login: on (sign-in links (a login URL / device code or a locked Keychain shown on the phone))\n" +
           std::string(kItselfOff),
       ""},
      {{"attn", "login", "on", "off"}, 2, "", "usage: mossgate-host attn changes|uploads|login on|off|status\n"},
      {{"attn", "runs", "on"},
       0,
       "runs: on (run N agents on one task from the phone, each in its own git worktree under "
       "<repo>/.mossgate-worktrees (needs workspaces: mossgate-host attn workspace add <dir>))\n"
       "no workspaces yet: mossgate-host attn workspace add <folder>\n" + std::string(kItselfOff),
       ""},
      {{"attn", "respawn", "off"},
       0,
       "respawn: off (a session started from the phone may opt in to restart its agent after a crash or a long "
       "stall (at most 3 per hour))\n",
       ""},
      {{"attn", "runs", "maybe"}, 2, "", "usage: mossgate-host attn runs on|off|status | attn respawn on|off|status\n"},
      {{"attn", "snapshot", "on"},
       0,
       "snapshot before sessions started from the phone: on (copy-on-write clone on APFS / btrfs / XFS only; "
       "~/.mossgate-host/snapshots)\n",
       ""},
      {{"attn", "snapshot", "status"},
       2,
       "",
       "usage: mossgate-host attn workspace add <dir> | remove <dir> | list\n"
       "       mossgate-host attn snapshot on|off | mossgate-host attn snapshots\n"},
      {{"attn", "monitor", "status"}, 0, monOff + costOff + "max agents: no limit\ndaily cost limit: off\n", ""},
      {{"attn", "usage", "on"},
       0,
       monOff + costOn + "max agents: no limit\ndaily cost limit: off\n" + kItselfOff,
       ""},
      {{"attn", "max-agents", "64"},
       0,
       monOff + costOn +
           "max agents: 64 (new sessions from the phone beyond this are refused)\ndaily cost limit: off\n" + kItselfOff,
       ""},
      {{"attn", "max-agents", "0"}, 2, "", monUsage},
      {{"attn", "max-agents", "65"}, 2, "", monUsage},
      {{"attn", "max-agents", "ten"}, 2, "", monUsage},
      {{"attn", "max-agents", "status"}, 2, "", monUsage},
      {{"attn", "cost-limit", "2.5"},
       0,
       monOff + costOn +
           "max agents: 64 (new sessions from the phone beyond this are refused)\ndaily cost limit: $2.5\n" +
           kItselfOff,
       ""},
      {{"attn", "cost-limit", "0"}, 2, "", monUsage},
      {{"attn", "cost-limit", "100000.00001"}, 2, "", monUsage},
      {{"attn", "cost-limit", "nan"}, 2, "", monUsage},
      {{"attn", "cost-limit", "1e5"},
       0,
       monOff + costOn +
           "max agents: 64 (new sessions from the phone beyond this are refused)\ndaily cost limit: $100000\n" +
           kItselfOff,
       ""},
      {{"attn", "max-agents", "off"},
       0,
       monOff + costOn + "max agents: no limit\ndaily cost limit: $100000\n" + kItselfOff,
       ""},
      {{"attn", "monitor", "on", "off"}, 2, "", monUsage},
  };
  for (const auto& c : cases) {
    std::string name;
    for (std::size_t i = 1; i < c.args.size(); ++i) name += c.args[i] + " ";
    auto before = base::readFileErrno(dir() + "/attn.json");
    auto r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << name << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_EQ(r.err, c.err) << name;
    if (c.exit != 0 || c.args.back() == "status") {
      EXPECT_EQ(base::readFileErrno(dir() + "/attn.json"), before) << name << ": must write nothing";
    }
  }
  auto s = settings();
  EXPECT_TRUE(s.ShareCounts && s.GitActions && s.GitCommitHooks && s.ChangesView && s.LoginForward && s.Runs &&
              s.SnapshotOnStart && s.Usage);
  EXPECT_FALSE(s.Uploads || s.Respawn || s.Monitor || s.Record);
  EXPECT_EQ(s.MaxAgents, 0);
  EXPECT_EQ(s.DailyCostLimit, 100000);
  EXPECT_EQ(s.Mode, "off") << "a switch leaves the other keys alone";
}

TEST_F(AttnFeature, UnreadableSettingsRefuseWithExitOne) {
  ASSERT_TRUE(base::writeFileAtomic(dir() + "/attn.json", "[not an object", 0600));
  for (std::vector<std::string> args : {std::vector<std::string>{"attn", "git", "hooks", "status"},
                                        {"attn", "share-counts", "on"},
                                        {"attn", "workspace", "list"},
                                        {"attn", "cost-limit", "5"},
                                        {"attn", "snapshot", "on"}}) {
    auto r = run(args);
    EXPECT_EQ(r.exit, 1) << args[1];
    EXPECT_TRUE(r.err.starts_with("mossgate-host: attn.json is not readable: ")) << r.err;
    EXPECT_EQ(*base::readFileErrno(dir() + "/attn.json"), "[not an object");
  }
}

TEST_F(AttnFeature, RecordStatusCountsCastFilesOnly) {
  const fs::path rec = home() / ".mossgate-host/recordings";
  fs::create_directories(rec / "dir.cast");
  std::ofstream(rec / "a.cast") << std::string(1024 * 1024 - 2, 'x');
  std::ofstream(rec / ".cast") << "x";
  std::ofstream(rec / "b.cast.gz") << std::string(4096, 'x');
  fs::create_symlink(rec / "a.cast", rec / "link.cast");
  auto r = run({"attn", "record", "status"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out,
            "record: off (terminal recording (Mossgate shells started from now on, output only, "
            "~/.mossgate-host/recordings, 14 days))\nfolder: " +
                rec.string() + " (2 recordings, 0 MiB)\n");
  std::ofstream(rec / "c.cast") << "y";
  EXPECT_EQ(recCount(rec.string()).bytes, 1024 * 1024);
  EXPECT_EQ(recCount((home() / "missing").string()).n, 0);
}

TEST_F(AttnFeature, Workspaces) {
  const fs::path a = tmp_.path() / "a", gone = tmp_.path() / "gone";
  fs::create_directories(a);
  fs::create_directories(gone);
  auto list = run({"attn", "workspace", "list"});
  EXPECT_EQ(list.out,
            "no workspaces: starting sessions from the phone is off (mossgate-host attn workspace add <dir>)\n");
  setMode("off");
  auto add = run({"attn", "workspace", "add", (a / "..//a").string()});
  const std::string real = fs::canonical(a).string();
  EXPECT_EQ(add.exit, 0) << add.err;
  EXPECT_EQ(add.out, "workspace added: " + real +
                         " (sessions can be started from the phone in it and below it)\n"
                         "attention is turned off on this PC; to turn it back on: mossgate-host attn auto\n");
  EXPECT_EQ(run({"attn", "workspace", "add", real}).out, "already a workspace: " + real + "\n");
  auto missing = run({"attn", "workspace", "add", (tmp_.path() / "nope").string()});
  EXPECT_EQ(missing.exit, 1);
  EXPECT_TRUE(missing.err.starts_with("mossgate-host: workspace " + (tmp_.path() / "nope").string() + ": "))
      << missing.err;
  EXPECT_EQ(run({"attn", "workspace", "add"}).exit, 2);
  EXPECT_EQ(run({"attn", "workspace", "drop", real}).exit, 2);
  EXPECT_EQ(run({"attn", "workspace"}).exit, 2);

  // 32 at most; the one already listed is still "already a workspace".
  auto s = settings();
  const std::string goneReal = fs::canonical(gone).string();
  s.Workspaces.push_back(goneReal);
  for (int i = 0; s.Workspaces.size() < 32; ++i) s.Workspaces.push_back("/w" + std::to_string(i));
  ASSERT_TRUE(th::WriteAttnSettings(dir(), s));
  EXPECT_EQ(run({"attn", "workspace", "add", real}).exit, 0);
  fs::create_directories(tmp_.path() / "b");
  auto full = run({"attn", "workspace", "add", (tmp_.path() / "b").string()});
  EXPECT_EQ(full.exit, 1);
  EXPECT_EQ(full.err, "mossgate-host: at most 32 workspaces\n");

  // A folder that no longer exists is removed by its stored text.
  fs::remove(gone);
  auto rm = run({"attn", "workspace", "remove", goneReal});
  EXPECT_EQ(rm.exit, 0) << rm.err;
  EXPECT_EQ(rm.out, "workspace removed: " + goneReal + "\n");
  auto again = run({"attn", "workspace", "remove", goneReal});
  EXPECT_EQ(again.exit, 1);
  EXPECT_EQ(again.err, "mossgate-host: not a workspace: " + goneReal + "\n");
  EXPECT_EQ(run({"attn", "workspace", "remove", (a / ".").string()}).out, "workspace removed: " + real + "\n");
  auto left = run({"attn", "workspace", "list", "extra"});
  EXPECT_EQ(left.exit, 0);
  EXPECT_EQ(left.out.substr(0, 4), "/w0\n");
  EXPECT_EQ(settings().Workspaces.size(), 30u);
}

TEST_F(AttnFeature, SnapshotListPastesSafely) {
  const fs::path snaps = home() / ".mossgate-host/snapshots";
  auto none = testing::runHost({"attn", "snapshots"}, {{"HOME", home().string()}});
  EXPECT_EQ(none.exit, 0);
  EXPECT_EQ(none.out, "no snapshots in " + snaps.string() + "\n");

  fs::create_directories(snaps);
  auto record = [&](const std::string& name, const std::string& dir, const std::string& at, bool folder) {
    if (folder) fs::create_directories(snaps / name);
    std::ofstream(snaps / (name + ".json"))
        << R"({"v":1,"dir":")" << dir << R"(","at":")" << at << R"(","session":"claude-x"})";
  };
  record("claude-x-20250101T000000Z", "/w/old", "20250101T000000Z", true);
  record("claude-x-20250301T000000Z", "/w/it's $(touch pwned) `x`", "20250301T000000Z", true);
  record("no-folder", "/w/n", "20250401T000000Z", false);
  std::ofstream(snaps / "bad.json") << R"({"v":2,"dir":"/w","at":"2026","session":"s"})";
  fs::create_directories(snaps / "bad");
  auto r = testing::runHost({"attn", "snapshots"}, {{"HOME", home().string()}});
  EXPECT_EQ(r.exit, 0) << r.err;
  const std::string p1 = (snaps / "claude-x-20250301T000000Z").string();
  const std::string p2 = (snaps / "claude-x-20250101T000000Z").string();
  EXPECT_EQ(r.out,
            "20250301T000000Z  /w/it's $(touch pwned) `x`  (session claude-x)\n"
            "  snapshot: " + p1 + "\n"
            "  compare:  diff -r '" + p1 + "' '/w/it'\\''s $(touch pwned) `x`'\n"
            "  restore:  rsync -a --delete '" + p1 + "/' '/w/it'\\''s $(touch pwned) `x`/'"
            "   (overwrites the folder with the snapshot)\n"
            "  delete:   rm -rf '" + p1 + "' '" + p1 + ".json'\n"
            "20250101T000000Z  /w/old  (session claude-x)\n"
            "  snapshot: " + p2 + "\n"
            "  compare:  diff -r '" + p2 + "' '/w/old'\n"
            "  restore:  rsync -a --delete '" + p2 + "/' '/w/old/'   (overwrites the folder with the snapshot)\n"
            "  delete:   rm -rf '" + p2 + "' '" + p2 + ".json'\n");
}

// The quoted words come back unchanged through a real shell, and nothing in them runs.
TEST(AttnShellQuote, RoundTripsThroughBash) {
  testsupport::TempDir tmp;
  const std::string marker = tmp.str() + "/ran";
  for (std::string s : {std::string("plain"), std::string("it's"), std::string("a b\"c\\d"),
                        "$(touch " + marker + ")", "`touch " + marker + "`", std::string("tab\there\nnl\x1b[31m"),
                        std::string("'"), std::string("")}) {
    const std::string script = tmp.str() + "/s.sh";
    ASSERT_TRUE(base::writeFileAtomic(script, "printf %s " + shellQuote(s) + " > " + tmp.str() + "/out\n", 0600));
    ASSERT_EQ(std::system(("/bin/bash " + script).c_str()), 0) << shellQuote(s);
    EXPECT_EQ(*base::readFileErrno(tmp.str() + "/out"), s) << shellQuote(s);
    EXPECT_EQ(shellQuote(s).find('\n'), std::string::npos);
    EXPECT_EQ(shellQuote(s).find('\x1b'), std::string::npos);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(AttnPlainDecimal, ShortestWithoutExponent) {
  EXPECT_EQ(plainDecimal(2.5), "2.5");
  EXPECT_EQ(plainDecimal(100), "100");
  EXPECT_EQ(plainDecimal(100000), "100000");
  EXPECT_EQ(plainDecimal(0.1), "0.1");
  EXPECT_EQ(plainDecimal(1e-7), "0.0000001");
}

TEST_F(AttnFeature, UsageWithGeminiTelemetry) {
  // Gemini CLI missing: the row says so, no notice, and the monitor command runs.
  auto r = run({"attn", "usage", "on", "--gemini-telemetry"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("gemini telemetry: not installed\nmachine panel: off")) << r.out;
  EXPECT_TRUE(settings().Usage);

  fs::create_directories(home() / ".gemini");
  std::ofstream(home() / ".gemini/settings.json") << "{\"theme\": \"x\"}\n";
  r = run({"attn", "usage", "on", "--gemini-telemetry"});
  EXPECT_EQ(r.exit, 0) << r.err;
  const std::string logFile = (home() / ".gemini/mossgate-usage.log").string();
  EXPECT_TRUE(r.out.starts_with("gemini telemetry: updated (backup ")) << r.out;
  EXPECT_NE(r.out.find("  Gemini CLI now writes its telemetry (token counts, tool calls with their arguments, "
                       "file operations, session id, account e-mail; no prompts) to " +
                       logFile + " on this PC;"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(logFile));
  EXPECT_NE(testsupport::readText(home() / ".gemini/settings.json").find("\"telemetry\""), std::string::npos);

  // A monitor command that fails (an attn.json that does not parse) after the switch was
  // turned on takes the setting out again.
  ASSERT_TRUE(base::writeFileAtomic(dir() + "/attn.json", "nope", 0600));
  std::ofstream(home() / ".gemini/settings.json") << "{\"theme\": \"x\"}\n";
  r = run({"attn", "usage", "on", "--gemini-telemetry"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_NE(r.out.find("gemini telemetry: updated"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gemini telemetry: removed"), std::string::npos) << r.out;
  EXPECT_EQ(testsupport::readText(home() / ".gemini/settings.json").find("\"telemetry\""), std::string::npos);

  // "usage off" always takes the setting out, and keeps the log file.
  ASSERT_TRUE(base::writeFileAtomic(dir() + "/attn.json", "{}", 0600));
  ASSERT_EQ(run({"attn", "usage", "on", "--gemini-telemetry"}).exit, 0);
  r = run({"attn", "usage", "off"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("gemini telemetry: removed (backup ")) << r.out;
  EXPECT_NE(r.out.find("  the file " + logFile + " stays; delete it if you like\n"), std::string::npos);
  EXPECT_FALSE(settings().Usage);
  EXPECT_TRUE(fs::exists(logFile));
}

}  // namespace
}  // namespace mossgate::cmd

namespace mossgate::cmd {
namespace {

// A key store holding a fixed answer.
struct FixedKeys : aicu::KeyStore {
  std::expected<std::optional<std::string>, std::string> got;
  std::expected<void, std::string> Clear() const override { return {}; }
  std::expected<std::optional<std::string>, std::string> Get() const override { return got; }
  std::expected<void, std::string> Set(std::string_view) const override { return {}; }
};

constexpr const char* kAssistNote =
    " (summary / troubleshooting from the Mossgate app; the text is shown to you first and sent only to your own AI "
    "provider with your own key)\n";

// Without "attn.json" and "ai.json": the default provider's endpoint and model, the key
// line of the default provider's key store (none in a fresh home without a session bus).
TEST_F(AttnFeature, AIStatusWithoutFiles) {
  const aicu::Settings eff = aicu::Effective({});
  auto r = testing::runHost({"attn", "ai", "status", "--allow-root", "--dir", dir()},
                   {{"HOME", home().string()},
                    {"XDG_DATA_HOME", (home() / "data").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home() / "no-bus").string()}});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, std::string("ai assist: off") + kAssistNote +
                       "key: not set (mossgate-host ai key set, reads the key from stdin)\nprovider: " + eff.BaseURL +
                       " model " + eff.Model + " (ai.json)\n");
  EXPECT_FALSE(fs::exists(dir() + "/attn.json"));
}

TEST_F(AttnFeature, AISwitchKeyLineAndUsage) {
  setMode("off");
  ASSERT_TRUE(aicu::writeAtomic(dir(), "ai.json", R"({"provider":"ollama","model":"llava"})" "\n"));
  FixedKeys keys;
  keys.got = std::optional<std::string>("sk-0123456789abcdefghij");
  testing::Captured cap;
  EXPECT_EQ(cmdAttnAIWith(dir(), {"on"}, cap.io(), keys), 0);
  EXPECT_EQ(cap.out(), std::string("ai assist: on") + kAssistNote + "key: set\nprovider: " +
                           std::string(aicu::ProviderByID("ollama")->BaseURL) + " model llava (ai.json)\n" + kItselfOff);
  EXPECT_TRUE(settings().AiAssist);

  // A key store that cannot be read shows no key; "off" drops the attention line.
  keys.got = std::unexpected(std::string("keychain: locked"));
  testing::Captured off;
  EXPECT_EQ(cmdAttnAIWith(dir(), {"off"}, off.io(), keys), 0);
  EXPECT_NE(off.out().find("key: not set (mossgate-host ai key set, reads the key from stdin)\n"), std::string::npos);
  EXPECT_EQ(off.out().find(kItselfOff), std::string::npos);
  EXPECT_FALSE(settings().AiAssist);

  for (std::vector<std::string> words : {std::vector<std::string>{}, {"maybe"}, {"on", "off"}}) {
    testing::Captured u;
    EXPECT_EQ(cmdAttnAIWith(dir(), words, u.io(), keys), 2);
    EXPECT_EQ(u.err(), "usage: mossgate-host attn ai on|off|status\n");
    EXPECT_EQ(u.out(), "");
  }
}

}  // namespace
}  // namespace mossgate::cmd
