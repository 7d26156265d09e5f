#include "pkg/termhost/supervise/setup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pwd.h>
#include <sstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pkg/base/files.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Names in dir that contain part, sorted.
std::vector<std::string> namesWith(const fs::path& dir, std::string_view part) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find(part) != std::string::npos) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The object edit of the tests: sets "mossgate" to a value (or takes it out under undo).
FileEdit setKey(std::string value, bool undo = false) {
  return attnJSONEdit([value = std::move(value), undo](ojObj& root) -> std::expected<bool, std::string> {
    if (undo) {
      if (!root.get("mossgate")) return false;
      root.del("mossgate");
      return true;
    }
    if (const ojVal* v = root.get("mossgate"); v && v->isString() && v->str() == value) return false;
    root.set("mossgate", value);
    return true;
  });
}

// A fixed clock: 2026-03-04 05:06:07 local time.
std::chrono::system_clock::time_point fixedTime() {
  struct tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 4;
  tm.tm_hour = 5;
  tm.tm_min = 6;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(::mktime(&tm));
}
constexpr std::string_view kStamp = "20260304-050607";

class AttnSetupTest : public ::testing::Test {
 protected:
  AttnSetupResult run(const fs::path& file, const FileEdit& edit, AttnSetupOpts opts = {}) {
    if (!opts.Now) opts.Now = fixedTime;
    AttnSetupResult r;
    r.File = file.string();
    attnSetupEdit(r, edit, opts);
    return r;
  }

  testsupport::TempDir tmp_;
};

TEST_F(AttnSetupTest, InstallCreatesAMissingFileAndItsFolders) {
  const fs::path file = tmp_ / "a" / "b" / "settings.json";
  auto r = run(file, setKey("on"));
  EXPECT_EQ(r.Status, "updated") << r.Message;
  EXPECT_EQ(r.Backup, "");
  EXPECT_EQ(r.Message, "");
  EXPECT_EQ(readText(file), "{\n  \"mossgate\": \"on\"\n}\n");
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(tmp_ / "a") & 0077, 0u);
  EXPECT_EQ(modeOf(tmp_ / "a" / "b") & 0077, 0u);
  EXPECT_TRUE(namesWith(tmp_ / "a" / "b", ".mossgate-").empty());
}

TEST_F(AttnSetupTest, UndoOfAMissingFileChangesNothing) {
  AttnSetupOpts opts;
  opts.Undo = true;
  auto r = run(tmp_ / "a" / "settings.json", setKey("on", true), opts);
  EXPECT_EQ(r.Status, "unchanged");
  EXPECT_FALSE(fs::exists(tmp_ / "a"));
}

TEST_F(AttnSetupTest, UpdateKeepsModeAndBacksUp) {
  const fs::path file = tmp_ / "settings.json";
  const std::string old = "{\"z\": 1.50, \"a\": true}";
  writeText(file, old);
  ::chmod(file.c_str(), 0664);
  auto r = run(file, setKey("on"));
  EXPECT_EQ(r.Status, "updated") << r.Message;
  EXPECT_EQ(r.Backup, file.string() + ".mossgate-bak-" + std::string(kStamp));
  EXPECT_EQ(readText(r.Backup), old);
  EXPECT_EQ(modeOf(r.Backup), 0600u);
  EXPECT_EQ(readText(file), "{\n  \"z\": 1.50,\n  \"a\": true,\n  \"mossgate\": \"on\"\n}\n");
  EXPECT_EQ(modeOf(file), 0664u);

  // Nothing to do: no backup, the file untouched.
  r = run(file, setKey("on"));
  EXPECT_EQ(r.Status, "unchanged");
  EXPECT_EQ(r.Backup, "");
  EXPECT_EQ(namesWith(tmp_.path(), ".mossgate-bak-").size(), 1u);

  AttnSetupOpts undo;
  undo.Undo = true;
  r = run(file, setKey("", true), undo);
  EXPECT_EQ(r.Status, "removed") << r.Message;
  EXPECT_EQ(r.Backup, file.string() + ".mossgate-bak-" + std::string(kStamp) + "-1");
  EXPECT_EQ(readText(file), "{\n  \"z\": 1.50,\n  \"a\": true\n}\n");
  EXPECT_TRUE(namesWith(tmp_.path(), ".mossgate-tmp-").empty());
}

TEST_F(AttnSetupTest, EditsTheTargetOfASymbolicLink) {
  fs::create_directories(tmp_ / "real");
  const fs::path target = tmp_ / "real" / "settings.json";
  const fs::path link = tmp_ / "settings.json";
  writeText(target, "{}");
  fs::create_symlink("real/settings.json", link);
  auto r = run(link, setKey("on"));
  EXPECT_EQ(r.Status, "updated") << r.Message;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(readText(target), "{\n  \"mossgate\": \"on\"\n}\n");
  EXPECT_EQ(r.Backup, fs::canonical(target).string() + ".mossgate-bak-" + std::string(kStamp));
  EXPECT_EQ(namesWith(tmp_ / "real", ".mossgate-bak-").size(), 1u);
  EXPECT_TRUE(namesWith(tmp_.path(), ".mossgate-bak-").empty());

  // A link that leads nowhere is an error with the resolver's text.
  fs::create_symlink("missing/x.json", tmp_ / "dangling.json");
  r = run(tmp_ / "dangling.json", setKey("on"));
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message, "resolve " + (tmp_ / "dangling.json").string() + ": no such file or directory");
}

TEST_F(AttnSetupTest, RefusesFilesItMustNotEdit) {
  fs::create_directories(tmp_ / "dir.json");
  ASSERT_EQ(::mkfifo((tmp_ / "fifo.json").c_str(), 0600), 0);
  for (const char* name : {"dir.json", "fifo.json"}) {
    auto r = run(tmp_ / name, setKey("on"));
    EXPECT_EQ(r.Status, "error");
    EXPECT_EQ(r.Message, (tmp_ / name).string() + " is not a regular file (left as it is)");
  }

  // The edit's own refusal: nothing written, no backup left.
  writeText(tmp_ / "list.json", "[1]");
  auto r = run(tmp_ / "list.json", setKey("on"));
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message, (tmp_ / "list.json").string() + " is not a JSON object (left as it is)");
  EXPECT_EQ(r.Backup, "");
  EXPECT_EQ(readText(tmp_ / "list.json"), "[1]");
  EXPECT_TRUE(namesWith(tmp_.path(), ".mossgate-").empty());
}

TEST_F(AttnSetupTest, DryRunShowsTheDiffAndWritesNothing) {
  const fs::path file = tmp_ / "settings.json";
  const std::string old = "{\n  \"a\": 1,\n  \"b\": 2\n}\n";
  writeText(file, old);
  std::ostringstream out;
  AttnSetupOpts opts;
  opts.DryRun = true;
  opts.Out = &out;
  auto r = run(file, setKey("on"), opts);
  EXPECT_EQ(r.Status, "would_update") << r.Message;
  EXPECT_EQ(r.Backup, "");
  EXPECT_EQ(out.str(), "--- " + file.string() + "\n+++ " + file.string() +
                           " (after attn setup)\n"
                           "   \"a\": 1,\n"
                           "+  \"b\": 2,\n"
                           "+  \"mossgate\": \"on\"\n"
                           "-  \"b\": 2\n"
                           " }\n");
  EXPECT_EQ(readText(file), old);
  EXPECT_TRUE(namesWith(tmp_.path(), ".mossgate-").empty());

  writeText(file, "{\n  \"a\": 1,\n  \"mossgate\": \"on\"\n}\n");
  std::ostringstream undoOut;
  opts.Undo = true;
  opts.Out = &undoOut;
  r = run(file, setKey("", true), opts);
  EXPECT_EQ(r.Status, "would_remove") << r.Message;
  EXPECT_EQ(undoOut.str(), "--- " + file.string() + "\n+++ " + file.string() +
                               " (after attn setup --undo)\n"
                               " {\n"
                               "+  \"a\": 1\n"
                               "-  \"a\": 1,\n"
                               "-  \"mossgate\": \"on\"\n"
                               " }\n");
  EXPECT_TRUE(namesWith(tmp_.path(), ".mossgate-").empty());
}

TEST_F(AttnSetupTest, BackupsArePrunedToThree) {
  const fs::path file = tmp_ / "settings.json";
  writeText(file, "{}");
  // Names that look like backups but are a folder or a link are never counted or removed.
  fs::create_directories(tmp_ / "settings.json.mossgate-bak-20990101-000000");
  fs::create_symlink("settings.json", tmp_ / "settings.json.mossgate-bak-20990101-000001");
  // An older real backup, and another file's backup.
  writeText(tmp_ / "settings.json.mossgate-bak-20200101-000000", "old");
  writeText(tmp_ / "other.json.mossgate-bak-20200101-000000", "other");
  const std::string base = "settings.json.mossgate-bak-" + std::string(kStamp);
  for (int i = 0; i < 4; ++i) {
    auto r = run(file, setKey("v" + std::to_string(i)));
    ASSERT_EQ(r.Status, "updated") << r.Message;
  }
  EXPECT_EQ(namesWith(tmp_.path(), ".mossgate-bak-"),
            (std::vector<std::string>{"other.json.mossgate-bak-20200101-000000", base + "-1", base + "-2", base + "-3",
                                      "settings.json.mossgate-bak-20990101-000000",
                                      "settings.json.mossgate-bak-20990101-000001"}));
  EXPECT_EQ(readText(tmp_ / (base + "-3")), "{\n  \"mossgate\": \"v2\"\n}\n");
}

TEST_F(AttnSetupTest, TooManyBackupsInOneSecond) {
  const fs::path file = tmp_ / "settings.json";
  writeText(file, "{}");
  const std::string base = file.string() + ".mossgate-bak-" + std::string(kStamp);
  writeText(base, "");
  for (int i = 1; i <= 99; ++i) writeText(base + "-" + std::to_string(i), "");
  auto r = run(file, setKey("on"));
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message, "backup " + file.string() + ": too many backups with the same time stamp (nothing changed)");
  EXPECT_EQ(readText(file), "{}");
}

TEST_F(AttnSetupTest, RetriesOnceWhenTheFileChangesDuringTheEdit) {
  const fs::path file = tmp_ / "settings.json";
  writeText(file, "{\"a\": 1}");
  // The agent rewrites its file while the first attempt edits it.
  int calls = 0;
  const FileEdit inner = setKey("on");
  FileEdit racing = [&](const std::string& path, const std::string& bytes, bool exists) {
    if (++calls == 1) writeText(file, "{\"a\": 1, \"agent\": 2}");
    return inner(path, bytes, exists);
  };
  auto r = run(file, racing);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.Status, "updated") << r.Message;
  EXPECT_EQ(readText(file), "{\n  \"a\": 1,\n  \"agent\": 2,\n  \"mossgate\": \"on\"\n}\n");
  // Only the second attempt's backup remains, holding what the agent wrote.
  EXPECT_EQ(namesWith(tmp_.path(), ".mossgate-bak-"),
            std::vector<std::string>{"settings.json.mossgate-bak-" + std::string(kStamp)});
  EXPECT_EQ(readText(r.Backup), "{\"a\": 1, \"agent\": 2}");

  // A file that changes on both attempts is left alone, with no backup of either.
  fs::remove(r.Backup);
  int n = 0;
  const FileEdit other = setKey("other");
  FileEdit always = [&](const std::string& path, const std::string& bytes, bool exists) {
    writeText(file, "{\"agent\": " + std::to_string(++n) + "}");  // the same size each time
    return other(path, bytes, exists);
  };
  r = run(file, always);
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message, file.string() + " changed while it was being edited (left as it is; run setup again)");
  EXPECT_EQ(r.Backup, "");
  EXPECT_EQ(readText(file), "{\"agent\": 2}");
  EXPECT_TRUE(namesWith(tmp_.path(), ".mossgate-").empty());
}

// A rewrite of the same size within one tick of the file-system clock leaves size, time,
// inode and mode as they were; the content comparison still sees it.
TEST_F(AttnSetupTest, SameSizeRewriteInOneClockTickIsCaught) {
  const fs::path file = tmp_ / "settings.json";
  writeText(file, "{\"agent\": 0}");
  int n = 0;
  const FileEdit inner = setKey("on");
  FileEdit sneaky = [&](const std::string& path, const std::string& bytes, bool exists) {
    if (++n == 1) {
      struct stat st{};
      ::stat(file.c_str(), &st);
      writeText(file, "{\"agent\": 1}");
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      ::utimensat(AT_FDCWD, file.c_str(), times, 0);
    }
    return inner(path, bytes, exists);
  };
  auto r = run(file, sneaky);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(r.Status, "updated") << r.Message;
  EXPECT_EQ(readText(file), "{\n  \"agent\": 1,\n  \"mossgate\": \"on\"\n}\n");
}

// The last check runs after the temporary file is complete: a change made just before
// the rename is caught there.
int gRewrites = 0;
int gRewritten = 0;
std::string rewriteText(int n) { return "{\"late\": " + std::to_string(n) + "}"; }
void rewriteTarget(const std::string& tmpPath) {
  if (gRewrites-- > 0) writeText(fs::path(tmpPath).parent_path() / "settings.json", rewriteText(++gRewritten));
}

TEST_F(AttnSetupTest, ChangeJustBeforeTheRenameIsCaught) {
  const fs::path file = tmp_ / "settings.json";
  writeText(file, "{}");
  gRewrites = 1;
  base::setBeforeRenameHookForTesting(rewriteTarget);
  auto r = run(file, setKey("on"));
  EXPECT_EQ(r.Status, "updated") << r.Message;
  EXPECT_EQ(readText(file), "{\n  \"late\": 1,\n  \"mossgate\": \"on\"\n}\n");

  gRewrites = 2;
  r = run(file, setKey("off"));
  base::setBeforeRenameHookForTesting(nullptr);
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message, file.string() + " changed while it was being edited (left as it is; run setup again)");
  EXPECT_EQ(readText(file), rewriteText(3));
  EXPECT_TRUE(namesWith(tmp_.path(), ".mossgate-tmp-").empty());
  // The backup of the successful run stays; the failed attempts left none.
  EXPECT_EQ(namesWith(tmp_.path(), ".mossgate-bak-").size(), 1u);
}

TEST(AttnBackupStamp, Names) {
  struct Case {
    std::string name;
    std::string stamp;
    int counter;
  } cases[] = {
      {"/h/s.json.mossgate-bak-20260304-050607", "20260304-050607", 0},
      {"/h/s.json.mossgate-bak-20260304-050607-12", "20260304-050607", 12},
      {"/h/s.json.mossgate-bak-20260304-050607-x", "20260304-050607", 0},
      {"/h/s.json.mossgate-bak-x.mossgate-bak-20260304-050607-2", "20260304-050607", 2},
      {"/h/s.json.mossgate-bak-short", "short", 0},
      {"/h/s.json", "", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attnBackupStamp(c.name), std::make_pair(c.stamp, c.counter)) << c.name;
  }
  EXPECT_TRUE(attnBackupNewer("f.mossgate-bak-20260304-050607-2", "f.mossgate-bak-20260304-050607-1"));
  EXPECT_TRUE(attnBackupNewer("f.mossgate-bak-20260304-050607-10", "f.mossgate-bak-20260304-050607-9"));
  EXPECT_TRUE(attnBackupNewer("f.mossgate-bak-20260304-050607-1", "f.mossgate-bak-20260304-050607"));
  EXPECT_TRUE(attnBackupNewer("f.mossgate-bak-20260304-050608", "f.mossgate-bak-20260304-050607-5"));
  EXPECT_FALSE(attnBackupNewer("f.mossgate-bak-20260304-050607", "f.mossgate-bak-20260304-050607"));
}

// ---- the diff -------------------------------------------------------------------------

std::string numbered(int from, int to, std::string_view changed = "", int at = -1) {
  std::string t;
  for (int i = from; i <= to; ++i) t += (i == at ? std::string(changed) : "line " + std::to_string(i)) + "\n";
  return t;
}

TEST(LineDiff, Goldens) {
  struct Case {
    std::string name, a, b, want;
  } cases[] = {
      {"one changed line among many", numbered(1, 9), numbered(1, 9, "new", 5),
       " line 4\n+new\n-line 5\n line 6\n"},
      {"a change at the first line", numbered(1, 5), numbered(1, 5, "new", 1), "+new\n-line 1\n line 2\n"},
      {"a change at the last line", numbered(1, 5), numbered(1, 5, "new", 5), " line 4\n+new\n-line 5\n"},
      {"empty old text", "", "a\nb\n", "+a\n+b\n"},
      {"empty new text", "a\nb", "\n\n", "-a\n-b\n"},
      {"equal texts", "a\nb\n", "a\nb\n\n", ""},
      {"distant changes", numbered(1, 9, "x", 2) + "tail\n", numbered(1, 9, "y", 8) + "tail\n",
       " line 1\n+line 2\n-x\n line 3\n line 7\n+y\n-line 8\n line 9\n"},
      {"an insertion", "a\nb\nc\n", "a\nb\nnew\nc\n", " b\n+new\n c\n"},
      {"a deletion", "a\nb\nc\nd\n", "a\nd\n", " a\n-b\n-c\n d\n"},
      {"empty lines", "a\n\nb\n", "a\n\n\nb\n", " \n+\n b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(lineDiff(c.a, c.b), c.want) << c.name;
}

// A dry run on a large file needs little memory, whether the change is small or touches
// every line.
TEST(LineDiff, LargeFilesStaySmall) {
  std::string big;
  for (int i = 0; i < 50000; ++i) big += "  \"key" + std::to_string(i) + "\": " + std::to_string(i * 7) + ",\n";
  std::string oneChange = big;
  oneChange.replace(oneChange.find("\"key25000\""), 10, "\"KEY25000\"");
  std::size_t held = 0;
  const std::string d = lineDiff(big, oneChange, &held);
  EXPECT_EQ(d, " " + std::string("  \"key24999\": 174993,\n") + "+  \"KEY25000\": 175000,\n" +
                   "-  \"key25000\": 175000,\n" + "   \"key25001\": 175007,\n");
  EXPECT_LT(held, std::size_t{64} << 10);

  std::string everyLine;
  for (int i = 0; i < 50000; ++i) everyLine += "\t\"key" + std::to_string(i) + "\": " + std::to_string(i * 7) + ",\n";
  held = 0;
  const std::string whole = lineDiff(big, everyLine, &held);
  EXPECT_NE(whole.find("the whole file is replaced"), std::string::npos) << whole;
  EXPECT_LT(held, std::size_t{4} << 20);

  // A change of a thousand lines in the middle is still compared line by line.
  std::string block = big;
  for (int i = 20000; i < 21000; ++i) {
    const std::string k = "\"key" + std::to_string(i) + "\"";
    block.replace(block.find(k), k.size(), "\"kEy" + std::to_string(i) + "\"");
  }
  held = 0;
  const std::string mid = lineDiff(big, block, &held);
  EXPECT_EQ(std::count(mid.begin(), mid.end(), '\n'), 2002);
  EXPECT_LT(held, std::size_t{4} << 20);
}

TEST_F(AttnSetupTest, DryRunOfALargeFile) {
  const fs::path file = tmp_ / "big.json";
  std::string text = "{\n";
  for (int i = 0; i < 50000; ++i) text += "\t\"key" + std::to_string(i) + "\": " + std::to_string(i) + ",\n";
  text += "\t\"last\": 0\n}\n";
  writeText(file, text);
  std::ostringstream out;
  AttnSetupOpts opts;
  opts.DryRun = true;
  opts.Out = &out;
  auto r = run(file, setKey("on"), opts);
  EXPECT_EQ(r.Status, "would_update") << r.Message;
  EXPECT_LT(out.str().size(), std::size_t{4096});
  EXPECT_NE(out.str().find("the whole file is replaced"), std::string::npos);
  EXPECT_EQ(readText(file), text);
}

// ---- owner and group, as root ---------------------------------------------------------

// Runs fn in a child process with the credentials of user (and, with extraGroup, that
// group as a supplementary one); returns what fn wrote to its pipe.
std::string runAs(const struct passwd& user, gid_t extraGroup, bool withExtra, const std::function<std::string()>& fn) {
  int p[2];
  if (::pipe(p) != 0) return "pipe failed";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    std::vector<gid_t> groups{user.pw_gid};
    if (withExtra) groups.push_back(extraGroup);
    std::string out;
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user.pw_gid) != 0 || ::setuid(user.pw_uid) != 0) {
      out = "cannot switch to the test user";
    } else {
      out = fn();
    }
    (void)!::write(p[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(p[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

TEST_F(AttnSetupTest, KeepsOwnerAndGroupAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an effective user id of 0";
  const struct passwd* pw = ::getpwnam("mgtest");
  if (!pw) GTEST_SKIP() << "the test user mgtest does not exist (scripts/setup.sh creates it)";
  const struct passwd user = *pw;
  const struct group* gr = ::getgrnam("users");
  ASSERT_NE(gr, nullptr);
  const gid_t group = gr->gr_gid;
  ASSERT_NE(group, user.pw_gid);

  ASSERT_EQ(::chown(tmp_.path().c_str(), user.pw_uid, user.pw_gid), 0);
  const fs::path file = tmp_ / "settings.json";
  writeText(file, "{\"a\": 1}");
  ASSERT_EQ(::chown(file.c_str(), user.pw_uid, group), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0664), 0);
  // A backup of another user beside it is neither counted nor removed.
  const fs::path foreign = tmp_ / "settings.json.mossgate-bak-20000101-000000";
  writeText(foreign, "root's");

  auto edit = [&](std::string value) {
    return [&, value]() {
      AttnSetupResult r = run(file, setKey(value));
      return r.Status + "|" + r.Message;
    };
  };
  // A member of the group: the new file keeps mode, owner and group.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(runAs(user, group, true, edit("v" + std::to_string(i))), "updated|");
  struct stat st{};
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);
  EXPECT_EQ(st.st_uid, user.pw_uid);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(readText(file), "{\n  \"a\": 1,\n  \"mossgate\": \"v3\"\n}\n");
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_EQ(namesWith(tmp_.path(), ".mossgate-bak-").size(), 4u);  // three of its own and the foreign one

  // Not a member any more: the group cannot be kept, and nothing changes.
  const std::string before = readText(file);
  const auto backups = namesWith(tmp_.path(), ".mossgate-bak-");
  EXPECT_EQ(runAs(user, group, false, edit("v9")),
            "error|could not keep the owner / group of " + file.string() + ": chown " + file.string() +
                ": operation not permitted (nothing changed)");
  EXPECT_EQ(readText(file), before);
  ASSERT_EQ(::lstat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, group);
  EXPECT_EQ(namesWith(tmp_.path(), ".mossgate-bak-"), backups);
  EXPECT_TRUE(namesWith(tmp_.path(), ".mossgate-tmp-").empty());

  // Root does not edit a file of mgtest.
  AttnSetupResult r = run(file, setKey("root"));
  EXPECT_EQ(r.Status, "error");
  EXPECT_EQ(r.Message, file.string() + " belongs to another user (left as it is)");
}

}  // namespace
}  // namespace mossgate::termhost
