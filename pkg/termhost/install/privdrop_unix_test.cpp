// User steps: real children run under a chosen identity, with their output captured,
// their environment and working directory fixed, and a context that kills the whole
// process group.
#include "pkg/termhost/install/privdrop_unix.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<std::uint32_t> myGroups() {
  int n = ::getgroups(0, nullptr);
  std::vector<gid_t> g(static_cast<std::size_t>(std::max(n, 0)));
  if (n > 0) ::getgroups(n, g.data());
  return {g.begin(), g.end()};
}

std::unique_ptr<StepCommand> asSelf(std::vector<std::string> shArgs, std::vector<std::string> env) {
  shArgs.insert(shArgs.begin(), "-c");
  return UserStepCommand("/bin/sh", std::move(shArgs), ::getuid(), ::getgid(), myGroups(), std::move(env));
}

// True once pid is gone or a zombie (a reparented zombie may linger where nobody reaps).
bool gone(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  if (!f) return true;
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto p = s.rfind(')');
  return p != std::string::npos && p + 2 < s.size() && s[p + 2] == 'Z';
}

bool waitGone(pid_t pid, std::chrono::seconds limit = 30s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!gone(pid)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

TEST(UserStepCommand, PreparedAsGiven) {
  auto c = UserStepCommand("/usr/bin/prog", {"a", "b"}, 1001, 1002, {1002, 27}, {"HOME=/h"});
  EXPECT_EQ(c->path(), "/usr/bin/prog");
  EXPECT_EQ(c->args(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->uid(), 1001u);
  EXPECT_EQ(c->gid(), 1002u);
  EXPECT_EQ(c->groups(), (std::vector<std::uint32_t>{1002, 27}));
  EXPECT_EQ(c->env(), (std::vector<std::string>{"HOME=/h"}));
  EXPECT_EQ(c->dir(), "/");
  EXPECT_FALSE(c->newProcessGroup());
  auto ctx = UserStepCommandContext(base::Context::background(), "/p", {}, 1, 1, {}, {});
  EXPECT_TRUE(ctx->newProcessGroup());
}

TEST(UserStepCommand, ExactEnvironmentRootDirectoryAndCapturedOutput) {
  testsupport::TempDir tmp;
  ::setenv("MG_STEP_LEAK", "leaked", 1);
  auto c = asSelf({"pwd; env | sort; echo progress >&2; exit 3"}, {"HOME=/nowhere", "ZED=1"});
  // Standard error goes to a file of the test.
  const fs::path errPath = tmp / "err";
  int errFd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(errFd, 0);
  StepOutput r = runCaptured(*c, errFd);
  ::close(errFd);
  ::unsetenv("MG_STEP_LEAK");
  EXPECT_EQ(r.err, "exit status 3");
  EXPECT_EQ(c->exitCode(), 3);
  // sh adds PWD (and may add SHLVL, _); nothing of this process's environment leaks.
  EXPECT_EQ(r.out.substr(0, 2), "/\n");
  EXPECT_NE(r.out.find("\nHOME=/nowhere\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nZED=1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("MG_STEP_LEAK"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("PATH="), std::string::npos) << r.out;
  std::ifstream ef(errPath);
  std::string err((std::istreambuf_iterator<char>(ef)), {});
  EXPECT_EQ(err, "progress\n");
}

TEST(UserStepCommand, OnlyStandardDescriptorsAndDefaultSignals) {
  // A descriptor of this process that is not close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ign, &old);
  auto c = asSelf({"ls /proc/self/fd | sort -n | tr '\\n' ' '; grep -E '^Sig(Ign|Blk)' /proc/self/status"}, {});
  StepOutput r = runCaptured(*c, -1);
  ::sigaction(SIGINT, &old, nullptr);
  ::close(leaked);
  EXPECT_EQ(r.err, "");
  // ls lists its own directory descriptor too (3).
  EXPECT_EQ(r.out.substr(0, 8), "0 1 2 3 ") << r.out;
  EXPECT_NE(r.out.find("SigBlk:\t0000000000000000"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("SigIgn:\t0000000000000002"), std::string::npos) << r.out;
}

TEST(UserStepCommand, ExtraDescriptorsLandInOrderEvenWhereASourceSits) {
  // Two pipes holding "A" and "B". The extras are laid out so that B goes to the very
  // number A's read end has here: A must be moved away before B lands on it.
  int a[2], b[2];
  ASSERT_EQ(::pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(b, O_CLOEXEC), 0);
  ASSERT_EQ(::write(a[1], "A", 1), 1);
  ASSERT_EQ(::write(b[1], "B", 1), 1);
  ::close(a[1]);
  ::close(b[1]);
  int filler = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  ASSERT_GE(a[0], 3);
  const int last = std::max({a[0], b[0], filler}) + 1;  // A's place in the child
  std::vector<int> extras(static_cast<std::size_t>(last - 2), filler);
  extras[static_cast<std::size_t>(a[0] - 3)] = b[0];
  extras.back() = a[0];
  auto c = asSelf({"cat <&" + std::to_string(a[0]) + "; cat <&" + std::to_string(last) +
                   "; echo; ls /proc/self/fd | sort -n | tail -n 2 | head -n 1"},
                  {});
  c->insertExtraFd(extras.front());
  for (std::size_t i = 1; i < extras.size(); ++i) c->addExtraFd(extras[i]);
  c->addEnv("X=1");
  EXPECT_EQ(c->env(), (std::vector<std::string>{"X=1"}));
  StepOutput r = runCaptured(*c, -1);
  ::close(a[0]);
  ::close(b[0]);
  ::close(filler);
  EXPECT_EQ(r.err, "");
  // ls lists its own directory descriptor last; the one before it is the last extra.
  EXPECT_EQ(r.out, "BA\n" + std::to_string(last) + "\n");
}

TEST(UserStepCommand, StartFailuresAreReported) {
  auto c = UserStepCommand("/nonexistent/prog", {}, ::getuid(), ::getgid(), myGroups(), {});
  StepOutput r = runCaptured(*c, -1);
  EXPECT_EQ(r.err, "fork/exec /nonexistent/prog: no such file or directory");
  auto done = base::Context::withCancel(base::Context::background());
  done->cancel();
  auto d = UserStepCommandContext(done, "/bin/true", {}, ::getuid(), ::getgid(), myGroups(), {});
  EXPECT_EQ(runCaptured(*d, -1).err, "context canceled");
}

TEST(UserStepCommand, ChangingIdentityNeedsRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "root may change its identity";
  auto c = UserStepCommand("/bin/true", {}, ::getuid(), ::getgid(), {0}, {});
  EXPECT_EQ(runCaptured(*c, -1).err, "fork/exec /bin/true: operation not permitted");
}

TEST(UserStepCommandContext, DeadlineKillsTheWholeGroup) {
  auto ctx = base::Context::withTimeout(base::Context::background(), 1s);
  // The step starts a background grandchild, tells its pid, and waits for it.
  auto c = UserStepCommandContext(ctx, "/bin/sh", {"-c", "sleep 300 & echo $!; wait"}, ::getuid(), ::getgid(),
                                  myGroups(), {});
  StepOutput r = runCaptured(*c, -1);
  EXPECT_EQ(r.err, "signal: killed");
  pid_t grandchild = std::atoi(r.out.c_str());
  ASSERT_GT(grandchild, 1) << r.out;
  EXPECT_TRUE(waitGone(grandchild));
  EXPECT_TRUE(ctx->done());
}

TEST(UserStepCommandContext, AStepThatEndsInTimeIsLeftAlone) {
  auto ctx = base::Context::withTimeout(base::Context::background(), 60s);
  auto c = UserStepCommandContext(ctx, "/bin/sh", {"-c", "echo ok"}, ::getuid(), ::getgid(), myGroups(), {});
  StepOutput r = runCaptured(*c, -1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "ok\n");
  ctx->cancel();  // after the exit: nothing to kill, nothing reused
}

TEST(UserStepCommandContext, CancelKillsAStepAlreadyRunning) {
  auto ctx = base::Context::withCancel(base::Context::background());
  auto c = UserStepCommandContext(ctx, "/bin/sh", {"-c", "echo started; exec sleep 300"}, ::getuid(), ::getgid(),
                                  myGroups(), {});
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  c->setStdout(p[1]);
  ASSERT_TRUE(c->start());
  ::close(p[1]);
  char buf[16];
  ASSERT_GT(::read(p[0], buf, sizeof buf), 0);  // running now
  ctx->cancel();
  EXPECT_EQ(c->wait(), "signal: killed");
  ::close(p[0]);
}

TEST(UserStepCommand, RunsAsTheUserWithExactlyItsGroupsAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an effective user id of 0";
  passwd* pw = ::getpwnam("mgtest");
  if (!pw) GTEST_SKIP() << "no user mgtest";
  const std::uint32_t uid = pw->pw_uid, gid = pw->pw_gid;
  // The primary group plus one more; the root process's own groups must not survive.
  auto c = UserStepCommand("/bin/sh", {"-c", "id -u; id -g; id -G; pwd"}, uid, gid, {gid, 4}, {"PATH=/usr/bin:/bin"});
  StepOutput r = runCaptured(*c, -1);
  EXPECT_EQ(r.err, "");
  std::string groups = std::to_string(gid) + " 4";
  EXPECT_EQ(r.out, std::to_string(uid) + "\n" + std::to_string(gid) + "\n" + groups + "\n/\n");

  auto none = UserStepCommand("/usr/bin/id", {"-G"}, uid, gid, {}, {});
  EXPECT_EQ(runCaptured(*none, -1).out, std::to_string(gid) + "\n");
}

TEST(UserStepCommandContext, DeadlineKillsTheUsersGroupAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs an effective user id of 0";
  passwd* pw = ::getpwnam("mgtest");
  if (!pw) GTEST_SKIP() << "no user mgtest";
  auto ctx = base::Context::withTimeout(base::Context::background(), 1s);
  auto c = UserStepCommandContext(ctx, "/bin/sh", {"-c", "sleep 300 & echo $!; id -u; wait"}, pw->pw_uid,
                                  pw->pw_gid, {pw->pw_gid}, {});
  StepOutput r = runCaptured(*c, -1);
  EXPECT_EQ(r.err, "signal: killed");
  std::istringstream in(r.out);
  pid_t grandchild = 0;
  std::uint32_t uid = 0;
  in >> grandchild >> uid;
  EXPECT_EQ(uid, pw->pw_uid);
  ASSERT_GT(grandchild, 1);
  EXPECT_TRUE(waitGone(grandchild));
}

}  // namespace
}  // namespace mossgate::termhost
