#include "pkg/termhost/attn/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "pkg/base/scope.h"
#include "pkg/termhost/attn/process_fake.h"
#include "test/support/wait.h"

namespace mossgate::termhost {
namespace {

constexpr int kUid = kFakePcUid;
constexpr int kSelf = kFakePcSelf;

std::vector<int> pids(const std::vector<pcProc>& v) {
  std::vector<int> out;
  for (const auto& p : v) out.push_back(p.Pid);
  return out;
}

TEST(PcSig, TextForms) {
  EXPECT_EQ(String(pcSig::stop), "STOP");
  EXPECT_EQ(String(pcSig::cont), "CONT");
  EXPECT_EQ(String(pcSig::term), "TERM");
  EXPECT_EQ(String(pcSig::kill), "KILL");
  EXPECT_EQ(String(static_cast<pcSig>(0)), "?");
  EXPECT_EQ(String(static_cast<pcSig>(5)), "?");
}

// A terminal session: shell 10 (session leader) on a terminal whose foreground group is
// given; a job of group 20 (20, 21, grandchild 22), a child 23 running as root, a
// setsid'd descendant 24 started before the job and 25 after it, the daemon 900 itself
// in the group, and a background job 30.
std::vector<pcProc> sessionTable(int fg, std::string shell = "bash") {
  return {
      pcRow(1, 0, 1, 1, -1, "systemd", 1),
      pcRow(10, 1, 10, 10, fg, shell, 50),
      pcRow(20, 10, 20, 10, fg, "claude", 100),
      pcRow(21, 20, 20, 10, fg, "node", 110),
      pcRow(22, 21, 22, 10, fg, "rg", 120),
      pcRow(23, 20, 23, 10, fg, "sudo-child", 130, 0),
      pcRow(24, 21, 24, 24, -1, "early", 90),
      pcRow(25, 21, 25, 25, -1, "late", 140),
      pcRow(30, 10, 30, 10, fg, "bgjob", 60),
      pcRow(kSelf, 21, 20, 10, fg, "mossgate-host", 150),
  };
}

TEST(PcShellTargets, Table) {
  struct Case {
    std::string name;
    std::vector<pcProc> list;
    int leader;
    std::vector<int> targets;
    int pinned;  // 0: none
    int foreign;
    std::string refusal;
  } cases[] = {
      {"job in the foreground", sessionTable(20), 10, {20, 21, 22, 25}, 10, 1, ""},
      {"shell at its prompt", sessionTable(10), 10, {}, 0, 0, "no_job"},
      {"no foreground group", sessionTable(-1), 10, {}, 0, 0, "no_job"},
      {"leader missing", sessionTable(20), 11, {}, 0, 0, "gone"},
      {"leader is pid 1", sessionTable(20), 1, {}, 0, 0, "gone"},
      {"foreground group empty", sessionTable(77), 10, {}, 0, 0, "no_job"},
      // The agent is the session's first program: it and its descendants, no pin.
      {"agent as first program",
       {pcRow(10, 1, 10, 10, 10, "claude", 50), pcRow(11, 10, 10, 10, 10, "node", 60),
        pcRow(12, 11, 12, 10, 10, "sh", 70)},
       10, {10, 11, 12}, 0, 0, ""},
      // A login shell's name with a dash is still a shell.
      {"login shell pinned", sessionTable(20, "-zsh"), 10, {20, 21, 22, 25}, 10, 1, ""},
  };
  for (const auto& c : cases) {
    pcSelection s = pcShellTargetsN(c.list, c.leader, kSelf, kUid);
    EXPECT_EQ(s.refusal, c.refusal) << c.name;
    EXPECT_EQ(pids(s.targets), c.targets) << c.name;
    EXPECT_EQ(s.pinned ? s.pinned->Pid : 0, c.pinned) << c.name;
    EXPECT_EQ(s.foreign, c.foreign) << c.name;
  }
}

// An external agent 50 under a terminal 40, with its tree: 51 (child), 52 (grandchild),
// 53 (another user's child), 54 (a child whose start predates the root: a reused pid
// parent link), and the daemon 900 started by tmux 60 under the same terminal.
std::vector<pcProc> treeTable(std::string rootComm = "claude") {
  return {
      pcRow(1, 0, 1, 1, -1, "systemd", 1),
      pcRow(40, 1, 40, 40, -1, "kitty", 10),
      pcRow(41, 40, 41, 41, 41, "bash", 20),
      pcRow(50, 41, 50, 41, 41, rootComm, 100),
      pcRow(51, 50, 50, 41, 41, "node", 110),
      pcRow(52, 51, 52, 41, 41, "rg", 120),
      pcRow(53, 50, 53, 41, 41, "root-child", 130, 0),
      pcRow(54, 50, 54, 41, 41, "older", 90),
      pcRow(60, 41, 60, 60, -1, "tmux: server", 30),
      pcRow(61, 60, 61, 61, 61, "bash", 40),
      pcRow(kSelf, 61, kSelf, 61, 61, "mossgate-host", 50),
  };
}

TEST(PcTreeTargets, Table) {
  struct Case {
    std::string name;
    std::vector<pcProc> list;
    pcRef root;
    std::vector<int> targets;
    int foreign;
    std::string refusal;
  } cases[] = {
      {"agent tree", treeTable(), {50, 100}, {50, 51, 52}, 1, ""},
      {"root gone", treeTable(), {55, 100}, {}, 0, "gone"},
      {"pid reused", treeTable(), {50, 99}, {}, 0, "changed"},
      {"other user", [] { auto t = treeTable(); t[3].Uid = 0; return t; }(), {50, 100}, {}, 0,
       "changed"},
      {"ancestor of the daemon", treeTable(), {61, 40}, {}, 0, "not_supported"},
      {"multiplexer server", treeTable(), {60, 30}, {}, 0, "not_supported"},
      {"code helper in any case", treeTable("Code Helper (Plugin)"), {50, 100}, {}, 0,
       "not_supported"},
      {"login with a dash", treeTable("-login"), {50, 100}, {}, 0, "not_supported"},
      {"pid 1", treeTable(), {1, 1}, {}, 0, "not_supported"},
  };
  for (const auto& c : cases) {
    pcSelection s = pcTreeTargetsN(c.list, c.root, kSelf, kUid);
    EXPECT_EQ(s.refusal, c.refusal) << c.name;
    EXPECT_EQ(pids(s.targets), c.targets) << c.name;
    EXPECT_EQ(s.foreign, c.foreign) << c.name;
    EXPECT_FALSE(s.pinned) << c.name;
  }
}

TEST(PcLauncher, NamesPrefixesAndNormalisation) {
  EXPECT_EQ(pcLauncherNames().size(), 79u);
  EXPECT_EQ(pcLauncherPrefixes().size(), 23u);
  struct Case {
    std::string name;
    bool launcher;
  } cases[] = {
      {"tmux", true},          {"TMUX", true},         {"tmux: server", true},
      {"zed editor", true},    {"zed ", true},         {"zedx", false},
      {"zed", true},           {"", true},             {"   ", true},
      {" -login ", true},      {"-login", true},       {"claude", false},
      {"node", false},         {"sshd: user", true},   {"systemd-logind", true},
      {"Code Helper", true},   {"JetBrains Gateway", true}, {"gnome-terminal-", true},
      {"mossgate-host", true}, {"codex", false},       {"--login", false},
  };
  for (const auto& c : cases) EXPECT_EQ(pcLauncher(c.name), c.launcher) << '"' << c.name << '"';
}

TEST(PcShellDashC, Table) {
  struct Case {
    std::vector<std::string> args;
    bool dashC;
  } cases[] = {
      {{"sh", "-c", "hook"}, true},
      {{"bash", "-lc", "hook"}, true},
      {{"bash", "-l", "-c", "hook"}, true},
      {{"zsh", "--login", "-c", "hook"}, false},
      {{"sh", "-c"}, false},
      {{"sh", "-e", "/tmp/script"}, false},
      {{"sh", "script", "-c"}, false},
      {{"sh", "--", "-c", "x"}, false},
      {{"sh"}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(pcShellDashC(c.args), c.dashC) << joined;
  }
}

// The hook 70 is run by the agent 50 through "sh -c" (65); the other cases change one
// link of that chain.
TEST(PcExtAgentOf, Table) {
  auto base = [] {
    auto t = treeTable();
    t.push_back(pcRow(65, 50, 65, 41, 41, "sh", 200));
    t.push_back(pcRow(70, 65, 65, 41, 41, "mossgate-host", 210));
    t.push_back(pcRow(71, 50, 71, 41, 41, "mossgate-host", 220));  // run directly
    t.push_back(pcRow(75, 41, 75, 41, 41, "mossgate-host", 230));  // under the user's shell
    t.push_back(pcRow(80, 60, 80, 60, -1, "sh", 240));             // sh -c under tmux
    t.push_back(pcRow(81, 80, 80, 60, -1, "mossgate-host", 250));
    t.push_back(pcRow(85, kSelf, 85, 61, 61, "mossgate-host", 260));  // under the daemon
    t.push_back(pcRow(86, 53, 86, 41, 41, "mossgate-host", 270));  // parent runs as root
    return t;
  };
  struct Case {
    std::string name;
    int peer;
    std::vector<std::string> shellArgs;  // of pid 65
    std::optional<pcRef> want;
  } cases[] = {
      {"through sh -c", 70, {"sh", "-c", "mossgate-host hook"}, pcRef{50, 100}},
      {"shell without -c", 70, {"sh", "/tmp/x.sh", "a"}, std::nullopt},
      {"run directly", 71, {}, pcRef{50, 100}},
      {"user's interactive shell", 75, {}, std::nullopt},
      {"shell under a launcher", 81, {"sh", "-c", "x"}, std::nullopt},
      {"the daemon's child", 85, {}, std::nullopt},
      {"parent of another user", 86, {}, std::nullopt},
      {"peer missing", 99, {}, std::nullopt},
      {"peer 1", 1, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    fakePC ops(kSelf, kUid);
    ops.set(base());
    ops.setArgs(65, c.shellArgs);
    ops.setArgs(80, {"sh", "-c", "x"});
    EXPECT_EQ(pcExtAgentOf(&ops, c.peer), c.want) << c.name;
  }
  EXPECT_FALSE(pcExtAgentOf(nullptr, 70));
  // An agent that hosts the daemon (the daemon's ancestor) is never taken.
  fakePC ops(kSelf, kUid);
  auto t = base();
  t.push_back(pcRow(90, 61, 90, 61, 61, "agentish", 300));
  t.push_back(pcRow(91, 90, 91, 61, 61, "mossgate-host", 310));
  for (auto& p : t)
    if (p.Pid == kSelf) p.Ppid = 90;
  ops.set(t);
  EXPECT_FALSE(pcExtAgentOf(&ops, 91));
}

TEST(PcSignalRef, Guards) {
  fakePC ops(kSelf, kUid);
  ops.set({pcRow(1, 0, 1, 1, -1, "init", 1, kUid), pcRow(20, 1, 20, 20, -1, "a", 100),
           pcRow(21, 1, 21, 21, -1, "b", 100, 0), pcRow(kSelf, 1, kSelf, kSelf, -1, "d", 5)});
  EXPECT_TRUE(pcSignalRef(ops, {20, 100}, pcSig::stop));
  EXPECT_FALSE(pcSignalRef(ops, {20, 101}, pcSig::stop));  // reused pid
  EXPECT_FALSE(pcSignalRef(ops, {21, 100}, pcSig::stop));  // another user
  EXPECT_FALSE(pcSignalRef(ops, {1, 1}, pcSig::stop));     // init
  EXPECT_FALSE(pcSignalRef(ops, {0, 0}, pcSig::stop));
  EXPECT_FALSE(pcSignalRef(ops, {kSelf, 5}, pcSig::stop));  // the daemon
  EXPECT_FALSE(pcSignalRef(ops, {22, 100}, pcSig::stop));   // gone
  ops.failSignals(20, EPERM);
  EXPECT_FALSE(pcSignalRef(ops, {20, 100}, pcSig::cont));
  // Only the two attempts that passed the guards reached the kernel.
  const std::vector<fakePC::Sent> want{{20, pcSig::stop}, {20, pcSig::cont}};
  EXPECT_EQ(ops.sent(), want);
}

// ---- The system implementation -----------------------------------------------------

struct PsRow {
  int pid, ppid, pgid, sid, tpgid, uid;
  bool stopped;
  std::string comm;
  bool operator==(const PsRow&) const = default;
};
void PrintTo(const PsRow& r, std::ostream* os) {
  *os << r.pid << " " << r.ppid << " " << r.pgid << " " << r.sid << " " << r.tpgid << " " << r.uid
      << (r.stopped ? " T " : " - ") << r.comm;
}

std::map<int, PsRow> psRows() {
  std::map<int, PsRow> out;
  FILE* f = ::popen("/bin/ps -eo pid=,ppid=,pgid=,sid=,tpgid=,uid=,stat=,comm=", "r");
  if (!f) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    std::istringstream in(line);
    PsRow r{};
    std::string stat;
    if (!(in >> r.pid >> r.ppid >> r.pgid >> r.sid >> r.tpgid >> r.uid >> stat)) continue;
    std::string comm;
    std::getline(in, comm);
    comm.erase(0, comm.find_first_not_of(' '));
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == ' ')) comm.pop_back();
    r.stopped = !stat.empty() && (stat[0] == 'T' || stat[0] == 't');
    r.comm = comm;
    out[r.pid] = r;
  }
  ::pclose(f);
  return out;
}

// The kernel's short name of a process ("" once it is gone).
std::string procComm(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(f, name);
  return name;
}

PsRow rowOf(const pcProc& p) {
  return {p.Pid, p.Ppid, p.Pgid, p.Sid, p.Tpgid, p.Uid, p.Stopped, p.Comm};
}

TEST(SysPC, ListAgreesWithPsOnABusyMachine) {
  // Busy: a few dozen children of our own, some of them stopped. Each is stopped only
  // once it runs sleep, and sleeps far longer than the test may take on a loaded machine.
  std::vector<pid_t> kids;
  auto reap = base::Defer([&] {
    for (pid_t k : kids) {
      ::kill(k, SIGKILL);
      ::waitpid(k, nullptr, 0);
    }
  });
  for (int i = 0; i < 24; ++i) {
    pid_t k = ::fork();
    if (k == 0) {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ASSERT_GT(k, 0);
    kids.push_back(k);
    ASSERT_TRUE(testsupport::eventually([&] { return procComm(k) == "sleep"; }));
    if (i % 3 == 0) {
      ::kill(k, SIGSTOP);
      int st = 0;
      ASSERT_EQ(::waitpid(k, &st, WUNTRACED), k);
    }
  }
  sysPC ops;
  // A row counts when two reads around the run of ps agree on it: a process that
  // changed meanwhile says nothing about either reader. Other programs on a busy machine
  // may also stop and continue within one round (a sanitizer stops its threads at exit),
  // so a row that disagrees is looked at again in the next round; a reader that is wrong
  // disagrees in every round.
  std::set<int> agreed;
  std::map<int, std::pair<PsRow, PsRow>> disagree;  // of the last round: ours, ps's
  int stoppedSeen = 0;
  std::map<int, pcProc> first;
  for (int round = 0; round < 5; ++round) {
    std::map<int, pcProc> before;
    for (auto& p : ops.List()) before[p.Pid] = p;
    if (round == 0) first = before;
    const auto ps = psRows();
    std::map<int, pcProc> after;
    for (auto& p : ops.List()) after[p.Pid] = p;
    disagree.clear();
    for (const auto& [pid, p] : before) {
      // Kernel threads rename themselves after the work they run; no agent is one.
      if (pid == 2 || p.Ppid == 2 || agreed.count(pid)) continue;
      auto a = after.find(pid);
      if (a == after.end() || !(rowOf(a->second) == rowOf(p)) || a->second.Start != p.Start) continue;
      auto r = ps.find(pid);
      if (r == ps.end()) continue;
      if (rowOf(p) == r->second) {
        agreed.insert(pid);
        if (p.Stopped) ++stoppedSeen;
      } else {
        disagree[pid] = {rowOf(p), r->second};
      }
    }
    const bool allKids = std::ranges::all_of(kids, [&](pid_t k) { return agreed.count(k) > 0; });
    if (disagree.empty() && allKids) break;
  }
  for (const auto& [pid, rows] : disagree) EXPECT_EQ(rows.first, rows.second) << "pid " << pid;
  EXPECT_GE(agreed.size(), 24u);
  for (pid_t k : kids) EXPECT_EQ(agreed.count(k), 1u) << "pid " << k;
  EXPECT_GE(stoppedSeen, 8);
  // Get agrees with List; Self, Uid and Args.
  auto me = ops.Get(::getpid());
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Start, first.at(::getpid()).Start);
  EXPECT_EQ(ops.Self(), ::getpid());
  EXPECT_EQ(ops.Uid(), static_cast<int>(::getuid()));
  const auto args = ops.Args(kids[1]);
  EXPECT_EQ(args, (std::vector<std::string>{"sleep", "600"}));
  EXPECT_FALSE(ops.Get(0));
  EXPECT_FALSE(ops.Get(-5));
  EXPECT_TRUE(ops.Args(0).empty());

  const pid_t gone = kids[0];
  ::kill(gone, SIGKILL);
  ::waitpid(gone, nullptr, 0);
  kids.erase(kids.begin());
  EXPECT_FALSE(ops.Get(gone));
}

TEST(SysPC, SignalsReachOnlyTheSameIncarnation) {
  sysPC ops;
  pid_t k = ::fork();
  if (k == 0) {
    ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(k, 0);
  std::optional<pcProc> p;
  for (int i = 0; i < 200 && !(p = ops.Get(k)); ++i) ::usleep(1000);
  ASSERT_TRUE(p);
  EXPECT_FALSE(pcSignalRef(ops, {k, p->Start + 1}, pcSig::stop));
  ASSERT_TRUE(pcSignalRef(ops, refOf(*p), pcSig::stop));
  int st = 0;
  ASSERT_EQ(::waitpid(k, &st, WUNTRACED), k);
  EXPECT_TRUE(WIFSTOPPED(st));
  EXPECT_TRUE(ops.Get(k)->Stopped);
  ASSERT_TRUE(pcSignalRef(ops, refOf(*p), pcSig::cont));
  ASSERT_TRUE(pcSignalRef(ops, refOf(*p), pcSig::term));
  ASSERT_EQ(::waitpid(k, &st, 0), k);
  EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
  EXPECT_FALSE(pcSignalRef(ops, refOf(*p), pcSig::kill));
}

TEST(AttnPidAlive, States) {
  EXPECT_EQ(attnPidAlive(::getpid()), (std::pair{true, true}));
  pid_t k = ::fork();
  if (k == 0) ::_exit(0);
  ::waitpid(k, nullptr, 0);
  EXPECT_EQ(attnPidAlive(k), (std::pair{false, true}));
  // Process 1 runs as root: EPERM for an unprivileged caller, alive either way.
  EXPECT_EQ(attnPidAlive(1), (std::pair{true, true}));
  EXPECT_EQ(attnPidAlive(0), (std::pair{false, false}));
}

TEST(AttnPeerPid, UnixPeerOfTheSameUser) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  EXPECT_EQ(attnPeerPid(sv[0]), ::getpid());
  auto pc = peerCred(sv[0]);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->second, static_cast<int>(::getuid()));
  ::close(sv[0]);
  ::close(sv[1]);
  // A descriptor that is not a unix socket, and one that is not open.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  EXPECT_EQ(attnPeerPid(p[0]), 0);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(attnPeerPid(-1), 0);
}

// A peer that runs as another user gives 0 (root sets up the other user).
TEST(AttnPeerPid, AnotherUsersPeerGivesZeroAsRoot) {
  if (::getuid() != 0) GTEST_SKIP() << "runs as root";
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An abstract name: nothing on disk, reachable by any user.
  const std::string name = "mg-peer-test-" + std::to_string(::getpid());
  std::memcpy(addr.sun_path + 1, name.data(), name.size());
  const socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(lfd, 1), 0);
  pid_t k = ::fork();
  if (k == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    int c = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(c, reinterpret_cast<sockaddr*>(&addr), len) != 0) ::_exit(2);
    char b;
    (void)::read(c, &b, 1);
    ::_exit(0);
  }
  int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto pc = peerCred(fd);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->first, k);
  EXPECT_EQ(pc->second, 65534);
  EXPECT_EQ(attnPeerPid(fd), 0);
  ::close(fd);
  ::close(lfd);
  int st = 0;
  ::waitpid(k, &st, 0);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

}  // namespace
}  // namespace mossgate::termhost
