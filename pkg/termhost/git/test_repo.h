// Test fixture: real git repositories in a private folder, with HOME and XDG_CONFIG_HOME
// pointed inside it (so the global configuration is the test's own), and a canary
// program that leaves a marker file when anything runs it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost::testgit {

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
