// The root supervisor's callbacks: the user step's reply, the owner user step run as
// mgtest (fake "install-user" scripts, and once the real one against the harness's
// pairing service), the root copy's first install and updates in a temporary root with a
// recording plutil, the account lookup and its GeneratedUID, the console user over a
// fake loginctl, and the legacy cleanup over macOS-path fakes.
#include "cmd/mossgate-host/system_common.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/strings.h"
#include "pkg/hostsys/floor.h"
#include "pkg/hostsys/legacy.h"
#include "pkg/termhost/ky/credentials.h"
#include "pkg/termhost/store/store.h"
#include "platform/paths.h"
#include "platform/syslayout.h"
#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace mossgate::cmd {
namespace {

namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::writeText;

bool asRoot() { return ::geteuid() == 0; }

// writeText, with the parent folders made first.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  writeText(p, text);
}

void writeScript(const fs::path& p, const std::string& body, mode_t mode = 0755) {
  fs::create_directories(p.parent_path());
  writeText(p, "#!/bin/sh\n" + body);
  ::chmod(p.c_str(), mode);
}

std::string fileOf(std::FILE* f) {
  std::fflush(f);
  std::string s;
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  return s;
}

// ---- The reply line ---------------------------------------------------------------------

TEST(UserStepReply, OnlyTheLastLineCounts) {
  EXPECT_EQ(lastLine("  a\nb\n c \n\n"), " c");
  EXPECT_EQ(lastLine("one"), "one");
  EXPECT_EQ(lastLine(" \n "), "");
  const std::string reply = R"({"deviceId":"123456","pairingCode":"AB12","pairingExpiresAt":"","hostVersion":"0.3.45"})";
  auto r = parseUserStepLine("pairing...\nstill pairing\n" + reply + "\n");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->DeviceID, "123456");
  EXPECT_EQ(r->PairingCode, "AB12");
  // A reply earlier in the output does not count when the last line is not one.
  EXPECT_EQ(parseUserStepLine(reply + "\ndone\n").error(), "no reply from the user step");
  EXPECT_EQ(parseUserStepLine(R"({"deviceId":"123456","pairingCode":"AB12"})").error(), "no reply from the user step");
  EXPECT_EQ(parseUserStepLine("").error(), "no reply from the user step");
}

// ---- The owner user step, run as mgtest ---------------------------------------------------

class OwnerStep : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!asRoot()) GTEST_SKIP() << "needs an effective user id of 0";
    passwd* pw = ::getpwnam("mgtest");
    if (!pw) GTEST_SKIP() << "no user mgtest";
    // mgtest must reach the scripts and its home below the test's folder.
    ASSERT_EQ(::chmod(tmp_.str().c_str(), 0755), 0);
    owner_.UID = pw->pw_uid;
    owner_.GID = pw->pw_gid;
    owner_.Groups = {pw->pw_gid};
    owner_.Name = pw->pw_name;
    owner_.Home = (tmp_ / "home").string();
    fs::create_directories(owner_.Home);
    ASSERT_EQ(::chown(owner_.Home.c_str(), pw->pw_uid, pw->pw_gid), 0);
    errFile_ = std::tmpfile();
    ASSERT_NE(errFile_, nullptr);
  }
  void TearDown() override {
    if (errFile_) std::fclose(errFile_);
  }
  UserStepOptions opts(const std::string& body, std::chrono::nanoseconds limit = kUserStepLimit) {
    const fs::path step = tmp_ / "install-user";
    // The script's arguments go to standard error, which the test reads.
    writeScript(step, "echo \"args: $*\" >&2\n" + body);
    UserStepOptions o;
    o.Program = step.string();
    o.Limit = limit;
    o.ErrFd = ::fileno(errFile_);
    o.Env = [](std::string_view) { return std::string(); };
    return o;
  }
  std::string stepErr() { return fileOf(errFile_); }

  TempDir tmp_;
  hostsys::Account owner_;
  std::FILE* errFile_ = nullptr;
};

TEST_F(OwnerStep, ProgressLinesThenTheReplyAsRoot) {
  hostsys::SetOwnerRecord req;
  req.Wallet = "0x" + std::string(40, 'a');
  req.Hostname = "box";
  // A reply without a pairing code for a request with a wallet: already paired.
  auto r = ownerUserStep(owner_, req, opts("echo registering\necho 'waiting for the service'\n"
                                           "echo '{\"deviceId\":\"123456\",\"pairingCode\":\"\",\"pairingExpiresAt\":\"\","
                                           "\"hostVersion\":\"0.3.45\",\"hostKeyFingerprint\":\"fp1\"}'\nid -u >&2\n"));
  EXPECT_EQ(r.Err, "");
  EXPECT_EQ(r.Word, "");
  EXPECT_EQ(r.Pair, (hostsys::PairInfo{"123456", "", "", true, "fp1"}));
  const std::string err = stepErr();
  EXPECT_NE(err.find("args: install-user --dir " + owner_.Home + "/.config/mossgate-host --hostname box "
                     "--expect-wallet " + req.Wallet + " --enable\n"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n" + std::to_string(owner_.UID) + "\n"), std::string::npos) << "runs as the owner: " << err;

  // Without a wallet the step pairs the desktop only; a code means not paired yet.
  auto code = ownerUserStep(owner_, {}, opts("echo '{\"deviceId\":\"123456\",\"pairingCode\":\"ZX81\",\"hostVersion\":\"0.3.45\"}'\n"));
  EXPECT_EQ(code.Pair, (hostsys::PairInfo{"123456", "ZX81", "", false, ""}));
  EXPECT_NE(stepErr().find("args: install-user --dir " + owner_.Home + "/.config/mossgate-host --enable --desk-only\n"),
            std::string::npos);
}

TEST_F(OwnerStep, RepliesAndFailuresAsRoot) {
  struct Case {
    std::string name, body, word, err;
  } cases[] = {
      {"error reply, exit 1",
       "echo '{\"deviceId\":\"\",\"pairingCode\":\"\",\"hostVersion\":\"0.3.45\",\"error\":\"wrong_wallet\","
       "\"message\":\"paired to another wallet\"}'\nexit 1\n",
       "wrong_wallet", "paired to another wallet"},
      {"last line without hostVersion", "echo '{\"deviceId\":\"123456\",\"pairingCode\":\"AB\"}'\n", "pair_failed",
       "no reply from the user step"},
      {"good reply but failed run", "echo '{\"deviceId\":\"1\",\"hostVersion\":\"0.3.45\"}'\nexit 3\n", "pair_failed",
       "exit status 3"},
      {"no output, failed run", "exit 4\n", "pair_failed", "exit status 4"},
  };
  for (const auto& c : cases) {
    auto r = ownerUserStep(owner_, {}, opts(c.body));
    EXPECT_EQ(r.Word, c.word) << c.name;
    EXPECT_EQ(r.Err, c.err) << c.name;
  }
}

TEST_F(OwnerStep, PastTheLimitTheStepIsKilledAsRoot) {
  const fs::path pidFile = tmp_ / "home" / "pid";
  // A step that hangs, with a child of its own holding the output open.
  auto o = opts("echo started\nsleep 30 &\necho $! > " + pidFile.string() + "\nwait\n", std::chrono::milliseconds(500));
  const auto start = std::chrono::steady_clock::now();
  auto r = ownerUserStep(owner_, {}, o);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(r.Err, "the user step timed out");
  EXPECT_EQ(r.Word, "pair_failed");
  // The whole group went: the sleeping child is gone too.
  const std::string pid(base::trimSpace(readText(pidFile)));
  ASSERT_FALSE(pid.empty());
  for (int i = 0; i < 100 && fs::exists("/proc/" + pid); ++i) ::usleep(20000);
  EXPECT_FALSE(fs::exists("/proc/" + pid)) << pid;
}

// The real "install-user" against the harness's pairing service.
TEST_F(OwnerStep, TheRealUserStepPairsAsRoot) {
  testsupport::HarnessOptions ho;
  ho.fakes = {"ky"};
  auto h = testsupport::Harness::start(ho);
  ASSERT_TRUE(h) << h.error();
  // The state directory names the service, as an earlier pairing would have.
  const std::string dir = owner_.Home + "/.config/mossgate-host";
  termhost::Config cfg;
  cfg.ServerURL = (*h)->url("ky");
  ASSERT_TRUE(termhost::SaveConfig(dir, cfg));
  for (const auto& p : {owner_.Home + "/.config", dir, dir + "/config.json"})
    ASSERT_EQ(::chown(p.c_str(), owner_.UID, owner_.GID), 0);

  UserStepOptions o = opts("");
  o.Program = MG_HOST_BINARY;
  hostsys::SetOwnerRecord req;
  req.Hostname = "test-host";
  auto r = ownerUserStep(owner_, req, o);
  EXPECT_EQ(r.Err, "") << stepErr();
  EXPECT_EQ(r.Word, "");
  EXPECT_GE(r.Pair.DeviceID.size(), 6u);
  EXPECT_FALSE(r.Pair.HostKeyFingerprint.empty());
  EXPECT_FALSE(r.Pair.Paired);
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/credentials.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, owner_.UID) << "written by the owner, not by root";
}

// ---- The root copy in a temporary root --------------------------------------------------

class RootCopy : public ::testing::Test {
 protected:
  static constexpr std::string_view kTeam = "ABCDE12345";

  void SetUp() override {
    if (!asRoot()) GTEST_SKIP() << "needs an effective user id of 0";
    ::umask(022);
    bundle_ = root_ / "Applications" / "Mossgate Host.app";
    fs::create_directories(bundle_ / "Contents/MacOS");
    fs::create_directories(root_ / "etc/mossgate-host");
    writeText(bundle_ / "Contents/Info.plist", "<plist/>\n");
    setAppVersion("1.0.0");
    setCopyVersion("1.2.3");
    // plutil records its arguments and prints the app's version.
    writeScript(root_ / "usr/bin/plutil",
                "echo \"$*\" >> " + (root_ / "plutil.log").string() + "\ncat " + (root_ / "appversion").string() + "\n");
    ops_.Logf = [this](const std::string& line) { logs_.push_back(line); };
    ops_.Source = (bundle_ / "Contents/MacOS/mossgate-host").string();
  }
  void setAppVersion(const std::string& v) { writeText(root_ / "appversion", v + "\n"); }
  // The bundle's program reports v.
  void setCopyVersion(const std::string& v) {
    writeScript(bundle_ / "Contents/MacOS/mossgate-host",
                "[ \"$1\" = version ] && echo " + v + "\n# " + std::to_string(++serial_) + "\n");
  }
  static std::string show(const hostsys::AppState& s) {
    return s.highest_version + "|" + s.installed_version + "|" + s.bundle + "|" + s.installed_host_version + "|" +
           s.highest_host_version;
  }
  std::string rootCopy() const { return platform::sysPath(platform::kSysRootCopy); }
  std::string recordPath() const { return platform::sysPath(platform::kSysAppStateFile); }
  hostsys::AppState record() {
    auto st = hostsys::ReadState(recordPath());
    EXPECT_TRUE(st) << st.error();
    return st ? *st : hostsys::AppState{};
  }
  void setRecord(const hostsys::AppState& st) { ASSERT_TRUE(hostsys::WriteState(recordPath(), st)); }
  ino_t inode(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  int plutilRuns() { return static_cast<int>(base::split(base::trimSpace(readText(root_ / "plutil.log")), '\n').size()); }
  int logged(std::string_view what) {
    int n = 0;
    for (const auto& l : logs_) n += l.find(what) != std::string::npos;
    return n;
  }

  TempDir tmp_;
  fs::path root_ = tmp_.path();
  ScopedEnv env_{std::string(platform::kTestRootEnv), tmp_.str()};
  fs::path bundle_;
  RootCopyOps ops_;
  std::vector<std::string> logs_;
  int serial_ = 0;
};

TEST_F(RootCopy, FirstInstallWritesTheCopyAndTheRecordAsRoot) {
  ASSERT_TRUE(installFirstRootCopy(bundle_.string(), "", true, ops_));
  EXPECT_EQ(readText(rootCopy()), readText(bundle_ / "Contents/MacOS/mossgate-host"));
  struct stat st {};
  ASSERT_EQ(::stat(rootCopy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(show({"", "1.0.0", bundle_.string(), "1.2.3", "1.2.3"}), show(record()));
  EXPECT_EQ(logged("event=root_copy_unverified WARNING=development_build"), 1);
  EXPECT_EQ(readText(root_ / "plutil.log"), "-extract CFBundleShortVersionString raw -o - " +
                                                (bundle_ / "Contents/Info.plist").string() + "\n");
}

TEST_F(RootCopy, FirstInstallBelowTheFloorWritesNoCopyAsRoot) {
  setRecord({"", "", "", "", "2.0.0"});
  auto r = installFirstRootCopy(bundle_.string(), "", true, ops_);
  EXPECT_EQ(r.error(), "hostsys: app version below the floor");
  EXPECT_FALSE(fs::exists(rootCopy()));
  EXPECT_EQ(fs::directory_iterator(fs::path(rootCopy()).parent_path()), fs::directory_iterator()) << "no leftover";
  EXPECT_EQ(record().highest_host_version, "2.0.0");
}

TEST_F(RootCopy, UpdatesFollowTheAppVersionAndTheCopyVersionAsRoot) {
  ASSERT_TRUE(installFirstRootCopy(bundle_.string(), "", true, ops_));
  const std::string firstCopy = readText(rootCopy());

  // The same app version: the bundle is still checked, nothing is copied or written.
  const ino_t recordInode = inode(recordPath()), copyInode = inode(rootCopy());
  int runs = plutilRuns();
  auto same = updateRootCopy("", true, ops_);
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);
  EXPECT_EQ(plutilRuns(), runs + 1);
  EXPECT_EQ(inode(recordPath()), recordInode);
  EXPECT_EQ(inode(rootCopy()), copyInode);
  EXPECT_EQ(logged("root_copy_unverified"), 1);

  // A new app whose program reports the installed copy's version: only the app version
  // moves, and the next check stops early.
  setAppVersion("1.1.0");
  setCopyVersion("1.2.3");
  auto equal = updateRootCopy("", true, ops_);
  ASSERT_TRUE(equal) << equal.error();
  EXPECT_FALSE(*equal);
  EXPECT_EQ(show({"", "1.1.0", bundle_.string(), "1.2.3", "1.2.3"}), show(record()));
  EXPECT_EQ(readText(rootCopy()), firstCopy);
  EXPECT_EQ(logged("root_copy_unverified"), 2) << "the copy was made and checked, then refused";
  auto again = updateRootCopy("", true, ops_);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(logged("root_copy_unverified"), 2);

  // A newer program: put in place, the record and the floor follow.
  setAppVersion("1.2.0");
  setCopyVersion("1.3.0");
  auto newer = updateRootCopy("", true, ops_);
  ASSERT_TRUE(newer) << newer.error();
  EXPECT_TRUE(*newer);
  EXPECT_EQ(readText(rootCopy()), readText(bundle_ / "Contents/MacOS/mossgate-host"));
  EXPECT_EQ(show({"", "1.2.0", bundle_.string(), "1.3.0", "1.3.0"}), show(record()));
  EXPECT_EQ(logged("root_copy_unverified"), 3) << "the warning on every install";
  EXPECT_EQ(logged("event=root_copy_updated app_version=1.2.0 host_version=1.3.0"), 1);

  // The bundle was deleted: nothing to do, no error.
  fs::remove_all(bundle_);
  auto gone = updateRootCopy("", true, ops_);
  ASSERT_TRUE(gone) << gone.error();
  EXPECT_FALSE(*gone);
}

TEST_F(RootCopy, OutsideDevelopmentBuildsOnlyRootsProgramAndAnEqualCopyRunAsRoot) {
  // A source that group members could have written is refused before any copy.
  ::chmod(ops_.Source.c_str(), 0775);
  auto loose = installFirstRootCopy(bundle_.string(), kTeam, false, ops_);
  EXPECT_EQ(loose.error(), ops_.Source + ": not a root-owned program, refusing");
  EXPECT_FALSE(fs::exists(rootCopy()));
  ::chmod(ops_.Source.c_str(), 0755);
  // So is one in a directory that others may write.
  ::chmod((bundle_ / "Contents").c_str(), 0777);
  EXPECT_EQ(installFirstRootCopy(bundle_.string(), kTeam, false, ops_).error(),
            (bundle_ / "Contents").string() + ": not a root-owned directory, refusing");
  ::chmod((bundle_ / "Contents").c_str(), 0755);

  // A copy changed between the copy and its check (here by the digest hook, before it
  // reads the temporary file) never runs and is never renamed into place.
  RootCopyOps tamper = ops_;
  bool ran = false;
  tamper.Digest = [&](const std::string& p) {
    if (p != ops_.Source) {
      writeText(p, "#!/bin/sh\ntouch " + (root_ / "ran").string() + "\necho 9.9.9\n");
      ran = true;
    }
    return fileSHA256(p);
  };
  auto changed = installFirstRootCopy(bundle_.string(), kTeam, false, tamper);
  EXPECT_TRUE(ran);
  EXPECT_EQ(changed.error(), ops_.Source + ": the copy's SHA-256 differs from its source, refusing");
  EXPECT_FALSE(fs::exists(rootCopy()));
  EXPECT_FALSE(fs::exists(root_ / "ran"));
  EXPECT_EQ(fs::directory_iterator(fs::path(rootCopy()).parent_path()), fs::directory_iterator()) << "no leftover";

  // Untouched, the same install passes without the development warning.
  ASSERT_TRUE(installFirstRootCopy(bundle_.string(), kTeam, false, ops_));
  EXPECT_TRUE(fs::exists(rootCopy()));
  EXPECT_EQ(logged("root_copy_unverified"), 0);
  EXPECT_EQ(*fileSHA256(rootCopy()), *fileSHA256(ops_.Source));
}

TEST_F(RootCopy, HelperDirectoryAndVersionChecksAsRoot) {
  // The helper directory is made root-owned 0755; a loose one is refused.
  ASSERT_TRUE(ensureHelperDir());
  const std::string dir = platform::sysPath(platform::kSysRootCopyDir);
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ::chmod(dir.c_str(), 0775);
  EXPECT_EQ(ensureHelperDir().error(), dir + ": not a root-owned directory, refusing");
  fs::remove(dir);
  fs::create_symlink(root_ / "etc", dir);
  EXPECT_EQ(ensureHelperDir().error(), dir + ": not a root-owned directory, refusing");
  fs::remove(dir);

  // The copy's version: only a version on standard output, in a bare environment.
  const fs::path prog = root_ / "prog";
  struct Case {
    std::string body, want;
  } cases[] = {
      {"echo 1.2.3\n", "1.2.3"},
      {"echo 01.2.3\n", "the copy does not report a version"},
      {"echo 1.2.3 >&2\n", "the copy does not report a version"},
      {"echo 1.2.3; exit 1\n", "the copy does not report a version"},
      {"[ \"$1\" = version ] && [ \"$PATH\" = /usr/bin:/bin ] && [ \"$HOME\" = /var/empty ] && [ \"$(pwd)\" = / ] "
       "&& echo 4.5.6\n",
       "4.5.6"},
  };
  for (const auto& c : cases) {
    writeScript(prog, c.body);
    auto v = copyVersion(prog.string());
    EXPECT_EQ(v ? *v : v.error(), c.want) << c.body;
  }

  // The app version: plutil's output must be a version; a bundle outside /Applications
  // is not asked at all.
  setAppVersion("1.2");
  EXPECT_EQ(bundleVersion(bundle_.string()).error(), "hostsys: app version unreadable");
  setAppVersion("2.0.1");
  EXPECT_EQ(*bundleVersion(bundle_.string()), "2.0.1");
  const int runs = plutilRuns();
  EXPECT_EQ(bundleVersion((root_ / "etc").string()).error(), "hostsys: app version unreadable");
  EXPECT_EQ(plutilRuns(), runs);
}

// ---- The account and the console user ------------------------------------------------------

UserRecord userRecord(std::string name, std::string uid, std::string home) {
  UserRecord r;
  r.Username = std::move(name);
  r.Uid = uid;
  r.Gid = "100";
  r.HomeDir = std::move(home);
  r.GroupIds = []() -> std::expected<std::vector<std::string>, std::string> {
    return std::vector<std::string>{"100", "0", "27", "27", "44"};
  };
  return r;
}

TEST(Account, LookupRulesAndTheGeneratedUID) {
  TempDir tmp;
  ScopedEnv root(std::string(platform::kTestRootEnv), tmp.str());
  fs::create_directories(tmp / "etc");
  writeText(tmp / "etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  std::map<std::int64_t, UserRecord> db = {
      {1001, userRecord("alice", "1001", "/home/alice")},
      {1002, userRecord("bob", "1002", "/home/b ob")},
      {1003, userRecord("Carol", "1003", "/home/carol")},
  };
  UserByUID users = [&](std::int64_t uid) -> std::optional<UserRecord> {
    auto it = db.find(uid);
    if (it == db.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(lookupAccount(0, users).error(), "not a regular account");
  EXPECT_EQ(lookupAccount(-5, users).error(), "not a regular account");
  EXPECT_EQ(lookupAccount(4242, users).error(), "user: unknown userid 4242");
  EXPECT_EQ(lookupAccount(1002, users).error(), "unsupported account name or home directory");
  EXPECT_EQ(lookupAccount(1003, users).error(), "unsupported account name or home directory");

  auto a = lookupAccount(1001, users);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->UID, 1001u);
  EXPECT_EQ(a->GID, 100u);
  EXPECT_EQ(a->Groups, (std::vector<std::uint32_t>{100, 27, 44}));
  EXPECT_EQ(a->Name, "alice");
  EXPECT_EQ(a->Home, "/home/alice");
  EXPECT_EQ(a->Seat, "");
  // 8-4-4-4-12 upper-case hex, version 8, stable across calls, per uid and per machine.
  const std::string guid = a->GUID;
  ASSERT_EQ(guid.size(), 36u);
  for (std::size_t i = 0; i < guid.size(); ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      EXPECT_EQ(guid[i], '-') << guid;
    } else {
      EXPECT_TRUE((guid[i] >= '0' && guid[i] <= '9') || (guid[i] >= 'A' && guid[i] <= 'F')) << guid;
    }
  }
  EXPECT_EQ(guid[14], '8') << guid;
  EXPECT_EQ(lookupAccount(1001, users)->GUID, guid);
  EXPECT_NE(*generatedUID(1002), guid);
  writeText(tmp / "etc/machine-id", "fedcba9876543210fedcba9876543210\n");
  EXPECT_NE(lookupAccount(1001, users)->GUID, guid);
  // No usable machine id: no GeneratedUID.
  writeText(tmp / "etc/machine-id", "not-an-id\n");
  EXPECT_EQ(lookupAccount(1001, users).error(), "no GeneratedUID");
  fs::remove(tmp / "etc/machine-id");
  EXPECT_EQ(generatedUID(1001).error(), "no GeneratedUID");
}

TEST(Account, TheSystemsOwnUsers) {
  EXPECT_EQ(lookupAccount(0).error(), "not a regular account");
  passwd* pw = ::getpwnam("mgtest");
  if (!pw) GTEST_SKIP() << "no user mgtest";
  auto rec = userByUID(pw->pw_uid);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Username, "mgtest");
  EXPECT_FALSE(userByUID(0x7ffffff0));
}

TEST(ConsoleUser, ActiveSessionOfSeatZero) {
  struct Case {
    std::string name;
    platform::SysRunResult seat, user;
    std::int64_t want;
  } cases[] = {
      {"active session", {"3\n", "", 0}, {"1000\n", "", 0}, 1000},
      {"no session", {"\n", "", 0}, {"1000\n", "", 0}, -1},
      {"no seat", {"Failed to get seat: No such seat\n", "exit status 1", 1}, {"1000\n", "", 0}, -1},
      {"the greeter as root", {"c1\n", "", 0}, {"0\n", "", 0}, -1},
      {"unreadable user", {"c2\n", "", 0}, {"gdm\n", "", 0}, -1},
      {"session tool fails", {"c2\n", "", 0}, {"", "timed out after 10s", -1}, -1},
      {"odd session id", {"../x\n", "", 0}, {"1000\n", "", 0}, -1},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    auto r = consoleUID([&](std::chrono::nanoseconds limit, const std::string& prog, const std::vector<std::string>& args) {
      EXPECT_EQ(limit, std::chrono::seconds(10));
      EXPECT_EQ(prog, platform::sysPath(platform::kSysSessionTool));
      std::string line;
      for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
      calls.push_back(line);
      return calls.size() == 1 ? c.seat : c.user;
    });
    EXPECT_EQ(r, c.want) << c.name;
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls[0], "show-seat seat0 --property=ActiveSession --value") << c.name;
    if (c.want > 0) {
      EXPECT_EQ(calls.at(1), "show-session 3 --property=User --value");
    }
  }
}

// ---- The older package install, over macOS paths below a temporary root -----------------

class Legacy : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_.Run = [this](std::chrono::nanoseconds, const std::string& prog, const std::vector<std::string>& args) {
      std::string line = prog;
      for (const auto& a : args) line += " " + a;
      runs_.push_back(line);
      platform::SysRunResult r;
      bool loadedJob = args.size() == 2 && args[0] == "print" && loaded_.count(args[1]);
      if (args.size() == 2 && args[0] == "print" && !loadedJob) {
        r.out = "Could not find service\n";
        r.err = "exit status 113";
      } else if (failAll_) {
        r.out = "first\nlast words\n";
        r.err = "exit status 5";
      } else {
        r.exitCode = 0;
      }
      return r;
    };
    ops_.Procs = [this]() -> std::expected<platform::ProcTable, std::string> { return procs_; };
    ops_.Args = [this](int pid) -> std::optional<std::vector<std::string>> {
      auto it = args_.find(pid);
      if (it == args_.end()) return std::nullopt;
      return it->second;
    };
    ops_.AgentPath = std::string(platform::kSysLegacyAgentApp.macOS);
    ops_.Present = [this] { return present_; };
    ops_.Logf = [this](const std::string& l) { logs_.push_back(l); };
  }
  std::string mac(const platform::SysPath& p) { return platform::sysPathMacOS(p); }
  void addProc(int pid, int uid, std::vector<std::string> args) {
    platform::ProcInfo p;
    p.pid = pid;
    p.uid = uid;
    procs_.push_back(p);
    args_[pid] = std::move(args);
  }

  TempDir tmp_;
  ScopedEnv env_{std::string(platform::kTestRootEnv), tmp_.str()};
  LegacyOps ops_;
  std::vector<std::string> runs_, logs_;
  std::set<std::string> loaded_;
  bool failAll_ = false, present_ = false;
  platform::ProcTable procs_;
  std::map<int, std::vector<std::string>> args_;
};

TEST_F(Legacy, RemovesTheOldInstallInOrder) {
  const std::string plist = mac(platform::kSysLegacyDaemonPlist), app = mac(platform::kSysLegacyApp),
                    link = mac(platform::kSysLegacyLink), cli = mac(platform::kSysLegacyCli);
  put(plist, "<plist/>");
  put(cli, "old cli");
  fs::create_directories(app + "/Contents");
  fs::create_directories(fs::path(link).parent_path());
  fs::create_symlink(cli, link);
  addProc(10, 501, {"/usr/bin/true"});
  addProc(11, 502, {std::string(platform::kSysLegacyAgentApp.macOS) + "/Contents/MacOS/Agent", "-x"});
  failAll_ = true;

  // The agent disappears with its bootout; uid 502 came from the process list.
  auto r = removeLegacy({501, 501, 0}, [&] {
    LegacyOps o = ops_;
    auto procs = ops_.Procs;
    o.Procs = [this, procs, n = std::make_shared<int>(0)]() mutable -> std::expected<platform::ProcTable, std::string> {
      return ++*n == 1 ? procs() : platform::ProcTable{};
    };
    return o;
  }());
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(fs::exists(plist));
  EXPECT_FALSE(fs::exists(cli));
  EXPECT_FALSE(fs::exists(app));
  EXPECT_FALSE(fs::is_symlink(link)) << "the link to the old command line goes";
  const std::string launchctl = mac(platform::kSysLaunchctl);
  EXPECT_NE(std::find(runs_.begin(), runs_.end(), launchctl + " bootout gui/501/com.mossgate.host.agent"), runs_.end());
  EXPECT_NE(std::find(runs_.begin(), runs_.end(), launchctl + " bootout gui/502/com.mossgate.host.agent"), runs_.end());
  EXPECT_NE(std::find(runs_.begin(), runs_.end(), mac(platform::kSysPkgutil) + " --forget com.mossgate.host.pkg"),
            runs_.end());
  // Failed commands are logged with their last output line, and the cleanup goes on.
  EXPECT_NE(std::find(logs_.begin(), logs_.end(),
                      "event=legacy_cmd cmd=\"" + launchctl + " bootout system/com.mossgate.host\" err=\"exit status 5\" "
                      "out=\"last words\""),
            logs_.end());
  EXPECT_NE(std::find(logs_.begin(), logs_.end(), "event=legacy_pkg_forget_failed"), logs_.end());
}

TEST_F(Legacy, StopsWhereSomethingUnexpectedStands) {
  const std::string app = mac(platform::kSysLegacyApp), link = mac(platform::kSysLegacyLink);
  fs::create_directories(app + "/Contents");
  fs::create_directories(fs::path(link).parent_path());

  // A loaded job stops it before any file.
  put(mac(platform::kSysLegacyCloudPlist), "<plist/>");
  loaded_ = {"system/cloud.mossgate.host"};
  EXPECT_EQ(removeLegacy({}, ops_).error(), "the Mossgate Host job cloud.mossgate.host is still loaded");
  EXPECT_TRUE(fs::exists(mac(platform::kSysLegacyCloudPlist)));
  loaded_.clear();

  // A directory at a file's path stops it before the folders are touched.
  fs::create_directories(mac(platform::kSysLegacyUpdaterPlist));
  EXPECT_EQ(removeLegacy({}, ops_).error(), mac(platform::kSysLegacyUpdaterPlist) + ": unexpected directory, not removed");
  EXPECT_TRUE(fs::exists(app + "/Contents"));
  fs::remove(mac(platform::kSysLegacyUpdaterPlist));

  // A link that points anywhere else stays.
  fs::create_symlink("/usr/bin/env", link);
  ASSERT_TRUE(removeLegacy({}, ops_));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_FALSE(fs::exists(app));

  // An agent still running, then a property list still there.
  addProc(12, 503, {"/bin/sh", "-c", std::string(platform::kSysLegacyAgentApp.macOS) + "/Contents/MacOS/Agent"});
  EXPECT_EQ(removeLegacy({}, ops_).error(), "the Mossgate Host agent is still running for uid [503]");
  procs_.clear();
  present_ = true;
  EXPECT_EQ(removeLegacy({}, ops_).error(), "the Mossgate Host package's launchd plist is still there");
}

TEST_F(Legacy, RecordingToolsAtTheMovedPaths) {
  // launchctl and pkgutil are scripts at their macOS paths below the test root, run
  // through sysRunOut; each records its arguments.
  const std::string log = (tmp_ / "tools.log").string();
  writeScript(mac(platform::kSysLaunchctl),
              "echo \"launchctl $*\" >> " + log + "\n[ \"$1\" = print ] && { echo 'Could not find service'; exit 113; }\nexit 0\n");
  writeScript(mac(platform::kSysPkgutil), "echo \"pkgutil $*\" >> " + log + "\necho 'No receipt'\nexit 1\n");
  LegacyOps ops = ops_;
  ops.Run = realSysRun;
  ASSERT_TRUE(removeLegacy({501}, ops));
  EXPECT_EQ(readText(log),
            "launchctl bootout system/com.mossgate.host\n"
            "launchctl bootout system/cloud.mossgate.host\n"
            "launchctl bootout system/com.mossgate.host.updater\n"
            "launchctl bootout gui/501/com.mossgate.host.agent\n"
            "launchctl print system/com.mossgate.host\n"
            "launchctl print system/cloud.mossgate.host\n"
            "launchctl print system/com.mossgate.host.updater\n"
            "pkgutil --forget com.mossgate.host.pkg\n");
  EXPECT_EQ(logs_, (std::vector<std::string>{"event=legacy_pkg_forget_failed"}));
}

TEST(LegacyOnThisSystem, NoAgentIsEverMatched) {
  LegacyOps ops = realLegacyOps(nullptr);
  EXPECT_EQ(ops.AgentPath, "");
  EXPECT_FALSE(ops.Present());
  // Only the given uids, whatever runs.
  EXPECT_EQ(pkgAgentUIDs({7, 7, -1, 0, 9}, ops), (std::vector<std::int64_t>{7, 9}));
}

}  // namespace
}  // namespace mossgate::cmd
