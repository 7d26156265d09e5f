#include "pkg/hostsys/install.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "build_config.h"
#include "pkg/base/labels.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::hostsys {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kObjdump = "/usr/bin/llvm-objdump-19";

std::string reversed(std::string s) {
  std::reverse(s.begin(), s.end());
  return s;
}

// The Mach-O fixtures, written by the generator script into a private folder.
class MachOFixtures : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kPython, X_OK) != 0) GTEST_SKIP() << "python3 is not installed";
    const std::string script = std::string(build::kSourceDir) + "/pkg/hostsys/testdata/make_macho.py";
    auto r = platform::RunCombined({kPython, script, dir_.str(), "MARK-A", "MARK-B"}, 60s);
    ASSERT_EQ(r.exitCode, 0) << r.out;
  }
  std::string bytes(const std::string& name) { return testsupport::readText(dir_ / name); }
  static base::ByteView view(const std::string& s) { return base::asBytes(s); }

  testsupport::TempDir dir_;
};

TEST_F(MachOFixtures, SlicesOfEachLayout) {
  struct Case {
    const char* name;
    std::size_t slices;  // 0: error
    const char* err;
  } cases[] = {
      {"thin64_le", 1, ""},
      {"thin64_be", 1, ""},
      {"fat_two", 2, ""},
      {"fat64_two", 2, ""},
      {"fat_missing_in_1", 2, ""},
      {"fat_32bit_slice", 0, "macho: slice 1 is not a 64-bit Mach-O"},
      {"fat_nine", 0, "macho: bad slice count"},
      {"fat_past_end", 0, "macho: slice 1 outside the file"},
      {"fat_over_table", 0, "macho: slice 0 outside the file"},
      {"thin32", 0, "macho: not a Mach-O file"},
  };
  for (const auto& c : cases) {
    const std::string data = bytes(c.name);
    auto s = Slices(view(data));
    if (c.slices) {
      ASSERT_TRUE(s.has_value()) << c.name << ": " << s.error();
      EXPECT_EQ(s->size(), c.slices) << c.name;
    } else {
      ASSERT_FALSE(s.has_value()) << c.name;
      EXPECT_EQ(s.error(), c.err) << c.name;
    }
  }
  const std::string thin = bytes("thin64_le");
  auto one = Slices(view(thin));
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ((*one)[0].data(), view(thin).data());
  EXPECT_EQ((*one)[0].size(), thin.size());
}

// llvm-objdump reads the same offsets and sizes from the universal headers.
TEST_F(MachOFixtures, OffsetsAgreeWithLlvmObjdump) {
  if (::access(kObjdump, X_OK) != 0) GTEST_SKIP() << "llvm-objdump-19 is not installed";
  for (const char* name : {"fat_two", "fat64_two", "fat_missing_in_1"}) {
    platform::RunRequest req;
    req.argv = {kObjdump, "--macho", "--universal-headers", (dir_ / name).string()};
    req.combined = false;
    req.limit = 60s;
    auto r = platform::Run(req);
    ASSERT_EQ(r.exitCode, 0) << r.errOut;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
    std::istringstream lines(r.out);
    std::uint64_t offset = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string key;
      std::uint64_t value = 0;
      if (!(words >> key >> value)) continue;
      if (key == "offset") offset = value;
      if (key == "size") want.emplace_back(offset, value);
    }
    const std::string data = bytes(name);
    auto s = Slices(view(data));
    ASSERT_TRUE(s.has_value()) << name << ": " << s.error();
    ASSERT_EQ(s->size(), want.size()) << name;
    for (std::size_t j = 0; j < want.size(); ++j) {
      EXPECT_EQ(static_cast<std::uint64_t>((*s)[j].data() - view(data).data()), want[j].first) << name << " " << j;
      EXPECT_EQ((*s)[j].size(), want[j].second) << name << " " << j;
    }
  }
  // Both refuse a slice that runs past the end of the file.
  auto past = platform::RunCombined({kObjdump, "--macho", "--universal-headers", (dir_ / "fat_past_end").string()}, 60s);
  EXPECT_NE(past.out.find("extends past the end of the file"), std::string::npos) << past.out;
}

TEST_F(MachOFixtures, EverySliceMustHoldEveryMarker) {
  const std::string two = bytes("fat_two");
  EXPECT_TRUE(CheckSlices(view(two), {"MARK-A", "MARK-B"}).has_value());
  EXPECT_TRUE(CheckSlices(view(two), {"", "MARK-A", ""}).has_value());  // empty markers never fail
  auto absent = CheckSlices(view(two), {"MARK-A", "MARK-C"});
  ASSERT_FALSE(absent.has_value());
  EXPECT_EQ(absent.error(), "slice 0 lacks the release marker \"MARK-C\"");
  const std::string missing = bytes("fat_missing_in_1");
  auto r = CheckSlices(view(missing), {"MARK-A", "MARK-B"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "slice 1 lacks the release marker \"MARK-B\"");
  EXPECT_EQ(CheckSlices(view(bytes("fat_nine")), {}).error(), "macho: bad slice count");
  // A marker is quoted with escapes.
  EXPECT_EQ(CheckSlices(view(two), {"a\"b\n"}).error(), "slice 0 lacks the release marker \"a\\\"b\\n\"");
}

TEST(MachOSlices, MalformedHeaders) {
  auto be32 = [](std::string& s, std::uint32_t v) {
    for (int k = 3; k >= 0; --k) s.push_back(static_cast<char>((v >> (8 * k)) & 0xFF));
  };
  std::string tooShort("\xCF\xFA\xED", 3);
  EXPECT_EQ(Slices(base::asBytes(tooShort)).error(), "macho: too short");
  std::string zero;
  be32(zero, 0xCAFEBABE);
  be32(zero, 0);
  EXPECT_EQ(Slices(base::asBytes(zero)).error(), "macho: bad slice count");
  std::string truncated;
  be32(truncated, 0xCAFEBABF);
  be32(truncated, 1);
  truncated.append(31, '\0');  // one byte short of the 32-byte entry
  EXPECT_EQ(Slices(base::asBytes(truncated)).error(), "macho: truncated header");
  // An offset and size whose sum wraps around 64 bits.
  std::string wrap;
  be32(wrap, 0xCAFEBABF);
  be32(wrap, 1);
  be32(wrap, 0x01000007);
  be32(wrap, 3);
  be32(wrap, 0);
  be32(wrap, 40);  // offset 40
  be32(wrap, 0xFFFFFFFF);
  be32(wrap, 0xFFFFFFF0);  // size near 2^64
  be32(wrap, 0);
  be32(wrap, 0);
  wrap.append("\xCF\xFA\xED\xFE", 4);
  EXPECT_EQ(Slices(base::asBytes(wrap)).error(), "macho: slice 0 outside the file");
  // A slice shorter than its magic.
  std::string tiny;
  be32(tiny, 0xCAFEBABE);
  be32(tiny, 1);
  be32(tiny, 0x01000007);
  be32(tiny, 3);
  be32(tiny, 28);
  be32(tiny, 2);
  be32(tiny, 0);
  tiny.append("\xCF\xFA", 2);
  EXPECT_EQ(Slices(base::asBytes(tiny)).error(), "macho: slice 0 is not a 64-bit Mach-O");
}

TEST(ReleasePins, Markers) {
  const std::string ticket(44, 'T');
  const std::string key1(44, 'K');
  const std::string key2(44, 'L');
  auto m = PinsFrom("ABCDE12345", ticket, " " + key1 + " ,, " + key2 + ", ").Markers();
  ASSERT_TRUE(m.has_value()) << m.error();
  // Spelled backwards so that this program holds none of them whole either.
  const std::vector<std::string> want{base::labels::releaseBuildLabel(), reversed("ytidilaVkcehCedoCceS"),
                                      reversed("sthgiRypoCnoitazirohtuA"), "ABCDE12345", ticket, key1, key2};
  EXPECT_EQ(*m, want);
  struct Case {
    ReleasePins pins;
    const char* err;
  } cases[] = {
      {PinsFrom("", ticket, key1), "hostsys: no release pins in this build"},
      {PinsFrom("abcde12345", ticket, key1), "hostsys: no release pins in this build"},
      {PinsFrom("ABCDE1234", ticket, key1), "hostsys: no release pins in this build"},
      {PinsFrom("ABCDE12345", std::string(39, 'T'), key1), "hostsys: no release pins in this build"},
      {PinsFrom("ABCDE12345", ticket, " , "), "hostsys: no release pins in this build"},
      {PinsFrom("ABCDE12345", ticket, key1 + "," + std::string(39, 'K')), "hostsys: malformed update key pin"},
  };
  for (const auto& c : cases) {
    auto r = c.pins.Markers();
    ASSERT_FALSE(r.has_value()) << c.pins.Team;
    EXPECT_EQ(r.error(), c.err) << c.pins.Team;
  }
  // Linux builds pin no team: no binary can pass the marker check there.
  if (build::TeamID.empty()) {
    EXPECT_FALSE(CurrentPins().Markers().has_value());
  }
}

// The checking code assembles the label and the function names at run time; this
// program, which holds all of it, must not carry any of them whole.
TEST(ReleasePins, CheckingCodeHoldsNoMarkerWhole) {
  if (build::isReleaseBuild()) GTEST_SKIP() << "a release build carries its label";
  const std::string self = testsupport::readText("/proc/self/exe");
  ASSERT_FALSE(self.empty());
  for (const std::string& marker : {base::labels::releaseBuildLabel(), reversed("ytidilaVkcehCedoCceS"),
                                    reversed("sthgiRypoCnoitazirohtuA")}) {
    EXPECT_EQ(self.find(marker), std::string::npos) << marker;
  }
}

class InstallVerifiedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    src_ = (dir_ / "src").string();
    dst_ = (dir_ / "com.mossgate.host.system").string();
    tmp_ = (dir_ / ".com.mossgate.host.system.new").string();
    testsupport::writeText(src_, "new program");
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
  testsupport::TempDir dir_;
  std::string src_, dst_, tmp_;
};

TEST_F(InstallVerifiedTest, CopiesThroughAVerifiedTemporaryFile) {
  testsupport::writeText(dst_, "old program");
  std::string seen;
  auto r = InstallVerified(src_, dst_, [&](const std::string& tmp) -> std::expected<void, std::string> {
    seen = tmp;
    EXPECT_EQ(testsupport::readText(tmp), "new program");
    EXPECT_EQ(modeOf(tmp), 0700u);
    EXPECT_EQ(testsupport::readText(dst_), "old program");
    return {};
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(seen, tmp_);
  EXPECT_EQ(testsupport::readText(dst_), "new program");
  EXPECT_EQ(modeOf(dst_), 0755u);
  EXPECT_FALSE(fs::exists(tmp_));
  // A first install, with no destination yet.
  fs::remove(dst_);
  EXPECT_TRUE(InstallVerified(src_, dst_, [](const std::string&) -> std::expected<void, std::string> { return {}; }));
  EXPECT_EQ(testsupport::readText(dst_), "new program");
}

TEST_F(InstallVerifiedTest, FailedVerifyLeavesTheOldCopyAndNoTemporaryFile) {
  testsupport::writeText(dst_, "old program");
  // A temporary file left over from an earlier crash is replaced, not reused.
  testsupport::writeText(tmp_, "stale half-written copy from before");
  auto r = InstallVerified(src_, dst_, [&](const std::string& tmp) -> std::expected<void, std::string> {
    EXPECT_EQ(testsupport::readText(tmp), "new program");
    return std::unexpected("slice 0 lacks the release marker \"X\"");
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "slice 0 lacks the release marker \"X\"");
  EXPECT_EQ(testsupport::readText(dst_), "old program");
  EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(InstallVerifiedTest, RefusesWhatIsNotARegularFile) {
  auto ok = [](const std::string&) -> std::expected<void, std::string> { return {}; };
  const std::string link = (dir_ / "link").string();
  fs::create_symlink(src_, link);
  EXPECT_EQ(InstallVerified(link, dst_, ok).error(), link + ": not a regular file (symlink?), refusing");
  const std::string missing = (dir_ / "missing").string();
  EXPECT_EQ(InstallVerified(missing, dst_, ok).error(), missing + ": not a regular file (symlink?), refusing");
  EXPECT_EQ(InstallVerified(dir_.str(), dst_, ok).error(), dir_.str() + ": not a regular file (symlink?), refusing");
  fs::create_directory(dst_);
  EXPECT_EQ(InstallVerified(src_, dst_, ok).error(), dst_ + ": not a regular file, refusing");
  fs::remove(dst_);
  fs::create_symlink(src_, dst_);
  EXPECT_EQ(InstallVerified(src_, dst_, ok).error(), dst_ + ": not a regular file, refusing");
  EXPECT_FALSE(fs::exists(tmp_));
}

TEST_F(InstallVerifiedTest, RefusesABinaryOver256MiB) {
  const std::string big = (dir_ / "big").string();
  {
    const int fd = ::open(big.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxBinaryBytes) + 1), 0);  // sparse
    ::close(fd);
  }
  bool called = false;
  auto r = InstallVerified(big, dst_, [&](const std::string&) -> std::expected<void, std::string> {
    called = true;
    return {};
  });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "binary too large");
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(dst_));
  EXPECT_FALSE(fs::exists(tmp_));
}

TEST(UpdateDecision, Table) {
  struct Case {
    const char* candidate;
    const char* installed;
    const char* floor;
    bool install;
    const char* err;
  } cases[] = {
      {"1.2.3", "", "", true, ""},
      {"1.2.3", "1.2.3", "", false, ""},
      {"1.2.3", "1.2.4", "", false, ""},
      {"1.10.0", "1.9.9", "", true, ""},
      {"1.2.4", "1.2.3", "1.2.4", true, ""},
      {"1.2.3", "", "1.2.4", false, "hostsys: app version below the floor"},
      {"1.2.3", "1.2.2", "1.2.4", false, "hostsys: app version below the floor"},
      {"1.2.3", "", "bad", false, "hostsys: app version below the floor"},
      {"1.02.3", "", "", false, "hostsys: app version unreadable"},
      {"", "", "", false, "hostsys: app version unreadable"},
      {"1.2.3", "dev", "", false, "hostsys: app version unreadable"},
  };
  for (const auto& c : cases) {
    auto r = UpdateDecision(c.candidate, c.installed, c.floor);
    if (*c.err == 0) {
      ASSERT_TRUE(r.has_value()) << c.candidate << " " << c.installed << ": " << r.error();
      EXPECT_EQ(*r, c.install) << c.candidate << " " << c.installed;
    } else {
      ASSERT_FALSE(r.has_value()) << c.candidate << " " << c.installed;
      EXPECT_EQ(r.error(), c.err) << c.candidate << " " << c.installed << " " << c.floor;
    }
  }
}

}  // namespace
}  // namespace mossgate::hostsys
