// The owner pin: encoding, strict parsing, the trusted read of root files and the two
// checks.
#include "pkg/deskhost/ownerpin/pin.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/tempdir.h"

namespace mossgate::deskhost::ownerpin {
namespace {

using testsupport::readText;
using testsupport::writeText;

namespace fs = std::filesystem;

const std::string kWallet = "0x" + std::string(40, 'a');
const std::string kOther = "0x" + std::string(40, 'b');
const std::string kDevice = "123456";

TEST(OwnerPin, Encode) {
  EXPECT_EQ(Encode("123456", kWallet).value(), "{\"device_id\":\"123456\",\"wallet\":\"" + kWallet + "\"}\n");
  EXPECT_EQ(Encode("123456789012", "  0X" + std::string(40, 'B') + "\n").value(),
            "{\"device_id\":\"123456789012\",\"wallet\":\"0x" + std::string(40, 'b') + "\"}\n");
  EXPECT_EQ(EncodeUnowned("654321").value(), "{\"device_id\":\"654321\",\"wallet\":\"\"}\n");
  for (auto [id, w] : std::vector<std::pair<std::string, std::string>>{
           {"12345", kWallet}, {"1234567890123", kWallet}, {"12345a", kWallet}, {"123456", ""},
           {"123456", "0x" + std::string(39, 'a')}, {"123456", "0x" + std::string(39, 'a') + "g"}}) {
    EXPECT_EQ(Encode(id, w).error(), "ownerpin: owner pin malformed") << id << " " << w;
  }
  EXPECT_EQ(EncodeUnowned("").error(), "ownerpin: owner pin malformed");
}

TEST(OwnerPin, ParseIsStrict) {
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"{\"device_id\":\"123456\",\"wallet\":\"" + kWallet + "\"}\n", true},
      {"{\"wallet\":\"\",\"device_id\":\"123456\"}", true},
      {" {\"device_id\":\"123456\",\"wallet\":\"\"} \n", true},
      {"{\"device_id\":\"123456\"}", false},
      {"{\"device_id\":\"123456\",\"wallet\":\"\",\"extra\":1}", false},
      {"{\"device_id\":\"123456\",\"wallet\":\"\",\"wallet\":\"\"}", false},
      {"{\"device_id\":\"123456\",\"Wallet\":\"\"}", false},
      {"{\"device_id\":123456,\"wallet\":\"\"}", false},
      {"{\"device_id\":\"123456\",\"wallet\":\"0x" + std::string(40, 'A') + "\"}", false},
      {"{\"device_id\":\"12345\",\"wallet\":\"\"}", false},
      {"{\"device_id\":\"123456\",\"wallet\":\"\"}{}", false},
      {"{\"device_id\":\"123456\",\"wallet\":null}", false},
      {"{\"device_id\":\"123456\",\"wallet\":\"\",\"device_id\":\"123456\"}", false},
      {"{\"wallet\":\"" + kWallet + "\",\"device_id\":\"123456789012\"}", true},
      {"{\"device_id\":\"1234567890123\",\"wallet\":\"\"}", false},
      {"{\"device_id\":\"12345a\",\"wallet\":\"\"}", false},
      {"{\"device_id\":\"123456\",\"wallet\":{\"x\":\"\"}}", false},
      {"{\"device_id\":\"123456\",\"wallet\":[\"\"]}", false},
      {"{\"device_id\":\"123456\",\"wallet\":\"\"}\n\n", true},
      {"{\"device_id\":\"123456\",\"wallet\":\"\"} x", false},
      {"[]", false},
      {"", false},
      {"{\"device_id\":\"123456\",\"wallet\":\"\"}" + std::string(480, ' '), false},
  };
  for (const auto& c : cases) {
    auto p = Parse(c.text);
    EXPECT_EQ(p.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(p.error(), "ownerpin: owner pin malformed");
    }
  }
  EXPECT_EQ(Parse("{\"device_id\":\"123456\",\"wallet\":\"" + kWallet + "\"}").value(),
            (Pin{"123456", kWallet}));
}

TEST(OwnerPin, ReadRefusesWhatRootDidNotWrite) {
  testsupport::TempDir tmp;
  EXPECT_EQ(Read((tmp / "missing-dir" / "owner_pin").string()).error(), "ownerpin: no owner pin");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(tmp.str().c_str(), 1, 1), 0);
  }
  ::chmod(tmp.str().c_str(), 0755);
  // The directory is checked first: not root's.
  EXPECT_EQ(Read((tmp / "owner_pin").string()).error(),
            "ownerpin: owner pin not root-owned / writable by others");
  writeText(tmp / "owner_pin", EncodeUnowned("123456").value(), 0644);
  // Not root's directory (and, without root, not root's file either).
  EXPECT_EQ(Read((tmp / "owner_pin").string()).error(),
            "ownerpin: owner pin not root-owned / writable by others");
}

TEST(OwnerPin, ReadTrustRulesAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an effective user id of 0";
  testsupport::TempDir tmp;
  const fs::path dir = tmp / "support", pin = dir / "owner_pin";
  const std::string good = Encode("123456", kWallet).value();
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string err;  // "" when the pin reads
  } cases[] = {
      {"root's pin", [] {}, ""},
      {"group-writable file", [&] { ::chmod(pin.c_str(), 0664); }, "ownerpin: owner pin not root-owned / writable by others"},
      {"other-writable directory", [&] { ::chmod(dir.c_str(), 0757); }, "ownerpin: owner pin not root-owned / writable by others"},
      {"file of another user", [&] { ASSERT_EQ(::chown(pin.c_str(), 1, 1), 0); }, "ownerpin: owner pin not root-owned / writable by others"},
      {"file is a link", [&] {
         fs::rename(pin, tmp / "real");
         fs::create_symlink(tmp / "real", pin);
       }, "ownerpin: owner pin not root-owned / writable by others"},
      {"directory is a link", [&] {
         fs::rename(dir, tmp / "realdir");
         fs::create_symlink(tmp / "realdir", dir);
       }, "ownerpin: owner pin not root-owned / writable by others"},
      {"513 bytes", [&] { writeText(pin, good + std::string(513 - good.size(), ' '), 0644); }, "ownerpin: owner pin not root-owned / writable by others"},
      {"512 bytes", [&] { writeText(pin, good + std::string(512 - good.size(), ' '), 0644); }, ""},
      {"empty", [&] { writeText(pin, "", 0644); }, "ownerpin: owner pin malformed"},
      {"a pipe", [&] {
         fs::remove(pin);
         ASSERT_EQ(::mkfifo(pin.c_str(), 0644), 0);
       }, "ownerpin: owner pin not root-owned / writable by others"},
      {"a directory", [&] {
         fs::remove(pin);
         fs::create_directory(pin);
       }, "ownerpin: owner pin not root-owned / writable by others"},
      {"malformed", [&] { writeText(pin, "{}", 0644); }, "ownerpin: owner pin malformed"},
      {"missing", [&] { fs::remove(pin); }, "ownerpin: no owner pin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir);
    fs::remove_all(tmp / "realdir");
    fs::remove(tmp / "real");
    fs::create_directory(dir);
    ::chmod(dir.c_str(), 0755);
    writeText(pin, good, 0644);
    c.setup();
    auto r = Read(pin.string());
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, (Pin{"123456", kWallet}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.err);
    }
  }
}


TEST(OwnerPin, ReadRootFileKeepsToItsLimitAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an effective user id of 0";
  testsupport::TempDir tmp;
  const fs::path dir = tmp / "support", file = dir / "code_mode";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  writeText(file, "0123456789", 0644);
  EXPECT_EQ(ReadRootFile(file.string(), 10).value(), "0123456789");
  EXPECT_EQ(ReadRootFile(file.string(), 9).error(), kErrUntrusted);
  writeText(file, "", 0644);
  EXPECT_EQ(ReadRootFile(file.string(), 10).value(), "");
  EXPECT_EQ(ReadRootFile((dir / "absent").string(), 10).error(), kErrNoPin);
}

TEST(OwnerPin, PathAndUnowned) {
  testsupport::TempDir tmp;
  testsupport::ScopedEnv root("MOSSGATE_TEST_ROOT", tmp.str());
  EXPECT_EQ(PinPath(), tmp.str() + "/etc/mossgate-host/owner_pin");
  // No support directory at all: no pin, which an owner check allows unless required.
  auto r = Read(PinPath());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrNoPin);
  EXPECT_EQ(Check(r, kDevice, false, kWallet), "");
  EXPECT_EQ(Check(r, kDevice, true, kWallet), "owner_pin_missing");
  EXPECT_TRUE((Pin{kDevice, ""}).Unowned());
  EXPECT_FALSE((Pin{kDevice, kWallet}).Unowned());
}

TEST(OwnerPin, Checks) {
  const ReadResult owned = Pin{kDevice, kWallet};
  const ReadResult unowned = Pin{kDevice, ""};
  const ReadResult none = std::unexpected(std::string(kErrNoPin));
  const ReadResult bad = std::unexpected(std::string(kErrMalformed));
  const ReadResult untrusted = std::unexpected(std::string(kErrUntrusted));
  const std::string upper = "0x" + std::string(40, 'A');
  struct Case {
    std::string name;
    ReadResult pin;
    std::string device;
    bool required;
    std::string paired;
    std::string check, checkCode;
  };
  const Case cases[] = {
      {"no pin", none, kDevice, false, kWallet, "", "owner_pin_missing"},
      {"no pin, required", none, kDevice, true, kWallet, "owner_pin_missing", "owner_pin_missing"},
      {"malformed", bad, kDevice, false, kWallet, "owner_pin_invalid", "owner_pin_invalid"},
      {"untrusted", untrusted, kDevice, false, "", "owner_pin_invalid", "owner_pin_invalid"},
      {"owned, this wallet", owned, kDevice, false, kWallet, "", ""},
      {"owned, wallet in upper case with blanks", owned, kDevice, false, " " + upper + "\n", "", ""},
      {"owned, another device", owned, "1234567", false, kWallet, "owner_pin_device", "owner_pin_device"},
      {"owned, another wallet", owned, kDevice, false, kOther, "owner_pin_wallet", "owner_pin_wallet"},
      {"owned, unpaired", owned, kDevice, false, "", "owner_pin_wallet", "owner_pin_wallet"},
      {"unowned, unpaired", unowned, kDevice, false, "", "owner_pin_unowned", ""},
      {"unowned, paired", unowned, kDevice, false, kWallet, "owner_pin_unowned", "owner_pin_unowned_but_paired"},
      {"unowned, blank paired wallet", unowned, kDevice, false, "  ", "owner_pin_unowned", ""},
      {"unowned, another device", unowned, "654321", false, "", "owner_pin_device", "owner_pin_device"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Check(c.pin, c.device, c.required, c.paired), c.check) << c.name;
    EXPECT_EQ(CheckCode(c.pin, c.device, c.paired), c.checkCode) << c.name;
  }
}

}  // namespace
}  // namespace mossgate::deskhost::ownerpin
