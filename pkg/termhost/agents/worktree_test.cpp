#include "pkg/termhost/agents/worktree.h"

#include <filesystem>
#include <gtest/gtest.h>

#include "pkg/termhost/git/test_repo.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;

TEST(AttnValidBranch, Table) {
  struct Case {
    std::string b;
    bool ok;
  } cases[] = {
      {"feature/login-2", true}, {"x", true}, {"a.b_c-d/E9", true}, {std::string(64, 'a'), true},
      {"release/1.0.lock", false}, {"a..b", false}, {"-x", false}, {"x/", false}, {"/x", false},
      {"a//b", false}, {"x.", false}, {"a/.b", false}, {"", false}, {std::string(65, 'a'), false},
      {"a b", false}, {"a~1", false}, {"é", false}, {"a/b.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(attnValidBranch(c.b), c.ok) << c.b;
}

TEST(AttnWorktreeTarget, SiblingOrHiddenFolder) {
  EXPECT_EQ(attnWorktreePath("/w/app", "feature/x"), "/w/app-feature-x");
  EXPECT_EQ(attnWorktreeTarget("/w/app", "feature/x", {"/w"}), "/w/app-feature-x");
  EXPECT_EQ(attnWorktreeTarget("/w/app", "feature/x", {"/w/app"}), "/w/app/.mossgate-worktrees/app-feature-x");
  EXPECT_EQ(attnWorktreeTarget("/w/app/sub", "b", {"/o", "/w/app"}), "/w/app/sub-b");
  EXPECT_EQ(attnWorktreeTarget("/w/app/sub", "b", {"/o", "/w/app/sub"}), "/w/app/sub/.mossgate-worktrees/sub-b");
  // "/w/app-x" is not under "/w/app": a plain comparison of elements.
  EXPECT_EQ(attnWorktreeTarget("/w/app", "x", {"/w/app"}), "/w/app/.mossgate-worktrees/app-x");
  EXPECT_EQ(attnWorktreeTarget("/x/app", "b", {"/w"}), "");
}

class AttnWorktreeTest : public testgit::GitRepoTest {
 protected:
  std::vector<std::string> roots(std::initializer_list<std::string> rel) {
    std::vector<std::string> r;
    for (const auto& x : rel) r.push_back(path(x));
    return attnResolvedRoots(r);
  }
  std::string real(const std::string& rel) { return fs::canonical(path(rel)).string(); }
  std::string exclude(const std::string& repo) { return testsupport::readText(repo + "/.git/info/exclude"); }
  static int count(const std::string& text, const std::string& line) {
    int n = 0;
    for (std::size_t i = text.find(line); i != std::string::npos; i = text.find(line, i + 1)) ++n;
    return n;
  }
  AttnNewConfig cfg;
};

TEST_F(AttnWorktreeTest, SiblingUnderTheRoot) {
  newRepo("w/app");
  const auto r = roots({"w"});
  auto wt = attnNewWorktree(cfg, real("w/app"), "feature/x", r);
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_EQ(*wt, real("w") + "/app-feature-x");
  EXPECT_TRUE(fs::exists(*wt + "/a.txt"));
  EXPECT_EQ(git(*wt, {"rev-parse", "--abbrev-ref", "HEAD"}), "feature/x\n");
  // The same branch again: the target exists.
  auto again = attnNewWorktree(cfg, real("w/app"), "feature/x", r);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "worktree_exists");
  EXPECT_FALSE(canaryRan());
}

TEST_F(AttnWorktreeTest, HiddenFolderAndOneExcludeLine) {
  const std::string repo = newRepo("w/app");
  const auto r = roots({"w/app"});
  // An exclude file without a final newline gets one before the line.
  writeFile(repo + "/.git/info/exclude", "*.log");
  auto a = attnNewWorktree(cfg, real("w/app"), "one", r);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(*a, real("w/app") + "/.mossgate-worktrees/app-one");
  auto b = attnNewWorktree(cfg, real("w/app"), "two", r);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(exclude(repo), "*.log\n/.mossgate-worktrees/\n");
  struct stat st {};
  ASSERT_EQ(::stat((real("w/app") + "/.mossgate-worktrees").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // git does not list the hidden folder as untracked.
  EXPECT_EQ(git(repo, {"status", "--porcelain"}), "");
}

TEST_F(AttnWorktreeTest, SubfolderOfARepository) {
  const std::string repo = newRepo("w/app");
  fs::create_directories(repo + "/pkg");
  writeFile(repo + "/pkg/p.txt", "p\n");
  git(repo, {"add", "pkg"});
  git(repo, {"commit", "-q", "-m", "pkg"});
  auto wt = attnNewWorktree(cfg, real("w/app/pkg"), "b", roots({"w"}));
  ASSERT_TRUE(wt) << wt.error();
  EXPECT_EQ(*wt, real("w/app") + "/pkg-b");
}

TEST_F(AttnWorktreeTest, Refusals) {
  newRepo("w/app");
  fs::create_directories(path("w/plain"));
  const std::string bad = newRepo("w/filtered");
  git(bad, {"config", "filter.evil.clean", canary_});
  writeFile(bad + "/.gitattributes", "* filter=evil\n");
  const auto r = roots({"w"});
  struct Case {
    std::string dir, branch, want;
  } cases[] = {
      {real("w/app"), "release/1.0.lock", "bad_branch"},
      {real("w/app"), "-x", "bad_branch"},
      {real("w/plain"), "b", "not_git"},
      {real("w/filtered"), "b", "git_filter"},
  };
  for (const Case& c : cases) {
    auto wt = attnNewWorktree(cfg, c.dir, c.branch, r);
    ASSERT_FALSE(wt) << c.dir;
    EXPECT_EQ(wt.error(), c.want) << c.dir << " " << c.branch;
  }
  EXPECT_FALSE(fs::exists(path("w/filtered-b")));
  EXPECT_FALSE(canaryRan());
  // Outside every root: no target.
  auto out = attnNewWorktree(cfg, real("w/app"), "b", roots({"home"}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "outside_roots");
  // A link where the hidden folder goes.
  const std::string repo2 = newRepo("v/app");
  fs::create_directory_symlink(path("home"), repo2 + "/.mossgate-worktrees");
  auto linked = attnNewWorktree(cfg, real("v/app"), "b", roots({"v/app"}));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "outside_roots");
}

// A filter listing cut at the runner's cap exactly before the repository's own smudge
// filter: the new worktree is refused with "git_failed" and the filter never runs.
TEST_F(AttnWorktreeTest, FilterListingCutAtTheCapRefuses) {
  const std::string repo = newRepo("w/app");
  writeFile(repo + "/.gitattributes", "* filter=evil\n");
  git(repo, {"add", ".gitattributes"});
  git(repo, {"commit", "-q", "-m", "attributes"});
  ASSERT_NO_FATAL_FAILURE(testgit::padConfigToCap(repo, "[filter \"evil\"]\n\tsmudge = " + canary_ + "\n",
                                                  "filter.evil.smudge", true,
                                                  [&] { return testgit::filterCheckListing(real("w/app")); }));
  auto wt = attnNewWorktree(cfg, real("w/app"), "b", roots({"w"}));
  ASSERT_FALSE(wt) << *wt;
  EXPECT_EQ(wt.error(), "git_failed");
  EXPECT_FALSE(fs::exists(path("w/app-b")));
  EXPECT_FALSE(canaryRan()) << canaryLog();
}

TEST_F(AttnWorktreeTest, ConfiguredRunnersCarryThePrefix) {
  newRepo("w/app");
  std::vector<std::vector<std::string>> calls;
  cfg.Git = [&](const base::ContextPtr& ctx, const std::vector<std::string>& args) -> std::expected<void, std::string> {
    calls.push_back(args);
    auto r = attnGitOutOS(ctx, args);
    if (!r) return std::unexpected(r.error());
    return {};
  };
  auto wt = attnNewWorktree(cfg, real("w/app"), "b", roots({"w"}));
  ASSERT_TRUE(wt) << wt.error();
  ASSERT_GE(calls.size(), 3u);
  for (const auto& c : calls) {
    ASSERT_GE(c.size(), 4u);
    EXPECT_EQ(c[1], "core.hooksPath=/dev/null");
    EXPECT_EQ(c[3], "core.fsmonitor=false");
  }
  EXPECT_EQ(calls.back()[6], "worktree");
}

}  // namespace
}  // namespace mossgate::termhost
