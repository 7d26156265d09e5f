#include "pkg/base/filelock.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "test/support/tempdir.h"

namespace mossgate::base {
namespace {

using namespace std::chrono_literals;

TEST(FileLock, ExcludesAnotherHolderUntilReleased) {
  testsupport::TempDir dir;
  const std::string path = (dir / "state.lock").string();
  auto first = lockFile(path, 1s);
  ASSERT_TRUE(first) << first.error();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Another open of the file (as another process would make) waits and times out.
  auto second = lockFile(path, 100ms);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "flock " + path + ": connection timed out");

  first->release();
  EXPECT_FALSE(first->held());
  auto third = lockFile(path, 100ms);
  EXPECT_TRUE(third && third->held());
}

TEST(FileLock, RefusesASymbolicLinkAtItsName) {
  testsupport::TempDir dir;
  const std::string path = (dir / "state.lock").string();
  std::filesystem::create_symlink(dir / "elsewhere", path);
  auto lock = lockFile(path, 100ms);
  ASSERT_FALSE(lock);
  EXPECT_EQ(lock.error().rfind("open " + path + ":", 0), 0u) << lock.error();
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace
}  // namespace mossgate::base
