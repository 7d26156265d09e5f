#include "pkg/termhost/git/run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "pkg/termhost/git/config.h"
#include "pkg/termhost/git/test_repo.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

TEST(GitRunEnv, GitAndGhEnvironments) {
  const Args daemon = {"PATH=/usr/bin", "GIT_DIR=/x/.git", "git_work_tree=/y", "Git_Config_Count=1",
                       "HOME=/h", "GH_PROMPT_DISABLED=0", "GH_PROMPTX=1", "GH_PAGER=less",
                       "GH_PAGERX=1", "GH_TOKEN=t", "MYGIT_X=1"};
  EXPECT_EQ(attnGitEnv(daemon),
            (Args{"PATH=/usr/bin", "HOME=/h", "GH_PROMPT_DISABLED=0", "GH_PROMPTX=1", "GH_PAGER=less",
                  "GH_PAGERX=1", "GH_TOKEN=t", "MYGIT_X=1", "GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=true",
                  "GIT_SEQUENCE_EDITOR=true", "GIT_PAGER=cat"}));
  EXPECT_EQ(attnGhEnv(daemon),
            (Args{"PATH=/usr/bin", "HOME=/h", "GH_PAGERX=1", "GH_TOKEN=t", "MYGIT_X=1",
                  "GIT_CONFIG_PARAMETERS='core.fsmonitor=false' 'core.hooksPath=/dev/null' "
                  "'protocol.ext.allow=never'",
                  "GIT_TERMINAL_PROMPT=0", "GH_PROMPT_DISABLED=1", "GH_NO_UPDATE_NOTIFIER=1",
                  "GH_SPINNER_DISABLED=1", "GH_PAGER=cat", "NO_COLOR=1"}));
}

TEST(GitRunArgs, HardeningBeforeTheCallersArguments) {
  gitRunner r{"/w/repo"};
  const Args common = {"-c", "core.fsmonitor=false", "-c", "core.pager=cat", "-c", "color.ui=never",
                       "-c", "core.quotePath=false", "-c", "protocol.allow=never", "-c",
                       "protocol.https.allow=always", "-c", "protocol.ssh.allow=always", "-c",
                       "push.gpgSign=false"};
  const Args tail = {"--no-pager", "--literal-pathspecs", "-C", "/w/repo"};
  Args noHooks = {"-c", "core.hooksPath=/dev/null"};
  noHooks.insert(noHooks.end(), common.begin(), common.end());
  noHooks.insert(noHooks.end(), tail.begin(), tail.end());
  EXPECT_EQ(r.gitArgs(false), noHooks);
  Args hooks = common;
  hooks.insert(hooks.end(), tail.begin(), tail.end());
  EXPECT_EQ(r.gitArgs(true), hooks);
  r.fileRemote = true;
  Args file = common;
  file.insert(file.end(), {"-c", "protocol.file.allow=always"});
  file.insert(file.end(), tail.begin(), tail.end());
  EXPECT_EQ(r.gitArgs(true), file);

  // What reaches the command runner.
  Args seen, envSeen;
  std::string prog, dir;
  std::optional<std::string> in;
  r.run = [&](const base::ContextPtr& ctx, const std::string& p, const std::string& d,
              const Args& env, const Args& a, const std::optional<std::string>& input) {
    EXPECT_TRUE(ctx->deadline().has_value());
    prog = p, dir = d, seen = a, in = input, envSeen = env;
    return GitRunResult{"out", "err", 0, ""};
  };
  auto res = r.git(5s, true, "msg", {"commit", "-F", "-"});
  EXPECT_EQ(res.Out, "out");
  EXPECT_EQ(prog, "git");
  EXPECT_EQ(dir, "/w/repo");
  EXPECT_EQ(in, "msg");
  EXPECT_EQ(envSeen, attnGitEnv(attnDaemonEnv()));
  EXPECT_EQ(Args(seen.end() - 3, seen.end()), (Args{"commit", "-F", "-"}));
  res = r.gh("/usr/bin/gh", 5s, std::nullopt, {"auth", "status"});
  EXPECT_EQ(prog, "/usr/bin/gh");
  EXPECT_EQ(seen, (Args{"auth", "status"}));
  EXPECT_EQ(in, std::nullopt);
  EXPECT_EQ(envSeen, attnGhEnv(attnDaemonEnv()));
}

TEST(GitRunOS, EndingsAndInput) {
  auto bg = base::Context::background();
  auto r = attnGitRunOS(bg, "/bin/sh", "/", {"A=1"}, {"-c", "cat; echo \"$A\" >&2; pwd >&2; exit 3"},
                        "in");
  EXPECT_EQ(r.Out, "in");
  EXPECT_EQ(r.Err, "1\n/\n");
  EXPECT_EQ(r.Code, 3);
  EXPECT_EQ(r.Error, "exit status 3");

  r = attnGitRunOS(bg, "/bin/sh", "", {}, {"-c", "kill -TERM $$"}, std::nullopt);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Error, "signal: terminated");

  r = attnGitRunOS(bg, "/nonexistent/git", "", {}, {}, std::nullopt);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Error, "fork/exec /nonexistent/git: no such file or directory");

  r = attnGitRunOS(bg, "/bin/true", "/nonexistent", {}, {}, std::nullopt);
  EXPECT_EQ(r.Code, -1);
  EXPECT_EQ(r.Error, "chdir /nonexistent: no such file or directory");

  r = attnGitRunOS(bg, "/bin/sh", "", {}, {"-c", "read x || echo eof"}, std::nullopt);
  EXPECT_EQ(r.Out, "eof\n") << "no input reads the null device";
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Error, "");
}

TEST(GitRunOS, ContextEndKillsAndReportsTheContextsError) {
  testsupport::TempDir tmp;
  const std::string marker = (tmp / "late").string();
  const gitRunner r{tmp.str()};
  const auto t0 = std::chrono::steady_clock::now();
  // gh() runs the program given; the grandchild would write the marker after a second.
  auto res = r.gh("/bin/sh", 300ms, std::nullopt,
                  {"-c", "echo started; (sleep 1; touch " + marker + ") & sleep 30"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(res.Out, "started\n");
  EXPECT_EQ(res.Code, -1);
  EXPECT_TRUE(res.timedOut());
  EXPECT_EQ(res.Error, "context deadline exceeded");
  ::usleep(1500 * 1000);
  EXPECT_FALSE(std::filesystem::exists(marker));

  auto ctx = base::Context::withCancel(base::Context::background());
  ctx->cancel();
  res = attnGitRunOS(ctx, "/bin/sh", "", {}, {"-c", "touch " + marker}, std::nullopt);
  EXPECT_EQ(res.Code, -1);
  EXPECT_EQ(res.Error, "context canceled");
  EXPECT_FALSE(res.timedOut());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(GitGhPath, LookupOrder) {
  AttnGitConfig cfg;
  cfg.GH = [] { return std::string("/x/gh"); };
  EXPECT_EQ(attnGhPath(&cfg, [](std::string_view) { return std::string("/y/gh"); }), "/x/gh");
  EXPECT_EQ(attnGhPath(nullptr, [](std::string_view n) { return "/y/" + std::string(n); }), "/y/gh");
  // A relative answer of the search is not taken; the fixed places are tried.
  const std::string fixed = attnGhPath(nullptr, [](std::string_view) { return std::string("gh"); });
  EXPECT_TRUE(fixed.empty() || fixed[0] == '/') << fixed;
}

// The runner on real repositories.
class GitRunRepo : public testgit::GitRepoTest {};

TEST_F(GitRunRepo, DaemonGitSettingsChangeNothing) {
  const std::string repo = newRepo("repo");
  const std::string other = newRepo("other");
  git(repo, {"config", "core.hooksPath", path("hooks")});
  testsupport::ScopedEnv dirEnv("GIT_DIR", other + "/.git");
  testsupport::ScopedEnv tree("GIT_WORK_TREE", other);
  testsupport::ScopedEnv count("GIT_CONFIG_COUNT", "1");
  testsupport::ScopedEnv key("GIT_CONFIG_KEY_0", "core.fsmonitor");
  testsupport::ScopedEnv value("GIT_CONFIG_VALUE_0", canary_);
  testsupport::ScopedEnv params("GIT_CONFIG_PARAMETERS", "'core.pager=" + canary_ + "'");
  testsupport::ScopedEnv exec("GIT_EXEC_PATH", path("nowhere"));
  gitRunner r{repo};
  auto top = r.git(20s, false, std::nullopt, {"rev-parse", "--show-toplevel"});
  EXPECT_EQ(top.Code, 0) << top.Err;
  EXPECT_EQ(top.Out, repo + "\n");
  auto st = r.git(20s, false, std::nullopt, {"status", "--porcelain"});
  EXPECT_EQ(st.Code, 0) << st.Err;
  auto log = r.git(20s, false, std::nullopt, {"log", "--oneline"});
  EXPECT_EQ(log.Code, 0);
  EXPECT_FALSE(canaryRan()) << canaryLog();
}

// A repository that carries an executable named "git" (at its top and in a folder of
// its own): with an empty or relative entry on the daemon's PATH the runner still runs
// the git of the absolute entries, never the repository's file.
TEST_F(GitRunRepo, RepositorysOwnGitNeverRunsThroughARelativePathEntry) {
  const std::string repo = newRepo("repo");
  std::filesystem::create_directories(repo + "/tools");
  for (const char* p : {"/git", "/tools/git"}) {
    std::filesystem::copy_file(canary_, repo + p);
    ::chmod((repo + p).c_str(), 0755);
  }
  for (const char* searchPath : {":/usr/bin:/bin", ".:/usr/bin:/bin", "tools:/usr/bin:/bin"}) {
    SCOPED_TRACE(searchPath);
    testsupport::ScopedEnv env("PATH", searchPath);
    gitRunner r{repo};
    auto top = r.git(20s, false, std::nullopt, {"rev-parse", "--show-toplevel"});
    EXPECT_EQ(top.Code, 0) << top.Err << top.Error;
    EXPECT_EQ(top.Out, repo + "\n");
    EXPECT_EQ(attnGitRepoCheck(r).Reason, "");
  }
  EXPECT_FALSE(canaryRan()) << canaryLog();
}

TEST_F(GitRunRepo, RepositoryProgramsStayOff) {
  const std::string repo = newRepo("repo");
  // Hooks in the default place and in a configured hooks path, a file-system monitor, a
  // pager and an editor of the repository's choosing.
  for (const char* hook : {"pre-commit", "commit-msg", "post-commit"}) {
    std::filesystem::copy_file(canary_, repo + "/.git/hooks/" + hook);
    std::filesystem::create_directories(path("hooks"));
    std::filesystem::copy_file(canary_, path("hooks/") + hook,
                               std::filesystem::copy_options::skip_existing);
  }
  git(repo, {"config", "core.fsmonitor", canary_});
  git(repo, {"config", "core.pager", canary_});
  git(repo, {"config", "core.editor", canary_});
  git(repo, {"config", "sequence.editor", canary_});
  git(repo, {"config", "pager.log", canary_});
  gitRunner r{repo};
  writeFile(repo + "/b.txt", "two\n");
  EXPECT_EQ(r.git(20s, false, std::nullopt, {"add", "--", "b.txt"}).Code, 0);
  auto c = r.git(20s, false, "second\n", {"commit", "-q", "--no-verify", "-F", "-"});
  EXPECT_EQ(c.Code, 0) << c.Err;
  EXPECT_EQ(r.git(20s, false, std::nullopt, {"status", "--porcelain"}).Code, 0);
  EXPECT_EQ(r.git(20s, false, std::nullopt, {"log", "-p"}).Code, 0);
  // A commit without -F would open the editor: the editor is "true", the message empty.
  writeFile(repo + "/c.txt", "three\n");
  r.git(20s, false, std::nullopt, {"add", "--", "c.txt"});
  EXPECT_NE(r.git(20s, false, std::nullopt, {"commit", "-q"}).Code, 0);
  // Even without --no-verify the hooks stay off.
  auto c2 = r.git(20s, false, "third\n", {"commit", "-q", "-F", "-"});
  EXPECT_EQ(c2.Code, 0) << c2.Err;
  EXPECT_FALSE(canaryRan()) << canaryLog();

  // With hooks allowed the repository's hooks run: the canary proves it can tell.
  writeFile(repo + "/d.txt", "four\n");
  r.git(20s, true, std::nullopt, {"add", "--", "d.txt"});
  EXPECT_EQ(r.git(20s, true, "fourth\n", {"commit", "-q", "-F", "-"}).Code, 0);
  EXPECT_TRUE(canaryRan());
}

TEST_F(GitRunRepo, OnlyHttpsAndSshTransports) {
  const std::string repo = newRepo("repo");
  const std::string remote = newRepo("remote");
  gitRunner r{repo};
  for (const std::string& url : {remote, "file://" + remote, "ext::" + canary_ + " %S x"}) {
    auto res = r.git(20s, false, std::nullopt, {"ls-remote", "--", url});
    EXPECT_NE(res.Code, 0) << url;
  }
  r.fileRemote = true;
  auto res = r.git(20s, false, std::nullopt, {"ls-remote", "--", remote});
  EXPECT_EQ(res.Code, 0) << res.Err;
  EXPECT_NE(res.Out.find("refs/heads/main"), std::string::npos);
  EXPECT_NE(r.git(20s, false, std::nullopt, {"ls-remote", "--", "ext::" + canary_ + " %S x"}).Code, 0);
  EXPECT_FALSE(canaryRan()) << canaryLog();
}

TEST_F(GitRunRepo, OutputIsCappedAndTheExitCodeStands) {
  const std::string repo = newRepo("repo");
  writeFile(repo + "/big.bin", std::string(3 << 20, 'b'));
  git(repo, {"add", "big.bin"});
  git(repo, {"commit", "-q", "-m", "big"});
  gitRunner r{repo};
  auto res = r.git(60s, false, std::nullopt, {"show", "HEAD:big.bin"});
  EXPECT_EQ(res.Code, 0);
  EXPECT_EQ(res.Out, std::string(kGitCaptureMax, 'b'));
  // Both streams apart: 3 MiB on standard error, exit status 5.
  res = attnGitRunOS(base::Context::background(), "/bin/sh", repo, {},
                     {"-c", "cat big.bin >&2; cat big.bin; exit 5"}, std::nullopt);
  EXPECT_EQ(res.Code, 5);
  EXPECT_EQ(res.Out.size(), kGitCaptureMax);
  EXPECT_EQ(res.Err.size(), kGitCaptureMax);
  EXPECT_TRUE(res.Cut);
  // A cap of the caller's: exactly at it is not cut, one byte past it is.
  for (const auto& [text, cut] : {std::pair{"1234", false}, std::pair{"12345", true}}) {
    res = attnGitRunOS(base::Context::background(), "/bin/sh", "", {}, {"-c", std::string("printf ") + text},
                       std::nullopt, 4);
    EXPECT_EQ(res.Out, "1234") << text;
    EXPECT_EQ(res.Cut, cut) << text;
    EXPECT_EQ(res.Code, 0) << text;
  }
}

TEST_F(GitRunRepo, DeadlineKillsGitAndTheHookItStarted) {
  const std::string repo = newRepo("repo");
  writeFile(repo + "/.git/hooks/pre-commit", "#!/bin/sh\nsleep 2; touch '" + marker_ + "'\nexec sleep 60\n");
  ::chmod((repo + "/.git/hooks/pre-commit").c_str(), 0755);
  writeFile(repo + "/b.txt", "two\n");
  git(repo, {"add", "b.txt"});
  gitRunner r{repo};
  const auto t0 = std::chrono::steady_clock::now();
  auto res = r.git(500ms, true, "msg\n", {"commit", "-q", "-F", "-"});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(res.Code, -1);
  EXPECT_TRUE(res.timedOut()) << res.Error;
  ::usleep(2500 * 1000);
  EXPECT_FALSE(canaryRan()) << "the hook outlived the deadline";
  EXPECT_EQ(git(repo, {"rev-list", "--count", "HEAD"}), "1\n");
}

}  // namespace
}  // namespace mossgate::termhost
