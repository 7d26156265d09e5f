#include "pkg/termhost/git/config.h"

#include <gtest/gtest.h>

#include "pkg/termhost/git/run.h"
#include "pkg/termhost/git/test_repo.h"

namespace mossgate::termhost {
namespace {

using namespace std::string_literals;
using Keys = std::vector<std::string>;

std::string rec(const std::string& scope, const std::string& origin, const std::string& entry) {
  return scope + '\0' + origin + '\0' + entry + '\0';
}

TEST(GitConfigScan, UnsafeKeys) {
  for (const char* k :
       {"credential.helper", "Credential.HTTPS://Example.COM.Helper", "gpg.ssh.program",
        "gpg.x509.program", "gpg.program", "GPG.SSH.defaultKeyCommand", "remote.origin.uploadpack",
        "remote.o.receivepack", "remote.o.vcs", "remote.o.mirror", "core.sshCommand",
        "core.askPass", "core.gitProxy"})
    EXPECT_TRUE(attnGitUnsafeKey(k)) << k;
  for (const char* k : {"credential.username", "credential.https://x.username", "remote.origin.url",
                        "remote.origin.pushurl", "core.pager", "gpg.format", "user.signingkey",
                        "commit.gpgsign", "helper", "gpg.programs"})
    EXPECT_FALSE(attnGitUnsafeKey(k)) << k;
}

TEST(GitConfigScan, ScopesOriginsAndOrder) {
  const std::string top = "/w/repo";
  const struct {
    std::string name, listing;
    Keys unsafe;
  } cases[] = {
      {"local then worktree: once", rec("local", "file:.git/config", "credential.helper\na") +
                                        rec("worktree", "file:.git/config.worktree", "Credential.Helper\nb"),
       {"credential.helper"}},
      {"global, system and command pass", rec("global", "file:/h/.gitconfig", "credential.helper\na") +
                                              rec("system", "file:/etc/gitconfig", "core.sshcommand\nx") +
                                              rec("command", "command line:", "core.askpass\nx"),
       {}},
      {"unknown outside the top passes", rec("unknown", "file:/w/other/x.cfg", "credential.helper\na") +
                                             rec("unknown", "file:/w/repo-x/y.cfg", "core.askpass\nb"),
       {}},
      {"unknown inside the top counts", rec("unknown", "file:/w/repo/sub/../x.cfg", "credential.helper\na"),
       {"credential.helper"}},
      {"unknown escaping the top by ..", rec("unknown", "file:/w/repo/../o.cfg", "core.askpass\na"), {}},
      {"unknown, not a file", rec("unknown", "blob:HEAD:x", "core.askpass\na"), {"core.askpass"}},
      {"first-seen order, key alone",
       rec("local", "f", "gpg.ssh.defaultKeyCommand") + rec("local", "f", "core.gitProxy\np") +
           rec("local", "f", "user.name\nx"),
       {"gpg.ssh.defaultkeycommand", "core.gitproxy"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = attnGitConfigScan(c.listing, top);
    EXPECT_TRUE(s.Ok);
    EXPECT_EQ(s.Unsafe, c.unsafe);
  }
  // A long key is clipped to 200 bytes.
  const std::string longKey = "credential." + std::string(300, 'u') + ".helper";
  auto s = attnGitConfigScan(rec("local", "f", longKey + "\nx"), top);
  ASSERT_EQ(s.Unsafe.size(), 1u);
  EXPECT_EQ(s.Unsafe[0], longKey.substr(0, 200));
}

TEST(GitConfigScan, FiltersOfEveryScopeAndMalformedListings) {
  const std::string l = rec("global", "g", "filter.evil.clean\nx") + rec("local", "f", "user.name\nx") +
                        rec("local", "f", "Filter.lfs.process\ngit-lfs filter-process");
  auto s = attnGitConfigScan(l, "/r");
  ASSERT_TRUE(s.Ok);
  EXPECT_EQ(s.Filters, rec("global", "g", "filter.evil.clean\nx") +
                           rec("local", "f", "Filter.lfs.process\ngit-lfs filter-process"));
  EXPECT_FALSE(attnGitFilterBad(s.Filters));

  auto empty = attnGitConfigScan("", "/r");
  EXPECT_TRUE(empty.Ok);
  EXPECT_TRUE(empty.Unsafe.empty());
  EXPECT_TRUE(empty.Filters.empty());
  for (const std::string& bad : {"local\0f\0k\nv"s, "local\0f\0"s, rec("local", "f", "\nvalue"),
                                 rec("local", "f", "")})
    EXPECT_FALSE(attnGitConfigScan(bad, "/r").Ok) << bad;
}

TEST(GitConfigScan, FilterBad) {
  const struct {
    std::string listing;
    bool bad;
  } cases[] = {
      {"", false},
      {rec("local", "f", "filter.lfs.clean\ngit-lfs clean -- %f"), false},
      {rec("local", "f", "FILTER.lfs.Smudge\ngit-lfs smudge -- %f") +
           rec("worktree", "f", "filter.lfs.process\ngit-lfs filter-process") +
           rec("local", "f", "filter.lfs.required\ntrue"),
       false},
      {rec("local", "f", "filter.lfs.clean\ngit-lfs clean -- %f "), true},
      {rec("local", "f", "filter.lfs.clean\nsh -c 'touch x'"), true},
      {rec("local", "f", "filter.lfs.clean"), true},
      {rec("local", "f", "filter.LFS.clean\ngit-lfs clean -- %f"), true},
      {rec("local", "f", "filter.evil.clean\ngit-lfs clean -- %f"), true},
      {rec("local", "f", "filter.lfs.other\nx"), true},
      {rec("local", "f", "filter.lfs.other"), false},
      {rec("local", "f", "filter.lfs.x.clean\ngit-lfs clean -- %f"), true},
      {rec("local", "f", "filter..clean\nx"), true},
      {rec("unknown", "file:/elsewhere", "filter.evil.clean\nx"), true},
      {rec("global", "f", "filter.evil.clean\nx"), false},
      {rec("system", "f", "filter.evil.smudge\nx"), false},
      {rec("command", "f", "filter.evil.clean\nx"), false},
      {"local\0f\0"s, true},
      {"local\0f\0filter.lfs.clean"s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(attnGitFilterBad(c.listing), c.bad) << c.listing;
}

// Real repositories, listed by the hardened runner.
class GitRepoScan : public testgit::GitRepoTest {
 protected:
  AttnGitRepoCheck check(const std::string& dir) { return attnGitRepoCheck(gitRunner{dir}); }
};

TEST_F(GitRepoScan, LocalWorktreeAndIncludedConfig) {
  const std::string repo = newRepo("repo");
  EXPECT_EQ(check(repo).Reason, "");

  git(repo, {"config", "credential.helper", canary_});
  git(repo, {"config", "extensions.worktreeConfig", "true"});
  git(repo, {"config", "--worktree", "credential.helper", canary_});
  git(repo, {"config", "--worktree", "core.sshCommand", canary_});
  // Included from inside the repository, and from outside it by the repository's own
  // configuration: both are the repository's choice.
  writeFile(repo + "/inc.cfg", "[gpg]\n\tprogram = " + canary_ + "\n");
  writeFile(path("outside.cfg"), "[core]\n\taskPass = " + canary_ + "\n");
  git(repo, {"config", "--add", "include.path", "../inc.cfg"});
  git(repo, {"config", "--add", "include.path", path("outside.cfg")});
  // The owner's global configuration, and what it includes, pass.
  writeFile(path("owner.cfg"), "[remote \"origin\"]\n\tuploadpack = " + canary_ + "\n");
  git(repo, {"config", "--global", "core.gitProxy", canary_});
  git(repo, {"config", "--global", "include.path", path("owner.cfg")});

  auto c = check(repo);
  EXPECT_EQ(c.Reason, "git_unsafe_config");
  EXPECT_EQ(c.Unsafe, (Keys{"credential.helper", "gpg.program", "core.askpass", "core.sshcommand"}));
  EXPECT_FALSE(canaryRan()) << canaryLog();
}

TEST_F(GitRepoScan, FilterDrivers) {
  const std::string repo = newRepo("repo");
  git(repo, {"config", "filter.lfs.clean", "git-lfs clean -- %f"});
  git(repo, {"config", "filter.lfs.smudge", "git-lfs smudge -- %f"});
  git(repo, {"config", "filter.lfs.process", "git-lfs filter-process"});
  git(repo, {"config", "filter.lfs.required", "true"});
  git(repo, {"config", "--global", "filter.owner.clean", canary_});
  EXPECT_EQ(check(repo).Reason, "");
  EXPECT_EQ(attnGitFilters({}, base::Context::background(), repo), "");

  const struct {
    std::string key, value;
  } refused[] = {
      {"filter.LFS.clean", "git-lfs clean -- %f"},
      {"filter.lfs.clean", "git-lfs clean -- %f; " + canary_},
      {"filter.tidy.clean", canary_},
      {"filter.lfs.extra", "x"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.key);
    const std::string bad = newRepo("bad" + std::to_string(&r - refused));
    git(bad, {"config", r.key, r.value});
    EXPECT_EQ(check(bad).Reason, "git_filter");
    EXPECT_EQ(attnGitFilters({}, base::Context::background(), bad), "git_filter");
  }
  EXPECT_FALSE(canaryRan()) << canaryLog();
}

TEST_F(GitRepoScan, FiltersCheckWithoutFilterKeysAndOutsideARepository) {
  const std::string repo = newRepo("repo");
  EXPECT_EQ(attnGitFilters({}, base::Context::background(), repo), "");
  EXPECT_EQ(attnGitFilters({}, base::Context::background(), path("missing")), "git_failed");
  // A runner that fails with status 1 found no key; any other failure is git's.
  auto fails = [](std::string err) {
    return [err](const base::ContextPtr&, const std::vector<std::string>&)
               -> std::expected<std::string, std::string> { return std::unexpected(err); };
  };
  EXPECT_EQ(attnGitFilters(fails("exit status 1"), base::Context::background(), repo), "");
  EXPECT_EQ(attnGitFilters(fails("exit status 128"), base::Context::background(), repo), "git_failed");
  EXPECT_EQ(attnGitFilters(fails("context deadline exceeded"), base::Context::background(), repo),
            "git_failed");
}

// A repository that asks for SSH-signed commits with a key command of its own: the scan
// refuses it before any commit, and nothing the checks run starts the key command.
TEST_F(GitRepoScan, SshSigningKeyCommandNeverRuns) {
  const std::string repo = newRepo("repo");
  git(repo, {"config", "gpg.format", "ssh"});
  git(repo, {"config", "commit.gpgsign", "true"});
  git(repo, {"config", "tag.gpgsign", "true"});
  git(repo, {"config", "gpg.ssh.defaultKeyCommand", canary_});
  writeFile(repo + "/b.txt", "two\n");
  git(repo, {"add", "b.txt"});

  auto c = check(repo);
  EXPECT_EQ(c.Reason, "git_unsafe_config");
  EXPECT_EQ(c.Unsafe, Keys{"gpg.ssh.defaultkeycommand"});
  // What a status reads still runs, without the key command.
  gitRunner r{repo};
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status", "--porcelain=v2", "-z", "--branch"},
        {"rev-parse", "--show-toplevel"}, {"symbolic-ref", "-q", "--short", "HEAD"},
        {"log", "-1", "--format=%H %G?"}, {"diff", "--cached", "--quiet"}})
    EXPECT_NE(r.git(std::chrono::seconds(20), false, std::nullopt, args).Code, -1) << args[0];
  EXPECT_FALSE(canaryRan()) << canaryLog();
}

// A configuration padded so that the listing is cut at the runner's cap exactly on a
// record boundary: what is left scans well-formed and clean, but the keys past the cut
// were never seen, so both checks fail rather than pass.
TEST_F(GitRepoScan, ListingCutAtTheCapOnARecordBoundaryFails) {
  const std::string repo = newRepo("repo");
  ASSERT_NO_FATAL_FAILURE(testgit::padConfigToCap(repo, "[core]\n\tsshCommand = " + canary_ + "\n",
                                                  "core.sshcommand", false,
                                                  [&] { return testgit::repoCheckListing(repo); }));
  // The cut listing itself looks whole.
  const std::string cut = testgit::repoCheckListing(repo).substr(0, kGitCaptureMax);
  const AttnGitConfigScan scan = attnGitConfigScan(cut, repo);
  EXPECT_TRUE(scan.Ok);
  EXPECT_TRUE(scan.Unsafe.empty());
  EXPECT_EQ(check(repo).Reason, "git_failed");

  const std::string filtered = newRepo("filtered");
  ASSERT_NO_FATAL_FAILURE(testgit::padConfigToCap(filtered, "[filter \"evil\"]\n\tclean = " + canary_ + "\n",
                                                  "filter.evil.clean", true,
                                                  [&] { return testgit::filterCheckListing(filtered); }));
  EXPECT_FALSE(attnGitFilterBad(testgit::filterCheckListing(filtered).substr(0, kGitCaptureMax)));
  EXPECT_EQ(attnGitFilters({}, base::Context::background(), filtered), "git_failed");
  EXPECT_FALSE(canaryRan()) << canaryLog();
}

TEST_F(GitRepoScan, NotARepositoryAndTimeout) {
  std::filesystem::create_directories(path("plain"));
  // Outside a repository git lists the owner's configuration: it passes.
  EXPECT_EQ(check(path("plain")).Reason, "");
  gitRunner gone{path("missing")};
  EXPECT_EQ(attnGitRepoCheck(gone).Reason, "git_failed");
  gitRunner slow{path("plain"), [](const base::ContextPtr&, const std::string&, const std::string&,
                                   const std::vector<std::string>&, const std::vector<std::string>&,
                                   const std::optional<std::string>&) {
                   return GitRunResult{"", "", -1, std::string(base::Context::kDeadlineExceeded)};
                 }};
  EXPECT_EQ(attnGitRepoCheck(slow).Reason, "timeout");
}

}  // namespace
}  // namespace mossgate::termhost
