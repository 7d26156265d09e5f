// The security sub-commands of "attn", run as the real program on a state directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cmd/mossgate-host/cmd_attn.h"
#include "cmd/mossgate-host/cmd_test_support.h"
#include "pkg/termhost/attn/settings.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

namespace fs = std::filesystem;
namespace th = termhost;

const std::string kUsage =
    "usage: mossgate-host attn security on|off|status|ack | audit [N] [--json] |\n"
    "       exec-approval on|off|status | exec-allow add <pattern> | exec-allow remove <pattern> | exec-allow list |\n"
    "       cli-inbox on|off|status | cli-gui on|off|status | mcp-mode strict|normal|trust|status | code-term-ro "
    "on|off|status   [--dir D]\n";

class AttnSec : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(state());
    fs::permissions(state(), fs::perms::owner_all, fs::perm_options::replace);
  }
  fs::path state() const { return tmp_.path() / "state"; }
  std::string dir() const { return state().string(); }
  testing::HostResult run(std::vector<std::string> args) {
    args.insert(args.begin(), "attn");
    args.insert(args.end(), {"--allow-root", "--dir", dir()});
    return testing::runHost(args, {{"HOME", tmp_.str()}, {"TZ", "UTC"}});
  }
  th::AttnSettings settings() const { return *th::ReadAttnSettings(dir()); }
  void change(const std::function<void(th::AttnSettings&)>& f) {
    auto s = settings();
    f(s);
    ASSERT_TRUE(th::WriteAttnSettings(dir(), s));
  }
  std::string file(const std::string& name) const { return testsupport::readText(state() / name); }
  testsupport::TempDir tmp_;
};

TEST_F(AttnSec, AllowList) {
  auto r = run({"exec-allow", "add", "git", "status"});
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "allowlist updated (1 pattern(s))\n");
  r = run({"exec-allow", "add", "python3", "*"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.err, "warning: \"python3 *\" lets python3 run any code without approval\n");
  r = run({"exec-allow", "add", "rm;", "x"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err,
            "not a valid pattern: words of letters, digits and _ . / : = @ % + , - separated by single spaces; `*` "
            "only as the last word\n");
  r = run({"exec-allow", "list"});
  EXPECT_EQ(r.out, "git status\npython3 *\n");

  // Full at 64: a new pattern is refused, a listed one still answers "already listed".
  change([](th::AttnSettings& s) {
    for (int i = static_cast<int>(s.ExecAllow.size()); i < 64; ++i) s.ExecAllow.push_back("tool" + std::to_string(i));
  });
  r = run({"exec-allow", "add", "ls"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "mossgate-host: the allowlist holds at most 64 patterns\n");
  r = run({"exec-allow", "add", "git", "status"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "already listed: git status\n");

  const std::string before = file("attn.json");
  r = run({"exec-allow", "remove", "not", "there"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "not listed: not there\n");
  EXPECT_EQ(file("attn.json"), before);
  r = run({"exec-allow", "remove", "git", "status"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "allowlist updated (63 pattern(s))\n");
  EXPECT_EQ(settings().ExecAllow.front(), "python3 *");
  EXPECT_EQ(run({"exec-allow", "drop", "x"}).err, kUsage);
}

TEST_F(AttnSec, McpModeNormalisesAndSwitches) {
  const std::string tail =
      " (strict = every step asks; normal = a grant for a folder and up to 4 h, dangerous steps still ask; trust = "
      "up to 7 days, only power / secrets ask)\n";
  struct Case {
    std::string stored, shown;
  } cases[] = {{"", "normal"}, {"normal", "normal"}, {"trust", "trust"}, {"Trust", "strict"}, {"bogus", "strict"}};
  for (const auto& c : cases) {
    change([&](th::AttnSettings& s) { s.McpMode = c.stored; });
    auto r = run({"mcp-mode", "status"});
    EXPECT_EQ(r.out, "MCP approval mode: " + c.shown + tail) << c.stored;
  }
  auto r = run({"mcp-mode", "trust"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out,
            "MCP approval mode: trust (the daemon applies it within seconds; a lower mode ends the grants it no "
            "longer allows at their next use)\n");
  EXPECT_EQ(settings().McpMode, "trust");
  for (auto words : std::vector<std::vector<std::string>>{{"mcp-mode", "TRUST"}, {"mcp-mode"}, {"cli-gui", "on", "off"}}) {
    r = run(words);
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.err, kUsage);
  }
}

TEST_F(AttnSec, SwitchesAndAcknowledgement) {
  change([](th::AttnSettings& s) { s.Mode = "off"; });
  auto r = run({"security", "status"});
  EXPECT_EQ(r.out,
            "session audit log and security alerts: off\n(attention is turned off on this PC: nothing is written "
            "until `mossgate-host attn auto`)\n");
  change([](th::AttnSettings& s) { s.Mode = "auto"; });
  EXPECT_EQ(run({"security", "status"}).out, "session audit log and security alerts: off\n");
  r = run({"security", "on"});
  EXPECT_EQ(r.out, "session audit log and security alerts: on (the daemon applies it within seconds)\n");
  EXPECT_TRUE(settings().Security);
  r = run({"exec-approval", "off"});
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "approval for command-line / MCP exec: off in attn.json");
  r = run({"exec-approval", "status"});
  EXPECT_EQ(r.out, "approval for command-line / MCP exec: off\nallowlist: empty (every command waits for you)\n");
  r = run({"code-term-ro", "on"});
  EXPECT_EQ(r.out,
            "terminals opened with this computer's ID + code are watch-only: on (the daemon applies it within seconds; "
            "a typing code terminal then ends)\n");
  EXPECT_TRUE(settings().CodeTermRO);

  std::ofstream(state() / "attn_security.json")
      << R"({"v":1,"attn":")" << std::string(32, 'c') << R"(","since":5,"events":[{"what":"wallet","at":5}],"wallets":["0xab"]})";
  r = run({"security", "ack"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "security alerts acknowledged (a running daemon keeps its own copy until a page acknowledges it)\n");
  EXPECT_EQ(file("attn_security.json"), "{\"v\":1,\"events\":[],\"wallets\":[\"0xab\"]}\n");

  std::ofstream(state() / "attn.json") << "{broken";
  r = run({"cli-inbox", "on"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err.rfind("mossgate-host: attn.json is not readable: ", 0), 0u) << r.err;
}

TEST_F(AttnSec, AuditRowsOldestFirst) {
  {
    std::ofstream f(state() / "audit.jsonl");
    for (int i = 0; i < 60; ++i) f << "{\"t\":1741338301000,\"ev\":\"e" << i << "\"}\n";
    f << "{\"ev\":\"last\",\"z\":\"a\\\"b\",\"a\":\"x y\"}\n";
    f << "[1,2]\n";
  }
  for (const char* bad : {"0", "10001", "x"}) {
    auto r = run({"audit", bad});
    EXPECT_EQ(r.exit, 2) << bad;
    EXPECT_EQ(r.err, kUsage);
  }
  auto r = run({"audit"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.err, "note: the session audit log is off (mossgate-host attn security on)\n");
  std::vector<std::string> lines;
  for (std::size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines[0], "2025-03-07 09:05:01 e12");
  EXPECT_EQ(lines[48], " last a=\"x y\" z=\"a\\\"b\"");
  EXPECT_EQ(lines[49], "[1,2]");
  change([](th::AttnSettings& s) { s.Security = true; });
  r = run({"audit", "2", "--json"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "{\"ev\":\"last\",\"z\":\"a\\\"b\",\"a\":\"x y\"}\n[1,2]\n");
}

}  // namespace
}  // namespace mossgate::cmd
