// "migrate-pin" and "pin-info": the decision of migratePin, the owner's view read by
// readPinInfo, and (as root) the whole migration in a temporary root with the built
// program run as mgtest for "pin-info".
#include "cmd/mossgate-host/migrate_pin.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cmd/mossgate-host/cmd_test_support.h"
#include "cmd/mossgate-host/common.h"
#include "pkg/termhost/install/bundle.h"
#include "pkg/termhost/ky/credentials.h"
#include "pkg/termhost/store/store.h"
#include "platform/paths.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

namespace fs = std::filesystem;
using testing::Captured;
using testsupport::readText;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeText;

const std::string kWallet = "0x" + std::string(40, 'a');
const std::string kOther = "0x" + std::string(40, 'b');

TEST(MigratePin, Decision) {
  struct Case {
    std::string expect, device, paired, want;
  } cases[] = {
      {"0x" + std::string(40, 'A') + "\n", "123456", kWallet,
       "{\"device_id\":\"123456\",\"wallet\":\"" + kWallet + "\"}\n"},
      {"  " + kWallet + " ", "123456", "0x" + std::string(40, 'A'),
       "{\"device_id\":\"123456\",\"wallet\":\"" + kWallet + "\"}\n"},
      {" \n", "123456", kWallet, "the old expect_wallet file is empty (no owner was set)"},
      {kWallet, "123456", "", "this Mac is not paired (or its pairing was refused)"},
      {kWallet, "123456", "0x" + std::string(40, 'B'),
       "this Mac is paired to " + kOther + ", not to the expected owner " + kWallet},
      {kWallet, "12345", kWallet, "ownerpin: owner pin malformed"},
      {"0xnot-a-wallet", "123456", "0xNOT-A-WALLET", "ownerpin: owner pin malformed"},
  };
  for (const auto& c : cases) {
    auto r = migratePin(c.expect, c.device, c.paired);
    EXPECT_EQ(r ? *r : r.error(), c.want) << c.expect << " / " << c.paired;
  }
}

// Credentials and configuration as the owner's daemon leaves them.
void writeOwnerState(const std::string& dir, const std::string& wallet, const std::string& expect,
                     const std::string& rejected = "") {
  termhost::Credentials c;
  c.DeviceID = "123456";
  c.DeviceSecret = std::string(43, 's');
  c.HostToken = "token";
  c.Wallet = wallet;
  c.RejectedWallet = rejected;
  ASSERT_TRUE(termhost::SaveCredentials(dir, c));
  termhost::Config cfg;
  cfg.DeviceID = "123456";
  cfg.Wallet = wallet;
  cfg.ExpectWallet = expect;
  ASSERT_TRUE(termhost::SaveConfig(dir, cfg));
}

TEST(PinInfo, TheOwnersPairing) {
  TempDir tmp;
  const std::string dir = (tmp / "state").string();
  EXPECT_EQ(readPinInfo(dir), (pinInfo{"", ""}));
  writeOwnerState(dir, kWallet, "");
  EXPECT_EQ(readPinInfo(dir), (pinInfo{"123456", kWallet}));
  writeOwnerState(dir, kWallet, "0x" + std::string(40, 'A'));
  EXPECT_EQ(readPinInfo(dir), (pinInfo{"123456", kWallet})) << "the expected wallet in another case";
  writeOwnerState(dir, kWallet, kOther);
  EXPECT_EQ(readPinInfo(dir), (pinInfo{"123456", ""})) << "a configuration that expects another wallet";
  writeOwnerState(dir, kWallet, "", kWallet);
  EXPECT_EQ(readPinInfo(dir), (pinInfo{"123456", ""})) << "a refused pairing";
  writeOwnerState(dir, kWallet, "");
  writeText(fs::path(dir) / "config.json", "{not json");
  EXPECT_EQ(readPinInfo(dir), (pinInfo{"123456", ""})) << "an unreadable configuration";

  EXPECT_EQ(encodePinInfo({"1", "0xab"}), R"({"deviceId":"1","pairedWallet":"0xab"})");
  EXPECT_EQ(encodePinInfo({}), R"({"deviceId":"","pairedWallet":""})");
  EXPECT_EQ(decodePinInfo(" {\"deviceId\":\"1\",\"pairedWallet\":\"0xab\"}\n"), (pinInfo{"1", "0xab"}));
  EXPECT_FALSE(decodePinInfo("owner pin present"));
  EXPECT_FALSE(decodePinInfo("[]"));
}

TEST(PinInfo, MisuseExitsTwo) {
  if (isRoot()) {
    // As root, even with a directory.
    auto r = testing::runHost({"pin-info", "--dir", "/tmp"});
    EXPECT_EQ(r.exit, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "pin-info: run by migrate-pin as the owner\n");
    return;
  }
  Captured c;
  EXPECT_EQ(cmdPinInfo(std::vector<std::string>{}, c.io()), 2);
  EXPECT_EQ(c.err(), "pin-info: run by migrate-pin as the owner\n");
  EXPECT_EQ(c.out(), "");
  TempDir tmp;
  writeOwnerState(tmp.str(), kWallet, "");
  Captured ok;
  EXPECT_EQ(cmdPinInfo(std::vector<std::string>{"--dir", tmp.str()}, ok.io()), 0);
  EXPECT_EQ(ok.out(), "{\"deviceId\":\"123456\",\"pairedWallet\":\"" + kWallet + "\"}\n");
}

TEST(PinInfo, AsRootExitsTwoAsRoot) {
  if (!isRoot()) GTEST_SKIP() << "needs an effective user id of 0";
  auto r = testing::runHost({"pin-info", "--dir", "/tmp"});
  EXPECT_EQ(r.exit, 2);
  EXPECT_EQ(r.err, "pin-info: run by migrate-pin as the owner\n");
}

// ---- The whole migration as root, "pin-info" run as mgtest --------------------------------

class Migrate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!isRoot()) GTEST_SKIP() << "needs an effective user id of 0";
    pw_ = ::getpwnam("mgtest");
    if (!pw_) GTEST_SKIP() << "no user mgtest";
    ::umask(022);
    ASSERT_EQ(::chmod(tmp_.str().c_str(), 0755), 0);
    support_ = fs::path(platform::rootSupportDir());
    fs::create_directories(support_);
    home_ = (tmp_ / "home").string();
    fs::create_directories(home_);
    writeText(support_ / "owner", std::to_string(pw_->pw_uid) + "\n");
    ops_.Program = MG_HOST_BINARY;
    ops_.Users = [this](std::int64_t uid) -> std::optional<UserRecord> {
      if (uid != static_cast<std::int64_t>(pw_->pw_uid)) return std::nullopt;
      UserRecord r;
      r.Username = pw_->pw_name;
      r.Uid = std::to_string(pw_->pw_uid);
      r.Gid = std::to_string(pw_->pw_gid);
      r.HomeDir = home_;
      return r;
    };
  }
  // The owner's state, owned by the owner.
  void ownerState(const std::string& wallet, const std::string& expect, const std::string& rejected = "") {
    const std::string dir = home_ + "/.config/mossgate-host";
    writeOwnerState(dir, wallet, expect, rejected);
    for (const auto& e : fs::recursive_directory_iterator(home_))
      ASSERT_EQ(::lchown(e.path().c_str(), pw_->pw_uid, pw_->pw_gid), 0);
    ASSERT_EQ(::chown(home_.c_str(), pw_->pw_uid, pw_->pw_gid), 0);
  }
  int run(Captured& c) { return migratePinAsRoot(c.io(), ops_); }
  std::string pinPath() const { return (support_ / "owner_pin").string(); }
  std::string hint() const {
    return "sudo /usr/bin/mossgate-host install --desktop --os linux --user mgtest --expect-wallet 0xOWNER_WALLET";
  }

  TempDir tmp_;
  ScopedEnv root_{std::string(platform::kTestRootEnv), tmp_.str()};
  passwd* pw_ = nullptr;
  fs::path support_;
  std::string home_;
  MigrateOps ops_;
};

TEST_F(Migrate, AnUpperCaseExpectedWalletBecomesTheLowerCasePinAsRoot) {
  writeText(support_ / "expect_wallet", "0x" + std::string(40, 'A') + "\n");
  ownerState(kWallet, "");
  Captured c;
  EXPECT_EQ(run(c), 0) << c.err();
  EXPECT_EQ(c.out(), "owner pin written from /etc/mossgate-host/expect_wallet (device 123456)\n");
  EXPECT_EQ(readText(pinPath()), "{\"device_id\":\"123456\",\"wallet\":\"" + kWallet + "\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(pinPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_TRUE(fs::exists(support_ / "expect_wallet")) << "the old file stays";

  // Now the valid pin is present: nothing else is read, not even the owner file.
  fs::remove(support_ / "owner");
  Captured again;
  EXPECT_EQ(run(again), 0);
  EXPECT_EQ(again.out(), "owner pin present\n");
  EXPECT_EQ(again.err(), "");
}

TEST_F(Migrate, RefusalsLeaveThePinAsItIsAsRoot) {
  // A pin that group members may write: refused with the hint, not overwritten.
  writeText(pinPath(), "{\"device_id\":\"999999\",\"wallet\":\"" + kOther + "\"}\n");
  ::chmod(pinPath().c_str(), 0664);
  writeText(support_ / "expect_wallet", kWallet + "\n");
  ownerState(kWallet, "");
  Captured loose;
  EXPECT_EQ(run(loose), 1);
  EXPECT_EQ(loose.err(), "mossgate-host: /etc/mossgate-host/owner_pin cannot be trusted; re-run: sudo "
                         "/usr/bin/mossgate-host install --desktop --os linux --user <owner> --expect-wallet "
                         "0xOWNER_WALLET --reset-owner\n");
  EXPECT_EQ(readText(pinPath()), "{\"device_id\":\"999999\",\"wallet\":\"" + kOther + "\"}\n");
  fs::remove(pinPath());

  // A refused pairing: not paired.
  ownerState(kWallet, "", kWallet);
  Captured refused;
  EXPECT_EQ(run(refused), 1);
  EXPECT_EQ(refused.err(), "mossgate-host: owner pin not migrated: this Mac is not paired (or its pairing was refused); "
                           "run: " + hint() + "\n");
  EXPECT_FALSE(fs::exists(pinPath()));

  // Paired to another wallet.
  ownerState(kOther, "");
  Captured other;
  EXPECT_EQ(run(other), 1);
  EXPECT_EQ(other.err(), "mossgate-host: owner pin not migrated: this Mac is paired to " + kOther +
                             ", not to the expected owner " + kWallet + "; run: " + hint() + "\n");

  // The old file where others could have written it.
  ::chmod((support_ / "expect_wallet").c_str(), 0666);
  Captured wallet;
  EXPECT_EQ(run(wallet), 1);
  EXPECT_EQ(wallet.err(), "mossgate-host: no trusted /etc/mossgate-host/expect_wallet to migrate; run: " + hint() + "\n");
  ::chmod((support_ / "expect_wallet").c_str(), 0644);

  // The owner file: malformed, root, unknown, missing.
  for (const std::string& text : {std::string("abc\n"), std::string("0\n"), std::string("4000000000\n")}) {
    writeText(support_ / "owner", text);
    Captured c;
    EXPECT_EQ(run(c), 1);
    EXPECT_EQ(c.err(), "mossgate-host: owner uid unknown; run: sudo /usr/bin/mossgate-host install --desktop --os linux "
                       "--user <owner> --expect-wallet 0xOWNER_WALLET\n")
        << text;
  }
  fs::remove(support_ / "owner");
  Captured noOwner;
  EXPECT_EQ(run(noOwner), 1);
  EXPECT_EQ(noOwner.err(), "mossgate-host: no trusted owner file; run: sudo /usr/bin/mossgate-host install --desktop "
                           "--os linux --user <owner> --expect-wallet 0xOWNER_WALLET\n");

  // A program that gives no registration.
  writeText(support_ / "owner", std::to_string(pw_->pw_uid) + "\n");
  ops_.Program = "/bin/false";
  Captured noInfo;
  EXPECT_EQ(run(noInfo), 1);
  EXPECT_EQ(noInfo.err(), "mossgate-host: could not read the owner's registration; run: " + hint() + "\n");
  EXPECT_FALSE(fs::exists(pinPath()));
}

TEST(MigratePinCommand, NeedsRoot) {
  if (isRoot()) GTEST_SKIP() << "runs as root";
  auto r = testing::runHost({"migrate-pin"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "mossgate-host: migrate-pin: run as root (the .pkg postinstall does)\n");
}

}  // namespace
}  // namespace mossgate::cmd
