// The key ring's two tiers: the file tier in this process, the Secret Service inside a
// private session with GNOME Keyring, read and written beside secret-tool.
#include "platform/keyring.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/keyring_test_support.h"
#include "test/support/tempdir.h"

namespace mossgate::platform::keyring {
namespace {

namespace fs = std::filesystem;
using keyring_testing::runTool;
using keyring_testing::Session;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeText;

const std::string kKey = "sk-test-0123456789abcdef";

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------------------------
// The file tier

class KeyringFile : public ::testing::Test {
 protected:
  TempDir d;
  ScopedEnv data{"XDG_DATA_HOME", (d / "data").string()};
  fs::path dir() const { return d / "data" / "mossgate-host" / "keys"; }
};

TEST_F(KeyringFile, RoundTripWithPrivateModes) {
  EXPECT_EQ(fileDir(), dir().string());
  EXPECT_EQ(get(Tier::File, "api-key").status, kNotFound);
  EXPECT_EQ(remove(Tier::File, "api-key"), kOK);
  ASSERT_EQ(put(Tier::File, "api-key.openai", kKey), kOK);
  EXPECT_EQ(modeOf(dir()), 0700u);
  EXPECT_EQ(modeOf(dir() / "api-key.openai"), 0600u);
  Item it = get(Tier::File, "api-key.openai");
  EXPECT_EQ(it.status, kOK);
  EXPECT_EQ(it.value, kKey);
  ASSERT_EQ(put(Tier::File, "api-key.openai", "replaced-0123456789abc"), kOK);
  EXPECT_EQ(get(Tier::File, "api-key.openai").value, "replaced-0123456789abc");
  EXPECT_EQ(get(Tier::File, "api-key").status, kNotFound);
  EXPECT_EQ(remove(Tier::File, "api-key.openai"), kOK);
  EXPECT_FALSE(fs::exists(dir() / "api-key.openai"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir()), fs::directory_iterator()), 0);
}

TEST_F(KeyringFile, RefusesLinksBadLengthsAndPathNames) {
  fs::create_directories(dir());
  // A link in place of the file is not followed, and a put replaces the link itself.
  writeText(d / "elsewhere", kKey);
  fs::create_symlink(d / "elsewhere", dir() / "api-key");
  EXPECT_EQ(get(Tier::File, "api-key").status, kUnavailable);
  ASSERT_EQ(put(Tier::File, "api-key", "new-key-0123456789abcdef"), kOK);
  EXPECT_FALSE(fs::is_symlink(dir() / "api-key"));
  EXPECT_EQ(testsupport::readText(d / "elsewhere"), kKey);

  writeText(dir() / "api-key.empty", "");
  EXPECT_EQ(get(Tier::File, "api-key.empty").status, kBadLength);
  writeText(dir() / "api-key.long", std::string(1025, 'k'));
  EXPECT_EQ(get(Tier::File, "api-key.long").status, kBadLength);
  writeText(dir() / "api-key.max", std::string(1024, 'k'));
  EXPECT_EQ(get(Tier::File, "api-key.max").status, kOK);

  for (const std::string bad : {"", ".", "..", "../escape", "a/b", ".hidden", "sp ace", "nl\n"}) {
    EXPECT_EQ(get(Tier::File, bad).status, kBadParam) << bad;
    EXPECT_EQ(put(Tier::File, bad, kKey), kBadParam) << bad;
    EXPECT_EQ(remove(Tier::File, bad), kBadParam) << bad;
  }
  EXPECT_EQ(put(Tier::File, "api-key", ""), kBadParam);
  EXPECT_EQ(put(Tier::File, "api-key", std::string(1025, 'k')), kBadParam);
  EXPECT_FALSE(fs::exists(d / "escape"));
}

TEST(KeyringDir, DataFolderFromTheEnvironment) {
  TempDir d;
  {
    ScopedEnv x("XDG_DATA_HOME", std::nullopt);
    ScopedEnv h("HOME", d.str());
    EXPECT_EQ(fileDir(), (d / ".local/share/mossgate-host/keys").string());
  }
  {
    ScopedEnv x("XDG_DATA_HOME", "relative/path");
    ScopedEnv h("HOME", d.str());
    EXPECT_EQ(fileDir(), (d / ".local/share/mossgate-host/keys").string());
  }
}

// ---------------------------------------------------------------------------------
// The Secret Service, each case inside a session of its own

class KeyringSession : public ::testing::Test {
 protected:
  void SetUp() override { MG_REQUIRE_KEYRING_TOOLS(); }
  TempDir d;
};

TEST_F(KeyringSession, SecretServiceBesideSecretTool) {
  MG_EXPECT_CASE_PASSES(Session::Keyring, d.path(), "KeyringInside.DISABLED_SecretTool");
}

TEST_F(KeyringSession, NoSessionBusIsNoService) {
  MG_EXPECT_CASE_PASSES(Session::NoBus, d.path(), "KeyringInside.DISABLED_NoBus");
}

TEST_F(KeyringSession, LockedCollectionIsInteractionNotAllowed) {
  MG_EXPECT_CASE_PASSES(Session::Keyring, d.path(), "KeyringInside.DISABLED_Locked");
}

std::string lookup(const std::string& account) {
  auto r = runTool({"secret-tool", "lookup", "service", "cloud.mossgate.host.ai", "account", account});
  return r.exitCode == 0 ? r.out : "<exit " + std::to_string(r.exitCode) + ">";
}

TEST(KeyringInside, DISABLED_SecretTool) {
  // Stored here, read by secret-tool.
  ASSERT_EQ(put(Tier::SecretService, "api-key.openai", kKey), kOK);
  EXPECT_EQ(lookup("api-key.openai"), kKey);
  ASSERT_EQ(put(Tier::SecretService, "api-key.openai", "second-0123456789abcdef"), kOK);
  EXPECT_EQ(lookup("api-key.openai"), "second-0123456789abcdef");
  auto all = runTool({"secret-tool", "search", "--all", "service", "cloud.mossgate.host.ai", "account",
                      "api-key.openai"});
  EXPECT_EQ(all.out.find("second-0123456789abcdef"), all.out.rfind("second-0123456789abcdef")) << all.out;

  // Stored by secret-tool, read here; and replaced here without a second item.
  auto st = runTool({"secret-tool", "store", "--label=k", "service", "cloud.mossgate.host.ai", "account", "api-key"},
                    "from-secret-tool-0123456789");
  ASSERT_EQ(st.exitCode, 0) << st.errOut;
  Item it = get(Tier::SecretService, "api-key");
  EXPECT_EQ(it.status, kOK);
  EXPECT_EQ(it.value, "from-secret-tool-0123456789");
  ASSERT_EQ(put(Tier::SecretService, "api-key", kKey), kOK);
  EXPECT_EQ(lookup("api-key"), kKey);
  all = runTool({"secret-tool", "search", "--all", "service", "cloud.mossgate.host.ai", "account", "api-key"});
  EXPECT_EQ(all.out.find("secret = "), all.out.rfind("secret = ")) << all.out;

  // Another service's item of the same account is not ours.
  ASSERT_EQ(runTool({"secret-tool", "store", "--label=o", "service", "other", "account", "api-key.gemini"},
                    "other-service-0123456789").exitCode,
            0);
  EXPECT_EQ(get(Tier::SecretService, "api-key.gemini").status, kNotFound);

  // Values of the wrong length.
  ASSERT_EQ(runTool({"secret-tool", "store", "--label=l", "service", "cloud.mossgate.host.ai", "account",
                     "api-key.long"},
                    std::string(1025, 'k')).exitCode,
            0);
  EXPECT_EQ(get(Tier::SecretService, "api-key.long").status, kBadLength);

  // Removal: every item of the account, and none is no error.
  EXPECT_EQ(remove(Tier::SecretService, "api-key.openai"), kOK);
  EXPECT_EQ(lookup("api-key.openai"), "<exit 1>");
  EXPECT_EQ(get(Tier::SecretService, "api-key.openai").status, kNotFound);
  EXPECT_EQ(remove(Tier::SecretService, "api-key.openai"), kOK);
  EXPECT_EQ(lookup("api-key"), kKey);
  EXPECT_EQ(runTool({"secret-tool", "lookup", "service", "other", "account", "api-key.gemini"}).out,
            "other-service-0123456789");
}

TEST(KeyringInside, DISABLED_NoBus) {
  EXPECT_EQ(get(Tier::SecretService, "api-key").status, kNoService);
  EXPECT_EQ(put(Tier::SecretService, "api-key", kKey), kNoService);
  EXPECT_EQ(remove(Tier::SecretService, "api-key"), kNoService);
}

TEST(KeyringInside, DISABLED_Locked) {
  ASSERT_EQ(put(Tier::SecretService, "api-key", kKey), kOK);
  ASSERT_TRUE(keyring_testing::lockLogin());
  EXPECT_EQ(get(Tier::SecretService, "api-key").status, kLocked);
  EXPECT_EQ(put(Tier::SecretService, "api-key", "other-0123456789abcdef"), kLocked);
  EXPECT_EQ(put(Tier::SecretService, "api-key.new", "other-0123456789abcdef"), kLocked);
  EXPECT_EQ(remove(Tier::SecretService, "api-key"), kLocked);
}

}  // namespace
}  // namespace mossgate::platform::keyring
