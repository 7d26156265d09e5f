#include "pkg/termhost/attn/tty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test/support/tempdir.h"

extern char** environ;

namespace mossgate::termhost {
namespace {

// When this program is started with MG_TEST_HOOK_OUT set it plays the hook: it looks up
// its agent and terminal, writes what it found to that file and exits before any test
// runs. MG_TEST_HOOK_NOPS makes the process list unavailable.
const bool kHookMode = [] {
  const char* out = std::getenv("MG_TEST_HOOK_OUT");
  if (!out || !*out) return false;
  std::function<std::optional<psRowMap>()> table;
  if (std::getenv("MG_TEST_HOOK_NOPS")) table = [] { return std::optional<psRowMap>(); };
  HookAgent found = findHookAgent(::getpid(), true, table);
  std::ostringstream s;
  s << "agent=" << found.agent << " probe=" << (found.probe ? 1 : 0);
  if (found.probe) {
    s << " sample=" << (found.probe->Sample().ok ? 1 : 0);
    found.probe->Close();
    s << " fd0=" << (::fcntl(0, F_GETFD) != -1 ? 1 : 0);
  }
  std::ofstream(out) << s.str();
  std::fflush(nullptr);
  ::_exit(0);
}();

std::string selfExe() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}


pid_t spawn(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  return pid;
}

int waitExit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string sq(const std::string& s) { return "'" + s + "'"; }

TEST(PsRows, ParsesProcessListText) {
  const std::string out =
      "    1     0     1    -1 ?        systemd\n"
      "  200     1   200   200 pts/0    -bash\n"
      "  201   200   201   200 pts/0    Google Chrome Helper (Renderer)\n"
      "  202   200   202   200 pts/0\n"                // five fields: empty command
      "  203   200   203   x   pts/0    bad\n"         // fourth field not a number
      "  204   200\n"                                 // too few fields
      "  200     1   200   200 s003     zsh\n"         // replaces the first 200
      "\n";
  auto rows = psRows(out);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1].tpgid, -1);
  EXPECT_EQ(rows[200].tty, "s003");
  EXPECT_EQ(rows[200].comm, "zsh");
  EXPECT_EQ(rows[201].comm, "Google Chrome Helper (Renderer)");
  EXPECT_EQ(rows[202].comm, "");
  EXPECT_EQ(rows.count(203), 0u);

  // A line above 64 KiB ends the parse; rows before it stay.
  std::string longer = "10 1 10 10 pts/1 a\n" + std::string(70000, 'x') + "\n11 1 11 11 pts/1 b\n";
  rows = psRows(longer);
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.count(10), 1u);
}

TEST(PsIsShell, Table) {
  struct Case {
    const char* name;
    bool shell;
  } cases[] = {{"bash", true},       {"-zsh", true},  {"/bin/bash", true}, {"/usr/bin/-fish", true},
               {"busybox", true},    {"sh", true},    {"Bash", false},     {"--bash", false},
               {"bash5", false},     {"node", false}, {"", false},         {"/bin/", false},
               {"tcsh", false}};
  for (const auto& c : cases) EXPECT_EQ(psIsShell(c.name), c.shell) << c.name;
}

TEST(TTYNames, ProbeableNamesAndDevices) {
  for (const char* ok : {"pts/0", "pts/1234567", "tty1", "tty63", "ttys003", "ttys1234", "console"})
    EXPECT_TRUE(ttyNameProbeable(ok)) << ok;
  for (const char* bad : {"", "??", "?", "s003", "pts/", "pts/12345678", "tty", "tty123",
                          "ttys12", "ttys12345", "ttyS0", "pts/1/../../x", "../pts/1", "ttys12a"})
    EXPECT_FALSE(ttyNameProbeable(bad)) << bad;

  EXPECT_EQ(ttyNameOfDevice(0), "?");
  EXPECT_EQ(ttyNameOfDevice(static_cast<int>(makedev(136, 3))), "pts/3");
  EXPECT_EQ(ttyNameOfDevice(static_cast<int>(makedev(137, 1))), "pts/257");
  EXPECT_EQ(ttyNameOfDevice(static_cast<int>(makedev(4, 2))), "tty2");
  EXPECT_EQ(ttyNameOfDevice(static_cast<int>(makedev(4, 64))), "?");  // serial line
  EXPECT_EQ(ttyNameOfDevice(static_cast<int>(makedev(5, 1))), "console");
}

TEST(PsAgentTTY, Table) {
  // pid ppid pgid tpgid tty comm
  const std::string table =
      "100 1 100 100 pts/1 -zsh\n"            // login shell of the terminal
      "110 100 110 110 pts/1 claude\n"        // agent in the foreground
      "111 110 110 110 pts/1 /bin/bash\n"     // the agent's shell
      "112 111 110 110 pts/1 hook\n"          // hook through the shell
      "113 110 110 110 pts/1 hook\n"          // hook started directly
      "114 111 110 110 pts/1 sh\n"            // agent, bash, sh, hook
      "115 114 110 110 pts/1 hook\n"
      "120 1 120 120 pts/2 bash\n"            // shell whose parent is 1
      "121 120 120 120 pts/2 hook\n"
      "130 100 130 100 pts/1 codex\n"         // agent in the background of its terminal
      "131 130 130 100 pts/1 hook\n"
      "140 1 140 140 s003 codex\n"            // macOS style names
      "141 140 140 140 s003 hook\n"
      "150 1 150 150 ?? gemini\n"
      "151 150 150 150 ?? hook\n"
      "160 1 160 160 s12a gemini\n"
      "161 160 160 160 s12a hook\n"
      "170 1 170 170 s gemini\n"
      "171 170 170 170 s hook\n"
      "180 1 180 180 pts/4 gemini\n"
      "181 179 180 180 pts/4 hook\n"          // parent without a row
      "190 0 190 190 pts/5 hook\n";           // parent 0
  struct Case {
    int self;
    int agent;
    const char* tty;
  } cases[] = {
      {112, 110, "pts/1"}, {113, 110, "pts/1"}, {115, 111, "pts/1"}, {121, 120, "pts/2"},
      {131, 130, ""},      {141, 140, "ttys003"}, {151, 150, ""},    {161, 160, ""},
      {171, 170, ""},      {181, 179, ""},      {190, 0, ""},       {999, 0, ""},
  };
  for (const auto& c : cases) {
    auto got = psAgentTTY(std::string_view(table), c.self);
    EXPECT_EQ(got.agent, c.agent) << c.self;
    EXPECT_EQ(got.tty, c.tty) << c.self;
  }
}

TEST(PsTable, ReadsThisProcessFromProc) {
  auto rows = psTable();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->count(::getpid()), 1u);
  EXPECT_EQ(rows->at(::getpid()).ppid, ::getppid());
  EXPECT_EQ(rows->at(::getpid()).pgid, ::getpgrp());
}

// Real process chains: the hook is this program in hook mode, started by this test
// process (the agent) through shells.
class HookChain : public ::testing::Test {
 protected:
  std::string run(const std::vector<std::string>& argv, bool noPs = false) {
    testsupport::ScopedEnv out("MG_TEST_HOOK_OUT", (dir_ / "out").string());
    testsupport::ScopedEnv nops("MG_TEST_HOOK_NOPS",
                                noPs ? std::optional<std::string>("1") : std::nullopt);
    pid_t pid = spawn(argv);
    EXPECT_GT(pid, 0);
    lastPid_ = pid;
    EXPECT_EQ(waitExit(pid), 0);
    return testsupport::readText(dir_ / "out");
  }
  testsupport::TempDir dir_;
  pid_t lastPid_ = 0;
  const std::string exe_ = selfExe();
};

TEST_F(HookChain, AgentFoundThroughShells) {
  const std::string me = std::to_string(::getpid());
  // Started directly: the parent is the agent.
  EXPECT_EQ(run({exe_}).substr(0, 6 + me.size()), "agent=" + me);
  // agent → bash -c → hook ("; true" keeps bash from replacing itself with the hook).
  EXPECT_EQ(run({"/bin/bash", "-c", sq(exe_) + "; true"}).substr(0, 6 + me.size()), "agent=" + me);
  // agent → bash → sh → hook: only one shell is skipped, so bash is the agent.
  std::string got = run({"/bin/bash", "-c", "/bin/sh -c \"" + sq(exe_) + "; true\"; true"});
  EXPECT_EQ(got.substr(0, got.find(' ')), "agent=" + std::to_string(lastPid_)) << got;
}

// The agent runs in a new session on a PTY and is its terminal's foreground group; the
// hook (through bash) finds the terminal on its standard descriptors, with and without
// a process list, and a borrowed descriptor stays open after Close.
TEST_F(HookChain, ProbeThroughStandardDescriptorOfForegroundTerminal) {
  for (bool noPs : {false, true}) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    testsupport::ScopedEnv out("MG_TEST_HOOK_OUT", (dir_ / "out").string());
    testsupport::ScopedEnv nops("MG_TEST_HOOK_NOPS",
                                noPs ? std::optional<std::string>("1") : std::nullopt);
    const std::string cmd = sq(exe_) + "; true";
    pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
      // The agent: a session leader with the PTY as its terminal.
      ::setsid();
      ::ioctl(slave, TIOCSCTTY, 0);
      ::dup2(slave, 0);
      ::dup2(slave, 1);
      ::dup2(slave, 2);
      ::close(master);
      const char* args[] = {"/bin/bash", "-c", cmd.c_str(), nullptr};
      pid_t hook = -1;
      if (::posix_spawn(&hook, args[0], nullptr, nullptr, const_cast<char**>(args), environ) != 0)
        ::_exit(3);
      int st = 0;
      ::waitpid(hook, &st, 0);
      ::_exit(0);
    }
    ::close(slave);
    // Drain the PTY so the agent never blocks on output.
    std::jthread drain([master] {
      char buf[256];
      while (::read(master, buf, sizeof buf) > 0) {
      }
    });
    EXPECT_EQ(waitExit(agent), 0);
    // With the agent and its hook gone the terminal's last user is closed, so the drain
    // ends (EIO) before the master is closed under it.
    drain.join();
    ::close(master);
    const std::string want = noPs ? "agent=0 probe=1 sample=1 fd0=1"
                                  : "agent=" + std::to_string(agent) + " probe=1 sample=1 fd0=1";
    EXPECT_EQ(testsupport::readText(dir_ / "out"), want) << (noPs ? "without process list" : "with process list");
  }
}

int openCount() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

std::int64_t waitPending(TTYProbe& p, std::int64_t want) {
  TTYSample s;
  for (int i = 0; i < 200; ++i) {
    s = p.Sample();
    if (s.pending == want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return s.pending;
}

TEST(TTYProbe, SeesPendingInputWrittenToTheMaster) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string name = ::ptsname(master);
  ASSERT_TRUE(name.starts_with("/dev/"));
  name = name.substr(5);

  const int before = openCount();
  auto probe = ttyProbeName(name);
  ASSERT_TRUE(probe);
  EXPECT_EQ(openCount(), before + 1);  // opened by name: the probe owns a descriptor
  auto s = probe->Sample();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.pending, 0);
  EXPECT_GT(s.atime, base::SysTime{});
  // A terminal in line mode counts whole lines only; agents read in raw mode, where
  // every byte counts.
  ASSERT_EQ(::write(master, "hello\n", 6), 6);
  EXPECT_EQ(waitPending(*probe, 6), 6);
  struct termios raw{};
  ASSERT_EQ(::tcgetattr(slave, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(slave, TCSANOW, &raw), 0);
  ASSERT_EQ(::write(master, "abc", 3), 3);
  EXPECT_EQ(waitPending(*probe, 9), 9);
  probe->Close();
  EXPECT_EQ(openCount(), before);

  // A borrowed descriptor sees the same bytes and is never closed by the probe.
  auto borrowed = ttyProbeFd(slave, false);
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(waitPending(*borrowed, 9), 9);
  borrowed->Close();
  EXPECT_NE(::fcntl(slave, F_GETFD), -1);

  // Not terminals: a pipe, /dev/null (a character device), a closed descriptor.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_FALSE(ttyProbeFd(p[0], false));
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(ttyProbeFd(null, false));
  EXPECT_FALSE(ttyProbeFd(-1, false));
  EXPECT_FALSE(ttyProbeName("null"));
  EXPECT_FALSE(ttyProbeName("pts/9999999"));  // probeable name, no such device
  EXPECT_FALSE(ttyProbeName("../null"));
  ::close(p[0]);
  ::close(p[1]);
  ::close(null);
  ::close(slave);
  ::close(master);
}

TEST(TTYProbe, UnopenableDeviceGivesPathProbeWithoutPendingCount) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens any device";
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  std::string name = std::string(::ptsname(master)).substr(5);
  ASSERT_EQ(::fchmod(slave, 0), 0);
  ASSERT_EQ(::write(master, "abc\n", 4), 4);
  auto borrowed = ttyProbeFd(slave, false);
  ASSERT_TRUE(borrowed);
  EXPECT_EQ(waitPending(*borrowed, 4), 4);
  auto probe = ttyProbeName(name);
  ASSERT_TRUE(probe);
  auto s = probe->Sample();
  EXPECT_TRUE(s.ok);
  EXPECT_EQ(s.pending, 0);
  probe->Close();
  ::close(slave);
  ::close(master);
}

// The liveness check of a hook whose parent exits: the hook is re-parented and the
// check turns false. Runs in a forked "parent" with a forked "hook" below it; the parent
// exits when the test says so.
TEST(HookAgentAlive, FalseAfterParentExits) {
  int report[2], go[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    pid_t hook = ::fork();
    if (hook == 0) {
      auto alive = hookAgentAlive(0);  // no agent: the parent is watched
      char first = alive && alive() ? '1' : '0';
      (void)::write(report[1], &first, 1);
      char after = '1';
      for (int i = 0; i < 500 && alive && after == '1'; ++i) {
        if (!alive()) after = '0';
        else ::usleep(10000);
      }
      (void)::write(report[1], &after, 1);
      ::_exit(0);
    }
    char c;
    (void)::read(go[0], &c, 1);
    ::_exit(0);  // the parent leaves its hook behind
  }
  ::close(report[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  EXPECT_EQ(c, '1');
  (void)::write(go[1], "x", 1);
  EXPECT_EQ(waitExit(parent), 0);
  ASSERT_EQ(::read(report[0], &c, 1), 1);
  EXPECT_EQ(c, '0');
  ::close(report[0]);
  ::close(go[1]);
}

TEST(HookAgentAlive, FollowsTheAgentProcess) {
  pid_t agent = spawn({"/bin/sleep", "30"});
  ASSERT_GT(agent, 0);
  auto alive = hookAgentAlive(agent);
  ASSERT_TRUE(alive);
  EXPECT_TRUE(alive());
  ::kill(agent, SIGKILL);
  waitExit(agent);
  EXPECT_FALSE(alive());
  EXPECT_TRUE(hookAgentAlive(1)) << "agent 1 means: watch the parent";
  // Another user's process answers "alive" (signalling refused is not "gone").
  if (::geteuid() != 0) {
    auto initAlive = hookAgentAlive(2);
    if (::kill(2, 0) != 0 && errno == EPERM) {
      EXPECT_TRUE(initAlive());
    }
  }
}

}  // namespace
}  // namespace mossgate::termhost
