// "cli": listing, blocking, auditing and the feature switch, against real state files.
#include "cmd/mossgate-host/cmd_cli.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/mossgate-host/cmd_test_support.h"
#include "cmd/mossgate-host/common.h"
#include "pkg/base/json.h"
#include "pkg/termhost/access/cli.h"
#include "pkg/termhost/store/store.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

using testsupport::readText;
using testsupport::writeText;

using testing::Captured;
using testing::lines;

// Two valid delegation ids (22 characters of base64url).
const std::string kIdA = "AAAAAAAAAAAAAAAAAAAAAA";
const std::string kIdB = "BBBBBBBBBBBBBBBBBBBB_w";
const std::string kIdC = "CCCCCCCCCCCCCCCCCCCCCw";class CliCommand : public ::testing::Test {
 protected:
  struct Run {
    int code;
    std::string out, err;
  };
  // Runs "cli <sub> --dir <temp> [--allow-root when root] <rest...>" in-process.
  Run cli(const std::string& sub, std::vector<std::string> rest = {}) {
    std::vector<std::string> args = {sub, "--dir", dir_.str()};
    if (isRoot()) args.push_back("--allow-root");
    args.insert(args.end(), rest.begin(), rest.end());
    Captured cap;
    int code = cmdCli(args, cap.io());
    return {code, cap.out(), cap.err()};
  }
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }

  testsupport::TempDir dir_;
};

TEST_F(CliCommand, UsageErrors) {
  {
    Captured cap;
    EXPECT_EQ(cmdCli({}, cap.io()), 2);
    EXPECT_EQ(cap.err(),
              "usage: mossgate-host cli list [--json] | block <id> | unblock <id> | audit-commands "
              "on|off  [--dir D]\n");
  }
  struct Case {
    std::string sub;
    std::vector<std::string> rest;
    std::string err;
  };
  const Case cases[] = {
      {"frobnicate", {}, "mossgate-host cli: unknown subcommand frobnicate\n"},
      {"block", {}, "usage: mossgate-host cli block <delegation id>\n"},
      {"block", {kIdA, kIdB}, "usage: mossgate-host cli block <delegation id>\n"},
      {"unblock", {}, "usage: mossgate-host cli unblock <delegation id>\n"},
      {"audit-commands", {}, "usage: mossgate-host cli audit-commands on|off\n"},
      {"audit-commands", {"yes"}, "usage: mossgate-host cli audit-commands on|off\n"},
  };
  for (const auto& c : cases) {
    Run r = cli(c.sub, c.rest);
    EXPECT_EQ(r.code, 2) << c.sub;
    EXPECT_EQ(r.err, c.err) << c.sub;
    EXPECT_EQ(r.out, "") << c.sub;
  }
  EXPECT_FALSE(std::filesystem::exists(file("cli.json"))) << "no usage error writes a file";
}

TEST_F(CliCommand, EmptyListing) {
  Run text = cli("list");
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out,
            "command-line / AI-agent keys: off   (audit command lines: true)\n"
            "no keys seen on this machine yet\n");
  Run json = cli("list", {"--json"});
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\"auditCommands\":true,\"enabled\":false,\"keys\":[]}\n");
}

TEST_F(CliCommand, BlockAndUnblock) {
  Run b1 = cli("block", {kIdA});
  EXPECT_EQ(b1.code, 0);
  EXPECT_EQ(b1.out, "blocked " + kIdA + " on this machine (its live sessions end within seconds)\n");
  EXPECT_EQ(cli("block", {kIdA}).code, 0);
  auto s = termhost::ReadCliSettings(dir_.str());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->Blocked, std::vector<std::string>{kIdA}) << "a second block adds nothing";

  // Never seen: a row with the id and the blocked mark only.
  Run list = cli("list");
  EXPECT_EQ(lines(list.out).at(1), kIdA + "  \"\"" + std::string(30, ' ') + " key= perms= BLOCKED");
  Run json = cli("list", {"--json"});
  auto parsed = base::parseJSON(json.out);
  ASSERT_TRUE(parsed);
  ASSERT_EQ((*parsed)["keys"].size(), 1u);
  EXPECT_EQ((*parsed)["keys"][0]["id"], kIdA);
  EXPECT_EQ((*parsed)["keys"][0]["blocked"], true);

  Run u1 = cli("unblock", {kIdA});
  EXPECT_EQ(u1.code, 0);
  EXPECT_EQ(u1.out, "unblocked " + kIdA + " on this machine\n");
  Run u2 = cli("unblock", {kIdB});
  EXPECT_EQ(u2.code, 0) << "an id that is not blocked is no error";
  EXPECT_EQ(u2.out, "unblocked " + kIdB + " on this machine\n");
  EXPECT_TRUE(termhost::ReadCliSettings(dir_.str())->Blocked.empty());

  Run bad = cli("block", {"not-an-id"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "mossgate-host: not a delegation id (22 characters, base64url)\n");
}

TEST_F(CliCommand, ListingOfSeenKeys) {
  termhost::CliKeySeen a;
  a.ID = kIdA;
  a.Name = "laptop \"ci\"";
  a.KeyID = "k1";
  a.Perms = {"exec", "shell"};
  a.Expires = *base::parseRFC3339("2020-01-01T00:00:00Z");  // passed
  a.LastUsed = *base::parseRFC3339("2019-12-31T08:00:00.5Z");
  a.Revoked = true;
  termhost::CliKeySeen b;
  b.ID = kIdB;
  b.Name = "agent ü";
  b.KeyID = "k2";
  b.Perms = {"exec"};
  b.Expires = *base::parseRFC3339("2200-01-01T00:00:00Z");
  ASSERT_TRUE(termhost::writeCliKeys(dir_.str(), {a, b}));
  termhost::CliSettings s;
  s.Enabled = true;
  s.AuditCommands = false;
  s.Blocked = {kIdC, kIdA};
  ASSERT_TRUE(termhost::WriteCliSettings(dir_.str(), s));

  Run text = cli("list");
  EXPECT_EQ(text.code, 0);
  auto ls = lines(text.out);
  ASSERT_EQ(ls.size(), 4u) << text.out;
  EXPECT_EQ(ls[0], "command-line / AI-agent keys: on   (audit command lines: false)");
  EXPECT_EQ(ls[1], kIdA + "  \"laptop \\\"ci\\\"\"" + std::string(17, ' ') +
                       " key=k1 perms=exec,shell expires=2020-01-01T00:00:00Z"
                       " last_used=2019-12-31T08:00:00Z BLOCKED revoked expired");
  // Padding counts characters, not bytes.
  EXPECT_EQ(ls[2], kIdB + "  \"agent ü\"" + std::string(23, ' ') +
                       " key=k2 perms=exec expires=2200-01-01T00:00:00Z");
  EXPECT_EQ(ls[3], kIdC + "  \"\"" + std::string(30, ' ') + " key= perms= BLOCKED");

  Run json = cli("list", {"--json"});
  auto parsed = base::parseJSON(json.out);
  ASSERT_TRUE(parsed) << json.out;
  EXPECT_EQ(lines(json.out).size(), 1u);
  EXPECT_EQ((*parsed)["auditCommands"], false);
  EXPECT_EQ((*parsed)["enabled"], true);
  const auto& keys = (*parsed)["keys"];
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(base::marshalJSON(keys[0]),
            "{\"id\":\"" + kIdA +
                "\",\"name\":\"laptop \\\"ci\\\"\",\"keyId\":\"k1\",\"perms\":[\"exec\",\"shell\"],"
                "\"expires\":\"2020-01-01T00:00:00Z\",\"lastUsed\":\"2019-12-31T08:00:00.5Z\","
                "\"notified\":\"0001-01-01T00:00:00Z\",\"revoked\":true,\"blocked\":true}");
  EXPECT_FALSE(keys[1].contains("blocked"));
  EXPECT_EQ(keys[2]["id"], kIdC);
  EXPECT_EQ(keys[2]["blocked"], true);
}

TEST_F(CliCommand, UnreadableKeysFileListsNoRecords) {
  writeText(file("cli_keys.json"), "{not json");
  Run text = cli("list");
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(lines(text.out).at(1), "no keys seen on this machine yet");
}

TEST_F(CliCommand, DamagedSettingsAreReportedAndKept) {
  const std::string damaged = "{\"enabled\": tru";
  writeText(file("cli.json"), damaged);
  Run list = cli("list");
  EXPECT_EQ(list.code, 1);
  EXPECT_TRUE(list.err.starts_with("mossgate-host: cli.json: json: "));
  EXPECT_TRUE(list.err.ends_with(" (CLI access is off until it is fixed)\n")) << list.err;
  EXPECT_EQ(list.out, "");

  for (const auto& [sub, rest] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"block", {kIdA}}, {"unblock", {kIdA}}, {"audit-commands", {"off"}}}) {
    Run r = cli(sub, rest);
    EXPECT_EQ(r.code, 1) << sub;
    EXPECT_TRUE(r.err.starts_with("mossgate-host: json: ")) << sub << ": " << r.err;
  }
  Captured cap;
  EXPECT_EQ(cliSwitch(cap.io(), dir_.str(), true), 1);
  EXPECT_EQ(readText(file("cli.json")), damaged) << "nothing is written over a damaged file";
}

TEST_F(CliCommand, AuditCommandsKeepsOtherSettings) {
  termhost::CliSettings s;
  s.Enabled = true;
  s.Blocked = {kIdA};
  ASSERT_TRUE(termhost::WriteCliSettings(dir_.str(), s));
  Run off = cli("audit-commands", {"off"});
  EXPECT_EQ(off.code, 0);
  EXPECT_EQ(off.out, "CLI exec command lines in the audit log: off\n");
  auto now = termhost::ReadCliSettings(dir_.str());
  ASSERT_TRUE(now);
  EXPECT_EQ(now->AuditCommands, std::optional<bool>(false));
  EXPECT_TRUE(now->Enabled);
  EXPECT_EQ(now->Blocked, std::vector<std::string>{kIdA});
  EXPECT_TRUE(lines(cli("list").out).at(0).ends_with("(audit command lines: false)"));

  EXPECT_EQ(cli("audit-commands", {"on"}).out, "CLI exec command lines in the audit log: on\n");
  EXPECT_EQ(termhost::ReadCliSettings(dir_.str())->AuditCommands, std::optional<bool>(true));
}

TEST_F(CliCommand, FeatureSwitch) {
  {
    Captured cap;
    EXPECT_EQ(cliSwitch(cap.io(), dir_.str(), true), 0);
    EXPECT_EQ(cap.out(),
              "command-line / AI-agent keys allowed on this machine\n"
              "Only keys the owner wallet authorised (mossgate.cloud/cli) for this device can connect;\n"
              "see them with  mossgate-host cli list  and block one with  mossgate-host cli block <id>\n"
              "The remote terminal itself is still off on this machine: run  mossgate-host enable\n");
    EXPECT_TRUE(termhost::ReadCliSettings(dir_.str())->Enabled);
  }
  ASSERT_TRUE(termhost::WriteOptIn(dir_.str(), true));
  {
    Captured cap;
    EXPECT_EQ(cliSwitch(cap.io(), dir_.str(), true), 0);
    EXPECT_EQ(lines(cap.out()).size(), 3u) << "no hint while the terminal is on";
  }
  {
    Captured cap;
    EXPECT_EQ(cliSwitch(cap.io(), dir_.str(), false), 0);
    EXPECT_EQ(cap.out(),
              "command-line / AI-agent keys disabled on this machine (live CLI sessions end within "
              "seconds)\n");
    EXPECT_FALSE(termhost::ReadCliSettings(dir_.str())->Enabled);
  }
}

// The program itself: flag errors end the process, so they are checked on the binary.
TEST_F(CliCommand, ProgramFlagsAndOutput) {
  testing::HostChild::Env env = {{"MOSSGATE_HOST_DIR", dir_.str()}};
  auto bad = testing::runHost({"cli", "list", "--bogus"}, env);
  EXPECT_EQ(bad.exit, 2);
  EXPECT_TRUE(bad.err.starts_with("flag provided but not defined: -bogus\nUsage of cli list:\n"))
      << bad.err;

  if (isRoot()) GTEST_SKIP() << "the rest runs as a normal user";
  auto block = testing::runHost({"cli", "block", kIdB}, env);
  EXPECT_EQ(block.exit, 0) << block.err;
  auto list = testing::runHost({"cli", "list", "--json"}, env);
  EXPECT_EQ(list.exit, 0);
  EXPECT_TRUE(list.out.find("\"id\":\"" + kIdB + "\"") != std::string::npos) << list.out;
}

}  // namespace
}  // namespace mossgate::cmd
