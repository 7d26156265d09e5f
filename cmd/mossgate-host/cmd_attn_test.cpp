#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/mossgate-host/cmd_attn.h"
#include "cmd/mossgate-host/cmd_attn_test_support.h"
#include "cmd/mossgate-host/cmd_test_support.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/auto_setup.h"
#include "pkg/termhost/access/devices_lock_unix.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/attn/switches.h"
#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class AttnCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto d : {".claude", ".codex", ".gemini"}) fs::create_directories(home() / d);
    fs::create_directories(state());
    fs::permissions(state(), fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(home() / ".aider.conf.yml") << "model: x\n";
    std::ofstream(home() / ".codex/config.toml") << "model = \"o3\"\n[profiles.a]\nx = 1";
  }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path state() const { return tmp_.path() / "state"; }
  testing::HostResult run(std::vector<std::string> args) {
    // The common flags go right after the sub-command word, before its positional words.
    args.insert(args.begin() + 2, {"--allow-root", "--dir", state().string()});
    return testing::runHost(args, {{"HOME", home().string()}, {"CODEX_HOME", std::nullopt}, {"PATH", "/usr/bin:/bin"}});
  }
  testsupport::TempDir tmp_;
};

TEST_F(AttnCommand, SetupTwiceUndoRestoresAndFilesParse) {
  // --force: a Claude Code of this user (another test runs one) must not hold ~/.claude.json.
  const std::vector<std::string> all = {"attn",       "setup",      "--agents", " Claude, ,CODEX,gemini,aider",
                                        "--with-mcp", "--force"};
  std::string toml = slurp(home() / ".codex/config.toml");
  ASSERT_TRUE(termhost::WriteAttnSettings(state().string(), [] {
    termhost::AttnSettings s;
    s.Mode = "off";
    return s;
  }()));
  auto first = run(all);
  EXPECT_EQ(first.exit, 0) << first.out << first.err;
  for (auto l : {"claude: updated ", "claude mcp: updated ", "codex: updated ", "codex mcp: updated ",
                 "gemini: updated ", "gemini mcp: updated ", "aider: updated ",
                 "  codex: trust the new hooks once with /hooks inside Codex\n",
                 "attention: on (the daemon applies it within seconds)\n"})
    EXPECT_NE(first.out.find(l), std::string::npos) << l << "\n" << first.out;
  EXPECT_EQ(termhost::ReadAttnSettings(state().string())->Mode, "auto");

  // The agents' own readers: Python's json and tomllib and PyYAML (Debian's python3).
  {
    std::string h = home().string();
    std::string check = "/usr/bin/python3 -c \"import json, tomllib, yaml; h='" + h +
                        "'; [json.load(open(h + f)) for f in ['/.claude/settings.json', '/.claude.json', "
                        "'/.codex/hooks.json', '/.gemini/settings.json']]; "
                        "t = tomllib.load(open(h + '/.codex/config.toml', 'rb')); "
                        "assert t['mcp_servers']['mossgate']['args'][0] == 'mcp'; "
                        "y = yaml.safe_load(open(h + '/.aider.conf.yml')); assert y['notifications'] is True\"";
    EXPECT_EQ(std::system(check.c_str()), 0);
  }

  auto second = run(all);
  EXPECT_EQ(second.exit, 0);
  EXPECT_EQ(second.out.find("updated"), std::string::npos) << second.out;
  EXPECT_NE(second.out.find("codex mcp: unchanged "), std::string::npos);

  auto undo = run({"attn", "setup", "--undo", "--force", "--agents", "claude,codex,gemini,aider"});
  EXPECT_EQ(undo.exit, 0) << undo.err;
  EXPECT_NE(undo.out.find("hook entries removed; attention itself is unchanged"), std::string::npos);
  EXPECT_EQ(slurp(home() / ".codex/config.toml"), toml);
  EXPECT_EQ(slurp(home() / ".aider.conf.yml"), "model: x\n");
}

TEST_F(AttnCommand, SetupProblemsAndDryRunExitCodes) {
  std::ofstream(home() / ".gemini/settings.json") << R"({"mcpServers": {"mossgate": {"command": "/bin/x", "args": []}}})";
  auto r = run({"attn", "setup", "--agents", "gemini", "--with-mcp"});
  EXPECT_EQ(r.exit, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("gemini mcp: error: "), std::string::npos);
  EXPECT_TRUE(r.out.ends_with("problems: gemini-mcp\n")) << r.out;
  auto d = run({"attn", "setup", "--agents", "gemini", "--with-mcp", "--dry-run"});
  EXPECT_EQ(d.exit, 1);
  auto bad = run({"attn", "setup", "--agents", "claude,cursor"});
  EXPECT_EQ(bad.exit, 1);
  EXPECT_NE(bad.err.find("mossgate-host: unknown agent: cursor (claude, codex, gemini, aider)"), std::string::npos);
}

TEST_F(AttnCommand, SwitchesStatusAndUsage) {
  struct {
    std::vector<std::string> args;
    int exit;
    std::string out, errStart;
  } cases[] = {
      {{"attn", "off"}, 0, "attention: off (turned off on this PC) (the daemon applies it within seconds)\n", ""},
      {{"attn", "status"},
       0,
       "attention: off (turned off on this PC) (reports to the server are end-to-end encrypted)\n"
       "attention is turned off on this PC; to turn it back on: mossgate-host attn auto\n",
       ""},
      {{"attn", "on"}, 0, "attention: on (the daemon applies it within seconds)\n", ""},
      {{"attn", "bogus"}, 2, "", "mossgate-host attn: unknown subcommand bogus\n"},
      {{"attn", "hooks", "vim"}, 2, "", "usage: mossgate-host attn hooks claude|codex|gemini|aider\n"},
  };
  for (auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit, c.exit) << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << c.args[1] << ": " << r.err;
  }
  auto none = testing::runHost({"attn"});
  EXPECT_EQ(none.exit, 2);
  EXPECT_TRUE(none.err.starts_with("usage: mossgate-host attn status [--json]"));
  EXPECT_EQ(std::count(none.err.begin(), none.err.end(), '\n'), 9);

  auto js = run({"attn", "status", "--json"});
  EXPECT_EQ(js.exit, 0);
  auto doc = base::parseJSON(js.out);
  ASSERT_TRUE(doc) << js.out;
  EXPECT_EQ((*doc)["mode"], "on");
  EXPECT_EQ((*doc)["agents"].size(), 3u);
  EXPECT_FALSE(doc->contains("autoSetup"));
  EXPECT_EQ((*doc)["notice"], false);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "hookToken", "socket", "binary", "dir", "agents", "mode",
                                            "effective", "notice"}));

  std::ofstream(state() / "attn.hooktoken") << "x";
  run({"attn", "off"});
  EXPECT_FALSE(fs::exists(state() / "attn.hooktoken"));
  auto hooks = run({"attn", "hooks", "codex"});
  EXPECT_EQ(hooks.exit, 0);
  EXPECT_NE(hooks.out.find("hook --agent codex --dir "), std::string::npos);
  EXPECT_EQ(hooks.err, "attention is turned off on this PC; to turn it back on: mossgate-host attn auto\n");
}

// The master switch words, the key trigger and the notice, in order on one state
// directory; then the same words with an attn.json that does not parse.
TEST_F(AttnCommand, MasterSwitchTable) {
  const std::string onStatus = "attention: on (reports to the server are end-to-end encrypted)\n";
  struct {
    std::vector<std::string> args;
    int exit;
    std::string out, err, mode;
  } cases[] = {
      {{"attn", "auto"}, 0, "attention: on (automatic: agents are set up by the daemon) (the daemon applies it within seconds)\n", "", "auto"},
      {{"attn", "status"}, 0, "attention: on (automatic: agents are set up by the daemon) (reports to the server are end-to-end encrypted)\n", "", "auto"},
      {{"attn", "on"}, 0, "attention: on (the daemon applies it within seconds)\n", "", "on"},
      {{"attn", "status"}, 0, onStatus, "", "on"},
      {{"attn", "notice-ack"}, 0, "", "", "on"},
      {{"attn", "rotate-key"}, 0, "the attention key is replaced within seconds; open the terminal once from each browser / phone to read the inbox again\n", "", "on"},
      {{"attn", "hooks"}, 2, "", "usage: mossgate-host attn hooks claude|codex|gemini|aider\n", "on"},
      {{"attn", "status", "--nope"}, 2, "", "flag provided but not defined: -nope\n", "on"},
      {{"attn", "off"}, 0, "attention: off (turned off on this PC) (the daemon applies it within seconds)\n", "", "off"},
  };
  for (const auto& c : cases) {
    auto r = run(c.args);
    const std::string name = c.args[1] + (c.args.size() > 2 ? " " + c.args[2] : "");
    EXPECT_EQ(r.exit, c.exit) << name << r.err;
    EXPECT_EQ(r.out, c.out) << name;
    EXPECT_TRUE(r.err.starts_with(c.err)) << name << ": " << r.err;
    EXPECT_EQ(termhost::ReadAttnSettings(state().string())->ModeOf(), c.mode) << name;
  }
  EXPECT_TRUE(fs::exists(state() / "attn_rotate"));

  // An attn.json that does not parse: the switch words refuse and keep it; the status
  // reads as all zero (mode off).
  ASSERT_TRUE(base::writeFileAtomic((state() / "attn.json").string(), "{\"mode\":", 0600));
  for (auto w : {"on", "off", "auto"}) {
    auto r = run({"attn", w});
    EXPECT_EQ(r.exit, 1) << w;
    EXPECT_TRUE(r.err.starts_with("mossgate-host: attn.json is not readable: ")) << r.err;
    EXPECT_EQ(slurp(state() / "attn.json"), "{\"mode\":");
  }
  auto st = run({"attn", "status"});
  EXPECT_EQ(st.exit, 0);
  EXPECT_TRUE(st.out.starts_with("attention: off (turned off on this PC)")) << st.out;
  auto js = base::parseJSON(run({"attn", "status", "--json"}).out);
  ASSERT_TRUE(js);
  EXPECT_EQ((*js)["mode"], "off");
  EXPECT_EQ((*js)["enabled"], false);
}

TEST_F(AttnCommand, StatusNamesAStateDirectoryTheHooksCannotUse) {
  ASSERT_EQ(run({"attn", "on"}).exit, 0);
  fs::permissions(state(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace);
  const std::string problem = "the config directory " + state().string() +
                              " is not used for hooks: other users have access to it (mode -rwxr-x---; chmod 700 it)";
  auto text = run({"attn", "status"});
  EXPECT_EQ(text.out,
            "attention: on (reports to the server are end-to-end encrypted)\n"
            "agents outside Mossgate shells: off, " + problem + "\n");
  auto js = run({"attn", "status", "--json"});
  auto doc = base::parseJSON(js.out);
  ASSERT_TRUE(doc) << js.out;
  EXPECT_EQ((*doc)["hookDirProblem"], problem);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc->items()) keys.push_back(k);
  EXPECT_EQ(keys[6], "hookDirProblem");
  EXPECT_EQ(keys[7], "mode");

  // Turned off: the off line instead, and no problem in the JSON.
  ASSERT_EQ(run({"attn", "off"}).exit, 0);
  EXPECT_EQ(run({"attn", "status"}).out.find("agents outside"), std::string::npos);
  EXPECT_FALSE(base::parseJSON(run({"attn", "status", "--json"}).out)->contains("hookDirProblem"));
}

TEST_F(AttnCommand, StatusListsDeferredAgentsInOrder) {
  ASSERT_EQ(run({"attn", "auto"}).exit, 0);
  termhost::AttnAutoState st;
  st.Setup = "partial";
  st.Notice = "pending";
  st.Deferred = {{"codex", "error: x"}, {"*", "no home"}, {"claude", "claude_running"}};
  ASSERT_TRUE(termhost::WriteAttnAuto(state().string(), st));
  auto r = run({"attn", "status"});
  EXPECT_EQ(r.out,
            "attention: on (automatic: agents are set up by the daemon) (reports to the server are end-to-end "
            "encrypted)\n"
            "AI agent alerts are on for this PC — turn off in Settings (or: mossgate-host attn off)\n"
            "  *: hooks left for later (no home); retried every 10 minutes, or run mossgate-host attn setup\n"
            "  claude: hooks left for later (claude_running); retried every 10 minutes, or run mossgate-host attn "
            "setup\n"
            "  codex: hooks left for later (error: x); retried every 10 minutes, or run mossgate-host attn setup\n");
  auto doc = *base::parseJSON(run({"attn", "status", "--json"}).out);
  EXPECT_EQ(doc["autoSetup"]["state"], "partial");
  EXPECT_EQ(doc["autoSetup"]["deferred"]["claude"], "claude_running");
  EXPECT_EQ(doc["notice"], true);
  ASSERT_EQ(run({"attn", "notice-ack"}).exit, 0);
  EXPECT_EQ(termhost::ReadAttnAuto(state().string()).first.Notice, "shown");
}

// A state directory that may not be written into a hook command (a space in its path):
// setup warns and writes the hooks without --dir; undo does not warn.
TEST_F(AttnCommand, SetupWithAnUnsafeStateDirectoryWritesHooksWithoutDir) {
  const fs::path spaced = tmp_.path() / "my state";
  fs::create_directories(spaced);
  const std::map<std::string, std::optional<std::string>> env{
      {"HOME", home().string()}, {"CODEX_HOME", std::nullopt}, {"PATH", "/usr/bin:/bin"}};
  auto r = testing::runHost({"attn", "setup", "--allow-root", "--dir", spaced.string(), "--agents", "gemini"}, env);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(r.err.starts_with("warning: ")) << r.err;
  EXPECT_NE(r.err.find("; the hooks are written without --dir, so an agent finds this daemon only with the same "
                       "XDG_CONFIG_HOME / MOSSGATE_HOST_DIR as it has\n"),
            std::string::npos)
      << r.err;
  const std::string settings = slurp(home() / ".gemini/settings.json");
  EXPECT_NE(settings.find(" hook --agent gemini\""), std::string::npos) << settings;
  EXPECT_EQ(settings.find("--dir"), std::string::npos) << settings;
  auto undo = testing::runHost(
      {"attn", "setup", "--allow-root", "--dir", spaced.string(), "--agents", "gemini", "--undo"}, env);
  EXPECT_EQ(undo.exit, 0);
  EXPECT_EQ(undo.err, "");
}

// With the takeover switch on, setup adds the MCP server entries without --with-mcp.
TEST_F(AttnCommand, TakeoverSwitchAddsTheMCPEntries) {
  auto plain = run({"attn", "setup", "--agents", "gemini"});
  EXPECT_EQ(plain.out.find("gemini mcp"), std::string::npos) << plain.out;
  ASSERT_TRUE(termhost::WriteAttnTkoSwitch(state().string(), true));
  auto r = run({"attn", "setup", "--agents", "gemini"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_NE(r.out.find("gemini mcp: updated "), std::string::npos) << r.out;
}

// The daemon's automatic setup step, run in this process with the lookups pointed at the
// fixture.
class AttnAutoStep : public AttnCommand {
 protected:
  void SetUp() override {
    AttnCommand::SetUp();
    if (const char* c = std::getenv("CODEX_HOME")) codexHome_ = c;
    ::unsetenv("CODEX_HOME");
    saved_ = attnHostOps();
    auto& ops = attnHostOps();
    ops.Home = [this]() -> std::expected<std::string, std::string> { return home().string(); };
    ops.HookBinary = []() -> std::expected<std::string, std::string> { return std::string(MG_HOST_BINARY); };
    ops.LookPath = nullptr;
    ops.ClaudeRunning = [this] { return claudeRunning_; };
  }
  void TearDown() override {
    attnHostOps() = saved_;
    if (codexHome_) ::setenv("CODEX_HOME", codexHome_->c_str(), 1);
  }
  AttnHostOps saved_;
  std::optional<std::string> codexHome_;
  bool claudeRunning_ = false;
};

TEST_F(AttnAutoStep, DefersClaudeWhileItRunsAndAddsMCPOnlyWithTakeover) {
  const std::string dir = state().string();
  claudeRunning_ = true;
  auto step = attnAutoSetup(dir);
  auto r = step({});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (std::map<std::string, std::string>{{"claude", "claude_running"}, {"codex", ""}, {"gemini", ""}}));
  EXPECT_FALSE(fs::exists(home() / ".claude/settings.json"));
  EXPECT_TRUE(fs::exists(home() / ".codex/hooks.json"));
  EXPECT_EQ(slurp(home() / ".codex/config.toml").find("mcp_servers"), std::string::npos) << "takeover is off";

  // Takeover on, Claude Code gone: the deferred agent is set up with its MCP entry; a
  // refused edit of one agent becomes its reason, cut to 160 bytes.
  claudeRunning_ = false;
  ASSERT_TRUE(termhost::WriteAttnTkoSwitch(dir, true));
  std::ofstream(home() / ".codex/config.toml", std::ios::app) << "\n[mcp_servers.mossgate]\ncommand = \"/opt/x\"\n";
  r = step({"claude", "codex"});
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ(r->at("claude"), "");
  EXPECT_TRUE(r->at("codex").starts_with("error: " + (home() / ".codex/config.toml").string() +
                                         " already defines mcp_servers.mossgate"))
      << r->at("codex");
  EXPECT_EQ(r->at("codex").size(), 7u + 160u);
  EXPECT_NE(slurp(home() / ".claude.json").find("\"mossgate\""), std::string::npos);
  EXPECT_NE(slurp(home() / ".claude/settings.json").find(" hook --agent claude --dir "), std::string::npos);

  // A failure of the whole step (no home directory) is its error.
  attnHostOps().Home = []() -> std::expected<std::string, std::string> { return std::unexpected("no home"); };
  auto bad = step({});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no home");
}

// The real coding-agent CLIs from npm (test/harness) read the MCP entries that setup
// writes. Skipped where the harness's node_modules lack them, except in CI.
TEST_F(AttnCommand, AgentCLIsListOurMCPServer) {
  const fs::path bin = testsupport::harnessDir() / "node_modules" / ".bin";
  for (auto cli : {"claude", "codex", "gemini"})
    if (!fs::exists(bin / cli)) {
      if (std::getenv("CI")) FAIL() << (bin / cli) << " is missing: scripts/setup.sh runs npm ci";
      GTEST_SKIP() << (bin / cli) << " is missing (npm ci in test/harness)";
    }
  std::string toml = slurp(home() / ".codex/config.toml");
  auto setup = run({"attn", "setup", "--agents", "claude,codex,gemini", "--with-mcp", "--force"});
  ASSERT_EQ(setup.exit, 0) << setup.out << setup.err;
  const std::string ours = std::string(MG_HOST_BINARY) + " mcp --dir " + fs::canonical(state()).string();

  // Offline: no login, no update checks, no telemetry, and a proxy that refuses every
  // connection in case one of them tries anyway.
  const std::string env = "env -i PATH=/usr/bin:/bin HOME='" + home().string() + "' CODEX_HOME='" +
                          (home() / ".codex").string() +
                          "' HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 NO_PROXY= "
                          "DISABLE_AUTOUPDATER=1 CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_TELEMETRY=1 "
                          "DISABLE_ERROR_REPORTING=1 GEMINI_CLI_NO_RELAUNCH=1 ";
  auto cli = [&](const std::string& args) {
    const fs::path out = tmp_.path() / "cli.out", err = tmp_.path() / "cli.err";
    const auto sp = args.find(' ');
    std::string cmd = "cd '" + home().string() + "' && timeout 120 " + env + "'" + (bin / args.substr(0, sp)).string() +
                      "'" + args.substr(sp) + " </dev/null >'" + out.string() + "' 2>'" + err.string() + "'";
    int rc = std::system(cmd.c_str());
    if (rc != 0) ADD_FAILURE() << args << ": " << rc << "\n" << slurp(out) << slurp(err);
    return std::make_tuple(rc, slurp(out), slurp(err));
  };
  auto [crc, claude, claudeErr] = cli("claude mcp list");
  EXPECT_EQ(crc, 0) << claude;
  EXPECT_NE(claude.find("mossgate: " + ours), std::string::npos) << claude;
  // Claude Code starts the server and finishes its handshake.
  EXPECT_NE(claude.find("mossgate: " + ours + " - \u2714 Connected"), std::string::npos) << claude;

  // Each agent's entry carries its tool time-out, above the longest ask (30 minutes):
  // Claude Code shows it in milliseconds.
  auto [cgrc, claudeGet, claudeGetErr] = cli("claude mcp get mossgate");
  EXPECT_EQ(cgrc, 0) << claudeGet << claudeGetErr;
  EXPECT_NE(claudeGet.find("Timeout: 1860000ms"), std::string::npos) << claudeGet;

  // Gemini CLI writes its listing to standard error.
  auto [grc, geminiOut, gemini] = cli("gemini mcp list");
  EXPECT_EQ(grc, 0) << gemini;
  EXPECT_NE(gemini.find("mossgate: " + ours), std::string::npos) << gemini;
  // Gemini CLI's own writer puts the same time-out under the same key.
  auto [parc, probeOut, probeErr] = cli("gemini mcp add -s user --timeout 1860000 probe /bin/true");
  EXPECT_EQ(parc, 0) << probeOut << probeErr;
  {
    auto g = base::parseJSON(slurp(home() / ".gemini/settings.json"));
    ASSERT_TRUE(g && g->contains("mcpServers"));
    const base::Json& servers = (*g)["mcpServers"];
    ASSERT_TRUE(servers.contains("probe") && servers.contains("mossgate")) << servers.dump();
    EXPECT_EQ(servers["mossgate"]["timeout"], servers["probe"]["timeout"]) << servers.dump();
  }
  auto [prrc, removedOut, removedErr] = cli("gemini mcp remove -s user probe");
  EXPECT_EQ(prrc, 0) << removedOut << removedErr;

  auto [xrc, codexOut, codexErr] = cli("codex mcp list --json");
  EXPECT_EQ(xrc, 0) << codexOut;
  auto list = base::parseJSON(codexOut);
  ASSERT_TRUE(list && list->is_array()) << codexOut;
  bool found = false;
  for (const auto& s : *list)
    if (s.value("name", "") == "mossgate") {
      found = true;
      EXPECT_EQ(s["transport"]["command"], MG_HOST_BINARY);
      EXPECT_EQ(s["transport"]["args"], base::Json::parse(R"(["mcp", "--dir", ")" +
                                                          fs::canonical(state()).string() + "\"]"));
      EXPECT_EQ(s.value("tool_timeout_sec", 0.0), 1860.0) << s.dump();
    }
  EXPECT_TRUE(found) << codexOut;

  // Codex adds its own server: it lands inside our marked block. Undo still takes only
  // our entry out and keeps Codex's.
  auto [arc, added, addErr] = cli("codex mcp add other -- /bin/true");
  ASSERT_EQ(arc, 0) << added;
  const std::string withOther = slurp(home() / ".codex/config.toml");
  ASSERT_LT(withOther.find("[mcp_servers.other]"), withOther.find("# mossgate-host: end")) << withOther;
  auto undo = run({"attn", "setup", "--undo", "--force", "--agents", "claude,codex,gemini"});
  EXPECT_EQ(undo.exit, 0) << undo.out << undo.err;
  const std::string after = slurp(home() / ".codex/config.toml");
  EXPECT_EQ(after.find("mossgate"), std::string::npos) << after;
  EXPECT_TRUE(after.starts_with(toml)) << after;
  EXPECT_NE(after.find("[mcp_servers.other]\ncommand = \"/bin/true\""), std::string::npos) << after;
  auto [lrc, listed, listErr] = cli("codex mcp list --json");
  EXPECT_EQ(lrc, 0);
  EXPECT_EQ(listed.find("\"mossgate\""), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"other\""), std::string::npos) << listed;
}

// Every attn command that changes "attn.json" reads, changes and writes it under the
// file's lock: a switch that the daemon writes while the command runs (here, while the
// test holds the lock the way the daemon's writer does) is kept beside the command's own.
class AttnRace : public testing::AttnCmdTest {};

TEST_F(AttnRace, ChangesKeepASwitchTheDaemonWritesMeanwhile) {
  using termhost::AttnSettings;
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const AttnSettings&)> did;
  };
  const std::string ws = home().string();
  const std::vector<Case> cases = {
      {{"attn", "on"}, [](const AttnSettings& s) { return s.Mode == "on"; }},
      {{"attn", "share-counts", "on"}, [](const AttnSettings& s) { return s.ShareCounts; }},
      {{"attn", "git", "on"}, [](const AttnSettings& s) { return s.GitActions; }},
      {{"attn", "git", "hooks", "on"}, [](const AttnSettings& s) { return s.GitCommitHooks; }},
      {{"attn", "changes", "on"}, [](const AttnSettings& s) { return s.ChangesView; }},
      {{"attn", "runs", "on"}, [](const AttnSettings& s) { return s.Runs; }},
      {{"attn", "workspace", "add", ws},
       [ws](const AttnSettings& s) { return s.Workspaces.size() == 1 && s.Workspaces[0] == ws; }},
      {{"attn", "snapshot", "on"}, [](const AttnSettings& s) { return s.SnapshotOnStart; }},
      {{"attn", "monitor", "on"}, [](const AttnSettings& s) { return s.Monitor; }},
      {{"attn", "max-agents", "5"}, [](const AttnSettings& s) { return s.MaxAgents == 5; }},
      {{"attn", "security", "on"}, [](const AttnSettings& s) { return s.Security; }},
      {{"attn", "exec-allow", "add", "make"},
       [](const AttnSettings& s) { return s.ExecAllow == std::vector<std::string>{"make"}; }},
      {{"attn", "mcp-mode", "trust"}, [](const AttnSettings& s) { return s.McpMode == "trust"; }},
      {{"attn", "phone-actions", "on"}, [](const AttnSettings& s) { return s.PhoneActions; }},
      {{"attn", "tasks", "on"}, [](const AttnSettings& s) { return s.Tasks; }},
      {{"attn", "tasks", "allow-key", "0123456789abcdef"},
       [](const AttnSettings& s) { return s.TasksCliKeys == std::vector<std::string>{"0123456789abcdef"}; }},
  };
  const std::string lockPath = (state() / "attn.lock").string();
  const std::string file = (state() / "attn.json").string();
  for (const Case& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    SCOPED_TRACE(name);
    ASSERT_TRUE(termhost::WriteAttnSettings(dir(), AttnSettings{.Mode = "auto"}));
    auto lock = termhost::lockFile(lockPath, std::chrono::seconds(5));
    ASSERT_TRUE(lock) << lock.error();
    auto cmd = std::async(std::launch::async, [&] { return run(c.args); });
    // The command starts and waits for the lock (an unguarded one has read the file by now).
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    AttnSettings daemon = settings();
    daemon.CodeTermRO = true;
    ASSERT_TRUE(base::writeFileAtomic(file, termhost::encodeAttnSettings(daemon), 0600));
    lock->release();
    const testing::HostResult r = cmd.get();
    ASSERT_EQ(r.exit, 0) << r.err;
    const AttnSettings after = settings();
    EXPECT_TRUE(c.did(after)) << r.out;
    EXPECT_TRUE(after.CodeTermRO) << "the daemon's switch was lost";
  }
}

// The Claude probe reads the process table itself: a "ps" first in PATH that notes its
// runs is never started, and a process of this user named claude is found.
TEST(ClaudeProbe, ReadsTheProcessTableAndStartsNoPs) {
  testsupport::TempDir tmp;
  const std::string bin = tmp.str() + "/bin", ran = tmp.str() + "/ps-ran";
  fs::create_directories(bin);
  testsupport::writeText(bin + "/ps", "#!/bin/sh\necho \"$*\" >>'" + ran + "'\n");
  fs::permissions(bin + "/ps", fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  testsupport::ScopedEnv path("PATH", bin + ":" + (old ? old : "/usr/bin:/bin"));
  // sleep started under the name "claude".
  pid_t pid = 0;
  char arg0[] = "claude", arg1[] = "30";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  const bool running = claudeCodeRunning();
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_TRUE(running);
  EXPECT_FALSE(fs::exists(ran)) << "ps ran: " << testsupport::readText(ran);
}

}  // namespace
}  // namespace mossgate::cmd
