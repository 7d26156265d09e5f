#include "platform/proctable.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>
#include <thread>

namespace mossgate::platform {
namespace {

std::string statLine(std::string_view comm, char state = 'S', std::string_view start = "1234") {
  // pid (comm) state ppid pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
  // utime stime cutime cstime priority nice num_threads itrealvalue starttime vsize ...
  std::string s = "4321 (";
  s += comm;
  s += ") ";
  s += state;
  s += " 17 4321 4300 34816 4321 4194304 100 0 0 0 3 1 0 0 20 0 1 0 ";
  s += start;
  s += " 8888 200 18446744073709551615 1 1 0 0 0 0 65536 3670020 1266777851 0 0 0 17 3 0 0\n";
  return s;
}

TEST(ProcStat, ParsesFieldsAndHostileCommandNames) {
  struct Case {
    std::string comm;
  } cases[] = {{"bash"}, {""}, {"a) (b c) 9 9"}, {"x)"}, {"spaced name"}, {")))"}};
  for (const auto& c : cases) {
    auto info = parseProcStat(statLine(c.comm), 1'000'000'000'000'000, 100);
    ASSERT_TRUE(info) << c.comm;
    EXPECT_EQ(info->pid, 4321);
    EXPECT_EQ(info->comm, c.comm);
    EXPECT_EQ(info->state, 'S');
    EXPECT_EQ(info->ppid, 17);
    EXPECT_EQ(info->pgid, 4321);
    EXPECT_EQ(info->sid, 4300);
    EXPECT_EQ(info->tpgid, 4321);
    EXPECT_EQ(info->ttyNr, 34816);  // pts/0
    // 1234 ticks at 100 Hz = 12.34 s after boot.
    EXPECT_EQ(info->start, 1'000'000'000'000'000 + 12'340'000);
  }
}

TEST(ProcStat, StatesAndStartResolution) {
  EXPECT_TRUE(parseProcStat(statLine("z", 'Z'), 0, 100)->zombie());
  EXPECT_TRUE(parseProcStat(statLine("t", 'T'), 0, 100)->stopped());
  EXPECT_TRUE(parseProcStat(statLine("t", 't'), 0, 100)->stopped());
  EXPECT_FALSE(parseProcStat(statLine("r", 'R'), 0, 100)->stopped());
  // A large tick count does not overflow: 10 years at 1000 Hz.
  auto far = parseProcStat(statLine("x", 'S', "315360000000"), 0, 1000);
  ASSERT_TRUE(far);
  EXPECT_EQ(far->start, 315360000000LL * 1000);
}

TEST(ProcStat, MalformedTextIsRefused) {
  const char* bad[] = {
      "",
      "4321 bash S 1 2 3",
      "4321 (bash S 1 2 3",
      "x (bash) S 17 4321 4300 34816 4321 4194304 100 0 0 0 3 1 0 0 20 0 1 0 1234",
      "4321 (bash) S 17 4321",                                                 // short
      "4321 (bash) S 17 4321 4300 34816 4321 4194304 100 0 0 0 3 1 0 0 20 0 1 0 12x4",
      "4321 (bash) SS 17 4321 4300 34816 4321 4194304 100 0 0 0 3 1 0 0 20 0 1 0 1",
      "-5 (bash) S 17 4321 4300 34816 4321 4194304 100 0 0 0 3 1 0 0 20 0 1 0 1",
  };
  for (const char* text : bad) EXPECT_FALSE(parseProcStat(text, 0, 100)) << text;
}

TEST(ProcStat, CPUTicksAreUserPlusSystem) {
  // statLine has utime 3, stime 1.
  auto info = parseProcStat(statLine("x"), 0, 100);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->cpuTicks, 4u);
  EXPECT_EQ(info->rss, 0u);
  EXPECT_FALSE(parseProcStat(
      "4321 (bash) S 17 4321 4300 34816 4321 4194304 100 0 0 0 x 1 0 0 20 0 1 0 1234", 0, 100));
}

TEST(ProcStatus, ResidentSize) {
  struct Case {
    std::string text;
    std::uint64_t bytes;
  } cases[] = {
      {"Name:\tx\nVmHWM:\t  9000 kB\nVmRSS:\t    2048 kB\nRssAnon:\t 1 kB\n", 2048u * 1024},
      {"VmRSS:\t0 kB\n", 0},
      {"Name:\tkworker\nUid:\t0\t0\t0\t0\n", 0},  // kernel thread: no VmRSS line
      {"VmRSS:\t12x kB\n", 0},
      {"VmRSS:\t12 MB\n", 0},
      {"VmRSS:\t99999999999999999999 kB\n", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(parseStatusRSS(c.text), c.bytes) << c.text;
}

TEST(ProcStatus, EffectiveUid) {
  EXPECT_EQ(parseStatusUid("Name:\tx\nUid:\t1000\t1001\t1000\t1000\nGid:\t5\t5\t5\t5\n"), 1001);
  EXPECT_EQ(parseStatusUid("Name:\tx\n"), -1);
  EXPECT_EQ(parseStatusUid("Uid:\t1000\n"), -1);
  EXPECT_EQ(parseStatusUid("Uid:\t1000\tabc\n"), -1);
}

TEST(ProcTableLive, SeesThisProcessAndItsChildren) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  auto table = readProcTable(ProcFields::WithUid);
  ASSERT_TRUE(table) << table.error();
  const ProcInfo* self = nullptr;
  const ProcInfo* kid = nullptr;
  int last = 0;
  for (const auto& p : *table) {
    EXPECT_GT(p.pid, last) << "table is in ascending pid order";
    last = p.pid;
    if (p.pid == ::getpid()) self = &p;
    if (p.pid == child) kid = &p;
  }
  ASSERT_TRUE(self);
  ASSERT_TRUE(kid);
  EXPECT_EQ(self->ppid, ::getppid());
  EXPECT_EQ(self->sid, ::getsid(0));
  EXPECT_EQ(self->pgid, ::getpgrp());
  EXPECT_EQ(self->uid, static_cast<int>(::geteuid()));
  EXPECT_EQ(kid->ppid, ::getpid());
  EXPECT_GE(kid->start, self->start);
  // The start time is a wall time near now (a coarse check of the boot-time arithmetic).
  auto now = std::chrono::duration_cast<std::chrono::microseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  EXPECT_LT(std::llabs(now - kid->start), 120'000'000LL);

  // The same process reads the same start time again.
  auto again = readProc(child);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->start, kid->start);
  EXPECT_EQ(again->uid, -1);

  // Killed but not reaped: a zombie; reaped: gone.
  ::kill(child, SIGKILL);
  for (int i = 0; i < 500; ++i) {
    auto z = readProc(child);
    if (z && z->zombie()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  auto z = readProc(child);
  ASSERT_TRUE(z);
  EXPECT_TRUE(z->zombie());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(readProc(child));
}

TEST(ProcTableLive, UsageFieldsOfThisProcess) {
  // Touch some memory and burn some CPU so both figures are clearly above zero.
  std::vector<char> block(32 << 20, 1);
  volatile std::uint64_t sink = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(120);
  while (std::chrono::steady_clock::now() < until) sink = sink + block[sink % block.size()];
  auto table = readProcTable(ProcFields::WithUsage);
  ASSERT_TRUE(table) << table.error();
  const ProcInfo* self = nullptr;
  for (const auto& p : *table)
    if (p.pid == ::getpid()) self = &p;
  ASSERT_TRUE(self);
  EXPECT_EQ(self->uid, static_cast<int>(::geteuid()));
  EXPECT_GE(self->rss, 32u << 20);
  EXPECT_GE(self->cpuTicks, 1u);
  EXPECT_GE(clockTicksPerSecond(), 1);
  // The basic read leaves the resident size out.
  auto basic = readProc(::getpid());
  ASSERT_TRUE(basic);
  EXPECT_EQ(basic->rss, 0u);
  EXPECT_GE(basic->cpuTicks, self->cpuTicks);
}

TEST(ProcTableLive, InvalidPids) {
  EXPECT_FALSE(readProc(0));
  EXPECT_FALSE(readProc(-1));
  auto src = systemProcTable();
  auto t = src();
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->empty());
}

TEST(ProcCmdline, SplitsAtZeroBytes) {
  using V = std::vector<std::string>;
  struct Case {
    std::string text;
    V args;
  } cases[] = {
      {std::string("sh\0-c\0echo hi\0", 14), V{"sh", "-c", "echo hi"}},
      {std::string("node\0\0x\0", 8), V{"node", "", "x"}},
      {"rewritten title", V{"rewritten title"}},  // no terminator
      {"", V{}},                                  // kernel thread or zombie
  };
  for (const auto& c : cases) EXPECT_EQ(parseCmdline(c.text), c.args);
  auto mine = readProcArgs(::getpid());
  ASSERT_TRUE(mine);
  ASSERT_FALSE(mine->empty());
  EXPECT_FALSE(readProcArgs(0));
  EXPECT_FALSE(readProcArgs(-3));
}

}  // namespace
}  // namespace mossgate::platform
