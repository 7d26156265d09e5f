// Test fixture: real git repositories in a private folder, with HOME and XDG_CONFIG_HOME
// pointed inside it (so the global configuration is the test's own), and a canary
// program that leaves a marker file when anything runs it. Also a padding of a
// repository's configuration that makes the runner's capped listing end exactly before
// chosen keys.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/termhost/git/config.h"
#include "pkg/termhost/git/run.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost::testgit {

// The offset in a configuration listing (scope, origin and entry, each ended by a NUL)
// of the first record whose key is key; npos when there is none.
inline std::size_t listingRecordAt(std::string_view listing, std::string_view key) {
  std::size_t at = 0;
  while (at < listing.size()) {
    std::size_t end = at;
    for (int field = 0; field < 3; ++field) {
      end = listing.find('\0', end);
      if (end == std::string_view::npos) return std::string_view::npos;
      ++end;
    }
    const std::size_t entry = listing.rfind('\0', end - 2) + 1;
    const std::string_view e = listing.substr(entry, end - 1 - entry);
    if (e.substr(0, e.find('\n')) == key) return at;
    at = end;
  }
  return std::string_view::npos;
}

// The whole listing that the repository check reads in top, without the runner's cap.
inline std::string repoCheckListing(const std::string& top) {
  const gitRunner g(top, [](const base::ContextPtr& ctx, const std::string& program, const std::string& dir,
                            const std::vector<std::string>& env, const std::vector<std::string>& args,
                            const std::optional<std::string>& input) {
    return attnGitRunOS(ctx, program, dir, env, args, input, 8 * kGitCaptureMax);
  });
  return g.git(std::chrono::seconds(20), false, std::nullopt,
               {"config", "--includes", "-z", "--show-scope", "--show-origin", "--list"})
      .Out;
}

// The whole filter listing that the worktree check reads for dir, without the cap.
inline std::string filterCheckListing(const std::string& dir) {
  std::string got;
  (void)attnGitFilters(
      [&got](const base::ContextPtr& ctx, const std::vector<std::string>& args)
          -> std::expected<std::string, std::string> {
        std::vector<std::string> env = attnGitStripEnv(attnDaemonEnv());
        GitRunResult r = attnGitRunOS(ctx, "git", "", env, args, std::nullopt, 8 * kGitCaptureMax);
        got = r.Out;
        return r.Out;
      },
      base::Context::background(), dir);
  return got;
}

// Appends to the repository's own configuration a padding entry and then tail
// (configuration text), the padding sized so that in the listing that list gives the
// first record of key (which tail sets) starts exactly at the runner's cap: a listing
// cut there ends on a record boundary, well-formed, with every entry of tail left out.
// The padding is a "filter.lfs" variable without a value when filterPad (it shows in
// filter listings, and passes their check), else a "pad.v" value.
inline void padConfigToCap(const std::string& repo, const std::string& tail, std::string_view key,
                           bool filterPad, const std::function<std::string()>& list) {
  const std::string cfg = repo + "/.git/config";
  const std::string orig = testsupport::readText(cfg);
  auto write = [&](std::size_t n) {
    const std::string pad = filterPad ? "[filter \"lfs\"]\n\t" + std::string(n, 'p') + "\n"
                                      : "[pad]\n\tv = " + std::string(n, 'p') + "\n";
    testsupport::writeText(cfg, orig + pad + tail);
  };
  write(1);
  const std::size_t at = listingRecordAt(list(), key);
  ASSERT_NE(at, std::string_view::npos) << key;
  ASSERT_LT(at, kGitCaptureMax);
  write(1 + kGitCaptureMax - at);
  const std::string full = list();
  ASSERT_EQ(listingRecordAt(full, key), kGitCaptureMax) << key;
  ASSERT_GT(full.size(), kGitCaptureMax);
}

class GitRepoTest : public ::testing::Test {
 protected:
  GitRepoTest()
      : home_("HOME", (tmp_ / "home").string()),
        xdg_("XDG_CONFIG_HOME", (tmp_ / "home/.config").string()),
        noSystem_("GIT_CONFIG_NOSYSTEM", "1") {
    std::filesystem::create_directories(tmp_ / "home/.config");
    canary_ = (tmp_ / "canary.sh").string();
    marker_ = (tmp_ / "canary.ran").string();
    writeFile(canary_, "#!/bin/sh\necho \"$0 $*\" >> '" + marker_ + "'\nexit 0\n");
    ::chmod(canary_.c_str(), 0755);
  }

  std::string path(const std::string& rel) const { return (tmp_ / rel).string(); }

  // Runs the test's own git (not the runner under test) and expects success.
  std::string git(const std::string& dir, std::vector<std::string> args) {
    platform::RunRequest req;
    req.argv = {"git", "-C", dir};
    req.argv.insert(req.argv.end(), args.begin(), args.end());
    req.combined = false;
    auto r = platform::Run(req);
    EXPECT_EQ(r.exitCode, 0) << "git " << args[0] << ": " << r.errOut;
    return r.out;
  }

  // A repository with one commit of "a.txt".
  std::string newRepo(const std::string& rel) {
    const std::string d = path(rel);
    std::filesystem::create_directories(d);
    git(d, {"init", "-q", "-b", "main"});
    git(d, {"config", "user.name", "Test"});
    git(d, {"config", "user.email", "test@example.org"});
    writeFile(d + "/a.txt", "one\n");
    git(d, {"add", "a.txt"});
    git(d, {"commit", "-q", "-m", "first"});
    return d;
  }

  static void writeFile(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }

  bool canaryRan() const { return std::filesystem::exists(marker_); }
  std::string canaryLog() const { return testsupport::readText(marker_); }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv home_, xdg_, noSystem_;
  std::string canary_, marker_;
};

}  // namespace mossgate::termhost::testgit
