#include "pkg/termhost/agents/changes.h"
#include "pkg/termhost/attn/frames.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/termhost/git/test_repo.h"

namespace mossgate::termhost {
namespace {

using testgit::GitRepoTest;

const AttnChgFile* find(const AttnChgRes& r, std::string_view path, std::string_view sec) {
  for (const auto& f : r.files)
    if (f.path == path && f.sec == sec) return &f;
  return nullptr;
}

class ChangesRepoTest : public GitRepoTest {};

TEST_F(ChangesRepoTest, CleanRepositoryGivesBranchAndNoFiles) {
  const std::string d = newRepo("clean");
  AttnChgRes r = attnChgCollect(d);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.branch, "main");
  EXPECT_EQ(r.top, d);
  EXPECT_TRUE(r.files.empty());
  EXPECT_FALSE(r.cut);
  EXPECT_EQ(r.json().find("\"files\":[]") != std::string::npos, true) << r.json();
  EXPECT_NE(r.json().find("\"ok\":true"), std::string::npos);
}

TEST_F(ChangesRepoTest, StagedUnstagedRenameTabAndUntracked) {
  const std::string d = newRepo("mixed");
  writeFile(d + "/b.txt", "bee\n");
  writeFile(d + "/old name.txt", "x\ny\n");
  git(d, {"add", "."});
  git(d, {"commit", "-q", "-m", "more"});
  // a.txt: staged change, then a further unstaged change.
  writeFile(d + "/a.txt", "one\ntwo\n");
  git(d, {"add", "a.txt"});
  writeFile(d + "/a.txt", "one\ntwo\nthree\n");
  // A rename, staged.
  git(d, {"mv", "old name.txt", "new name.txt"});
  // A staged new file with a tab in its name (git quotes it).
  writeFile(d + "/tab\there.txt", "<t>&\n");
  git(d, {"add", "tab\there.txt"});
  // Untracked: three lines without a final newline, and a binary one.
  writeFile(d + "/three.txt", "1\n2\n3");
  writeFile(d + "/bin.dat", std::string("ab\0cd", 5));

  AttnChgRes r = attnChgCollect(d);
  ASSERT_EQ(r.err, "");
  const AttnChgFile* as = find(r, "a.txt", "staged");
  const AttnChgFile* au = find(r, "a.txt", "unstaged");
  ASSERT_TRUE(as && au);
  EXPECT_EQ(as->st, "MM");
  EXPECT_EQ(au->st, "MM");
  EXPECT_EQ(as->add, 1);
  EXPECT_EQ(au->add, 1);
  EXPECT_NE(as->text.find("+two"), std::string::npos);

  const AttnChgFile* rn = find(r, "new name.txt", "staged");
  ASSERT_TRUE(rn);
  EXPECT_EQ(rn->old, "old name.txt");
  EXPECT_EQ(rn->st, "R.");

  const AttnChgFile* tab = find(r, "tab\there.txt", "staged");
  ASSERT_TRUE(tab) << r.json();
  EXPECT_EQ(tab->st, "A.");
  EXPECT_EQ(tab->add, 1);

  const AttnChgFile* three = find(r, "three.txt", "untracked");
  ASSERT_TRUE(three);
  EXPECT_EQ(three->st, "??");
  EXPECT_EQ(three->add, 3);
  EXPECT_EQ(three->text, "1\n2\n3");
  EXPECT_FALSE(three->cut);

  const AttnChgFile* bin = find(r, "bin.dat", "untracked");
  ASSERT_TRUE(bin);
  EXPECT_TRUE(bin->bin);
  EXPECT_TRUE(bin->text.empty());
  EXPECT_EQ(bin->add, 0);

  // The reply is JSON without HTML escapes and reads back.
  const std::string j = r.json();
  EXPECT_NE(j.find("<t>&"), std::string::npos);
  auto back = base::parseJSON(j);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ((*back)["files"].size(), r.files.size());
}

TEST_F(ChangesRepoTest, ThreeHundredAndOneFilesGiveMore) {
  const std::string d = newRepo("many");
  for (int i = 0; i < 301; ++i) writeFile(d + "/f" + std::to_string(i) + ".txt", "x\n");
  git(d, {"add", "."});
  AttnChgRes r = attnChgCollect(d);
  ASSERT_EQ(r.err, "");
  EXPECT_EQ(r.files.size(), 300u);
  EXPECT_EQ(r.more, 1);
  EXPECT_TRUE(r.cut);
  EXPECT_NE(r.json().find("\"more\":1"), std::string::npos);
}

TEST_F(ChangesRepoTest, TwentyFirstUntrackedFileIsCut) {
  const std::string d = newRepo("untracked");
  for (int i = 0; i < 21; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "u%02d.txt", i);
    writeFile(d + "/" + name, "hello\n");
  }
  AttnChgRes r = attnChgCollect(d);
  ASSERT_EQ(r.err, "");
  ASSERT_EQ(r.files.size(), 21u);
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(r.files[i].text, "hello\n") << i;
    EXPECT_FALSE(r.files[i].cut) << i;
  }
  EXPECT_EQ(r.files[20].path, "u20.txt");
  EXPECT_TRUE(r.files[20].cut);
  EXPECT_TRUE(r.files[20].text.empty());
  EXPECT_TRUE(r.cut);
}

TEST_F(ChangesRepoTest, LinksOutAndFifoAreListedWithoutText) {
  const std::string d = newRepo("links");
  const std::string outside = path("outside");
  std::filesystem::create_directories(outside);
  writeFile(outside + "/secret.txt", "secret\n");
  ::symlink((outside + "/secret.txt").c_str(), (d + "/link.txt").c_str());
  ::symlink(outside.c_str(), (d + "/ldir").c_str());
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  // The linked directory is a link itself to git; read one of its files directly too.
  AttnChgRes r = attnChgCollect(d);
  ASSERT_EQ(r.err, "");
  for (const char* p : {"link.txt", "ldir", "pipe"}) {
    const AttnChgFile* f = find(r, p, "untracked");
    if (!f) continue;  // git may leave a FIFO out of the listing
    EXPECT_TRUE(f->cut) << p;
    EXPECT_TRUE(f->text.empty()) << p;
  }
  EXPECT_EQ(r.json().find("secret"), std::string::npos);
  // Straight through the reader: a file inside a linked directory that leads out, a
  // link, a FIFO (never blocks), a path with "..".
  for (const char* p : {"ldir/secret.txt", "link.txt", "pipe", "../outside/secret.txt", "", "/etc/passwd", "a//b"}) {
    AttnUntracked u = attnUntrackedText(d, p);
    EXPECT_TRUE(u.cut) << p;
    EXPECT_TRUE(u.text.empty()) << p;
  }
  // The opener alone refuses the FIFO without blocking and the top itself.
  EXPECT_LT(attnOpenUntracked(d + "/pipe", d), 0);
  EXPECT_LT(attnOpenUntracked(d + "/link.txt", d), 0);
  int fd = attnOpenUntracked(d + "/a.txt", d);
  EXPECT_GE(fd, 0);
  if (fd >= 0) {
    EXPECT_EQ(attnFdPath(fd).value_or(""), d + "/a.txt");
    ::close(fd);
  }
}

TEST_F(ChangesRepoTest, LongUntrackedFileIsCutAfterANewline) {
  const std::string d = newRepo("long");
  std::string text;
  while (text.size() < 60000) text += "0123456789\n";
  writeFile(d + "/long.txt", text);
  AttnUntracked u = attnUntrackedText(d, "long.txt");
  EXPECT_TRUE(u.cut);
  EXPECT_LE(u.text.size(), kChgTextMax);
  ASSERT_FALSE(u.text.empty());
  EXPECT_EQ(u.text.back(), '\n');
  EXPECT_EQ(u.lines, static_cast<std::int64_t>(u.text.size() / 11));
}

TEST_F(ChangesRepoTest, RefusedFilterDriverAndNotGit) {
  const std::string d = newRepo("filter");
  git(d, {"config", "filter.evil.clean", "touch /tmp/x"});
  EXPECT_EQ(attnChgCollect(d).err, "git_filter");
  const std::string plain = path("plain");
  std::filesystem::create_directories(plain);
  EXPECT_EQ(attnChgCollect(plain).err, "not_git");
}

TEST_F(ChangesRepoTest, RunnerCutsAtTheCap) {
  const std::string d = newRepo("cap");
  AttnChgOut o = attnChgRunGit(d, 5, {"log", "--format=%s%n%s%n%s"});
  EXPECT_TRUE(o.cut);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out, "first");
  AttnChgOut ok = attnChgRunGit(d, 4096, {"rev-parse", "--abbrev-ref", "HEAD"});
  EXPECT_FALSE(ok.cut);
  EXPECT_EQ(ok.out, "main\n");
  AttnChgOut bad = attnChgRunGit(d, 4096, {"no-such-command"});
  EXPECT_NE(bad.err, "");
}

// ---- Parsers -----------------------------------------------------------------------

TEST(ChangesParse, Unquote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {R"("a\tb")", "a\tb"},
      {R"("\303\251")", "\xc3\xa9"},
      {R"("q\"x\\")", "q\"x\\"},
      {"plain", "plain"},
      {"\"", "\""},
      {R"("bad\q")", R"("bad\q")"},
      {R"("\9")", R"("\9")"},
      {R"("trail\")", R"("trail\")"},
  };
  for (const auto& c : cases) EXPECT_EQ(attnUnquote(c.in), c.want) << c.in;
}

TEST(ChangesParse, HeaderPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"diff --git a/x.txt b/x.txt", "x.txt"},
      {"diff --git \"a/t\\tb\" \"b/t\\tb\"", "t\tb"},
      {"diff --git a/x b/y", "a/x b/y"},
      {"diff --git a/a b b/a b", "a b"},
      {"diff --git ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(attnHeaderPath(c.in), c.want) << c.in;
}

TEST(ChangesParse, StatusRecords) {
  using namespace std::string_literals;
  const std::string out =
      "# branch.oid abc\0# branch.head feature/x\0"s
      "1 .M N... 100644 100644 100644 aaa bbb with space.txt\0"s
      "2 R. N... 100644 100644 100644 aaa bbb R100 new.txt\0old.txt\0"s
      "u UU N... 1 2 3 4 h1 h2 h3 conflict.txt\0"s
      "? un tracked.txt\0"s
      "1 short\0"s;
  AttnChgStatus s = attnParseStatus(out);
  EXPECT_EQ(s.branch, "feature/x");
  EXPECT_EQ(s.st["with space.txt"], ".M");
  EXPECT_EQ(s.st["new.txt"], "R.");
  EXPECT_EQ(s.st.count("old.txt"), 0u);
  EXPECT_EQ(s.st["conflict.txt"], "UU");
  ASSERT_EQ(s.untracked.size(), 1u);
  EXPECT_EQ(s.untracked[0], "un tracked.txt");
  EXPECT_EQ(s.st.size(), 3u);
}

TEST(ChangesParse, LongSectionIsCutBeforeANewlineAndCountsCoverAll) {
  std::string sec = "diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,0 +1,10000 @@\n";
  for (int i = 0; i < 10000; ++i) sec += "+line56789\n";
  ASSERT_GT(sec.size(), 100000u);
  AttnChgFile f = attnDiffSection(sec);
  EXPECT_EQ(f.path, "f");
  EXPECT_TRUE(f.cut);
  EXPECT_EQ(f.add, 10000);
  EXPECT_LE(f.text.size(), kChgTextMax);
  EXPECT_EQ(sec[f.text.size()], '\n');
  // One long line: exactly the cap.
  AttnChgFile g = attnDiffSection(std::string(60000, 'x'));
  EXPECT_EQ(g.text.size(), kChgTextMax);
  EXPECT_TRUE(g.cut);
}

TEST(ChangesParse, SplitIgnoresPreambleAndReadsBinary) {
  const std::string diff =
      "junk\n"
      "diff --git a/x b/x\nindex 1..2\nBinary files a/x and b/x differ\n"
      "diff --git a/y b/y\ndeleted file mode 100644\n--- a/y\n+++ /dev/null\n@@ -1 +0,0 @@\n-gone\n--- not a header\n";
  auto fs = attnSplitDiff(diff);
  ASSERT_EQ(fs.size(), 2u);
  EXPECT_EQ(fs[0].path, "x");
  EXPECT_TRUE(fs[0].bin);
  EXPECT_EQ(fs[1].path, "y");
  EXPECT_EQ(fs[1].del, 2);
  EXPECT_EQ(fs[1].add, 0);
}

// ---- Reply -------------------------------------------------------------------------

std::string reassemble(const std::vector<base::Bytes>& chunks, std::size_t* count) {
  std::string body;
  *count = chunks.size();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const auto& c = chunks[i];
    EXPECT_EQ(c[0], kChgMarker);
    EXPECT_EQ(c[9] | (c[10] << 8), static_cast<int>(i));
    EXPECT_EQ(c[11] | (c[12] << 8), static_cast<int>(chunks.size()));
    body.append(reinterpret_cast<const char*>(c.data() + 13), c.size() - 13);
  }
  return body;
}

TEST(ChangesReply, ChunksShrinkTheLongestTextsAndThenGiveTooBig) {
  const base::Bytes id = {1, 2, 3, 4, 5, 6, 7, 8};
  AttnChgRes r;
  r.req = "0102030405060708";
  // 300 files of 48 KiB text each (the budget is not applied here): about 14 MiB.
  for (int i = 0; i < 300; ++i) {
    AttnChgFile f;
    f.path = "p" + std::to_string(i);
    f.sec = "unstaged";
    f.text = std::string(kChgTextMax - static_cast<std::size_t>(i), 'a');
    r.files.push_back(f);
  }
  std::size_t n = 0;
  const std::string body = reassemble(attnChgChunks(r, id), &n);
  EXPECT_GT(n, 1u);
  EXPECT_LE(n, 32u);
  auto j = base::parseJSON(body);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["cut"], true);
  // The longest went first: the file with the longest text is cut, the shortest kept.
  EXPECT_EQ((*j)["files"][0]["cut"], true);
  EXPECT_FALSE((*j)["files"][0].contains("text"));
  EXPECT_TRUE((*j)["files"][299].contains("text"));

  // Paths alone too big for the chunks: "too_big".
  AttnChgRes huge;
  huge.req = r.req;
  for (int i = 0; i < 1000; ++i) {
    AttnChgFile f;
    f.path = std::string(4096, 'p');
    f.sec = "unstaged";
    huge.files.push_back(f);
  }
  const std::string tb = reassemble(attnChgChunks(huge, id), &n);
  EXPECT_EQ(n, 1u);
  EXPECT_EQ(tb, R"({"v":1,"req":"0102030405060708","ok":false,"err":"too_big","files":[]})");
}

// The escape-heavy worst case (paths and texts of control characters, six bytes each
// in JSON, some files already cut): the reply keeps exactly the texts that dropping the
// longest one at a time and encoding after each drop keeps.
TEST(ChangesReply, ShrinkKeepsWhatOneDropAtATimeKeeps) {
  const base::Bytes id = {1, 2, 3, 4, 5, 6, 7, 8};
  // 30 large files rather than 300 small ones: the same three outcomes (some texts
  // dropped, nearly all dropped, too big) with a tenth of the reference loop's encodings.
  for (const std::size_t pathLen : {std::size_t{9000}, std::size_t{11000}, std::size_t{13000}}) {
    AttnChgRes r;
    r.req = "0102030405060708";
    for (int i = 0; i < 30; ++i) {
      AttnChgFile f;
      f.path = std::string(pathLen, '\x01') + std::to_string(i);
      f.sec = "unstaged";
      f.cut = i % 7 == 0;
      f.text = std::string(8700 + (i % 5) * 30, i % 2 ? '\x02' : 'a');
      r.files.push_back(f);
    }
    AttnChgRes want = r;
    for (;;) {
      if (want.json().size() <= kAttnChunkMax * kAttnChunksMax) break;
      AttnChgFile* longest = nullptr;
      for (auto& f : want.files)
        if (!f.text.empty() && (!longest || f.text.size() > longest->text.size())) longest = &f;
      if (!longest) {
        want = AttnChgRes{};
        want.req = r.req;
        want.err = "too_big";
        break;
      }
      longest->text.clear();
      longest->cut = true;
      want.cut = true;
    }
    std::size_t n = 0;
    EXPECT_EQ(reassemble(attnChgChunks(r, id), &n), want.json()) << pathLen;
  }
}

TEST(ChangesReply, AddAppliesTheTextBudget) {
  AttnChgRes r;
  for (int i = 0; i < 6; ++i) {
    AttnChgFile f;
    f.path = std::to_string(i);
    f.text = std::string(kChgTextMax, 'x');
    r.add(f);
  }
  // 5 * 48 KiB = 240 KiB fit in 256 KiB; the sixth does not.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.files[i].text.size(), kChgTextMax);
  EXPECT_TRUE(r.files[5].text.empty());
  EXPECT_TRUE(r.files[5].cut);
  EXPECT_TRUE(r.cut);
}

}  // namespace
}  // namespace mossgate::termhost
