#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cmd/mossgate-host/cmd_test_support.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/attn_settings.h"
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
  const std::vector<std::string> all = {"attn", "setup", "--agents", " Claude, ,CODEX,gemini,aider", "--with-mcp"};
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

  auto undo = run({"attn", "setup", "--undo", "--agents", "claude,codex,gemini,aider"});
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

}  // namespace
}  // namespace mossgate::cmd
