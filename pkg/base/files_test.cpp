#include "pkg/base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "test/support/tempdir.h"

namespace mossgate::base {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string gSeenTmp;
void seeTmp(const std::string& tmp) { gSeenTmp = tmp; }

TEST(ReplaceFileChecked, ReplacesWithModeAndRunsTheHooksInOrder) {
  testsupport::TempDir dir;
  const fs::path file = dir / "config.json";
  std::ofstream(file) << "old";
  std::vector<std::string> order;
  setBeforeRenameHookForTesting(seeTmp);
  auto ok = replaceFileChecked(
      file.string(), "new", 0640, ".edit-tmp-",
      [&](int fd) -> std::expected<void, std::string> {
        struct stat st{};
        EXPECT_EQ(::fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0640u);  // the mode is set before anything is written
        EXPECT_EQ(st.st_size, 0);
        order.push_back("created");
        return {};
      },
      [&]() -> std::expected<void, std::string> {
        EXPECT_EQ(readText(file), "old");
        order.push_back("check");
        return {};
      });
  setBeforeRenameHookForTesting(nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(order, (std::vector<std::string>{"created", "check"}));
  EXPECT_EQ(fs::path(gSeenTmp).filename().string().rfind(".edit-tmp-", 0), 0u) << gSeenTmp;
  EXPECT_EQ(readText(file), "new");
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});

  // No hooks at all, and a file that does not exist yet.
  ok = replaceFileChecked((dir / "fresh").string(), "x", 0600, ".t-", nullptr, nullptr);
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_EQ(readText(dir / "fresh"), "x");
}

TEST(ReplaceFileChecked, AHookErrorLeavesTheFileAndNoTemporary) {
  testsupport::TempDir dir;
  const fs::path file = dir / "config.json";
  std::ofstream(file) << "old";
  auto refuse = [](std::string text) {
    return [text]() -> std::expected<void, std::string> { return std::unexpected(text); };
  };
  auto r = replaceFileChecked(
      file.string(), "new", 0600, ".t-",
      [&](int) -> std::expected<void, std::string> { return std::unexpected(std::string("no owner")); }, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "no owner");
  r = replaceFileChecked(file.string(), "new", 0600, ".t-", nullptr, refuse("changed"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "changed");
  EXPECT_EQ(readText(file), "old");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});

  // A missing directory is the system's error, with the temporary file's path.
  r = replaceFileChecked((dir / "no" / "f").string(), "x", 0600, ".t-", nullptr, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find(": no such file or directory"), std::string::npos) << r.error();
}

// Both atomic writers replace the file the same way (a private temporary file renamed
// over it, the old content whole until then); the one for reports only skips the flushes.
TEST(WriteFileAtomic, WithAndWithoutTheFlushes) {
  using Writer = std::expected<void, std::string> (*)(const std::string&, std::string_view, mode_t);
  struct Case {
    const char* what;
    Writer write;
  } cases[] = {{"flushed", &writeFileAtomic}, {"not flushed", &writeFileAtomicNoSync}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir t;
    const std::string path = (t / "status.json").string();
    ASSERT_TRUE(c.write(path, "old\n", 0600));
    static std::string seenOld, seenTmp;
    static mode_t tmpMode;
    setBeforeRenameHookForTesting([](const std::string& tmp) {
      seenTmp = tmp;
      seenOld = readText(dirOf(tmp) + "/status.json");
      struct stat st{};
      tmpMode = ::stat(tmp.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
    });
    auto ok = c.write(path, "new\n", 0640);
    setBeforeRenameHookForTesting(nullptr);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(seenOld, "old\n");
    EXPECT_EQ(tmpMode, 0640u);
    EXPECT_EQ(fs::path(seenTmp).parent_path(), t.path());
    EXPECT_EQ(readText(path), "new\n");
    EXPECT_EQ(entries(t.path()), std::vector<std::string>{"status.json"});
    auto missing = c.write((t / "none" / "x.json").string(), "x", 0600);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().find("no such file or directory"), std::string::npos) << missing.error();
  }
}

// The report writer swaps only a regular file into place: a link at the path is
// replaced by the file (its target untouched), a folder is an error and stays, and no
// temporary file is left either way.
TEST(WriteFileAtomic, ReportWriterOverWhatStandsAtThePath) {
  testsupport::TempDir t;
  const std::string path = (t / "status.json").string(), target = (t / "target").string();
  ASSERT_TRUE(writeFileAtomicNoSync(target, "theirs\n", 0600));
  fs::create_symlink(target, path);
  ASSERT_TRUE(writeFileAtomicNoSync(path, "ours\n", 0600));
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(readText(path), "ours\n");
  EXPECT_EQ(readText(target), "theirs\n");
  EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"status.json", "target"}));

  fs::remove(path);
  fs::create_directory(path);
  EXPECT_FALSE(writeFileAtomicNoSync(path, "ours\n", 0600));
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_EQ(entries(t.path()), (std::vector<std::string>{"status.json", "target"}));
}

TEST(Paths, JoinDirAndClean) {
  EXPECT_EQ(joinPath("/a", "b"), "/a/b");
  EXPECT_EQ(joinPath("/a/", "b"), "/a/b");
  EXPECT_EQ(joinPath("", "b"), "b");
  EXPECT_EQ(dirOf("/a/b"), "/a");
  EXPECT_EQ(dirOf("/b"), "/");
  EXPECT_EQ(dirOf("b"), ".");
  std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},         {"a//b/./c/../d", "a/b/d"}, {"/../x", "/x"},
      {"../../x", "../../x"}, {"a/../..", ".."}, {"/a/b/", "/a/b"},        {"./", "."},
  };
  for (auto [in, want] : cases) EXPECT_EQ(cleanPath(in), want) << in;
}

TEST(Files, BoundedRead) {
  testsupport::TempDir dir;
  const std::string path = (dir / "f").string();
  std::ofstream(path) << std::string(200000, 'x');
  const struct {
    std::size_t limit;
    bool whole;  // the whole file fits
  } cases[] = {{0, false}, {10, false}, {199999, false}, {200000, true}, {1 << 20, true}};
  for (const auto& c : cases) {
    auto got = readFileBounded(path, c.limit);
    ASSERT_TRUE(got) << c.limit;
    if (c.whole) {
      EXPECT_EQ(got->size(), 200000u);
    } else {
      EXPECT_GT(got->size(), c.limit);  // longer than the limit: too large
    }
  }
  EXPECT_EQ(readFileBounded((dir / "absent").string(), 10).error(), ENOENT);
  EXPECT_EQ(readFileErrno(path)->size(), 200000u);
}

// Only a regular file within the limit is read: not through a link, not a pipe (which
// would otherwise block), not a folder, not a larger file.
TEST(Files, RegularBoundedRead) {
  testsupport::TempDir dir;
  const std::string file = (dir / "f").string(), link = (dir / "link").string(),
                    pipe = (dir / "pipe").string();
  std::ofstream(file) << "0123456789";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  EXPECT_EQ(readRegularBounded(file, 10).value_or("?"), "0123456789");
  EXPECT_EQ(readRegularBounded(file, 9).error(), EFBIG);
  EXPECT_EQ(readRegularBounded(link, 10).error(), ELOOP);
  EXPECT_EQ(readRegularBounded(pipe, 10).error(), EINVAL);
  EXPECT_EQ(readRegularBounded(dir.str(), 10).error(), EINVAL);
  EXPECT_EQ(readRegularBounded((dir / "absent").string(), 10).error(), ENOENT);
}

}  // namespace
}  // namespace mossgate::base
