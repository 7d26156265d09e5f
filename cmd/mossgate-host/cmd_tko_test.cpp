// The takeover switch command, and the usage and early failures of human-help and mcp,
// run as the built program.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "cmd/mossgate-host/cmd_test_support.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

using testing::runHost;

constexpr const char* kTkoLine =
    " (an agent may ask you to take over one browser window from your phone: mossgate-host "
    "human-help / MCP request_human)\n";
constexpr const char* kMacLine =
    "on macOS the phone sees only that window while it is taken over (screen sharing must be on: "
    "mossgate-host screen enable)\n";

TEST(TakeoverCommand, SwitchAndStatus) {
  testsupport::TempDir tmp;
  const std::string dir = tmp.str() + "/state";
  auto r = runHost({"takeover", "--dir", dir, "status"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, std::string("takeover: off") + kTkoLine);

  r = runHost({"takeover", "--dir", dir, "on"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, std::string("takeover: on") + kTkoLine + kMacLine);
  std::ifstream f(dir + "/attn_takeover.json");
  std::string text((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(text, "{\"enabled\":true}\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/attn_takeover.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Attention itself off: the extra line.
  std::ofstream(dir + "/attn.json") << "{\"mode\":\"off\"}\n";
  r = runHost({"takeover", "--dir", dir, "status"});
  EXPECT_EQ(r.out, std::string("takeover: on") + kTkoLine +
                       "attention itself is turned off on this PC: mossgate-host attn auto\n" + kMacLine);
  // An unreadable attn.json: no attention line.
  std::ofstream(dir + "/attn.json") << "{not json";
  r = runHost({"takeover", "--dir", dir, "status"});
  EXPECT_EQ(r.out, std::string("takeover: on") + kTkoLine + kMacLine);

  r = runHost({"takeover", "--dir", dir, "off"});
  EXPECT_EQ(r.out, std::string("takeover: off") + kTkoLine);

  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"takeover"}, {"takeover", "maybe"}, {"takeover", "on", "off"}, {"takeover", "--x", "on"}}) {
    r = runHost(bad);
    EXPECT_EQ(r.exit, 2);
    EXPECT_NE(r.err.find("usage: mossgate-host takeover on|off|status\n"), std::string::npos) << r.err;
  }
  // The switch cannot be written: an error line.
  r = runHost({"takeover", "--dir", "/proc/no/such", "on"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_TRUE(r.err.starts_with("mossgate-host: ")) << r.err;
}

TEST(HumanHelpCommand, UsageAndEarlyFailures) {
  testsupport::TempDir tmp;
  const std::string usage =
      "usage: mossgate-host human-help --reason captcha|2fa|sso|login|other [--window TITLE] [--pid N] "
      "[--url URL] [--note TEXT] [--timeout 10m]\n";
  for (const std::vector<std::string>& bad :
       {std::vector<std::string>{"human-help"}, {"human-help", "--reason", "captcha", "stray"},
        {"human-help", "--reason", "captcha", "--pid", "x"}}) {
    auto r = runHost(bad);
    EXPECT_EQ(r.exit, 1);
    EXPECT_TRUE(r.err.ends_with(usage)) << r.err;
    EXPECT_EQ(r.out, "");
  }
  struct Case {
    std::string reason, out;
    int code;
  } cases[] = {
      {"phishing", R"({"result":"unavailable","err":"bad_request"})" "\n", 4},
      {"captcha", R"({"result":"unavailable","err":"off"})" "\n", 4},  // no hook token
  };
  for (const auto& c : cases) {
    auto r = runHost({"human-help", "--dir", tmp.str(), "--reason", c.reason});
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.exit, c.code);
  }
}

TEST(MCPCommand, UsageAndEndOfInput) {
  auto r = runHost({"mcp", "stray"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "usage: mossgate-host mcp [--dir DIR]\n");
  r = runHost({"mcp", "--bogus"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_TRUE(r.err.ends_with("usage: mossgate-host mcp [--dir DIR]\n")) << r.err;
  // Standard input is empty: the server ends at once with 0.
  r = runHost({"mcp"});
  EXPECT_EQ(r.exit, 0);
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace mossgate::cmd
