// Real daemons started by the spawn function: as the account mgtest, with exactly the
// user-step environment, only the standard descriptors (and the seat's on 3), the seat
// bytes handed over, and stops that end in SIGKILL when a daemon ignores its signal.
#include "pkg/hostsys/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pkg/hostsys/child_test_support.h"
#include "pkg/hostsys/seat_handover.h"
#include "pkg/termhost/install/install.h"
#include "platform/paths.h"
#include "test/support/tempdir.h"

namespace mossgate::hostsys {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::FakeSleep;
using testing::LogSink;

// The test account mgtest with its primary group and one more; nullopt when not root
// or without the user.
std::optional<Account> mgtest() {
  if (::geteuid() != 0) return std::nullopt;
  passwd* pw = ::getpwnam("mgtest");
  if (!pw) return std::nullopt;
  Account a;
  a.UID = pw->pw_uid;
  a.GID = pw->pw_gid;
  a.Groups = {pw->pw_gid, 100};
  a.Name = "mgtest";
  a.Home = pw->pw_dir;
  return a;
}

#define NEED_MGTEST(var)                                                          \
  auto var##Opt = mgtest();                                                       \
  if (!var##Opt) GTEST_SKIP() << "needs an effective user id of 0 and mgtest"; \
  Account var = *var##Opt

std::string procFile(int pid, const std::string& name) {
  return testsupport::readText("/proc/" + std::to_string(pid) + "/" + name);
}

// The value of one "Name:\t…" line of /proc/<pid>/status.
std::string statusLine(int pid, const std::string& name) {
  std::istringstream in(procFile(pid, "status"));
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(name + ":", 0) == 0) return line.substr(name.size() + 2);
  return {};
}

std::set<int> openFds(int pid) {
  std::set<int> fds;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    fds.insert(std::stoi(e.path().filename().string()));
  return fds;
}

std::vector<std::string> environ(int pid) {
  std::vector<std::string> env;
  std::string raw = procFile(pid, "environ");
  std::size_t start = 0;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (raw[i] == '\0') {
      env.push_back(raw.substr(start, i - start));
      start = i + 1;
    }
  return env;
}

// Descriptors left open on purpose without close-on-exec: a listening socket and both
// ends of a socket pair, as a careless supervisor might hold them.
struct LeakyDescriptors {
  int listener = -1;
  int pair[2] = {-1, -1};
  LeakyDescriptors() {
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener, 4);
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, pair);
  }
  ~LeakyDescriptors() {
    ::close(listener);
    ::close(pair[0]);
    ::close(pair[1]);
  }
};

TEST(SpawnDaemon, RunsAsTheAccountWithExactlyItsEnvironmentDescriptorsAndSignalsAsRoot) {
  NEED_MGTEST(acct);
  testsupport::TempDir root;
  testsupport::ScopedEnv testRoot(std::string(platform::kTestRootEnv), root.str());
  testsupport::ScopedEnv proxy("HTTPS_PROXY", "http://proxy.example:3128");
  testsupport::ScopedEnv leak("MG_SUPERVISOR_ONLY", "secret");
  LeakyDescriptors leaky;
  ASSERT_GE(leaky.listener, 0);
  ASSERT_GE(leaky.pair[1], 0);
  // A blocked and an ignored signal in the supervisor must not reach the daemon.
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &old);
  struct sigaction ign {}, oldHup {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ign, &oldHup);

  for (bool seat : {false, true}) {
    SCOPED_TRACE(seat ? "seat" : "owner");
    Account a = acct;
    if (seat) a.Seat = "{\"user\":\"mgtest\"}\n";
    LogSink log;
    auto spawn = spawnDaemonArgs("/bin/sleep", {"30"}, log.fn());
    auto p = spawn(a);
    ASSERT_TRUE(p) << p.error();
    ASSERT_GT(p->Pid, 0);
    const int pid = p->Pid;
    // The program has started once its loader is done and it sleeps: the loader's own
    // descriptors (the libraries it maps) are gone by then.
    EXPECT_TRUE(testsupport::eventually([&] { return procFile(pid, "wchan").find("nanosleep") != std::string::npos; }));

    const std::string u = std::to_string(a.UID), g = std::to_string(a.GID);
    EXPECT_EQ(statusLine(pid, "Uid"), u + "\t" + u + "\t" + u + "\t" + u);
    EXPECT_EQ(statusLine(pid, "Gid"), g + "\t" + g + "\t" + g + "\t" + g);
    std::istringstream groups(statusLine(pid, "Groups"));
    std::set<std::uint32_t> have{std::istream_iterator<std::uint32_t>(groups), {}};
    EXPECT_EQ(have, (std::set<std::uint32_t>{a.GID, 100}));
    EXPECT_EQ(statusLine(pid, "SigBlk"), "0000000000000000");
    EXPECT_EQ(statusLine(pid, "SigIgn"), "0000000000000000");
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd"), "/");

    auto want = termhost::UserStepEnv("mgtest", a.Home, termhost::processEnv);
    if (seat) want.push_back("MOSSGATE_SEAT_FD=3");
    EXPECT_EQ(environ(pid), want);
    EXPECT_NE(std::find(want.begin(), want.end(), "HTTPS_PROXY=http://proxy.example:3128"), want.end());
    if (platform::testRoot()) {
      EXPECT_NE(std::find(want.begin(), want.end(), "MOSSGATE_TEST_ROOT=" + root.str()), want.end());
    }

    EXPECT_EQ(openFds(pid), seat ? (std::set<int>{0, 1, 2, 3}) : (std::set<int>{0, 1, 2}));
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd/";
    EXPECT_EQ(fs::read_symlink(fdDir + "0"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fdDir + "1"), "/dev/null");
    EXPECT_EQ(fs::read_symlink(fdDir + "2"), fs::read_symlink("/proc/self/fd/2"));

    // As in a Child, a waiter reports the exit that the stop waits for.
    std::string exit;
    std::jthread waiter([&exit, w = p->Wait] { exit = w(); });
    p->Kill();
    waiter.join();
    EXPECT_EQ(exit, "signal: terminated");
    EXPECT_EQ(log.count("owner_daemon_sigkill"), 0u);
  }
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

TEST(SpawnDaemon, TheSeatBytesReadFromDescriptorThreeAreThoseSentAsRoot) {
  NEED_MGTEST(acct);
  testsupport::TempDir tmp;
  ASSERT_EQ(::chown(tmp.str().c_str(), acct.UID, acct.GID), 0);
  const std::string out = (tmp / "seat").string();
  // Every byte value, up to the largest seat file handed over.
  for (std::size_t size : {std::size_t{1}, std::size_t{300}, kMaxSeatHandover}) {
    std::string bytes;
    for (std::size_t i = 0; i < size; ++i) bytes.push_back(static_cast<char>((i * 7 + 1) % 256));
    Account a = acct;
    a.Seat = bytes;
    auto spawn = spawnDaemonArgs("/bin/sh", {"-c", "cat <&3 >\"$0\" && ls /proc/self/fd >/dev/null", out}, nullptr);
    auto p = spawn(a);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->Wait(), "");
    EXPECT_EQ(testsupport::readText(out), bytes) << size;
  }
}

TEST(SpawnDaemon, SeatBytesEmptyOrTooLargeAreRefusedOnEveryAttempt) {
  // No process starts, so this runs as any user: the account is this process's own.
  Account self;
  self.UID = ::getuid();
  self.GID = ::getgid();
  self.Name = "me";
  self.Home = "/";
  struct Case {
    std::vector<std::string> args;
    std::string seat;
  } cases[] = {
      {seatDaemonArgs(), ""},
      {seatDaemonArgs(), std::string(kMaxSeatHandover + 1, 'x')},
      {ownerDaemonArgs(), std::string(kMaxSeatHandover + 1, 'x')},
  };
  for (const auto& tc : cases) {
    Account a = self;
    a.Seat = tc.seat;
    FakeSleep sleep(nullptr, 3);
    LogSink log;
    Child c;
    c.Spawn = spawnDaemonArgs("/bin/true", tc.args, log.fn());
    c.Logf = log.fn();
    c.Sleep = sleep.fn();
    c.Start(a);
    ASSERT_TRUE(sleep.waitForCount(3));
    c.Stop();
    EXPECT_EQ(log.lines(),
              std::vector<std::string>(3, "event=owner_daemon_spawn_failed uid=" + std::to_string(self.UID) +
                                              " err=\"seat file: empty or too large to hand over\""));
  }
}

TEST(SpawnDaemon, TheHandOverLeavesNoDescriptorBehindAndSurvivesADaemonThatNeverReads) {
  // The daemon runs as this process's own account, so this needs no root.
  Account self;
  self.UID = ::getuid();
  self.GID = ::getgid();
  int n = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(static_cast<std::size_t>(std::max(n, 0)));
  if (n > 0) ::getgroups(n, groups.data());
  self.Groups.assign(groups.begin(), groups.end());
  self.Name = "me";
  self.Home = "/";
  self.Seat = std::string(kMaxSeatHandover, 's');
  auto countFds = [] { return openFds(static_cast<int>(::getpid())).size(); };
  const std::size_t before = countFds();
  // Not started: both ends of the pipe are closed at once.
  auto bad = spawnDaemonArgs("/nonexistent/mossgate-host", seatDaemonArgs(), nullptr)(self);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "fork/exec /nonexistent/mossgate-host: no such file or directory");
  EXPECT_EQ(countFds(), before);
  // Started, exiting without reading: the writer ends, the exit is reported, and this
  // process is not ended by SIGPIPE.
  for (int i = 0; i < 20; ++i) {
    auto p = spawnDaemonArgs("/bin/true", seatDaemonArgs(), nullptr)(self);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->Wait(), "");
  }
  EXPECT_EQ(countFds(), before);
}

TEST(SpawnDaemon, WaitFromSeveralTasksGivesEveryoneTheExitAsRoot) {
  NEED_MGTEST(acct);
  auto p = spawnDaemonArgs("/bin/sh", {"-c", "sleep 0.2; exit 3"}, nullptr)(acct);
  ASSERT_TRUE(p) << p.error();
  std::vector<std::string> got(4);
  {
    std::vector<std::jthread> ts;
    for (auto& g : got) ts.emplace_back([&g, w = p->Wait] { g = w(); });
  }
  EXPECT_EQ(got, std::vector<std::string>(4, "exit status 3"));
  EXPECT_EQ(p->Wait(), "exit status 3");
  p->Kill();  // after the exit: nothing to signal
}

TEST(SpawnDaemon, ADaemonIgnoringItsStopSignalIsKilledAfterTheLimitAsRoot) {
  NEED_MGTEST(acct);
  // The limits are shortened here; their real values are checked below.
  const SpawnLimits limits{.Kill = 300ms, .Handoff = 500ms};
  EXPECT_EQ(SpawnLimits{}.Kill, 10s);
  EXPECT_EQ(SpawnLimits{}.Handoff, 15s);
  struct Case {
    const char* trap;
    bool keep;
    std::chrono::nanoseconds limit;
    const char* stopLine;
  } cases[] = {
      {"trap '' TERM", false, limits.Kill, "event=owner_daemon_stopped uid="},
      {"trap '' USR2", true, limits.Handoff, "event=owner_daemon_handed_off uid="},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.trap);
    LogSink log;
    Child c;
    // The spawn returns once the shell has set its trap, so that the stop meets it.
    c.Spawn = [real = spawnDaemonArgs("/bin/sh", {"-c", std::string(tc.trap) + "; exec sleep 30"}, log.fn(),
                                      limits)](const Account& a) {
      auto p = real(a);
      if (p) testsupport::eventually([pid = p->Pid] { return statusLine(pid, "SigIgn") != "0000000000000000"; });
      return p;
    };
    c.Logf = log.fn();
    c.Start(acct);
    ASSERT_TRUE(log.waitFor("owner_daemon_started"));
    const auto t0 = std::chrono::steady_clock::now();
    if (tc.keep) c.StopKeep();
    else c.Stop();
    EXPECT_GE(std::chrono::steady_clock::now() - t0, tc.limit);
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 3u);
    const std::string kill = "event=owner_daemon_sigkill pid=";
    ASSERT_EQ(lines[1].rfind(kill, 0), 0u) << lines[1];
    const std::string pid = lines[1].substr(kill.size());
    EXPECT_FALSE(pid.empty());
    EXPECT_TRUE(std::all_of(pid.begin(), pid.end(), ::isdigit)) << pid;
    EXPECT_EQ(lines[2], tc.stopLine + std::to_string(acct.UID));
  }
  // A daemon that heeds SIGUSR2 hands off without SIGKILL.
  LogSink log;
  Child c;
  c.Spawn = spawnDaemonArgs("/bin/sleep", {"30"}, log.fn(), limits);
  c.Logf = log.fn();
  c.Start(acct);
  ASSERT_TRUE(log.waitFor("owner_daemon_started"));
  c.StopKeep();
  EXPECT_EQ(log.count("sigkill"), 0u);
  EXPECT_EQ(log.lines().back(), "event=owner_daemon_handed_off uid=" + std::to_string(acct.UID));
}

}  // namespace
}  // namespace mossgate::hostsys
