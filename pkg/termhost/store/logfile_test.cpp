#include "pkg/termhost/store/logfile.h"

#include <fcntl.h>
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
using testsupport::TempDir;

void append(const base::OwnedFd& fd, const std::string& s) {
  ASSERT_EQ(::write(fd.get(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
}

TEST(OpenLogFile, CreatesAPrivateFileInAPrivateDirectory) {
  TempDir tmp;
  const fs::path dir = tmp / "state" / "nested";
  auto fd = OpenLogFile(dir.string(), 100);
  ASSERT_TRUE(fd) << fd.error();
  append(*fd, "one\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "host.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  EXPECT_EQ(readText(dir / "host.log"), "one\n");
}

// The size is compared with the limit at open: a file of exactly the limit is appended
// to, a larger one is moved to ".1", replacing the older copy.
TEST(OpenLogFile, MovesAsideOnlyAFileLargerThanTheLimit) {
  struct Case {
    std::size_t size;
    bool moved;
  };
  for (const Case& c : {Case{0, false}, Case{99, false}, Case{100, false}, Case{101, true}}) {
    SCOPED_TRACE(c.size);
    TempDir tmp;
    const std::string old(c.size, 'x');
    writeText(tmp / "host.log", old);
    writeText(tmp / "host.log.1", "older copy");
    auto fd = OpenLogFile(tmp.str(), 100);
    ASSERT_TRUE(fd) << fd.error();
    append(*fd, "new\n");
    if (c.moved) {
      EXPECT_EQ(readText(tmp / "host.log"), "new\n");
      EXPECT_EQ(readText(tmp / "host.log.1"), old);
    } else {
      EXPECT_EQ(readText(tmp / "host.log"), old + "new\n");
      EXPECT_EQ(readText(tmp / "host.log.1"), "older copy");
    }
  }
}

TEST(OpenLogFile, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  writeText(tmp / "target", "keep me");
  struct Case {
    const char* what;
    void (*make)(const fs::path& log, const fs::path& target);
  };
  const Case cases[] = {
      {"symbolic link to a file", [](const fs::path& l, const fs::path& t) { fs::create_symlink(t, l); }},
      {"dangling symbolic link", [](const fs::path& l, const fs::path& t) { fs::create_symlink(t.string() + "-none", l); }},
      {"directory", [](const fs::path& l, const fs::path&) { fs::create_directory(l); }},
      {"named pipe", [](const fs::path& l, const fs::path&) { ASSERT_EQ(::mkfifo(l.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    const fs::path log = d / "host.log";
    c.make(log, tmp / "target");
    auto fd = OpenLogFile(d.str(), 100);
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error(), log.string() + ": not a regular file");
  }
  EXPECT_EQ(readText(tmp / "target"), "keep me");
}

}  // namespace
}  // namespace mossgate::termhost
