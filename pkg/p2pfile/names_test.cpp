#include "pkg/p2pfile/names.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "test/support/tempdir.h"

namespace mossgate::p2pfile {
namespace {

TEST(SafeName, Table) {
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"CON.txt", false},
      {"con.tar.gz", false},
      {"lpt9", false},
      {"COM1", false},
      {"nul", false},
      {"a:b", false},
      {"a/b", false},
      {"a\\b", false},
      {"a*b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\xc2\x85", false},        // U+0085, a C1 control
      {"x.", false},
      {"x ", false},
      {".mossgate-cp.x", false},
      {"a\xe2\x80\x8e", false},    // U+200E
      {"\xef\xbb\xbf" "a", false}, // U+FEFF
      {"a\xe2\x80\x8b", false},    // U+200B zero width space, category Cf
      {"a\xc2\xad", false},        // U+00AD soft hyphen, category Cf
      {"a\xe2\x81\xa6", false},    // U+2066
      {std::string(256, 'a'), false},
      {"a\xff" "b", false},        // invalid UTF-8
      {"", false},
      {".", false},
      {"..", false},
      {"con2", true},
      {"console.log", true},
      {"COM10", true},
      {std::string(255, 'a'), true},
      {".hidden", true},
      {".mossgate-cp", true},
      {"r\xc3\xa9sum\xc3\xa9 \xf0\x9f\x98\x80.pdf", true},
      {"a\xef\xbf\xbd", true},     // a literal U+FFFD is a character like others
  };
  for (const auto& c : cases) EXPECT_EQ(p2pSafeName(c.name), c.ok) << c.name;
}

TEST(BadRune, FormatCharactersComeFromTheUnicodeCategory) {
  EXPECT_TRUE(p2pBadRune(0x2060));   // word joiner
  EXPECT_TRUE(p2pBadRune(0xE0001));  // language tag
  EXPECT_FALSE(p2pBadRune(U'a'));
  EXPECT_FALSE(p2pBadRune(0x00E9));
  EXPECT_FALSE(p2pBadRune(0x200D + 0x100));  // U+230D, a symbol
}

TEST(WinBad, Table) {
  struct Case {
    std::string path;
    bool bad;
  };
  const Case cases[] = {
      {"//server/share", true},
      {"\\\\server\\share", true},
      {"/a/CON/b", true},
      {"/a/con.txt", true},
      {"C:\\x\\lpt1.log", true},
      {"/a/conin$", true},
      {"/a/CONOUT$.x", true},
      {"/a/b/c.txt", false},
      {"/a/con2", false},
      {"/a/COM0", false},
      {"/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p2pWinBad(c.path), c.bad) << c.path;
}

TEST(ValidName, InvalidRunsBecomeOneReplacementEach) {
  bool bad = false;
  EXPECT_EQ(p2pValidName("ok", bad), "ok");
  EXPECT_FALSE(bad);
  EXPECT_EQ(p2pValidName("a\xff\xfe" "b\x80", bad), "a\xef\xbf\xbd" "b\xef\xbf\xbd");
  EXPECT_TRUE(bad);
}

TEST(Dir, ResolvesCleansAndRefuses) {
  testsupport::TempDir t;
  const auto real = std::filesystem::canonical(t.path());
  std::filesystem::create_directory(real / "d");
  std::filesystem::create_directory_symlink(real / "d", real / "link");
  { std::FILE* f = std::fopen((real / "file").c_str(), "w"); std::fclose(f); }

  EXPECT_EQ(p2pDir((real / "link").string() + "/", ""), (real / "d").string());
  EXPECT_EQ(p2pDir((real / "d" / ".." / "d" / ".").string(), ""), (real / "d").string());
  EXPECT_EQ(p2pDir("", (real / "link").string()), (real / "d").string());
  EXPECT_EQ(p2pDir("", "").error(), kWordNoDir);
  EXPECT_EQ(p2pDir("relative/dir", "").error(), kWordNoDir);
  EXPECT_EQ(p2pDir((real / "file").string(), "").error(), kWordNoDir);
  EXPECT_EQ(p2pDir((real / "missing").string(), "").error(), kWordNoDir);
  if (::geteuid() != 0) {
    std::filesystem::create_directory(real / "closed");
    std::filesystem::create_directory(real / "closed" / "in");
    ::chmod((real / "closed").c_str(), 0);
    EXPECT_EQ(p2pDir((real / "closed" / "in").string(), "").error(), kWordDenied);
    ::chmod((real / "closed").c_str(), 0700);
  }
}

}  // namespace
}  // namespace mossgate::p2pfile
