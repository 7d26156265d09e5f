#include "platform/adminright.h"

#include "build_config.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "pkg/base/strings.h"
#include "platform/paths.h"
#include "platform/syslayout.h"
#include "test/support/tempdir.h"

namespace mossgate::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

constexpr std::array<std::uint8_t, kAuthFormBytes> kForm{};

// A running child process that the checks name as the requester.
class Child {
 public:
  Child() {
    char sleepArg[] = "sleep", secs[] = "60";
    char* argv[] = {sleepArg, secs, nullptr};
    EXPECT_EQ(::posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv, environ), 0);
  }
  ~Child() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Field 22 of /proc/<pid>/stat, read here by hand as the oracle.
std::string startField(pid_t pid) {
  const std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  const auto fields = base::split(std::string_view(stat).substr(stat.rfind(')') + 2), ' ');
  return std::string(fields.at(19));
}

// A private root with polkit's action folder and a fake pkcheck that records its
// arguments and environment and answers as the "mode" file says (an exit status, or
// "hang").
class PolkitRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake pkcheck and action folder stand under the test root.
    if (build::isReleaseBuild()) GTEST_SKIP() << "a release build never relocates";
    fs::create_directories(root_.path() / "usr/bin");
    fs::create_directories(root_.path() / "usr/share/polkit-1/actions");
    ::chmod((root_.path() / "usr/share/polkit-1/actions").c_str(), 0755);
    installPkcheck();
    setMode("0");
  }
  void installPkcheck() {
    const std::string d = root_.str();
    writeText(root_.path() / "usr/bin/pkcheck",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + d + "/args\n/usr/bin/tr '\\0' '\\n' < /proc/$$/environ > " + d +
                  "/env\nmode=$(cat " + d + "/mode)\n[ \"$mode\" = hang ] && exec /bin/sleep 60\nexit \"$mode\"\n",
              0755);
  }
  void setMode(const std::string& m) { writeText(root_.path() / "mode", m); }
  std::string actionFile() const { return sysPath(kSysAdminRightFile); }
  bool ran() const { return fs::exists(root_.path() / "args"); }

  testsupport::TempDir root_;
  testsupport::ScopedEnv env_{std::string(kTestRootEnv), root_.str()};
  PolkitAdminRight right_{PolkitAdminRight::Options{.fileOwner = ::geteuid()}};
  const std::string name_{kSysAdminRight.onLinux};
};

TEST_F(PolkitRoot, AuthorizeAsksPkcheckAboutTheRequestingProcess) {
  Child child;
  const PeerCred peer{child.pid(), static_cast<int>(::getuid()), static_cast<int>(::getgid())};
  EXPECT_EQ(right_.authorize(kForm, name_, "Mossgate: change the owner", true, peer, nullptr), 0);
  EXPECT_EQ(readText(root_.path() / "args"),
            "--action-id\norg.mossgate.host.admin\n--process\n" + std::to_string(child.pid()) + "," +
                startField(child.pid()) + "," + std::to_string(::getuid()) +
                "\n--allow-user-interaction\n--detail\npolkit.message\nMossgate: change the owner\n");
  EXPECT_EQ(readText(root_.path() / "env"), "PATH=/usr/bin:/bin:/usr/sbin:/sbin\nLANG=C\n");
  EXPECT_EQ(processStartTicks(child.pid()), std::stoull(startField(child.pid())));

  // A start time taken with the credentials is the one named.
  const PeerCred taken{child.pid(), static_cast<int>(::getuid()), 0, 12345};
  EXPECT_EQ(right_.authorize(kForm, name_, "", false, taken, nullptr), 0);
  EXPECT_EQ(readText(root_.path() / "args"), "--action-id\norg.mossgate.host.admin\n--process\n" +
                                                 std::to_string(child.pid()) + ",12345," +
                                                 std::to_string(::getuid()) + "\n");
}

TEST_F(PolkitRoot, PkcheckExitStatusIsTheAnswer) {
  Child child;
  const PeerCred peer{child.pid(), static_cast<int>(::getuid()), 0};
  for (int status : {0, 1, 2, 3, 127}) {
    setMode(std::to_string(status));
    EXPECT_EQ(right_.authorize(kForm, name_, "p", true, peer, nullptr), status);
  }
}

TEST_F(PolkitRoot, HangingCheckEndsWithTheCallersDeadline) {
  Child child;
  setMode("hang");
  auto ctx = base::Context::withTimeout(base::Context::background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(right_.authorize(kForm, name_, "p", true, {child.pid(), 0, 0}, ctx), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(PolkitRoot, NoCheckWithoutANameableProcess) {
  pid_t gone = -1;
  {
    Child child;
    gone = child.pid();
  }  // killed and reaped: its pid names nothing now
  EXPECT_EQ(right_.authorize(kForm, name_, "p", true, {gone, 0, 0}, nullptr), -ESRCH);
  EXPECT_EQ(right_.authorize(kForm, name_, "p", true, {0, 0, 0}, nullptr), -EINVAL);
  EXPECT_EQ(right_.authorize(kForm, "org.other.action", "p", true, {::getpid(), 0, 0}, nullptr), -EINVAL);
  EXPECT_FALSE(ran());
}

TEST_F(PolkitRoot, SetWritesTheActionFileAndDefinitionReadsItBack) {
  ASSERT_EQ(right_.set(name_, "Confirm <now> & \"here\""), 0);
  struct stat st {};
  ASSERT_EQ(::stat(actionFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  std::string def;
  ASSERT_EQ(right_.definition(name_, def), 0);
  EXPECT_EQ(def, polkitActionXML(name_, "Confirm <now> & \"here\""));
  EXPECT_NE(def.find("<description>Confirm &lt;now&gt; &amp; &quot;here&quot;</description>"), std::string::npos);
  for (const char* d : {"allow_any", "allow_inactive", "allow_active"})
    EXPECT_NE(def.find(std::string("<") + d + ">auth_admin</" + d + ">"), std::string::npos) << d;
  EXPECT_EQ(def.find("_keep"), std::string::npos);

  EXPECT_EQ(right_.remove(name_), 0);
  EXPECT_FALSE(fs::exists(actionFile()));
  EXPECT_EQ(right_.remove(name_), 0);  // already gone
  EXPECT_EQ(right_.definition(name_, def), kRightMissing);
  EXPECT_EQ(right_.set("org.other.action", "x"), -EINVAL);
}

TEST_F(PolkitRoot, DefinitionTrustsOnlyARootFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> spoil;
  };
  const std::vector<Case> cases{
      {"group-writable", [](const std::string& f) { ::chmod(f.c_str(), 0664); }},
      {"other-writable", [](const std::string& f) { ::chmod(f.c_str(), 0646); }},
      {"folder writable by others", [](const std::string& f) { ::chmod(fs::path(f).parent_path().c_str(), 0757); }},
      {"symbolic link",
       [&](const std::string& f) {
         writeText(root_.path() / "elsewhere", readText(f), 0644);
         fs::remove(f);
         fs::create_symlink(root_.path() / "elsewhere", f);
       }},
      {"over 64 KiB", [](const std::string& f) { writeText(f, std::string(kMaxActionFileBytes + 1, ' '), 0644); }},
      {"a folder", [](const std::string& f) { fs::remove(f), fs::create_directory(f); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::chmod(fs::path(actionFile()).parent_path().c_str(), 0755);
    fs::remove_all(actionFile());
    ASSERT_EQ(right_.set(name_, "text"), 0);
    c.spoil(actionFile());
    std::string def = "stale";
    EXPECT_EQ(right_.definition(name_, def), kRightUntrusted);
    EXPECT_EQ(def, "");
  }
  ::chmod(fs::path(actionFile()).parent_path().c_str(), 0755);
  fs::remove_all(actionFile());
  ASSERT_EQ(right_.set(name_, "text"), 0);
  std::string def;
  PolkitAdminRight otherOwner{PolkitAdminRight::Options{.fileOwner = ::geteuid() + 1}};
  EXPECT_EQ(otherOwner.definition(name_, def), kRightUntrusted);
}

TEST_F(PolkitRoot, WithoutPolkitThereIsNoRight) {
  fs::remove(root_.path() / "usr/bin/pkcheck");
  EXPECT_EQ(right_.set(name_, "text"), -ENOENT);
  installPkcheck();
  fs::remove_all(root_.path() / "usr/share/polkit-1/actions");
  EXPECT_EQ(right_.set(name_, "text"), -ENOENT);
  std::string def;
  EXPECT_EQ(right_.definition(name_, def), kRightMissing);
}

TEST(PeerCredentials, OfASocketPair) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  auto cred = peerCredentials(fds[0]);
  ASSERT_TRUE(cred) << cred.error();
  EXPECT_EQ(cred->pid, ::getpid());
  EXPECT_EQ(cred->uid, static_cast<int>(::getuid()));
  EXPECT_EQ(cred->gid, static_cast<int>(::getgid()));
  EXPECT_EQ(cred->startTicks, processStartTicks(::getpid()));
  EXPECT_NE(cred->startTicks, 0u);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_FALSE(peerCredentials(-1));
  EXPECT_EQ(processStartTicks(0), std::nullopt);
}

TEST(FakeAdminRight, AnswersAsScriptedAndRecords) {
  FakeAdminRight fake;
  const PeerCred peer{42, 1000, 1000};
  fake.script(FakeAdminRight::Answer::Deny);
  fake.script(FakeAdminRight::Answer::Status, 3);
  fake.script(FakeAdminRight::Answer::Hang);
  EXPECT_EQ(fake.authorize(kForm, "r", "first", true, peer, nullptr), 1);
  EXPECT_EQ(fake.authorize(kForm, "r", "second", true, peer, nullptr), 3);
  auto ctx = base::Context::withTimeout(base::Context::background(), 100ms);
  EXPECT_EQ(fake.authorize(kForm, "r", "third", true, peer, ctx), -1);
  fake.script(FakeAdminRight::Answer::Approve);
  EXPECT_EQ(fake.authorize(kForm, "r", "fourth", false, peer, nullptr), 0);
  EXPECT_EQ(fake.authorize(kForm, "r", "fifth", false, peer, nullptr), 0);  // the last answer repeats

  EXPECT_EQ(fake.set("r", "desc"), 0);
  EXPECT_EQ(fake.heldDefinition(), polkitActionXML("r", "desc"));
  fake.removeStatus(-5);
  EXPECT_EQ(fake.remove("r"), -5);
  EXPECT_TRUE(fake.heldDefinition());
  const auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 7u);
  EXPECT_EQ(calls[0].text, "first");
  EXPECT_EQ(calls[0].peer.pid, 42);
  EXPECT_FALSE(calls[3].interactive);
  EXPECT_EQ(calls[5].op, "set");
}

}  // namespace
}  // namespace mossgate::platform
