#include "cmd/mossgate-host/common.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

using testsupport::ScopedEnv;

TEST(Common, BindRegistersTheSharedFlags) {
  base::FlagSet fs("status");
  common c;
  c.dir = "stale";
  c.allowRoot = true;
  c.bind(fs);
  EXPECT_EQ(c.dir, "");
  EXPECT_FALSE(c.allowRoot);
  EXPECT_EQ(fs.defaults(),
            "  -allow-root\n"
            "    \tallow running as root (not recommended)\n"
            "  -dir string\n"
            "    \tconfig directory (default ~/.config/mossgate-host)\n");
  ASSERT_TRUE(fs.parse({"--dir=x", "-allow-root", "rest"}).has_value());
  EXPECT_EQ(c.dir, "x");
  EXPECT_TRUE(c.allowRoot);
  EXPECT_EQ(fs.args(), std::vector<std::string>{"rest"});
}

TEST(Common, ResolveStateDirectory) {
  struct Case {
    std::vector<std::string> args;
    const char* hostDir;  // MOSSGATE_HOST_DIR, nullptr = unset
    const char* xdg;      // XDG_CONFIG_HOME, nullptr = unset
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--dir", "rel/state"}, "/env/dir", nullptr, "rel/state"},  // as given, not made absolute
      {{"--dir", "/a//b/../c/"}, nullptr, nullptr, "/a//b/../c/"},  // not cleaned
      {{"--dir="}, "/env/dir", nullptr, "/env/dir"},               // empty: the default
      {{}, "/env/dir", "/xdg", "/env/dir"},
      {{}, "", "/xdg", "/xdg/mossgate-host"},                     // empty counts as unset
      {{}, nullptr, "/xdg", "/xdg/mossgate-host"},
      {{}, nullptr, "relative/xdg", "/home/owner/.config/mossgate-host"},
      {{}, nullptr, nullptr, "/home/owner/.config/mossgate-host"},
  };
  ScopedEnv home("HOME", "/home/owner");
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    ScopedEnv hostDir("MOSSGATE_HOST_DIR",
                      c.hostDir ? std::optional<std::string>(c.hostDir) : std::nullopt);
    ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg ? std::optional<std::string>(c.xdg) : std::nullopt);
    base::FlagSet fs("t");
    common cm;
    cm.bind(fs);
    std::vector<std::string> args = c.args;
    args.push_back("--allow-root");  // the refusal is checked on its own below
    ASSERT_TRUE(fs.parse(std::span<const std::string>(args)).has_value());
    auto got = cm.resolve();
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(Common, RootNeedsTheOverride) {
  common c;
  c.dir = "/d";
  auto got = c.resolve();
  if (isRoot()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), kRootRefusal);
  } else {
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, "/d");
  }
  c.allowRoot = true;
  EXPECT_EQ(c.resolve().value_or(""), "/d");
}

TEST(Common, AttentionFeatureNotes) {
  EXPECT_EQ(attnMoreNotes("changes"),
            "changes view (the phone can read git status / diff of an agent's folder, read-only)");
  EXPECT_EQ(attnMoreNotes("uploads"),
            "files from the phone (saved in ~/.mossgate-host/uploads, kept 7 days)");
  EXPECT_EQ(attnMoreNotes("login"),
            "sign-in links (a login URL / device code or a locked Keychain shown on the phone)");
  EXPECT_EQ(attnMoreNotes("git"), std::nullopt);
  EXPECT_EQ(attnMoreNotes("Changes"), std::nullopt);
}

}  // namespace
}  // namespace mossgate::cmd
