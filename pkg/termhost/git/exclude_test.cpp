#include "pkg/termhost/git/exclude.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "pkg/termhost/git/test_repo.h"

namespace mossgate::termhost {
namespace {

class GitExclude : public testgit::GitRepoTest {
 protected:
  void exclude(const std::string& dir, const AttnGitOut& out = {}) {
    attnExcludeWorktrees(out, base::Context::background(), dir);
  }
  std::string excludeText(const std::string& repo) { return testsupport::readText(repo + "/.git/info/exclude"); }
  static int count(const std::string& text) {
    int n = 0;
    for (std::size_t at = text.find("/.mossgate-worktrees/\n"); at != std::string::npos;
         at = text.find("/.mossgate-worktrees/\n", at + 1))
      ++n;
    return n;
  }
};

TEST_F(GitExclude, OneLineAndGitHonoursIt) {
  const std::string repo = newRepo("repo");
  exclude(repo);
  exclude(repo);
  EXPECT_EQ(count(excludeText(repo)), 1);
  std::filesystem::create_directories(repo + "/.mossgate-worktrees/app-x");
  writeFile(repo + "/.mossgate-worktrees/app-x/f", "x");
  EXPECT_EQ(git(repo, {"status", "--porcelain", "--untracked-files=all"}), "");
}

TEST_F(GitExclude, NewlineBeforeTheLineAndTrimmedMatches) {
  const std::string repo = newRepo("repo");
  writeFile(repo + "/.git/info/exclude", "*.log");
  exclude(repo);
  EXPECT_EQ(excludeText(repo), "*.log\n/.mossgate-worktrees/\n");

  writeFile(repo + "/.git/info/exclude", "*.tmp\n  /.mossgate-worktrees/\t\n");
  exclude(repo);
  EXPECT_EQ(excludeText(repo), "*.tmp\n  /.mossgate-worktrees/\t\n");
}

TEST_F(GitExclude, MissingInfoFolderAndLinkedWorktree) {
  const std::string repo = newRepo("repo");
  std::filesystem::remove_all(repo + "/.git/info");
  git(repo, {"worktree", "add", "-q", "-b", "feature", path("wt")});
  // From the linked worktree the line goes to the common git directory.
  exclude(path("wt"));
  EXPECT_EQ(excludeText(repo), "/.mossgate-worktrees/\n");
  struct stat st{};
  ASSERT_EQ(::stat((repo + "/.git/info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((repo + "/.git/info/exclude").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0644u & ~0022u);
}

TEST_F(GitExclude, LinksAndSpecialFilesAreLeftAlone) {
  const std::string repo = newRepo("repo");
  // exclude as a link to a file elsewhere: the file elsewhere stays as it was.
  writeFile(path("victim"), "keep");
  std::filesystem::remove(repo + "/.git/info/exclude");
  std::filesystem::create_symlink(path("victim"), repo + "/.git/info/exclude");
  exclude(repo);
  EXPECT_EQ(testsupport::readText(path("victim")), "keep");
  // A FIFO does not stall it.
  std::filesystem::remove(repo + "/.git/info/exclude");
  ASSERT_EQ(::mkfifo((repo + "/.git/info/exclude").c_str(), 0644), 0);
  exclude(repo);
  EXPECT_TRUE(std::filesystem::is_fifo(repo + "/.git/info/exclude"));
  // info as a link to a folder elsewhere, or as a file.
  std::filesystem::remove_all(repo + "/.git/info");
  std::filesystem::create_directories(path("elsewhere"));
  std::filesystem::create_directory_symlink(path("elsewhere"), repo + "/.git/info");
  exclude(repo);
  EXPECT_FALSE(std::filesystem::exists(path("elsewhere/exclude")));
  std::filesystem::remove(repo + "/.git/info");
  writeFile(repo + "/.git/info", "file");
  exclude(repo);
  EXPECT_EQ(testsupport::readText(repo + "/.git/info"), "file");
}

TEST_F(GitExclude, GitFailuresAndRelativeAnswers) {
  exclude(path("missing"));  // nothing to do, nothing thrown
  std::filesystem::create_directories(path("plain"));
  exclude(path("plain"));
  EXPECT_FALSE(std::filesystem::exists(path("plain/info")));
  // A runner's relative answer is joined to the folder; CR and LF are cut.
  std::filesystem::create_directories(path("r/.git"));
  std::vector<std::string> seen;
  exclude(path("r"), [&](const base::ContextPtr&, const std::vector<std::string>& a)
                         -> std::expected<std::string, std::string> {
    seen = a;
    return std::string(".git\r\n");
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"-c", "core.hooksPath=/dev/null", "-c",
                                            "core.fsmonitor=false", "-C", path("r"), "rev-parse",
                                            "--git-common-dir"}));
  EXPECT_EQ(testsupport::readText(path("r/.git/info/exclude")), "/.mossgate-worktrees/\n");
  exclude(path("r"), [](const base::ContextPtr&, const std::vector<std::string>&)
                         -> std::expected<std::string, std::string> { return std::string("\n"); });
}

}  // namespace
}  // namespace mossgate::termhost
