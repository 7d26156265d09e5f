// Tests only: the real program's "attn" sub-commands on a private state directory
// ("state", 0700) of a temporary folder, with HOME at its "home".
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cmd/mossgate-host/cmd_test_support.h"
#include "pkg/termhost/attn/settings.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd::testing {

class AttnCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(state());
    std::filesystem::permissions(state(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
  }
  std::filesystem::path home() const { return tmp_.path() / "home"; }
  std::filesystem::path state() const { return tmp_.path() / "state"; }
  std::string dir() const { return state().string(); }
  // The flags go last: these sub-commands take words and flags mixed.
  HostResult run(std::vector<std::string> args) {
    args.insert(args.end(), {"--allow-root", "--dir", dir()});
    return runHost(args, {{"HOME", home().string()}});
  }
  termhost::AttnSettings settings() const { return *termhost::ReadAttnSettings(dir()); }

  testsupport::TempDir tmp_;
};

}  // namespace mossgate::cmd::testing
