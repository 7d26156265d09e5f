// The supervisor's fdesetup hooks against a fake fdesetup below a test root: the
// environment and arguments it gets, its answers, and an authenticated restart over the
// system socket whose input property list Python's plistlib reads back whole.
#include "cmd/mossgate-host/system_boot.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/hostsys/power_test_support.h"
#include "pkg/hostsys/server_test_support.h"
#include "platform/subprocess.h"

namespace mossgate::cmd {
namespace {

using hostsys::testing::FakeTools;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(SystemBootFdesetup, AnswersArgumentsAndEnvironment) {
  FakeTools tools;
  const hostsys::AuthRestartDeps d = systemAuthRestartDeps();
  struct Case {
    std::string answer;
    bool yes;
  } cases[] = {{"true\n", true}, {"  true \n", true}, {"false\n", false}, {"True\n", false}, {"", false},
               {"true\ntrue\n", false}};
  for (const auto& c : cases) {
    tools.write("isactive", c.answer);
    tools.write("supportsauthrestart", c.answer);
    EXPECT_EQ(d.FileVault(), c.yes) << c.answer;
    EXPECT_EQ(d.Supported(), c.yes) << c.answer;
  }
  // A missing tool is a no.
  std::filesystem::remove(platform::sysPath(hostsys::kSysFdesetup));
  EXPECT_FALSE(d.FileVault());
  EXPECT_FALSE(d.Run(bytesOf("x"), {"authrestart"}));
}

TEST(SystemBootFdesetup, RunFeedsStandardInputUnderTheFixedEnvironment) {
  FakeTools tools;
  const hostsys::AuthRestartDeps d = systemAuthRestartDeps();
  ASSERT_TRUE(d.Run(bytesOf("the list\n"), {"authrestart", "-inputplist", "-delayminutes", "0"}));
  EXPECT_EQ(tools.read("stdin"), "the list\n");
  EXPECT_EQ(tools.calls(), "fdesetup authrestart -inputplist -delayminutes 0\n");
  const std::string env = tools.read("env");
  EXPECT_NE(env.find("PATH=/usr/bin:/bin:/usr/sbin:/sbin\n"), std::string::npos) << env;
  EXPECT_NE(env.find("LANG=C\n"), std::string::npos) << env;
  EXPECT_EQ(env.find("MOSSGATE_TEST_ROOT"), std::string::npos) << env;
  EXPECT_EQ(env.find("HOME="), std::string::npos) << env;

  tools.write("fail_authrestart", "");
  auto r = d.Run(bytesOf("the list\n"), {"authrestart"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "exit status 1");
}

// The list as plistlib reads it: Username and Password as JSON (non-ASCII escaped).
std::string plistlibReads(const std::string& path) {
  const platform::RunResult r = platform::RunCombined(
      {"python3", "-c",
       "import json, plistlib, sys\n"
       "d = plistlib.loads(open(sys.argv[1], 'rb').read())\n"
       "print(json.dumps([d['Username'], d['Password']]))\n",
       path},
      std::chrono::seconds(30));
  EXPECT_TRUE(r.err.empty()) << r.err << r.out;
  return std::string(base::trimSpace(r.out));
}

TEST(SystemBootFdesetup, ARestartOverTheSocketHandsPlistlibTheWholePassword) {
  FakeTools tools;
  hostsys::testing::FakeSystem f;
  f.setOwner(hostsys::testing::kOwner);
  hostsys::Deps deps = f.deps();
  deps.AuthRestart = systemAuthRestartDeps();
  deps.DevBuild = true;
  deps.PeerUID = [](int) -> std::expected<std::int64_t, std::string> { return hostsys::testing::kOwner; };
  std::vector<std::vector<std::uint8_t>> wiped;
  deps.AuthRestart->PlistWiped = [&](std::span<const std::uint8_t> b) { wiped.emplace_back(b.begin(), b.end()); };
  hostsys::Server srv(std::move(deps));

  const std::string auth = base::encodeBase64(std::string(32, '\x07'), base::Base64::Std);
  // "<" and "&", both quotes, a tab, a line feed and non-ASCII text, as JSON escapes.
  const std::string password = "p<a&ss \"w'o\trd\n\xC3\xA9\xF0\x9F\x94\x91";
  const std::string line = R"({"v":1,"op":"authrestart","user":"bob.smith","password":)" +
                           base::marshalJSON(base::Json(password)) + R"(,"delay":1,"auth":")" + auth + "\"}";
  const base::Json r = hostsys::testing::askServer(srv, line);
  EXPECT_EQ(r, base::Json::parse(R"({"ok":true})")) << r.dump();

  const std::string in = tools.read("stdin");
  EXPECT_NE(in.find("&lt;"), std::string::npos) << in;
  EXPECT_NE(in.find("&amp;"), std::string::npos) << in;
  EXPECT_EQ(in.find("p<a"), std::string::npos) << in;
  auto read = base::parseJSON(plistlibReads((tools.data() / "stdin").string()));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, base::Json::array({"bob.smith", password}));
  // The password reaches the tool only on its standard input.
  EXPECT_EQ(tools.calls(), "fdesetup isactive\nfdesetup supportsauthrestart\n"
                           "fdesetup authrestart -inputplist -delayminutes 1\n");
  EXPECT_NE(f.lastPrompt.find("restart this Mac in 1 minutes"), std::string::npos);
  ASSERT_EQ(wiped.size(), 1u);
  EXPECT_EQ(wiped[0].size(), in.size());
  EXPECT_TRUE(std::all_of(wiped[0].begin(), wiped[0].end(), [](std::uint8_t b) { return b == 0; }));
  for (const auto& l : f.log.lines()) EXPECT_EQ(l.find("ss \\\"w"), std::string::npos) << l;

  // FileVault off: refused before anyone is asked.
  tools.write("isactive", "false\n");
  const int asked = f.authCalls.load();
  const base::Json off = hostsys::testing::askServer(srv, line);
  EXPECT_EQ(off["error"], "filevault_off");
  EXPECT_EQ(f.authCalls.load(), asked);
}

}  // namespace
}  // namespace mossgate::cmd
