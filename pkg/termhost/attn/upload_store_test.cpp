// The upload folders on a real file system: private directories, the disk-use walk, the
// exclusive file creation and the sweep of files aged with touch -d.
#include "pkg/termhost/attn/upload_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void write(const std::string& p, std::size_t n) { std::ofstream(p) << std::string(n, 'x'); }

// Sets the file's modification time with the system's touch.
void touchAgo(const std::string& p, const std::string& ago) {
  const std::string cmd = "touch -h -d '" + ago + "' '" + p + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

base::SysTime wallNow() { return base::SysTime(std::chrono::system_clock::now()); }

TEST(AttnUploadStore, FolderIsThreePrivateDirectories) {
  testsupport::TempDir home;
  // An existing base folder with loose permissions is tightened.
  ASSERT_EQ(::mkdir((home.str() + "/.mossgate-host").c_str(), 0755), 0);
  const std::string dir = attnUpFolder(home.str(), "main");
  EXPECT_EQ(dir, home.str() + "/.mossgate-host/uploads/main");
  for (const std::string& d :
       {home.str() + "/.mossgate-host", home.str() + "/.mossgate-host/uploads", dir})
    EXPECT_EQ(modeOf(d), 0700u) << d;
  EXPECT_EQ(attnUpFolder(home.str() + "/", "main"), dir);

  for (const std::string bad : {"", ".", "..", "a/b"}) EXPECT_EQ(attnUpFolder(home.str(), bad), "") << bad;
  EXPECT_EQ(attnUpFolder("relative/home", "main"), "");
}

TEST(AttnUploadStore, SymbolicLinksAreNotFollowed) {
  testsupport::TempDir home, elsewhere;
  ASSERT_EQ(::chmod(elsewhere.str().c_str(), 0755), 0);
  // The uploads folder is a link to another directory: refused, and that directory's
  // mode stays as it was.
  ASSERT_TRUE(attnRealDir(home.str() + "/.mossgate-host"));
  fs::create_symlink(elsewhere.str(), home.str() + "/.mossgate-host/uploads");
  EXPECT_EQ(attnUpFolder(home.str(), "main"), "");
  EXPECT_EQ(modeOf(elsewhere.str()), 0755u);
  EXPECT_FALSE(fs::exists(elsewhere.str() + "/main"));
  // A regular file where a folder should be.
  write(home.str() + "/plain", 1);
  EXPECT_FALSE(attnRealDir(home.str() + "/plain"));
}

TEST(AttnUploadStore, CreateIsExclusiveAndPrivate) {
  testsupport::TempDir d;
  const std::string p = d.str() + "/0a0b0c0d-x.png";
  auto fd = attnUpCreateFile(p);
  ASSERT_TRUE(fd);
  EXPECT_EQ(modeOf(p), 0600u);
  auto again = attnUpCreateFile(p);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), EEXIST);
  // A dangling link is never followed to make its target.
  fs::create_symlink(d.str() + "/target", d.str() + "/link");
  EXPECT_FALSE(attnUpCreateFile(d.str() + "/link"));
  EXPECT_FALSE(fs::exists(d.str() + "/target"));
}

TEST(AttnUploadStore, UsedCountsRegularFilesUpToTheEntryLimit) {
  testsupport::TempDir d;
  fs::create_directories(d.str() + "/a/deep");
  write(d.str() + "/a/one", 100);
  write(d.str() + "/a/deep/two", 23);
  fs::create_symlink(d.str() + "/a/one", d.str() + "/a/link");  // not counted
  auto used = attnUpUsed(d.str());
  ASSERT_TRUE(used) << used.error();
  EXPECT_EQ(*used, 123);
  EXPECT_FALSE(attnUpUsed(d.str() + "/missing"));

  // The folder itself and 19999 entries are within the limit; one more is not.
  testsupport::TempDir many;
  for (int i = 0; i < kAttnUpWalkMax - 1; ++i) write(many.str() + "/" + std::to_string(i), 0);
  EXPECT_TRUE(attnUpUsed(many.str()));
  write(many.str() + "/last", 0);
  EXPECT_FALSE(attnUpUsed(many.str()));
}

TEST(AttnUploadStore, SweepRemovesOldFilesAndEmptyFoldersOnly) {
  testsupport::TempDir home, outside;
  const std::string root = attnUpRoot(home.str());
  const std::string a = attnUpFolder(home.str(), "a");
  const std::string b = attnUpFolder(home.str(), "b");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  write(a + "/old1", 5);
  write(a + "/old2", 5);
  write(b + "/old", 5);
  write(b + "/new", 5);
  write(b + "/six-days", 5);
  write(root + "/loose-old", 5);  // not in a session folder
  fs::create_directories(b + "/nested");
  write(b + "/nested/old", 5);  // deeper than the session folders
  write(outside.str() + "/target", 5);
  fs::create_symlink(outside.str() + "/target", b + "/link");
  fs::create_symlink(outside.str(), root + "/linked-folder");
  write(outside.str() + "/old-outside", 5);
  for (const std::string& p : {a + "/old1", a + "/old2", b + "/old", root + "/loose-old",
                               b + "/nested/old", outside.str() + "/target",
                               outside.str() + "/old-outside", b + "/link"})
    touchAgo(p, "8 days ago");
  touchAgo(b + "/six-days", "6 days ago");

  EXPECT_EQ(AttnUploadsSweep(root, wallNow() - std::chrono::hours(24 * 7)), 3);
  EXPECT_FALSE(fs::exists(a));  // emptied, so removed
  EXPECT_FALSE(fs::exists(b + "/old"));
  for (const std::string& p :
       {b + "/new", b + "/six-days", root + "/loose-old", b + "/nested/old",
        outside.str() + "/target", outside.str() + "/old-outside"})
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_symlink(b + "/link"));
  EXPECT_TRUE(fs::is_symlink(root + "/linked-folder"));

  // A root that is a link is not swept at all.
  testsupport::TempDir other;
  fs::create_directories(other.str() + "/s");
  write(other.str() + "/s/old", 1);
  touchAgo(other.str() + "/s/old", "30 days ago");
  fs::create_symlink(other.str(), home.str() + "/rootlink");
  EXPECT_EQ(AttnUploadsSweep(home.str() + "/rootlink", wallNow()), 0);
  EXPECT_TRUE(fs::exists(other.str() + "/s/old"));
  EXPECT_EQ(AttnUploadsSweep(home.str() + "/missing", wallNow()), 0);
}

TEST(AttnUploadStore, SweepStopsAfterTheEntryLimit) {
  testsupport::TempDir home;
  const std::string dir = attnUpFolder(home.str(), "crowded");
  ASSERT_FALSE(dir.empty());
  for (int i = 0; i < kAttnUpWalkMax + 50; ++i) write(dir + "/" + std::to_string(i), 0);
  // Every file is older than a cut-off in the future; only the first 20000 go.
  const int n = AttnUploadsSweep(attnUpRoot(home.str()), wallNow() + std::chrono::hours(1));
  EXPECT_EQ(n, kAttnUpWalkMax);
  EXPECT_TRUE(fs::exists(dir));
}

TEST(AttnUploadStore, FreeBytesOfARealFileSystem) {
  testsupport::TempDir d;
  auto free = attnFreeBytesOS(d.str());
  ASSERT_TRUE(free) << free.error();
  EXPECT_GT(*free, 0u);
  EXPECT_FALSE(attnFreeBytesOS(d.str() + "/missing"));
}

}  // namespace
}  // namespace mossgate::termhost
