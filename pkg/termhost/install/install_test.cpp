// Install plans: the name and path checks, the exact service files (checked by
// systemd-analyze and Python's plistlib), the user-step environment and the system file
// writer.
#include "pkg/termhost/install/install.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/termhost/install/bundle.h"
#include "platform/paths.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using testsupport::readText;
using testsupport::writeText;

namespace fs = std::filesystem;// Runs argv through /bin/sh-free popen-like helper: output and exit code.
struct Ran {
  int exit = -1;
  std::string out;
};
Ran runShell(const std::string& cmd) {
  Ran r;
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
  int st = ::pclose(p);
  r.exit = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(ValidUnixUser, Table) {
  const std::string n32(32, 'a'), n33(33, 'a');
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"a", true},        {"_svc", true},     {"build-01", true}, {"first.last", true}, {n32, true},
      {"root", false},    {"", false},        {n33, false},       {"Alice", false},     {"alice\n", false},
      {"1alice", false},  {"-alice", false},  {".alice", false},  {"al ice", false},    {"al'ice", false},
      {"al/ice", false},  {"rooty", true},    {"a$", false},      {"al<ice", false},    {std::string("a\0b", 3), false},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUnixUser(c.name), c.ok) << "name " << c.name;
}

TEST(SafeAbsPath, Table) {
  const std::string long256 = "/" + std::string(255, 'a');
  const std::string long257 = "/" + std::string(256, 'a');
  struct Case {
    std::string path;
    bool ok;
  } cases[] = {
      {"/", false},
      {"/a", true},
      {"/usr/local/bin/mossgate-host", true},
      {"/Users/first.last", true},
      {"/home/a@b+c_d-e", true},
      {"/@/+/_/-", true},
      {long256, true},
      {long257, false},
      {"", false},
      {"relative/path", false},
      {"/home/alice/", false},
      {"/home//alice", false},
      {"/home/alice/.config", false},
      {"/home/../etc", false},
      {"/home/./alice", false},
      {"/home/al ice", false},
      {"/home/al\"ice", false},
      {"/home/al'ice", false},
      {"/home/al\nice", false},
      {"/home/al$ice", false},
      {"/home/al<ice", false},
      {"/home/ali\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeAbsPath(c.path), c.ok) << "path " << c.path;
}

TEST(XmlEscape, AllFiveCharactersInOnePass) {
  EXPECT_EQ(xmlEscape("a&b<c>d\"e'f"), "a&amp;b&lt;c&gt;d&quot;e&apos;f");
  EXPECT_EQ(xmlEscape("&amp;"), "&amp;amp;");
  EXPECT_EQ(xmlEscape("plain /path"), "plain /path");
}

const char* const kExpectedUnit =
    "[Unit]\n"
    "Description=Mossgate headless host (remote terminal, remote edition)\n"
    "After=network-online.target\n"
    "Wants=network-online.target\n"
    "\n"
    "[Service]\n"
    "Type=simple\n"
    "User=alice\n"
    "WorkingDirectory=/home/alice\n"
    "Environment=HOME=/home/alice\n"
    "ExecStart=/usr/local/bin/mossgate-host run\n"
    "Restart=always\n"
    "RestartSec=5\n"
    "# The terminal is the user's own shell, so no sandboxing that would change what the user can do in it.\n"
    "# KillMode=process: the shells belong to the session keeper (mossgate-host term-keeper), which outlives a "
    "restart\n"
    "# of the daemon (an update: SIGUSR2, or a crash), like ssh.service keeps sessions. A stop (SIGTERM) still ends "
    "every\n"
    "# shell: the daemon ends them itself.\n"
    "KillMode=process\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

TEST(InstallPlan, LinuxIsTheSystemdUnit) {
  auto plan = InstallPlan("linux", "alice", "/home/alice", "/usr/local/bin/mossgate-host");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].Path, "/etc/systemd/system/mossgate-host.service");
  EXPECT_EQ((*plan)[0].Mode, "0644");
  EXPECT_EQ((*plan)[0].Content, kExpectedUnit);
  EXPECT_EQ(base::marshalJSON(installFilesJson(*plan))
                .rfind("[{\"path\":\"/etc/systemd/system/mossgate-host.service\",\"mode\":\"0644\","
                       "\"content\":\"[Unit]\\n",
                       0),
            0u);
}

TEST(InstallPlan, SystemdAnalyzeAcceptsTheUnit) {
  if (::access("/usr/bin/systemd-analyze", X_OK) != 0) GTEST_SKIP() << "systemd-analyze is not installed";
  testsupport::TempDir tmp;
  // Real values: an existing program and home, and the user running the test.
  std::string user = "mgtest";
  if (const char* u = std::getenv("USER"); u && ValidUnixUser(u)) user = u;
  auto plan = InstallPlan("linux", user, "/tmp", "/bin/true");
  ASSERT_TRUE(plan) << plan.error();
  const fs::path unit = tmp / "mossgate-host.service";
  writeText(unit, (*plan)[0].Content);
  Ran r = runShell("/usr/bin/systemd-analyze verify " + unit.string());
  EXPECT_EQ(r.exit, 0) << r.out;
  EXPECT_EQ(r.out.find("mossgate-host.service:"), std::string::npos) << r.out;
}

// The values of a property list as Python's plistlib reads them, as one JSON object.
std::expected<base::Json, std::string> plistlib(const std::string& content) {
  testsupport::TempDir tmp;
  writeText(tmp / "job.plist", content);
  Ran r = runShell("/usr/bin/python3 -c 'import json,plistlib,sys; "
                   "print(json.dumps(plistlib.load(open(sys.argv[1],\"rb\"))))' " +
                   (tmp / "job.plist").string());
  if (r.exit != 0) return std::unexpected(r.out);
  return base::parseJSON(r.out);
}

TEST(InstallPlan, DarwinIsALaunchdPropertyList) {
  auto plan = InstallPlan("darwin", "alice", "/Users/alice", "/usr/local/bin/mossgate-host");
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 1u);
  EXPECT_EQ((*plan)[0].Path, "/Library/LaunchDaemons/cloud.mossgate.host.plist");
  EXPECT_EQ((*plan)[0].Mode, "0644");
  const std::string& c = (*plan)[0].Content;
  EXPECT_EQ(c.substr(0, 39), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n");
  EXPECT_NE(c.find("\t<array>\n\t\t<string>/usr/local/bin/mossgate-host</string>\n\t\t<string>run</string>\n"
                   "\t\t<string>--log</string>\n\t</array>\n"),
            std::string::npos)
      << c;
  EXPECT_EQ(c.substr(c.size() - 17), "</dict>\n</plist>\n");

  auto parsed = plistlib(c);
  ASSERT_TRUE(parsed) << parsed.error();
  const base::Json want = base::parseJSON(R"({"Label":"cloud.mossgate.host","UserName":"alice",
      "ProgramArguments":["/usr/local/bin/mossgate-host","run","--log"],
      "EnvironmentVariables":{"HOME":"/Users/alice"},"WorkingDirectory":"/Users/alice",
      "RunAtLoad":true,"KeepAlive":true})")
                              .value();
  EXPECT_EQ(*parsed, want);
  // Key order as written.
  std::vector<std::string> keys;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"Label", "UserName", "ProgramArguments", "EnvironmentVariables",
                                            "WorkingDirectory", "RunAtLoad", "KeepAlive"}));
}

TEST(InstallPlan, OddValuesSurviveThePropertyList) {
  const std::string home = "/Users/O'Brien & <Co> \"x\"", bin = "/Applications/A&B's \"Host\".app/bin <1>";
  auto parsed = plistlib(launchdPlist("com.example<&>", "user'x", home, bin));
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["Label"], "com.example<&>");
  EXPECT_EQ((*parsed)["UserName"], "user'x");
  EXPECT_EQ((*parsed)["ProgramArguments"][0], bin);
  EXPECT_EQ((*parsed)["EnvironmentVariables"]["HOME"], home);
  EXPECT_EQ((*parsed)["WorkingDirectory"], home);
}

TEST(InstallPlan, ChecksInOrder) {
  struct Case {
    std::string os, user, home, bin, err;
  } cases[] = {
      {"linux", "root", "/root", "/usr/bin/x", "install: --user must be a non-root user name"},
      {"linux", "", "bad home", "bad bin", "install: --user must be a non-root user name"},
      {"linux", "alice", "bad home", "/usr/bin/x y",
       "install: the binary path must be absolute, without spaces, quotes or special characters"},
      {"linux", "alice", "/home/alice/", "/usr/bin/x",
       "install: the home directory must be absolute, without spaces, quotes or special characters"},
      {"windows", "alice", "/home/alice", "/usr/bin/x", "install: only linux and darwin"},
      {"", "alice", "/home/alice", "/usr/bin/x", "install: only linux and darwin"},
  };
  for (const auto& c : cases) {
    auto plan = InstallPlan(c.os, c.user, c.home, c.bin);
    ASSERT_FALSE(plan) << c.os << " " << c.user;
    EXPECT_EQ(plan.error(), c.err);
  }
}

TEST(BundleInstallPlan, PropertyListAndOwnerFile) {
  auto plan = BundleInstallPlan("alice", "/Users/alice", 501);
  ASSERT_TRUE(plan) << plan.error();
  ASSERT_EQ(plan->size(), 2u);
  EXPECT_EQ((*plan)[0].Path, "/Library/LaunchDaemons/com.mossgate.host.plist");
  EXPECT_EQ((*plan)[1].Path, "/Library/Application Support/Mossgate Host/owner");
  EXPECT_EQ((*plan)[1].Mode, "0644");
  EXPECT_EQ((*plan)[1].Content, "501\n");
  auto parsed = plistlib((*plan)[0].Content);
  ASSERT_TRUE(parsed) << parsed.error();
  EXPECT_EQ((*parsed)["Label"], "com.mossgate.host");
  EXPECT_EQ((*parsed)["ProgramArguments"][0], "/Applications/Mossgate Host.app/Contents/MacOS/mossgate-host");

  EXPECT_EQ(BundleInstallPlan("root", "/var/root", 0).error(), "install: --user must be a non-root user name");
  EXPECT_EQ(BundleInstallPlan("alice", "/Users/a b", 0).error(),
            "install: the home directory must be absolute, without spaces, quotes or special characters");
  EXPECT_EQ(BundleInstallPlan("alice", "/Users/alice", 0).error(), "install: --user must be a non-root user");
}

TEST(UserStepEnv, FixedEntriesThenCleanProxySettings) {
  testsupport::ScopedEnv noRoot("MOSSGATE_TEST_ROOT", std::nullopt);
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> extra;
  } cases[] = {
      {{}, {}},
      {{{"HTTPS_PROXY", ""}, {"http_proxy", "http://p:1\nX=1"}}, {}},
      {{{"NO_PROXY", "localhost"}, {"https_proxy", "http://a:1"}, {"HTTP_PROXY", "http://b:2"}},
       {"https_proxy=http://a:1", "HTTP_PROXY=http://b:2", "NO_PROXY=localhost"}},
      {{{"HTTPS_PROXY", "http://c:3"}, {"http_proxy", "http://d\r:4"}, {"no_proxy", "x"}, {"PATH", "/evil"},
        {"LD_PRELOAD", "/evil.so"}},
       {"HTTPS_PROXY=http://c:3", "no_proxy=x"}},
      {{{"HTTPS_PROXY", std::string("http://e:5\0x", 12)}}, {}},
  };
  for (const auto& c : cases) {
    auto env = UserStepEnv("alice", "/home/alice", [&](std::string_view name) {
      auto it = c.env.find(std::string(name));
      return it == c.env.end() ? std::string() : it->second;
    });
    std::vector<std::string> want{"HOME=/home/alice", "USER=alice", "LOGNAME=alice",
                                  "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8"};
    want.insert(want.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(env, want);
  }
}

TEST(UserStepEnv, TestRootIsPassedOnLastInDevelopmentBuilds) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv root("MOSSGATE_TEST_ROOT", tmp.str() + "/");
  auto env = UserStepEnv("alice", "/home/alice", [](std::string_view name) {
    return name == "NO_PROXY" ? std::string("localhost") : std::string();
  });
  std::vector<std::string> want{"HOME=/home/alice", "USER=alice", "LOGNAME=alice",
                                "PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LANG=C.UTF-8", "NO_PROXY=localhost"};
  // The root as the relocation uses it (trailing slash removed); never in a release build.
  if (platform::testRoot()) want.push_back("MOSSGATE_TEST_ROOT=" + tmp.str());
  EXPECT_EQ(env, want);
  testsupport::ScopedEnv relative("MOSSGATE_TEST_ROOT", "relative/root");
  EXPECT_EQ(UserStepEnv("alice", "/home/alice", nullptr).size(), 5u);
}

TEST(WriteSystemFile, ReplacesWithExactModeWhateverTheUmask) {
  testsupport::TempDir tmp;
  const fs::path p = tmp / "unit.service";
  writeText(p, "old");
  ::chmod(p.c_str(), 0600);
  mode_t old = ::umask(077);
  auto r = WriteSystemFile(p.string(), "new content\n", 0644);
  ::umask(old);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(readText(p), "new content\n");
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  // No temporary file is left behind.
  int n = 0;
  for (auto& e : fs::directory_iterator(tmp.path())) n += e.path().filename().string().rfind(".tmp-", 0) == 0;
  EXPECT_EQ(n, 0);
}

TEST(WriteSystemFile, RefusesASymlinkAndLeavesItsTarget) {
  testsupport::TempDir tmp;
  const fs::path target = tmp / "target", link = tmp / "mossgate-host.service";
  writeText(target, "precious\n");
  fs::create_symlink(target, link);
  auto r = WriteSystemFile(link.string(), "evil\n", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), link.string() + ": is a symlink, refusing");
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), target);
  EXPECT_EQ(readText(target), "precious\n");
  // A dangling link is refused too.
  fs::remove(target);
  EXPECT_FALSE(WriteSystemFile(link.string(), "evil\n", 0644));
  EXPECT_FALSE(fs::exists(target));
}

TEST(WriteSystemFile, FailureKeepsTheOldFile) {
  testsupport::TempDir tmp;
  EXPECT_FALSE(WriteSystemFile((tmp / "missing-dir" / "f").string(), "x", 0644));
  EXPECT_FALSE(fs::exists(tmp / "missing-dir"));
}

}  // namespace
}  // namespace mossgate::termhost
