#include "pkg/termhost/git/text.h"

#include <gtest/gtest.h>

namespace mossgate::termhost {
namespace {

using namespace std::string_literals;

TEST(GitText, PathOK) {
  const struct {
    std::string p;
    bool ok;
  } cases[] = {
      {"a/b.txt", true},
      {"dir/sub/file name.md", true},
      {"h\xc3\xa9llo", true},
      {std::string(4096, 'a'), true},
      {"", false},
      {std::string(4097, 'a'), false},
      {"/etc/passwd", false},
      {"a/../b", false},
      {"./a", false},
      {"a//b", false},
      {"a/", false},
      {"..", false},
      {"c:x", false},
      {"a\\b", false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\nb", false},
      {"bad\xff", false},
  };
  for (const auto& c : cases) EXPECT_EQ(AttnGitPathOK(c.p), c.ok) << c.p;
}

TEST(GitText, MsgOK) {
  EXPECT_TRUE(attnGitMsgOK("Fix the parser\n\nLonger text."));
  EXPECT_TRUE(attnGitMsgOK(std::string(8000, 'm')));
  EXPECT_FALSE(attnGitMsgOK(""));
  EXPECT_FALSE(attnGitMsgOK(std::string(8001, 'm')));
  EXPECT_FALSE(attnGitMsgOK(" \n\t "));
  EXPECT_FALSE(attnGitMsgOK("a\0b"s));
  EXPECT_FALSE(attnGitMsgOK("bad \xc3"));
}

TEST(GitText, Protected) {
  for (const char* b : {"main", "MAIN", "master", "develop", "trunk", "release", "stable",
                        "prod", "production", "Production", "live", "Release/2.0",
                        "release/x/y"})
    EXPECT_TRUE(AttnGitProtected(b)) << b;
  for (const char* b : {"releases", "main2", "mainline", "feature/main", "release-2", "", "dev"})
    EXPECT_FALSE(AttnGitProtected(b)) << b;
}

TEST(GitText, RemoteOK) {
  const struct {
    std::string url;
    std::optional<std::string> host;
    bool fileRemote = false;
  } cases[] = {
      {"me@build-host:team/repo.git", "build-host"},
      {"Build-Host:repo.git", "build-host"},
      {"a.b-c_d@Git.Example.org:x", "git.example.org"},
      {"ssh://me@Build-Host:22/team/repo.git", "build-host"},
      {"SSH://Build-Host/repo", "build-host"},
      {"https://Build-Host/team/repo.git", "build-host"},
      {"https://user:pw@host.example:8443/r.git", "host.example"},
      {"https://[fd00::1]/r.git", std::nullopt},  // "::" is refused before parsing
      {"https://[fd00:1:2:3:4:5:6:7]:443/r", "fd00:1:2:3:4:5:6:7"},
      {"http://build-host/repo.git", std::nullopt},
      {"https://host::x/repo", std::nullopt},
      {"-oProxyCommand=x:y", std::nullopt},
      {"/srv/repo.git", std::nullopt},
      {"file:///srv/repo.git", std::nullopt},
      {"git://host/repo", std::nullopt},
      {"ext::sh -c touch% /tmp/x", std::nullopt},
      {"", std::nullopt},
      {"https://" + std::string(2041, 'h'), std::nullopt},
      {"https://host/re po", std::nullopt},
      {"https://host/a\\b", std::nullopt},
      {"https://host/\x7f", std::nullopt},
      {"https:///repo", std::nullopt},
      {"https://-host/repo", std::nullopt},
      {"https://host:port/repo", std::nullopt},
      {"https://us{er@host/repo", std::nullopt},
      {"https://ho%41st/repo", std::nullopt},
      {"ssh://@/x", std::nullopt},
      {"me@-host:repo", std::nullopt},
      {"me@:repo", std::nullopt},
      {"host:", std::nullopt},
      {"a/b@host:repo", std::nullopt},
      {"/srv/repo.git", "localhost", true},
      {"FILE:///srv/repo.git", "localhost", true},
      {"http://build-host/repo.git", std::nullopt, true},
  };
  for (const auto& c : cases) EXPECT_EQ(AttnGitRemoteOK(c.url, c.fileRemote), c.host) << c.url;
}

TEST(GitText, ShownDropsTokenLines) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"Everything up-to-date\r\n", "Everything up-to-date"},
      {"one\nGITHUB_TOKEN=abc\ntwo", "one\ntwo"},
      {"one\nusing Tokens from cache\ntwo", "one\ntwo"},
      {"one\nremote: ghp_A1b2C3 leaked\ntwo", "one\ntwo"},
      {"x gho_9\ny ghu_z\nz ghs_Q\nw github_pat_11AB", ""},
      {"ghp_ alone and ghp_- stay", "ghp_ alone and ghp_- stay"},
      {"\n\n  kept  \n\n", "kept"},
      {"a\r\nb\r\n", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(attnGitShown(c.in), c.out) << c.in;
  const std::string big(9000, 'x');
  EXPECT_EQ(attnGitShown(big).size(), 8192u);
}

TEST(GitText, CleanText) {
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += "\xe2\x82\xac";  // €, three bytes each
  const struct {
    std::string in;
    std::size_t limit;
    std::string out;
  } cases[] = {
      {ten, 4, "\xe2\x82\xac"},
      {ten, 3, "\xe2\x82\xac"},
      {ten, 2, ""},
      {ten, 0, ""},
      {ten, 30, ten},
      {"abc", 2, "ab"},
      {"a\xffz", 10, "a\xef\xbf\xbdz"},
      {"\xff\xff", 4, "\xef\xbf\xbd"},
      {"", 5, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(attnCleanText(c.in, c.limit), c.out) << c.in << " " << c.limit;
}

}  // namespace
}  // namespace mossgate::termhost
