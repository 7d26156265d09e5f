#include "pkg/hostsys/authz.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/paths.h"
#include "platform/subprocess.h"
#include "test/support/tempdir.h"

namespace mossgate::hostsys {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testsupport::readText;
using testsupport::writeText;

const std::array<std::uint8_t, 32> kForm{1, 2, 3};

std::string replacedAll(std::string s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// A process started with posix_spawn, its output into a log; killed and reaped at the end.
class Proc {
 public:
  Proc(const std::vector<std::string>& argv, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  // Asked to end first, so that a process with children of its own ends them.
  ~Proc() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(20ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// The system's right in a private root: polkit's action folder and a fake pkcheck that
// records its arguments and exits with the status in the "mode" file (or hangs).
class AuthzRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_.path() / "usr/bin");
    fs::create_directories(actions());
    ::chmod(actions().c_str(), 0755);
    const std::string d = root_.str();
    writeText(root_.path() / "usr/bin/pkcheck",
              "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + d + "/args\nmode=$(cat " + d +
                  "/mode)\n[ \"$mode\" = hang ] && exec /bin/sleep 60\nexit \"$mode\"\n",
              0755);
    setMode("0");
  }
  fs::path actions() const { return root_.path() / "usr/share/polkit-1/actions"; }
  std::string file() const { return platform::sysPath(platform::kSysAdminRightFile); }
  void setMode(const std::string& m) { writeText(root_.path() / "mode", m); }
  bool ran() const { return fs::exists(root_.path() / "args"); }
  platform::PeerCred self() const { return {::getpid(), static_cast<int>(::getuid()), static_cast<int>(::getgid())}; }

  testsupport::TempDir root_;
  testsupport::ScopedEnv env_{std::string(platform::kTestRootEnv), root_.str()};
  platform::PolkitAdminRight sys_{platform::PolkitAdminRight::Options{.fileOwner = ::geteuid()}};
};

TEST_F(AuthzRoot, InstalledActionMapsToTheExpectedDefinition) {
  ASSERT_TRUE(EnsureRight(sys_)) << EnsureRight(sys_).error();
  EXPECT_EQ(readText(file()), platform::polkitActionXML(kRightName, rightPrompt));
  auto rule = RightRule(sys_);
  ASSERT_TRUE(rule) << rule.error();
  PlistDict want;
  for (const auto& [k, v] : expectedRule()) want.emplace(k, v);
  want.emplace("default-prompt", PlistDict{{"message", std::string(rightPrompt)}});
  EXPECT_EQ(*rule, want);
  EXPECT_TRUE(RightOK(sys_));
}

TEST_F(AuthzRoot, LoosenedActionsAreNeverTrustedAndEnsureRightRewritesThem) {
  struct Case {
    const char* name;
    std::function<std::string(const std::string&)> edit;  // the file's new text
    std::string why;                                      // RightRule's or RuleMatches' error
    mode_t mode = 0644;
  };
  const std::string kAny = "<allow_any>auth_admin</allow_any>";
  const std::string kActive = "<allow_active>auth_admin</allow_active>";
  const std::string kInactive = "<allow_inactive>auth_admin</allow_inactive>";
  const std::vector<Case> cases{
      {"anyone", [&](const std::string& x) { return replacedAll(x, "auth_admin", "yes"); },
       "rule: \"class\" = allow, want user"},
      {"active session yes", [&](const std::string& x) { return replacedAll(x, kActive, "<allow_active>yes</allow_active>"); },
       "rule: \"class\" = allow, want user"},
      {"own password", [&](const std::string& x) { return replacedAll(x, kAny, "<allow_any>auth_self</allow_any>"); },
       "rule: \"session-owner\" = true, want false"},
      {"kept",
       [&](const std::string& x) { return replacedAll(x, kInactive, "<allow_inactive>auth_admin_keep</allow_inactive>"); },
       "rule: \"timeout\" = 300, want 0"},
      {"missing default", [&](const std::string& x) { return replacedAll(x, kInactive, ""); }, "rule: \"class\" missing"},
      {"unknown default", [&](const std::string& x) { return replacedAll(x, kAny, "<allow_any>maybe</allow_any>"); },
       "rule: \"class\" = maybe, want user"},
      {"another description",
       [&](const std::string& x) { return replacedAll(x, "<description>Mossgate", "<description>Click OK"); },
       "rule: \"comment\" = Click OK: confirm with this computer's login password., want " + std::string(rightPrompt)},
      {"another message", [&](const std::string& x) { return replacedAll(x, "<message>Mossgate", "<message>Click OK"); },
       "rule: unexpected default-prompt"},
      {"implied action",
       [&](const std::string& x) {
         return replacedAll(x, "    <defaults>",
                            "    <annotate key=\"org.freedesktop.policykit.imply\">org.other</annotate>\n    <defaults>");
       },
       "rule: unexpected key \"<annotate>\""},
      {"translated message",
       [&](const std::string& x) { return replacedAll(x, "<message>", "<message xml:lang=\"de\">"); },
       "rule: unexpected key \"<message xml:lang>\""},
      {"second description",
       [&](const std::string& x) { return replacedAll(x, "    <message>", "    <description>x</description>\n    <message>"); },
       "rule: unexpected key \"<description>\""},
      {"another action's id",
       [&](const std::string& x) { return replacedAll(x, "id=\"org.mossgate.host.admin\"", "id=\"org.mossgate.host.other\""); },
       "rule: \"class\" missing"},
      {"text in defaults", [&](const std::string& x) { return replacedAll(x, "    <defaults>", "    <defaults>yes"); },
       "rule: unexpected key \"#text\""},
      {"not XML", [&](const std::string&) { return std::string("<policyconfig>"); },
       "polkit action: XML syntax error on line 1: unexpected EOF"},
      {"group-writable", [&](const std::string& x) { return x; }, "AuthorizationRightGet: OSStatus -2", 0664},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(EnsureRight(sys_));
    const std::string good = readText(file());
    writeText(file(), c.edit(good), c.mode);
    EXPECT_FALSE(RightOK(sys_));
    auto rule = RightRule(sys_);
    EXPECT_EQ(rule ? (RuleMatches(&*rule) ? std::string("matches") : RuleMatches(&*rule).error()) : rule.error(), c.why);
    ASSERT_TRUE(EnsureRight(sys_)) << EnsureRight(sys_).error();
    EXPECT_EQ(readText(file()), good);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_TRUE(RightOK(sys_));
  }
}

TEST_F(AuthzRoot, AuthorizeThroughPkcheck) {
  ASSERT_TRUE(EnsureRight(sys_));
  EXPECT_TRUE(Authorize(kForm, "Mossgate: turn code mode on", self(), nullptr, sys_));
  EXPECT_NE(readText(root_.path() / "args").find("--allow-user-interaction\n--detail\npolkit.message\nMossgate: turn code mode on\n"),
            std::string::npos);
  setMode("2");
  auto refused = Authorize(kForm, "p", self(), nullptr, sys_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "authorization refused: OSStatus 2");

  setMode("hang");
  auto ctx = base::Context::withTimeout(base::Context::background(), 300ms);
  const auto start = std::chrono::steady_clock::now();
  auto hung = Authorize(kForm, "p", self(), ctx, sys_);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "authorization refused: OSStatus -1");
}

TEST_F(AuthzRoot, ShortFormIsRefusedBeforeAnythingRuns) {
  for (std::size_t n : {0, 31, 33}) {
    std::vector<std::uint8_t> form(n, 7);
    auto r = Authorize(form, "p", self(), nullptr, sys_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "bad authorization reference");
  }
  EXPECT_FALSE(ran());
}

TEST_F(AuthzRoot, RemoveRightAndNoPolkit) {
  ASSERT_TRUE(EnsureRight(sys_));
  ASSERT_TRUE(RemoveRight(sys_));
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(RightOK(sys_));
  EXPECT_EQ(RightRule(sys_).error(), "AuthorizationRightGet: OSStatus -1");

  fs::remove(root_.path() / "usr/bin/pkcheck");
  auto r = EnsureRight(sys_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "AuthorizationRightSet: OSStatus -2");
}

TEST(Authz, WithTheScriptedRight) {
  platform::FakeAdminRight fake;
  ASSERT_TRUE(EnsureRight(fake));
  EXPECT_TRUE(RightOK(fake));
  // Someone loosens the right while a dialog is up: the check after it fails.
  fake.placeDefinition(replacedAll(*fake.heldDefinition(), "auth_admin", "yes"));
  EXPECT_FALSE(RightOK(fake));
  fake.setStatus(-60005);
  EXPECT_EQ(EnsureRight(fake).error(), "AuthorizationRightSet: OSStatus -60005");
  fake.removeStatus(-60005);
  EXPECT_EQ(RemoveRight(fake).error(), "AuthorizationRightRemove: OSStatus -60005");
  fake.script(platform::FakeAdminRight::Answer::Status, 3);
  EXPECT_EQ(Authorize(kForm, "p", {1, 2, 3}, nullptr, fake).error(), "authorization refused: OSStatus 3");
  const auto calls = fake.calls();
  EXPECT_EQ(calls.front().op, "remove");  // EnsureRight starts from scratch
  EXPECT_EQ(calls[1].op, "set");
  EXPECT_EQ(calls[1].text, rightPrompt);
  EXPECT_TRUE(calls.back().interactive);
}

// The real polkitd, on a private system bus in a private mount namespace: tmpfs over the
// action folder and the bus folder, so nothing of the machine's own polkit or bus is
// touched. The requester is a child running as the unprivileged test user.
TEST(Authz, RealPolkitdAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const char* polkitd = "/usr/lib/polkit-1/polkitd";
  const bool ci = std::getenv("CI") != nullptr;
  struct passwd* mg = ::getpwnam("mgtest");
  struct passwd* pk = ::getpwnam("polkitd");
  if (!fs::exists(polkitd) || !fs::exists("/usr/bin/dbus-daemon") || !fs::exists("/usr/bin/pkcheck") || !mg || !pk) {
    if (ci) FAIL() << "polkitd, dbus-daemon, pkcheck or the users mgtest and polkitd are missing";
    GTEST_SKIP() << "polkitd, dbus-daemon, pkcheck or the users mgtest and polkitd are missing";
  }
  const int mgUid = static_cast<int>(mg->pw_uid);
  testsupport::TempDir logs;
  ::chmod(logs.path().c_str(), 0755);
  testsupport::ScopedEnv noRoot(std::string(platform::kTestRootEnv), std::nullopt);
  std::string skip;
  // Processes that the daemons and the agent leave behind come back to this process,
  // which reaps them at the end.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // Everything runs on a thread of its own that leaves the mount namespace of the process.
  std::jthread ns([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      skip = std::string("no private mount namespace: ") + std::strerror(errno);
      return;
    }
    for (const char* dir : {"/usr/share/polkit-1/actions", "/run/dbus"}) {
      ::mkdir(dir, 0755);
      if (::mount("tmpfs", dir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        skip = std::string("tmpfs over ") + dir + ": " + std::strerror(errno);
        return;
      }
    }
    platform::PolkitAdminRight sys;
    // First an action that lets anyone through, read by polkitd at its start.
    ASSERT_EQ(sys.set(kRightName, rightPrompt), 0);
    const std::string file = platform::sysPath(platform::kSysAdminRightFile);
    writeText(file, replacedAll(readText(file), "auth_admin", "yes"), 0644);

    Proc bus({"/usr/bin/dbus-daemon", "--system", "--nofork", "--nopidfile"}, (logs / "dbus.log").string());
    bool busUp = false;
    for (int i = 0; i < 100 && !busUp; ++i) {
      busUp = fs::exists("/run/dbus/system_bus_socket");
      if (!busUp) std::this_thread::sleep_for(50ms);
    }
    Proc daemon({"/usr/bin/setpriv", "--reuid=polkitd", "--regid=polkitd", "--init-groups", polkitd, "--no-debug"},
                (logs / "polkitd.log").string());
    bool up = false;
    for (int i = 0; i < 100 && busUp && !up; ++i) {
      const auto r = platform::RunCombined({"/usr/bin/pkaction", "--action-id", std::string(kRightName)}, 5s);
      up = r.err.empty();
      if (!up) std::this_thread::sleep_for(100ms);
    }
    if (!up) {
      skip = "polkitd did not start: " + readText(logs / "dbus.log") + readText(logs / "polkitd.log");
      return;
    }

    Proc child({"/usr/bin/setpriv", "--reuid=" + std::to_string(mgUid), "--regid=" + std::to_string(mg->pw_gid),
                "--clear-groups", "/bin/sleep", "60"},
               (logs / "child.log").string());
    bool dropped = false;
    for (int i = 0; i < 100 && !dropped; ++i) {
      dropped = readText("/proc/" + std::to_string(child.pid()) + "/cmdline").starts_with("/bin/sleep");
      if (!dropped) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(dropped);
    const platform::PeerCred peer{child.pid(), mgUid, static_cast<int>(mg->pw_gid)};
    auto yes = Authorize(kForm, "Mossgate: test approval", peer, nullptr, sys);
    EXPECT_TRUE(yes) << yes.error();
    // A start time that is not the process's (its pid taken over by another) is refused.
    platform::PeerCred reused = peer;
    reused.startTicks = platform::processStartTicks(child.pid()).value_or(0) + 1;
    EXPECT_FALSE(Authorize(kForm, "Mossgate: test approval", reused, nullptr, sys));

    // The installed right asks an administrator; with no agent to ask, polkit refuses.
    ASSERT_TRUE(EnsureRight(sys)) << EnsureRight(sys).error();
    std::expected<void, std::string> refused;
    for (int i = 0; i < 100; ++i) {  // polkitd reloads the action folder on a change
      refused = Authorize(kForm, "Mossgate: test approval", peer, nullptr, sys);
      if (!refused) break;
      std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error() == "authorization refused: OSStatus 2" ||
                refused.error() == "authorization refused: OSStatus 1")
        << refused.error();

    // With a text agent for the requester, the operation's own prompt is what it shows.
    const std::string agentLog = (logs / "agent.log").string();
    Proc agent({"/usr/bin/script", "-qfc",
                "/usr/bin/pkttyagent --process " + std::to_string(child.pid()) + "," +
                    std::to_string(platform::processStartTicks(child.pid()).value_or(0)) + "," + std::to_string(mgUid),
                agentLog},
               (logs / "script.log").string());
    bool shown = false;
    for (int i = 0; i < 10 && !shown; ++i) {
      auto ctx = base::Context::withTimeout(base::Context::background(), 1500ms);
      auto asked = Authorize(kForm, "Mossgate: the operation's prompt", peer, ctx, sys);
      EXPECT_FALSE(asked);  // nobody types a password
      shown = readText(agentLog).find("Mossgate: the operation's prompt") != std::string::npos;
    }
    EXPECT_TRUE(shown) << readText(agentLog);

    ASSERT_TRUE(RemoveRight(sys));
    EXPECT_FALSE(fs::exists(file));
  });
  ns.join();
  for (int i = 0; i < 100; ++i) {
    const pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
    if (reaped < 0) break;  // no children left
    if (reaped == 0) std::this_thread::sleep_for(20ms);
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  if (!skip.empty()) {
    if (ci) FAIL() << skip;
    GTEST_SKIP() << skip;
  }
}

}  // namespace
}  // namespace mossgate::hostsys
