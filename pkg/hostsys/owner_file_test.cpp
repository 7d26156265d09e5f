// The owner file read back from a root-owned support directory below a temporary root:
// the number's shortest-form rule, and the root-file refusals that pass through.
#include "pkg/hostsys/owner_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/paths.h"
#include "test/support/tempdir.h"

namespace mossgate::hostsys {
namespace {

namespace fs = std::filesystem;

TEST(OwnerUID, ShortestDecimalFormOnly) {
  struct Case {
    std::string text;
    std::string want;  // the uid, or the error
  } cases[] = {
      {"42\n", "42"},          {" 42 ", "42"},       {"0042", "owner file malformed"}, {"+42", "owner file malformed"},
      {"0", "owner file malformed"}, {"-1", "owner file malformed"}, {"4 2", "owner file malformed"},
      {"", "owner file malformed"},  {"2147483647", "2147483647"}, {"2147483648", "owner file malformed"},
      {"99999999999", "owner file malformed"}, {"0x2a", "owner file malformed"},
  };
  for (const auto& c : cases) {
    auto r = parseOwnerUID(c.text);
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.want) << c.text;
  }
}

class OwnerFileRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs an effective user id of 0";
    support_ = fs::path(platform::rootSupportDir());
    fs::create_directories(support_);
    ::chmod(support_.c_str(), 0755);
  }
  void write(const std::string& data, mode_t mode) {
    const fs::path p = support_ / "owner";
    testsupport::writeText(p.string(), data);
    ::chmod(p.c_str(), mode);
  }
  testsupport::TempDir tmp_;
  testsupport::ScopedEnv root_{std::string(platform::kTestRootEnv), tmp_.str()};
  fs::path support_;
};

TEST_F(OwnerFileRoot, ReadsTheUIDAndRefusesWhatOthersCouldHaveWrittenAsRoot) {
  EXPECT_EQ(readOwnerFile().error(), kErrNoOwner);
  struct Case {
    std::string data;
    mode_t mode;
    std::string want;
  } cases[] = {
      {"42\n", 0644, "42"},
      {"0042", 0644, "owner file malformed"},
      {"+42", 0644, "owner file malformed"},
      {"0", 0644, "owner file malformed"},
      {"42\n", 0664, "ownerpin: owner pin not root-owned / writable by others"},
      {"42\n", 0646, "ownerpin: owner pin not root-owned / writable by others"},
      {std::string(65, '1'), 0644, "ownerpin: owner pin not root-owned / writable by others"},
  };
  for (const auto& c : cases) {
    write(c.data, c.mode);
    auto r = readOwnerFile();
    EXPECT_EQ(r ? std::to_string(*r) : r.error(), c.want) << c.data << " mode " << std::oct << c.mode;
  }
  // A support directory that others may write makes every file in it untrusted.
  write("42\n", 0644);
  ::chmod(support_.c_str(), 0775);
  EXPECT_EQ(readOwnerFile().error(), "ownerpin: owner pin not root-owned / writable by others");
  ::chmod(support_.c_str(), 0755);
  EXPECT_EQ(*readOwnerFile(), 42u);
}

}  // namespace
}  // namespace mossgate::hostsys
