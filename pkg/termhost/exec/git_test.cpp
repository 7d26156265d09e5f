#include "pkg/termhost/exec/git.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "pkg/termhost/exec/allow.h"
#include "pkg/termhost/exec/git_config.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using Toks = std::vector<std::string>;
using namespace std::string_literals;

TEST(ExecGit, TableSizes) {
  EXPECT_EQ(gitKnownCommands().size(), 60u);
  EXPECT_EQ(gitNeverCommands().size(), 10u);
  EXPECT_EQ(gitAlwaysRiskyOptions().size(), 25u);
  EXPECT_EQ(gitBranchWriteOptions().size(), 19u);
  EXPECT_EQ(gitListOnlyOptions().size(), 7u);
  EXPECT_EQ(gitHardenedArgs().size(), 35u);
  EXPECT_EQ(gitHardenedArgs().back(), "--no-pager");
  for (auto n : gitNeverCommands())
    for (auto k : gitKnownCommands()) EXPECT_NE(n, k);
}

TEST(ExecGit, OptHas) {
  struct Case {
    std::string arg, opt;
    bool bundling, want;
  } cases[] = {
      {"-S", "-S", false, true},       {"-Sabc", "-S", false, true},
      {"--output=x", "--output", false, true}, {"--outputx", "--output", false, false},
      {"-xS", "-S", true, true},       {"-xS", "-S", false, false},
      {"--S", "-S", true, false},      {"-am", "-e", true, false},
      {"-em", "-e", true, true},       {"-c", "-c", false, true},
      {"-cx=y", "-c", false, true},    {"x-S", "-S", true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(execOptHas(c.arg, c.opt, c.bundling), c.want) << c.arg << " " << c.opt;
}

TEST(ExecGit, Risky) {
  struct Case {
    Toks t;
    bool risky;
  } cases[] = {
      {{}, false},
      {{"ls", "-c"}, false},
      {{"git"}, true},
      {{"git", "-C", "/tmp", "status"}, true},
      {{"git", "-c", "x=y", "log"}, true},
      {{"git", "frobnicate"}, true},
      {{"git", "config", "--list"}, true},
      {{"git", "help"}, true},
      {{"git", "log", "--output=/tmp/x"}, true},
      {{"git", "log", "--ext-diff"}, true},
      {{"git", "log", "--", "--output"}, false},
      {{"git", "diff", "--textconv"}, true},
      {{"git", "status", "--ignore-submodules=none"}, true},
      {{"git", "commit", "-am", "msg"}, false},
      {{"git", "commit", "-em"}, true},
      {{"git", "commit", "-Sabc"}, true},
      {{"git", "commit", "--edit"}, true},
      {{"git", "tag", "-s", "release"}, true},
      {{"git", "tag", "release"}, false},
      {{"git", "submodule", "foreach", "ls"}, true},
      {{"git", "submodule", "status"}, false},
      {{"git", "bisect", "run", "make"}, true},
      {{"git", "fetch", "--upload-pack=x"}, true},
      {{"git", "fetch", "-u"}, true},
      {{"git", "grep", "-O", "x"}, true},
      {{"git", "grep", "-nO"}, true},
      {{"git", "rebase", "-i", "HEAD~2"}, true},
      {{"git", "log", "-S", "needle"}, false},
      {{"git", "status"}, false},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& w : c.t) name += w + " ";
    EXPECT_EQ(execGitRisky(c.t), c.risky) << name;
  }
}

TEST(ExecGit, PatternRules) {
  struct Case {
    std::string pattern;
    Toks t;
    bool ok;
  } cases[] = {
      {"git", {"git"}, false},
      {"git *", {"git", "status"}, false},
      {"git status", {"git", "status"}, true},
      {"git log *", {"git", "log", "--oneline"}, true},
      {"git fetch *", {"git", "fetch", "origin"}, true},
      {"git branch *", {"git", "branch"}, true},
      {"git branch *", {"git", "branch", "-a"}, true},
      {"git branch *", {"git", "branch", "-vv"}, true},
      {"git branch *", {"git", "branch", "--list", "feat"}, true},
      {"git branch *", {"git", "branch", "--contains", "abc", "feat*"}, true},
      {"git branch *", {"git", "branch", "new"}, false},
      {"git branch *", {"git", "branch", "-D", "old"}, false},
      {"git branch *", {"git", "branch", "-vt"}, false},
      {"git branch *", {"git", "branch", "--set-upstream-to=origin/x"}, false},
      {"git branch *", {"git", "branch", "--no-track"}, false},
      {"git branch new", {"git", "branch", "new"}, true},
  };
  for (const auto& c : cases) {
    const bool covered = execPatternMatch(c.pattern, c.t) && execGitPatternOK(c.pattern, c.t) &&
                         !execGitRisky(c.t);
    EXPECT_EQ(covered, c.ok) << c.pattern << " / " << c.t.back();
  }
  EXPECT_TRUE(execGitReadOnlyUse(Toks{"git", "diff", "HEAD"}));
  EXPECT_FALSE(execGitReadOnlyUse(Toks{"git", "fetch"}));
  EXPECT_FALSE(execGitReadOnlyUse(Toks{"git"}));
}

TEST(ExecGit, HardenedEnvAndRecord) {
  const std::vector<std::string> env = {"PATH=/bin", "git_dir=x", "GIT_DIR=/x",
                                        "MY_GIT_X=1", "Git_Config_Global=/y", "HOME=/h"};
  const std::vector<std::string> want = {
      "PATH=/bin", "MY_GIT_X=1", "HOME=/h", "GIT_CONFIG_NOSYSTEM=1", "GIT_TERMINAL_PROMPT=0",
      "GIT_OPTIONAL_LOCKS=0", "GIT_PAGER=cat", "GIT_EDITOR=true", "GIT_SEQUENCE_EDITOR=true",
      "GIT_ASKPASS="};
  EXPECT_EQ(execGitHardEnv(env), want);

  ExecStart s;
  s.Args = {"git log  --oneline"};
  s.Cwd = "/repo";
  s.Note = "n";
  auto t = execGitAllowTokens(s);
  ASSERT_TRUE(t);
  ExecStart h = execGitHardenedRecord(s, *t);
  EXPECT_TRUE(h.Argv());
  EXPECT_EQ(h.Cwd, "/repo");
  EXPECT_EQ(h.Note, "n");
  std::vector<std::string> args = {"git"};
  for (auto a : gitHardenedArgs()) args.emplace_back(a);
  for (auto a : {"log", "--no-ext-diff", "--no-textconv", "--oneline"}) args.emplace_back(a);
  EXPECT_EQ(h.Args, args);
  EXPECT_EQ(h.Args.size(), 40u);

  ExecStart notGit;
  notGit.Args = {"ls -l"};
  EXPECT_FALSE(execGitAllowTokens(notGit));
  ExecStart lone;
  lone.Args = {"git"};
  EXPECT_FALSE(execGitAllowTokens(lone));
}

TEST(ExecGit, Cwd) {
  EXPECT_EQ(execGitCwd("", "/home/u"), "/home/u");
  EXPECT_EQ(execGitCwd("proj", "/home/u"), "/home/u/proj");
  EXPECT_EQ(execGitCwd("proj/../x/", "/home/u"), "/home/u/x");
  EXPECT_EQ(execGitCwd("/srv/r", "/home/u"), "/srv/r");
}

// Listing records: scope, origin, entry, each followed by NUL.
std::string rec(std::string scope, std::string origin, std::string entry) {
  return scope + '\0' + origin + '\0' + entry + '\0';
}

TEST(ExecGitConfig, UnsafeKeys) {
  for (const char* k : {"credential.helper", "Credential.HTTPS://x.Helper", "gpg.ssh.program",
                        "gpg.program", "remote.origin.uploadpack", "remote.o.receivepack",
                        "remote.o.vcs", "remote.o.mirror", "core.sshCommand", "core.askPass",
                        "core.gitProxy", "gpg.ssh.defaultKeyCommand"})
    EXPECT_TRUE(execGitUnsafeKey(k)) << k;
  for (const char* k : {"credential.username", "remote.origin.url", "core.pager", "user.name"})
    EXPECT_FALSE(execGitUnsafeKey(k)) << k;
}

TEST(ExecGitConfig, Scan) {
  const std::string top = "/r";
  const std::string l =
      rec("local", "file:.git/config", "credential.helper\nstore") +
      rec("worktree", "file:.git/config.worktree", "Credential.Helper\nx") +
      rec("global", "file:/home/u/.gitconfig", "core.sshcommand\nssh") +
      rec("unknown", "file:/etc/outside", "gpg.program\ngpg") +
      rec("unknown", "file:/r/inc.cfg", "core.askpass\nx") +
      rec("local", "file:.git/config", "filter.lfs.clean\ngit-lfs clean -- %f") +
      rec("local", "file:.git/config", "user.name");
  auto s = execGitConfigScan(l, top);
  ASSERT_TRUE(s.Ok);
  EXPECT_EQ(s.Unsafe, (std::vector<std::string>{"credential.helper", "core.askpass"}));
  EXPECT_EQ(s.Filters, rec("local", "file:.git/config", "filter.lfs.clean\ngit-lfs clean -- %f"));
  EXPECT_FALSE(execGitFilterBad(s.Filters));

  EXPECT_TRUE(execGitConfigScan("", top).Ok);
  EXPECT_FALSE(execGitConfigScan("local\0x\0k\nv"s, top).Ok) << "no final NUL";
  EXPECT_FALSE(execGitConfigScan("local\0x\0"s, top).Ok) << "not whole records";
  EXPECT_FALSE(execGitConfigScan(rec("local", "x", "\nv"), top).Ok) << "empty key";
}

TEST(ExecGitConfig, FilterBad) {
  struct Case {
    std::string listing;
    bool bad;
  } cases[] = {
      {"", false},
      {rec("local", "f", "filter.lfs.clean\ngit-lfs clean -- %f"), false},
      {rec("local", "f", "filter.lfs.smudge\ngit-lfs smudge -- %f") +
           rec("local", "f", "filter.lfs.process\ngit-lfs filter-process") +
           rec("local", "f", "filter.lfs.required\ntrue"),
       false},
      {rec("local", "f", "filter.lfs.clean\nevil"), true},
      {rec("local", "f", "filter.LFS.clean\ngit-lfs clean -- %f"), true},
      {rec("local", "f", "filter.evil.clean\ntouch x"), true},
      {rec("local", "f", "filter.lfs.other\nx"), true},
      {rec("local", "f", "filter.lfs.other"), false},
      {rec("unknown", "file:/elsewhere", "filter.evil.clean\nx"), true},
      {rec("global", "f", "filter.evil.clean\nx"), false},
      {rec("command", "f", "filter.evil.clean\nx"), false},
      {"local\0f\0"s, true},
      {"local\0f\0filter.lfs.clean"s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(execGitFilterBad(c.listing), c.bad) << c.listing;
}

// Real git repositories for the scan.
class ExecGitScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (platform::RunCombined({"git", "--version"}).exitCode != 0) GTEST_SKIP() << "no git";
    repo_ = (tmp_.path() / "repo").string();
    git({"init", "-q", repo_});
  }
  void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = platform::RunCombined(args, std::chrono::seconds(10));
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  void config(const std::string& k, const std::string& v) {
    git({"-C", repo_, "config", k, v});
  }
  testsupport::TempDir tmp_;
  std::string repo_;
};

TEST_F(ExecGitScanTest, Outcomes) {
  const Toks status = {"git", "status"}, fetch = {"git", "fetch"};
  EXPECT_EQ(execGitScan(repo_, status), "");
  EXPECT_EQ(execGitScan(repo_, fetch), "");
  // Outside any repository the command runs and fails by itself.
  EXPECT_EQ(execGitScan(tmp_.str(), status), "");
  // A relative directory is taken below home.
  EXPECT_EQ(execGitScan("repo", fetch, tmp_.str()), "");

  config("credential.helper", "!touch " + tmp_.str() + "/cred");
  EXPECT_EQ(execGitScan(repo_, status), "");
  EXPECT_EQ(execGitScan(repo_ + "/", fetch), "git_unsafe_config");

  config("filter.evil.clean", "touch " + tmp_.str() + "/filter");
  EXPECT_EQ(execGitScan(repo_, status), "git_filter");
}

TEST_F(ExecGitScanTest, RunnerFailuresAreGitFailed) {
  ExecGitRunner old = setExecGitRunner(
      [](const std::string&, const std::vector<std::string>&) { return ExecGitRun{{}, -1}; });
  EXPECT_EQ(execGitScan(repo_, Toks{"git", "status"}), "git_failed");
  setExecGitRunner([](const std::string& d, const std::vector<std::string>& a) {
    if (a[0] == "rev-parse") return ExecGitRun{d + "\r\n", 0};
    return ExecGitRun{"local\0f\0"s, 0};  // a malformed listing
  });
  EXPECT_EQ(execGitScan(repo_, Toks{"git", "status"}), "git_failed");
  setExecGitRunner([](const std::string& d, const std::vector<std::string>& a) {
    if (a[0] == "rev-parse") return ExecGitRun{d, 0};
    return ExecGitRun{{}, 128};
  });
  EXPECT_EQ(execGitScan(repo_, Toks{"git", "status"}), "git_failed");
  setExecGitRunner(old);

  // git missing from the search path.
  testsupport::ScopedEnv path("PATH", tmp_.str());
  EXPECT_EQ(execGitRunOS(repo_, {"rev-parse", "--show-toplevel"}).Code, -1);
  EXPECT_EQ(execGitScan(repo_, Toks{"git", "status"}), "git_failed");
}

}  // namespace
}  // namespace mossgate::termhost
