// Around the app layout's owner pin: the check before a pin is replaced, the
// support-directory writer and the code-mode switch that a new owner clears.
#include "pkg/termhost/install/bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using testsupport::readText;
using testsupport::writeText;

namespace fs = std::filesystem;

const std::string kWallet = "0x" + std::string(40, 'a');

TEST(BundlePinAllowed, Table) {
  const std::string other = "0x" + std::string(40, 'b');
  auto reader = [](std::expected<ownerpin::Pin, std::string> r) {
    return [r](const std::string&) { return r; };
  };
  const std::string path = "/etc/mossgate-host/owner_pin";
  struct Case {
    std::string wallet;
    bool reset;
    std::expected<ownerpin::Pin, std::string> current;
    std::string err;
  } cases[] = {
      {"", true, ownerpin::Pin{"123456", kWallet},
       "--bundle needs --expect-wallet 0x.. (the owner pin the screen host enforces)"},
      {kWallet, true, std::unexpected(std::string("ownerpin: owner pin malformed")), ""},
      {kWallet, false, std::unexpected(std::string("ownerpin: no owner pin")), ""},
      {kWallet, false, std::unexpected(std::string("ownerpin: owner pin not root-owned / writable by others")),
       "the existing owner pin /etc/mossgate-host/owner_pin cannot be trusted; replace it with --reset-owner"},
      {"0x" + std::string(40, 'A'), false, ownerpin::Pin{"123456", kWallet}, ""},
      {other, false, ownerpin::Pin{"123456", kWallet},
       "this machine is pinned to owner " + kWallet + "; pass --reset-owner to change the owner"},
      {other, false, ownerpin::Pin{"123456", ""}, "this machine is pinned to owner ; pass --reset-owner to change the owner"},
  };
  for (const auto& c : cases) {
    auto r = bundlePinAllowed(path, c.wallet, c.reset, reader(c.current));
    if (c.err.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.err);
    }
  }
}

TEST(WriteBundleFile, CreatesOnlyTheSupportDirectoryAndRefusesALink) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv root("MOSSGATE_TEST_ROOT", tmp.str());
  fs::create_directories(tmp / "etc");
  const fs::path support = tmp / "etc/mossgate-host";
  mode_t old = ::umask(077);
  auto w = writeBundleFile((support / "owner_pin").string(), "pin\n", 0644);
  ::umask(old);
  ASSERT_TRUE(w) << w.error();
  struct stat st {};
  ASSERT_EQ(::stat(support.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((support / "owner_pin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(readText(support / "owner_pin"), "pin\n");

  // Another directory is not created.
  EXPECT_FALSE(writeBundleFile((tmp / "etc/other/f").string(), "x", 0644));
  EXPECT_FALSE(fs::exists(tmp / "etc/other"));

  // The support directory as a link (or a file) is refused; its target stays untouched.
  fs::remove_all(support);
  fs::create_directory(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", support);
  auto refused = writeBundleFile((support / "owner_pin").string(), "pin\n", 0644);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), support.string() + ": not a directory (symlink?), refusing");
  EXPECT_TRUE(fs::is_empty(tmp / "elsewhere"));
  fs::remove(support);
  writeText(support, "a file", 0644);
  EXPECT_EQ(writeBundleFile((support / "owner_pin").string(), "pin\n", 0644).error(),
            support.string() + ": not a directory (symlink?), refusing");

  // The macOS support directory counts too; missing parents are made with it, 0755.
  old = ::umask(077);
  w = writeBundleFile(tmp.str() + std::string(kBundleOwnerFile), "501\n", 0644);
  ::umask(old);
  ASSERT_TRUE(w) << w.error();
  ASSERT_EQ(::stat((tmp / "Library").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_TRUE(writeBundleFile(tmp.str() + std::string(kBundleOwnerFile), "501\n", 0644));
  EXPECT_EQ(readText(tmp.str() + std::string(kBundleOwnerFile)), "501\n");
}

TEST(ClearCodeSwitchOnNewPin, ALinkIsLeftAlone) {
  testsupport::TempDir tmp;
  writeText(tmp / "target", "keep", 0644);
  fs::create_symlink(tmp / "target", tmp / "code_mode");
  clearCodeSwitchOnNewPin((tmp / "owner_pin").string(), ownerpin::EncodeUnowned("123456").value());
  EXPECT_TRUE(fs::is_symlink(tmp / "code_mode"));
  EXPECT_EQ(readText(tmp / "target"), "keep");
}

TEST(ClearCodeSwitchOnNewPin, OnlyTheSameOwnerKeepsTheSwitchAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an effective user id of 0";
  testsupport::TempDir tmp;
  ::chmod(tmp.str().c_str(), 0755);
  const fs::path pin = tmp / "owner_pin", sw = tmp / "code_mode";
  const std::string owned = ownerpin::Encode("123456", kWallet).value();
  struct Case {
    std::string current;  // "" for no pin
    std::string next;
    bool keeps;
  } cases[] = {
      {owned, owned, true},
      {owned, ownerpin::Encode("123456", "0x" + std::string(40, 'b')).value(), false},
      {owned, ownerpin::Encode("654321", kWallet).value(), false},
      {owned, ownerpin::EncodeUnowned("123456").value(), false},
      {owned, "not a pin", false},
      {"", owned, false},
  };
  for (const auto& c : cases) {
    fs::remove(pin);
    if (!c.current.empty()) writeText(pin, c.current, 0644);
    writeText(sw, "{}\n", 0644);
    clearCodeSwitchOnNewPin(pin.string(), c.next);
    EXPECT_EQ(fs::exists(sw), c.keeps) << c.next;
  }
}

}  // namespace
}  // namespace mossgate::termhost
