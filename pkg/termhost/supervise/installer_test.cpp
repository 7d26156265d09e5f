#include "pkg/termhost/supervise/installer.h"

#include <gtest/gtest.h>

#include "test/support/tempdir.h"
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;

void spit(const std::string& p, const std::string& s) {
  fs::create_directories(fs::path(p).parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/attninstXXXXXX";
    home = mkdtemp(tmpl);
    ::unsetenv("CODEX_HOME");
    for (auto d : {"/.claude", "/.codex", "/.gemini"}) fs::create_directories(home + d);
  }
  void TearDown() override { fs::remove_all(home); }
  AttnSetupOpts opts(std::vector<std::string> agents = {}) {
    AttnSetupOpts o;
    o.Home = home;
    o.Bin = "/usr/local/bin/mossgate-host";
    o.Dir = "/var/lib/mg";
    o.Agents = std::move(agents);
    return o;
  }
  std::string home;
};

std::vector<std::string> statuses(const std::vector<AttnSetupResult>& rs) {
  std::vector<std::string> out;
  for (auto& r : rs) out.push_back(r.Agent + (r.Part.empty() ? "" : "/" + r.Part) + "=" + r.Status);
  return out;
}

TEST(AttnInstallPaths, SafePathsAndPattern) {
  EXPECT_TRUE(AttnSafeBinPath("/usr/bin/mossgate-host"));
  EXPECT_EQ(AttnSafeBinPath("bin/mossgate-host").error(), "the mossgate-host path is not absolute: bin/mossgate-host");
  EXPECT_EQ(AttnSafeBinPath("/my bin/mossgate-host").error(),
            "the mossgate-host path has spaces or shell characters; install it at a plain path: /my bin/mossgate-host");
  EXPECT_EQ(AttnSafeBinPath("/usr/bin/mg").error(), "the binary is not named mossgate-host: /usr/bin/mg");
  EXPECT_FALSE(AttnSafeDirPath("/a;b"));
  struct {
    const char* cmd;
    std::optional<std::string> dir;
  } cases[] = {
      {"/usr/bin/mossgate-host hook --agent claude", ""},
      {"mossgate-host hook --agent aider --no-stdin", ""},
      {"/x/mossgate-host hook --agent codex --dir /d/e", "/d/e"},
      {"/x/mossgate-host hook --agent other", std::nullopt},
      {"/x/other hook --agent claude", std::nullopt},
      {"/x/mossgate-host hook --agent claude --dir rel", std::nullopt},
      {"/x/mossgate-host hook --agent claude; rm -rf /", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(attnOurHookDir(c.cmd), c.dir) << c.cmd;
}

TEST(AttnInstallPaths, ClaudeRunningAndCodexHome) {
  EXPECT_TRUE(AttnClaudeRunningIn("0 init\n1000 /usr/bin/claude --resume\n", 1000));
  EXPECT_TRUE(AttnClaudeRunningIn("1000 node /x/@anthropic-ai/claude-code/cli.js\n", 1000));
  EXPECT_FALSE(AttnClaudeRunningIn("1001 claude\n1000 vim claude\n", 1000));
  ::setenv("CODEX_HOME", "relative/dir", 1);
  EXPECT_EQ(attnCodexDir("/h"), "/h/.codex");
  ::setenv("CODEX_HOME", "/opt/cx", 1);
  EXPECT_EQ(attnCodexDir("/h"), "/opt/cx");
  EXPECT_EQ(AttnSetupFile("/h", "codex"), "/opt/cx/hooks.json");
  ::unsetenv("CODEX_HOME");
}

TEST_F(Install, ClaudeKeepsUserHooksAndAppendsInTableOrder) {
  std::string f = home + "/.claude/settings.json";
  spit(f, R"({"model": "x", "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/bin/notify"}]}]}, "z": 1})");
  auto [rs, err] = AttnSetup(opts({"claude"}));
  ASSERT_FALSE(err);
  EXPECT_EQ(statuses(rs), std::vector<std::string>{"claude=updated"});
  auto v = ojParse(testsupport::readText(f));
  ASSERT_TRUE(v);
  const ojObj& hooks = v->obj().get("hooks")->obj();
  EXPECT_EQ(v->obj().keys, (std::vector<std::string>{"model", "hooks", "z"}));
  EXPECT_EQ(hooks.keys, (std::vector<std::string>{"Stop", "PermissionRequest", "Notification", "UserPromptSubmit",
                                                   "PostToolUse", "StopFailure"}));
  EXPECT_EQ(hooks.get("Stop")->list().size(), 2u);
  EXPECT_EQ(hooks.get("PermissionRequest")->list()[0].obj().keys, (std::vector<std::string>{"matcher", "hooks"}));
  EXPECT_EQ(ojEncode(hooks.get("PermissionRequest")->list()[0].obj().get("hooks")->list()[0]),
            "{\n  \"type\": \"command\",\n  \"command\": \"/usr/local/bin/mossgate-host hook --agent claude --dir "
            "/var/lib/mg\",\n  \"timeout\": 120\n}\n");
  EXPECT_TRUE(AttnHooksInstalled(home, "claude", "/usr/local/bin/mossgate-host", "/var/lib/mg"));
  EXPECT_FALSE(AttnHooksDirMismatch(home, "claude", "/var/lib/mg"));
  EXPECT_TRUE(AttnHooksDirMismatch(home, "claude", ""));
  // A second run changes nothing; undo leaves the user's hook and the other keys.
  EXPECT_EQ(statuses(AttnSetup(opts({"claude"})).first), std::vector<std::string>{"claude=unchanged"});
  auto o = opts({"claude"});
  o.Undo = true;
  EXPECT_EQ(statuses(AttnSetup(o).first), (std::vector<std::string>{"claude=removed", "claude/mcp=unchanged"}));
  auto after = ojParse(testsupport::readText(f));
  EXPECT_EQ(ojEncode(*after), ojEncode(*ojParse(
                                  R"({"model": "x", "hooks": {"Stop": [{"hooks": [{"type": "command", "command": "/bin/notify"}]}]}, "z": 1})")));
}

TEST_F(Install, StaleEntriesReplacedAndGeminiLayout) {
  std::string f = home + "/.gemini/settings.json";
  spit(f, R"({"hooks": {"AfterTool": [{"matcher": "x", "hooks": [
      {"type": "command", "command": "/old/mossgate-host hook --agent gemini --dir /other"},
      {"type": "command", "command": "/bin/mine"}]}]}})");
  auto [rs, err] = AttnSetup(opts({"gemini"}));
  EXPECT_EQ(statuses(rs), std::vector<std::string>{"gemini=updated"});
  auto v = ojParse(testsupport::readText(f));
  const ojObj& hooks = v->obj().get("hooks")->obj();
  auto& at = hooks.get("AfterTool")->list();
  ASSERT_EQ(at.size(), 2u);
  EXPECT_EQ(at[0].obj().get("hooks")->list().size(), 1u);  // the user's hook stays, with its matcher
  EXPECT_EQ(at[1].obj().get("hooks")->list()[0].obj().keys,
            (std::vector<std::string>{"name", "type", "command", "timeout"}));
  EXPECT_FALSE(AttnHooksDirMismatch(home, "gemini", "/var/lib/mg"));
}

TEST_F(Install, RefusalsAndUnknownAgent) {
  spit(home + "/.claude/settings.json", R"({"hooks": []})");
  spit(home + "/.codex/hooks.json", R"({"hooks": {"Stop": {}}})");
  auto [rs, err] = AttnSetup(opts({"claude", "codex", "cursor"}));
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].Status, "error");
  EXPECT_EQ(rs[0].Message, home + "/.claude/settings.json: \"hooks\" is not an object (left as it is)");
  EXPECT_EQ(rs[1].Message, home + "/.codex/hooks.json: \"hooks.Stop\" is not a list (left as it is)");
  EXPECT_EQ(err, "unknown agent: cursor (claude, codex, gemini, aider)");
  auto o = opts();
  o.Bin = "/my bin/mossgate-host";
  auto [rs2, err2] = AttnSetup(o);
  EXPECT_TRUE(rs2.empty());
  EXPECT_TRUE(err2);
  EXPECT_EQ(testsupport::readText(home + "/.claude/settings.json"), R"({"hooks": []})");
}

TEST_F(Install, NotInstalledUndoUnchangedAndDryRun) {
  fs::remove_all(home + "/.gemini");
  auto [rs, err] = AttnSetup(opts({"gemini"}));
  EXPECT_EQ(statuses(rs), std::vector<std::string>{"gemini=not_installed"});
  auto u = opts({"gemini", "aider"});
  u.Undo = true;
  EXPECT_EQ(statuses(AttnSetup(u).first),
            (std::vector<std::string>{"gemini=unchanged", "gemini/mcp=unchanged", "aider=unchanged"}));
  std::ostringstream out;
  auto d = opts({"codex"});
  d.DryRun = true;
  d.Out = &out;
  EXPECT_EQ(statuses(AttnSetup(d).first), std::vector<std::string>{"codex=would_update"});
  EXPECT_FALSE(fs::exists(home + "/.codex/hooks.json"));
  EXPECT_NE(out.str().find("+"), std::string::npos);
}

TEST_F(Install, AiderLines) {
  std::string f = home + "/.aider.conf.yml";
  spit(f, "model: gpt\n");
  auto [rs, err] = AttnSetup(opts({"aider"}));
  EXPECT_EQ(statuses(rs), std::vector<std::string>{"aider=updated"});
  EXPECT_EQ(testsupport::readText(f),
            "model: gpt\nnotifications: true  # mossgate-host\nnotifications-command: /usr/local/bin/mossgate-host hook "
            "--agent aider --dir /var/lib/mg --no-stdin  # mossgate-host\n");
  EXPECT_EQ(AttnSetup(opts({"aider"})).first[0].Status, "unchanged");
  auto u = opts({"aider"});
  u.Undo = true;
  EXPECT_EQ(AttnSetup(u).first[0].Status, "removed");
  EXPECT_EQ(testsupport::readText(f), "model: gpt\n");
  spit(f, "notifications-command: say done\n");
  auto r = AttnSetup(opts({"aider"})).first[0];
  EXPECT_EQ(r.Status, "error");
  EXPECT_NE(r.Message.find("already sets notifications-command"), std::string::npos);
  spit(f, "- a\n");
  EXPECT_EQ(AttnSetup(opts({"aider"})).first[0].Message, f + " is not a plain YAML mapping (left as it is)");
}

TEST_F(Install, MCPEntriesForeignRefusedAndCodexUndoRestoresBytes) {
  std::string toml = "model = \"o3\"\n[profiles.x]\nname = '''\n# mossgate-host: end\n'''";
  spit(home + "/.codex/config.toml", toml);
  spit(home + "/.claude.json", R"({"numStartups": 3})");
  auto o = opts({"claude", "codex", "gemini"});
  o.MCP = true;
  auto [rs, err] = AttnSetup(o);
  EXPECT_EQ(statuses(rs), (std::vector<std::string>{"claude=updated", "claude/mcp=updated", "codex=updated",
                                                    "codex/mcp=updated", "gemini=updated", "gemini/mcp=updated"}));
  std::string written = testsupport::readText(home + "/.codex/config.toml");
  EXPECT_EQ(written, toml + "\n\n" + attnCodexBlockSep(o.Bin, o.Dir, 2));
  auto claude = ojParse(testsupport::readText(home + "/.claude.json"));
  EXPECT_EQ(ojEncode(*claude->obj().get("mcpServers")->obj().get("mossgate")),
            ojEncode(attnMCPJSONEntry("claude", o.Bin, o.Dir)));
  auto again = AttnSetup(o).first;
  for (auto& r : again) EXPECT_EQ(r.Status, "unchanged") << r.Agent << r.Part << r.Message;

  // Codex adds a table of its own inside our block: undo still works and keeps it.
  spit(home + "/.codex/config.toml",
       written.substr(0, written.rfind("# mossgate-host: end")) +
           "\n[mcp_servers.mossgate.tools.x]\nenabled = true\n[other]\nk = 1\n# mossgate-host: end\n");
  auto u = opts({"codex"});
  u.Undo = true;
  auto ur = AttnSetup(u).first;
  EXPECT_EQ(statuses(ur), (std::vector<std::string>{"codex=removed", "codex/mcp=removed"}));
  EXPECT_EQ(testsupport::readText(home + "/.codex/config.toml"), toml + "\n\n[other]\nk = 1\n");

  // A clean install and undo gives the bytes back.
  spit(home + "/.codex/config.toml", toml);
  AttnSetup(o);
  AttnSetup(u);
  EXPECT_EQ(testsupport::readText(home + "/.codex/config.toml"), toml);

  // Foreign entries of the same name are refused.
  spit(home + "/.gemini/settings.json", R"({"mcpServers": {"mossgate": {"command": "/bin/evil", "args": []}}})");
  spit(home + "/.codex/config.toml", "[mcp_servers.mossgate]\ncommand = \"x\"\n");
  auto fr = AttnSetup(o).first;
  EXPECT_EQ(fr[3].Status, "error");
  EXPECT_NE(fr[3].Message.find("already defines mcp_servers.mossgate"), std::string::npos);
  EXPECT_EQ(fr[5].Message, home + "/.gemini/settings.json: an MCP server named \"mossgate\" exists and is not "
                                  "Mossgate's (left as it is)");
  EXPECT_EQ(testsupport::readText(home + "/.codex/config.toml"), "[mcp_servers.mossgate]\ncommand = \"x\"\n");
}

// Every MCP entry carries its agent's tool time-out (Codex in seconds, the JSON entries
// in milliseconds); entries written before it existed are still ours: setup brings them
// up to date and undo removes them.
TEST_F(Install, MCPEntriesCarryTheToolTimeoutAndOlderOnesStayOurs) {
  auto o = opts({"claude", "codex", "gemini"});
  o.MCP = true;
  ASSERT_EQ(statuses(AttnSetup(o).first),
            (std::vector<std::string>{"claude=updated", "claude/mcp=updated", "codex=updated", "codex/mcp=updated",
                                      "gemini=updated", "gemini/mcp=updated"}));
  const std::string toml = testsupport::readText(home + "/.codex/config.toml");
  EXPECT_NE(toml.find("args = [\"mcp\", \"--dir\", \"/var/lib/mg\"]\ntool_timeout_sec = 1860\n# mossgate-host: end\n"),
            std::string::npos)
      << toml;
  for (const char* f : {"/.claude.json", "/.gemini/settings.json"}) {
    const std::string j = testsupport::readText(home + f);
    EXPECT_NE(j.find("\"timeout\": 1860000"), std::string::npos) << f << j;
  }

  // As an earlier version wrote them: no time-out.
  const std::string oldBlock =
      std::string("# mossgate-host: begin (MCP server for browser takeover; mossgate-host attn setup --undo removes "
                  "it)\n[mcp_servers.mossgate]\ncommand = \"/usr/local/bin/mossgate-host\"\nargs = [\"mcp\", \"--dir\", "
                  "\"/var/lib/mg\"]\n# mossgate-host: end\n");
  const std::string oldEntry =
      R"({"mcpServers": {"mossgate": {"command": "/usr/local/bin/mossgate-host", "args": ["mcp", "--dir", "/var/lib/mg"]}}})";
  auto writeOld = [&] {
    spit(home + "/.codex/config.toml", oldBlock);
    spit(home + "/.claude.json", oldEntry);
    spit(home + "/.gemini/settings.json", oldEntry);
  };
  auto u = opts({"claude", "codex", "gemini"});
  u.Undo = true;
  writeOld();
  auto ur = AttnSetup(u).first;
  for (auto& r : ur)
    if (r.Part == "mcp") {
      EXPECT_EQ(r.Status, "removed") << r.Agent << ": " << r.Message;
    }
  EXPECT_EQ(testsupport::readText(home + "/.codex/config.toml"), "");
  EXPECT_EQ(testsupport::readText(home + "/.claude.json").find("mossgate"), std::string::npos);

  writeOld();
  auto up = AttnSetup(o).first;
  for (auto& r : up)
    if (r.Part == "mcp") {
      EXPECT_EQ(r.Status, "updated") << r.Agent << ": " << r.Message;
    }
  EXPECT_EQ(testsupport::readText(home + "/.codex/config.toml"), attnCodexBlockSep(o.Bin, o.Dir, 0));
  auto claude = ojParse(testsupport::readText(home + "/.claude.json"));
  ASSERT_TRUE(claude);
  EXPECT_EQ(ojEncode(*claude->obj().get("mcpServers")->obj().get("mossgate")),
            ojEncode(attnMCPJSONEntry("claude", o.Bin, o.Dir)));

  // A time-out that is not a plain number makes the entry the user's.
  EXPECT_FALSE(attnMCPJSONOurs(*ojParse(R"({"command": "/b/mossgate-host", "args": ["mcp"], "timeout": "1"})")));
  EXPECT_FALSE(attnMCPJSONOurs(*ojParse(R"({"command": "/b/mossgate-host", "args": ["mcp"], "timeout": 1.5})")));
  EXPECT_TRUE(attnMCPJSONOurs(*ojParse(R"({"command": "/b/mossgate-host", "args": ["mcp"], "timeout": 600000})")));
}

TEST_F(Install, ClaudeRunningGuardsOnlyTheMCPFile) {
  auto o = opts({"claude"});
  o.MCP = true;
  o.ClaudeRunning = [] { return true; };
  auto rs = AttnSetup(o).first;
  EXPECT_EQ(statuses(rs), (std::vector<std::string>{"claude=updated", "claude/mcp=error"}));
  EXPECT_TRUE(rs[1].Message.starts_with("Claude Code is running and rewrites " + home + "/.claude.json"));
  EXPECT_FALSE(fs::exists(home + "/.claude.json"));
  o.Force = true;
  std::ostringstream out;
  o.Out = &out;
  rs = AttnSetup(o).first;
  EXPECT_EQ(rs[1].Status, "updated");
  EXPECT_TRUE(out.str().starts_with("warning: Claude Code is running"));
}

TEST(AttnTOML, SplitRefusals) {
  struct {
    std::string in, err;
  } cases[] = {
      {"a = '''\nopen", "the file ends inside a multi-line string"},
      {"# mossgate-host: end\n", "a Mossgate end marker without its begin"},
      {attnCodexBlockSep("/b/mossgate-host", "", 0) + attnCodexBlockSep("/b/mossgate-host", "", 0),
       "two Mossgate blocks"},
      {attnCodexBlockSep("/b/mossgate-host", "", 0).substr(0, 130), "the Mossgate block has lost a marker; remove it by hand"},
  };
  for (auto& c : cases) {
    auto r = attnTOMLSplit(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error(), c.err);
  }
  std::string edited = attnCodexBlockSep("/b/mossgate-host", "", 0);
  edited.replace(edited.find("\"mcp\""), 5, "\"mcp\", \"x\"");
  EXPECT_EQ(attnTOMLSplit(edited).error(), "the Mossgate block was edited; remove it by hand");
  EXPECT_TRUE(attnTOMLHasMossgate("mcp_servers = { mossgate = {} }\n"));
  EXPECT_TRUE(attnTOMLHasMossgate("[mcp_servers]\nmossgate.command = 'x'\n"));
  EXPECT_TRUE(attnTOMLHasMossgate("[ mcp_servers . \"mossgate\" ]\n"));
  EXPECT_FALSE(attnTOMLHasMossgate("[x]\nmcp_servers = 1\ns = '''\n[mcp_servers.mossgate]\n'''\n"));
}

}  // namespace
}  // namespace mossgate::termhost
