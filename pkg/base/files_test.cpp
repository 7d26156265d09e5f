#include "pkg/base/files.h"

#include <cerrno>
#include <fstream>

#include <gtest/gtest.h>

#include "test/support/tempdir.h"

namespace mossgate::base {
namespace {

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

}  // namespace
}  // namespace mossgate::base
