#include "pkg/termhost/agents/snapshot.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>

#include "pkg/base/files.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void writeBytes(const fs::path& p, std::size_t n, char c = 'x') {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, c);
}

bool cloneableHere(const std::string& p) {
  struct statfs s {};
  if (::statfs(p.c_str(), &s) != 0) return false;
  return static_cast<unsigned long>(s.f_type) == static_cast<unsigned long>(BTRFS_SUPER_MAGIC) ||
         static_cast<unsigned long>(s.f_type) == 0x58465342ul;
}

auto homeAt(const std::string& h) {
  return [h]() -> std::expected<std::string, std::string> { return h; };
}

TEST(AttnSnapSize, LimitsAndLinks) {
  testsupport::TempDir tmp;
  const fs::path ws = tmp / "ws";
  writeBytes(ws / "a" / "big.bin", 2 * 1048576);
  writeBytes(ws / "small.txt", 10);
  // A link to a big file outside is neither followed nor counted.
  writeBytes(tmp / "outside.bin", 3 * 1048576);
  fs::create_symlink(tmp / "outside.bin", ws / "link");
  fs::create_directory_symlink(tmp.path(), ws / "loop");

  struct Case {
    std::string dir;
    std::int64_t max;
    std::string want;
  } cases[] = {
      {ws.string(), 1, "too_big"},
      {ws.string(), 3, ""},  // 2 MiB + 10 bytes; the links add nothing
      {ws.string(), kSnapDefaultMaxMB, ""},
      {(ws / "a").string(), 1, "too_big"},
      {(tmp / "missing").string(), 100, "unreadable"},
  };
  for (const Case& c : cases) EXPECT_EQ(attnSnapSize(c.dir, c.max, 10s), c.want) << c.dir << " " << c.max;
}

TEST(AttnSnapSize, UnreadableFolderInside) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  testsupport::TempDir tmp;
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws / "closed" / "x");
  ::chmod((ws / "closed").c_str(), 0);
  EXPECT_EQ(attnSnapSize(ws.string(), 100, 10s), "unreadable");
  ::chmod((ws / "closed").c_str(), 0700);
}

TEST(AttnSnapshot, NotCloneableFileSystemIsSkipped) {
  testsupport::TempDir tmp;
  if (cloneableHere(tmp.str())) GTEST_SKIP() << "the temporary folder is on btrfs or XFS";
  const fs::path ws = tmp / "ws";
  writeBytes(ws / "f", 100);
  const std::string home = (tmp / "home").string();
  EXPECT_EQ(attnSnapshot(homeAt(home), ws.string(), "claude-ws", 0), "skipped:not_apfs");
  // The snapshot folder was made (0700), and nothing was cloned into it.
  const std::string folder = attnSnapshotFolder(home);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(folder));
  // The clone call itself fails and leaves nothing behind.
  EXPECT_FALSE(attnCloneTree(ws.string(), folder + "/c"));
  EXPECT_FALSE(fs::exists(folder + "/c"));
}

TEST(AttnSnapshot, HomeAndFolderFailures) {
  testsupport::TempDir tmp;
  const fs::path ws = tmp / "ws";
  fs::create_directories(ws);
  auto noHome = []() -> std::expected<std::string, std::string> { return std::unexpected(std::string("x")); };
  auto emptyHome = []() -> std::expected<std::string, std::string> { return std::string(); };
  EXPECT_EQ(attnSnapshot(noHome, ws.string(), "n", 0), "skipped:no_home");
  EXPECT_EQ(attnSnapshot(emptyHome, ws.string(), "n", 0), "skipped:no_home");
  // A file where the folder must go.
  writeBytes(tmp / "h" / ".mossgate-host", 1);
  EXPECT_EQ(attnSnapshot(homeAt((tmp / "h").string()), ws.string(), "n", 0), "skipped:no_dir");
}

TEST(ListAttnSnapshots, KeepsValidRecordsNewestFirst) {
  testsupport::TempDir tmp;
  const std::string home = tmp.str();
  const fs::path folder = attnSnapshotFolder(home);
  fs::create_directories(folder);
  auto record = [&](const std::string& name, const std::string& body, bool clone) {
    if (clone) fs::create_directories(folder / name);
    std::ofstream(folder / (name + ".json")) << body;
  };
  record("a-20250101T000000Z", R"({"v":1,"dir":"/w/a","at":"20250101T000000Z","session":"a"})", true);
  record("b-20250301T000000Z", R"({"v":1,"dir":"/w/b","at":"20250301T000000Z","session":"b"})", true);
  record("v2-20250401T000000Z", R"({"v":2,"dir":"/w/c","at":"20250401T000000Z","session":"c"})", true);
  record("gone-20250501T000000Z", R"({"v":1,"dir":"/w/d","at":"20250501T000000Z","session":"d"})", false);
  record("bad-20250601T000000Z", "{not json", true);
  // A clone that is a link does not count.
  fs::create_directory_symlink(folder / "a-20250101T000000Z", folder / "ln-20250701T000000Z");
  std::ofstream(folder / "ln-20250701T000000Z.json")
      << R"({"v":1,"dir":"/w/e","at":"20250701T000000Z","session":"e"})";

  const auto list = ListAttnSnapshots(home);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Session, "b");
  EXPECT_EQ(list[0].Path, (folder / "b-20250301T000000Z").string());
  EXPECT_EQ(list[1].Dir, "/w/a");
  EXPECT_EQ(list[1].At, "20250101T000000Z");
  EXPECT_TRUE(ListAttnSnapshots((tmp / "nowhere").string()).empty());
}

// ---- A real copy-on-write volume ----

// Whether the file's extents are shared with another file.
bool extentsShared(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<char> buf(sizeof(struct fiemap) + 32 * sizeof(struct fiemap_extent));
  auto* fm = reinterpret_cast<struct fiemap*>(buf.data());
  fm->fm_start = 0;
  fm->fm_length = FIEMAP_MAX_OFFSET;
  fm->fm_flags = FIEMAP_FLAG_SYNC;
  fm->fm_extent_count = 32;
  const int r = ::ioctl(fd, FS_IOC_FIEMAP, fm);
  ::close(fd);
  if (r != 0 || fm->fm_mapped_extents == 0) return false;
  for (unsigned i = 0; i < fm->fm_mapped_extents; ++i)
    if (!(fm->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) return false;
  return true;
}

class BtrfsVolume {
 public:
  explicit BtrfsVolume(const fs::path& base) : image_(base / "btrfs.img"), mnt_(base / "mnt") {
    fs::create_directories(mnt_);
    {
      std::ofstream(image_).close();
    }
    fs::resize_file(image_, 256ull << 20);
    const std::string mk = "mkfs.btrfs -q -f " + image_.string() + " >/dev/null 2>&1";
    if (std::system(mk.c_str()) != 0) {
      why_ = "mkfs.btrfs is missing or failed (scripts/setup.sh installs btrfs-progs)";
      return;
    }
    const std::string mount = "mount -o loop " + image_.string() + " " + mnt_.string() + " 2>&1";
    if (std::system(mount.c_str()) != 0) {
      why_ = "loop devices are not allowed here (mount -o loop failed)";
      return;
    }
    mounted_ = true;
  }
  ~BtrfsVolume() {
    if (mounted_) ::umount2(mnt_.c_str(), MNT_DETACH);
  }
  bool ok() const { return mounted_; }
  const std::string& why() const { return why_; }
  const fs::path& root() const { return mnt_; }

 private:
  fs::path image_, mnt_;
  std::string why_;
  bool mounted_ = false;
};

TEST(AttnSnapshot, BtrfsCloneSharesExtentsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a loop device";
  testsupport::TempDir tmp;
  BtrfsVolume vol(tmp.path());
  if (!vol.ok()) GTEST_SKIP() << "skipped: " << vol.why();

  const fs::path ws = vol.root() / "work" / "app";
  writeBytes(ws / "src" / "main.c", 1 << 20, 'm');
  writeBytes(ws / "README", 100, 'r');
  fs::create_symlink("src/main.c", ws / "link");
  ::chmod((ws / "README").c_str(), 0640);
  const std::string home = (vol.root() / "home").string();
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1741943702));  // 20250314T091502Z
  auto now = [at] { return at; };

  const std::string a = attnSnapshot(homeAt(home), ws.string(), "build-app", 0, now);
  const std::string folder = attnSnapshotFolder(home);
  ASSERT_EQ(a, folder + "/build-app-20250314T091502Z");
  // The clone's data shares the workspace's extents; the files, modes and links match.
  sync();
  EXPECT_TRUE(extentsShared(a + "/src/main.c"));
  EXPECT_TRUE(extentsShared((ws / "src" / "main.c").string()));
  EXPECT_EQ(fs::file_size(a + "/src/main.c"), 1u << 20);
  EXPECT_EQ(fs::read_symlink(a + "/link"), "src/main.c");
  struct stat st {};
  ASSERT_EQ(::stat((a + "/README").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  // A second snapshot in the same second takes "-2"; both are listed.
  const std::string b = attnSnapshot(homeAt(home), ws.string(), "build-app", 0, now);
  EXPECT_EQ(b, a + "-2");
  const auto list = ListAttnSnapshots(home);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Dir, ws.string());
  EXPECT_EQ(list[0].Session, "build-app");
  EXPECT_EQ(list[0].At, "20250314T091502Z");
  auto rec = base::readFileBounded(a + ".json", 4096);
  ASSERT_TRUE(rec);
  EXPECT_EQ(*rec, R"({"v":1,"dir":")" + ws.string() + R"(","at":"20250314T091502Z","session":"build-app"})" "\n");

  // Limits still apply on a cloneable volume, and an existing target is never overwritten.
  EXPECT_EQ(attnSnapshot(homeAt(home), ws.string(), "build-app", 1, now), "skipped:too_big");
  EXPECT_FALSE(attnCloneTree(ws.string(), a));
  EXPECT_TRUE(fs::exists(a + "/src/main.c"));
  // Another volume: the temporary folder, when it is not the same btrfs.
  EXPECT_EQ(snapCloneable(ws.string(), tmp.str()), cloneableHere(tmp.str()) ? "other_volume" : "not_apfs");
}

}  // namespace
}  // namespace mossgate::termhost
