#include "pkg/agentmon/readers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <set>
#include <thread>

#include "pkg/base/scope.h"
#include "platform/proctable.h"
#include "test/support/tempdir.h"

extern char** environ;

namespace mossgate::agentmon {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Captured from `vm_stat` on a 16 KiB-page Mac, with the three counted lines set to
// 1000 wired, 2000 active and 500 compressor pages.
constexpr std::string_view kVMStat16K = R"(Mach Virtual Memory Statistics: (page size of 16384 bytes)
Pages free:                                3794.
Pages active:                              2000.
Pages inactive:                          233587.
Pages speculative:                         1480.
Pages throttled:                              0.
Pages wired down:                          1000.
Pages purgeable:                           6092.
"Translation faults":                 771932478.
Pages copy-on-write:                   19402412.
Pages zero filled:                    353434009.
Pages reactivated:                      6093432.
Pages purged:                           1846112.
File-backed pages:                       103458.
Anonymous pages:                         365391.
Pages stored in compressor:              969466.
Pages occupied by compressor:               500.
Decompressions:                         8841279.
Compressions:                          12377612.
Pageins:                               10946498.
Pageouts:                                 53690.
Swapins:                                      0.
Swapouts:                                     0.
)";

// Captured from `ps -axo pid=,ppid=,rss=,time=` on a Mac.
constexpr std::string_view kPS = R"(    1     0  22640  12:07.51
   83     1   7600   0:40.02
   84     1  14096   1:02:03
  529     1   2048   0:00.05
 1200   529 512016 1-02:03:04.5
 1201  1200      0   0:00.00
)";

TEST(VMStat, CapturedOutputAndPageSizes) {
  auto vm = ParseVMStat(kVMStat16K);
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->PageSize, 16384u);
  EXPECT_EQ(vm->Used, 16384u * 3500);  // "Pages stored in compressor" is not counted

  struct Case {
    std::string text;
    std::optional<std::uint64_t> used;
  } cases[] = {
      // Only one of the three lines: not enough.
      {"Mach Virtual Memory Statistics: (page size of 16384 bytes)\nPages wired down: 1000.\n",
       std::nullopt},
      {"", std::nullopt},
      // Two lines suffice; without a page size line the page size is 4096.
      {"Pages wired down: 10.\nPages active: 5.\n", 4096u * 15},
      // A page size of 0 or a malformed one keeps 4096.
      {"(page size of 0 bytes)\nPages wired down: 1.\nPages active: 1.\n", 4096u * 2},
      {"(page size of x bytes)\nPages wired down: 1.\nPages active: 1.\n", 4096u * 2},
      // A value that is no number skips its line.
      {"Pages wired down: 1.\nPages active: many.\nPages occupied by compressor: 2\n", 4096u * 3},
      {"Pages wired down: 1.\nPages active: -5.\n", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = ParseVMStat(c.text);
    ASSERT_EQ(r.has_value(), c.used.has_value()) << c.text;
    if (r) {
      EXPECT_EQ(r->Used, *c.used) << c.text;
    }
  }
}

TEST(VMStat, MacMemAndPressureLevels) {
  auto m = MacMem(16384u * 10000, kVMStat16K, 4);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Total, 16384u * 10000);
  EXPECT_EQ(m->Avail, 16384u * 6500);
  EXPECT_EQ(m->Level, "critical");
  // A memory size below the bytes in use gives 0 available.
  m = MacMem(16384u * 100, kVMStat16K, 1);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Avail, 0u);
  EXPECT_FALSE(MacMem(0, kVMStat16K, 1));
  EXPECT_FALSE(MacMem(1 << 30, "Pages active: 1.\n", 1));

  const std::pair<int, const char*> levels[] = {{1, "normal"}, {2, "high"}, {4, "critical"},
                                                {3, ""},       {0, ""},     {-1, ""}};
  for (auto [v, want] : levels) EXPECT_EQ(MacPressureLevel(v), want) << v;
}

TEST(CPUTime, Forms) {
  constexpr std::int64_t S = 1'000'000'000;
  struct Case {
    const char* text;
    std::optional<std::int64_t> ns;
  } cases[] = {
      {"1-02:03:04.5", ((24 + 2) * 3600 + 3 * 60 + 4) * S + S / 2},
      {"12:34.56", (12 * 60 + 34) * S + 560'000'000},
      {"1:02:03", (3600 + 2 * 60 + 3) * S},
      {"0:00.00", 0},
      {"3-04:05:06", ((3 * 24 + 4) * 3600 + 5 * 60 + 6) * S},
      {"999:59.99", (999 * 60 + 59) * S + 990'000'000},
      {"0:60.999999999999", 60 * S + 999'999'999},  // below a nanosecond is dropped
      {"1:2:3", (3600 + 2 * 60 + 3) * S},
      {"75.00", std::nullopt},   // no colon
      {"1:61.0", std::nullopt},  // seconds must be below 61
      {"1:2:3:4", std::nullopt},
      {"-1:00", std::nullopt},  // empty day count
      {"x-1:00", std::nullopt},
      {"1:-2", std::nullopt},
      {"1:+2", std::nullopt},
      {"a:00", std::nullopt},
      {"1:", std::nullopt},
      {":5", std::nullopt},
      {"1:1e1", std::nullopt},
      {"1:.", std::nullopt},
      {"", std::nullopt},
      {"106751991167300-00:00:00", std::nullopt},  // past what a duration holds
  };
  for (const auto& c : cases) {
    auto d = ParseCPUTime(c.text);
    ASSERT_EQ(d.has_value(), c.ns.has_value()) << c.text;
    if (d) {
      EXPECT_EQ(d->count(), *c.ns) << c.text;
    }
  }
}

TEST(PS, CapturedOutputAndSkippedLines) {
  auto procs = ParsePS(kPS);
  ASSERT_EQ(procs.size(), 6u);
  EXPECT_EQ(procs[0].Pid, 1);
  EXPECT_EQ(procs[0].Ppid, 0);
  EXPECT_EQ(procs[0].RSS, 22640u * 1024);
  EXPECT_EQ(procs[0].CPU, nanoseconds((12 * 60 + 7) * 1'000'000'000LL + 510'000'000));
  EXPECT_EQ(procs[3].RSS, 2097152u);  // 2048 KiB
  EXPECT_EQ(procs[4].CPU, nanoseconds(93784'500'000'000LL));

  auto skipped = ParsePS(
      "    0     0   100   0:01.00\n"  // pid 0
      "   10     1   100\n"              // three words
      "   11     1   1x0   0:01.00\n"    // bad RSS
      "   12     1   100   75.00\n"      // bad time
      "   13     1   -10   0:01.00\n"    // negative RSS
      "  abc     1   100   0:01.00\n"
      "\n"
      "   14     1   100   0:01.00 extra words\n");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0].Pid, 14);
}

std::vector<int> pids(const std::vector<Proc>& ps) {
  std::vector<int> out;
  for (const auto& p : ps) out.push_back(p.Pid);
  return out;
}

Proc P(int pid, int ppid) { return Proc{.Pid = pid, .Ppid = ppid}; }

TEST(Tree, BreadthFirstEachPidOnce) {
  struct Case {
    const char* name;
    std::vector<Proc> procs;
    int root;
    std::vector<int> want;
  } cases[] = {
      {"breadth first in list order",
       {P(1, 0), P(10, 1), P(20, 10), P(11, 1), P(30, 20), P(21, 11), P(99, 2)},
       1,
       {1, 10, 11, 20, 21, 30}},
      {"subtree", {P(1, 0), P(10, 1), P(20, 10), P(11, 1)}, 10, {10, 20}},
      {"missing root", {P(1, 0), P(10, 1)}, 5, {}},
      {"empty list", {}, 1, {}},
      {"self parent is not a child", {P(1, 1), P(2, 1)}, 1, {1, 2}},
      {"parent cycle ends", {P(1, 3), P(2, 1), P(3, 2)}, 1, {1, 2, 3}},
      {"duplicate pid taken once", {P(1, 0), P(2, 1), P(2, 1), P(3, 2)}, 1, {1, 2, 3}},
  };
  for (const auto& c : cases) EXPECT_EQ(pids(Tree(c.procs, c.root)), c.want) << c.name;
}

base::SysTime at(double seconds) {
  return base::SysTime(std::chrono::duration_cast<nanoseconds>(
      std::chrono::duration<double>(1.8e9 + seconds)));
}

Proc cpuProc(int pid, double cpuSeconds, std::uint64_t rss = 0) {
  return Proc{.Pid = pid,
              .Ppid = 1,
              .RSS = rss,
              .CPU = std::chrono::duration_cast<nanoseconds>(std::chrono::duration<double>(cpuSeconds))};
}

TEST(CPUTracker, PercentBetweenSamples) {
  CPUTracker t;
  t.Begin();
  Usage first = t.Sum({cpuProc(5, 100, 1000), cpuProc(6, 7, 24)}, at(0));
  t.End(at(0));
  EXPECT_EQ(first.CPU, 0);  // no previous sample
  EXPECT_EQ(first.RSS, 1024u);
  EXPECT_EQ(first.Procs, 2);

  // 5 s of CPU in 10 s is 50 %; a process new since the last sample adds nothing.
  t.Begin();
  Usage u = t.Sum({cpuProc(5, 105), cpuProc(7, 500)}, at(10));
  EXPECT_EQ(u.CPU, 50);
  // A second group in the same sample is measured on its own.
  Usage other = t.Sum({cpuProc(6, 7.5)}, at(10));
  EXPECT_EQ(other.CPU, 5);
  t.End(at(10));

  // One decimal, half up: 1 s in 3 s is 33.3 %; 2 cores busy is 200 %.
  t.Begin();
  EXPECT_EQ(t.Sum({cpuProc(5, 106)}, at(13)).CPU, 33.3);
  EXPECT_EQ(t.Sum({cpuProc(7, 506)}, at(13)).CPU, 200);
  t.End(at(13));

  // Process 6 was not summed last time, so it is new again; a CPU time that went
  // backwards (a reused pid) adds nothing.
  t.Begin();
  EXPECT_EQ(t.Sum({cpuProc(6, 9), cpuProc(5, 1)}, at(14)).CPU, 0);
  t.End(at(14));

  // A clock that did not move forward gives 0.
  t.Begin();
  EXPECT_EQ(t.Sum({cpuProc(5, 2)}, at(14)).CPU, 0);
  t.End(at(14));
  t.Begin();
  EXPECT_EQ(t.Sum({cpuProc(5, 3)}, at(12)).CPU, 0);
  t.End(at(12));

  // A Sum without Begin still records its sample.
  CPUTracker loose;
  (void)loose.Sum({cpuProc(5, 1)}, at(0));
  loose.End(at(0));
  EXPECT_EQ(loose.Sum({cpuProc(5, 2)}, at(10)).CPU, 10);
}

TEST(Sustain, HoldsBeforeFlipping) {
  Sustain s;
  s.Hold = 60s;
  EXPECT_FALSE(s.On());
  EXPECT_FALSE(s.Update(true, at(0)));
  EXPECT_FALSE(s.Update(true, at(30)));
  EXPECT_FALSE(s.Update(true, at(59)));
  EXPECT_TRUE(s.Update(true, at(60)));
  EXPECT_TRUE(s.On());
  // A single false is ignored, and its pending flip is cleared by the next true.
  EXPECT_TRUE(s.Update(false, at(70)));
  EXPECT_TRUE(s.Update(true, at(80)));
  EXPECT_TRUE(s.Update(false, at(130)));  // a new flip starts at 130, not 70
  EXPECT_TRUE(s.Update(false, at(189)));
  EXPECT_FALSE(s.Update(false, at(190)));

  // With samples every 10 s the output changes at the seventh changed sample.
  Sustain t;
  t.Hold = 60s;
  int changedAt = 0;
  for (int i = 1; i <= 10 && !changedAt; ++i)
    if (t.Update(true, at(10.0 * (i - 1)))) changedAt = i;
  EXPECT_EQ(changedAt, 7);
}

TEST(Pressure, Levels) {
  auto psi = [](double some, double full) {
    char buf[256];
    std::snprintf(buf, sizeof buf,
                  "some avg10=%.2f avg60=0.00 avg300=0.00 total=1\n"
                  "full avg10=%.2f avg60=0.00 avg300=0.00 total=1\n",
                  some, full);
    return std::string(buf);
  };
  struct Case {
    std::string text;
    const char* level;
  } cases[] = {
      {psi(0, 0), "normal"},
      {psi(9.99, 4.99), "normal"},
      {psi(10, 0), "high"},
      {psi(50, 4.99), "high"},
      {psi(12, 5), "critical"},
      {psi(0, 80), "critical"},
      {"some avg10=11.00 avg60=0.00 avg300=0.00 total=1\n", "high"},  // no full line
      {"", ""},
      {"garbage\n", ""},
      {"some avg10=x avg60=0.00\nfull avg10=nan\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PressureLevel(c.text), c.level) << c.text;
}

TEST(ReadMem, FakeProcFiles) {
  testsupport::TempDir dir;
  const std::string meminfo = (dir / "meminfo").string();
  const std::string pressure = (dir / "pressure").string();
  testsupport::writeText(meminfo,
                         "MemTotal:       16000000 kB\nMemFree:          100000 kB\n"
                         "MemAvailable:    4000000 kB\nBuffers:           1000 kB\n");
  const std::pair<std::string, const char*> levels[] = {
      {"some avg10=1.00 avg60=0 avg300=0 total=1\nfull avg10=0.00 avg60=0 avg300=0 total=1\n",
       "normal"},
      {"some avg10=10.00 avg60=0 avg300=0 total=1\nfull avg10=4.00 avg60=0 avg300=0 total=1\n",
       "high"},
      {"some avg10=30.00 avg60=0 avg300=0 total=1\nfull avg10=5.00 avg60=0 avg300=0 total=1\n",
       "critical"},
  };
  for (const auto& [text, level] : levels) {
    testsupport::writeText(pressure, text);
    auto m = ReadMemFrom(meminfo, pressure);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->Total, 16000000ull * 1024);
    EXPECT_EQ(m->Avail, 4000000ull * 1024);
    EXPECT_EQ(m->Level, level);
  }
  // Without the pressure file the level is empty, and the JSON leaves it out.
  auto m = ReadMemFrom(meminfo, (dir / "none").string());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Level, "");
  EXPECT_EQ(base::marshalJSON(toJSON(*m)), "{\"total\":16384000000,\"avail\":4096000000}");

  const std::pair<const char*, bool> infos[] = {
      {"MemTotal: 100 kB\n", false},                       // no MemAvailable
      {"MemAvailable: 100 kB\n", false},                   // no MemTotal
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", false},     // zero total
      {"MemTotal: x kB\nMemAvailable: 1 kB\n", false},
      {"MemTotal: 100 kB\nMemAvailable: 500 kB\n", true},  // available capped at the total
  };
  for (auto [text, ok] : infos) {
    testsupport::writeText(meminfo, text);
    auto r = ReadMemFrom(meminfo, pressure);
    EXPECT_EQ(r.has_value(), ok) << text;
    if (r) {
      EXPECT_EQ(r->Avail, r->Total);
    }
  }
  EXPECT_FALSE(ReadMemFrom((dir / "none").string(), pressure));
}

TEST(Run, OutputErrorsAndLimit) {
  auto out = run("/bin/sh", {"-c", "echo out; echo err >&2"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, "out\n");  // standard output only

  auto failed = run("/bin/sh", {"-c", "exit 3"});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "exit status 3");
  EXPECT_FALSE(run("/nonexistent/program", {}));

  const auto t0 = std::chrono::steady_clock::now();
  auto slow = run("/bin/sleep", {"30"}, 200ms);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_EQ(kRunLimit, 5s);
}

// /proc/meminfo's value of one key in bytes.
std::uint64_t meminfoValue(const std::string& key) {
  std::string text = testsupport::readText("/proc/meminfo");
  std::size_t at = text.find(key + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + key.size() + 1, nullptr, 10) * 1024;
}

TEST(LiveHost, ReadMemAgainstFree) {
  auto m = ReadMem();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Total, meminfoValue("MemTotal"));
  // free -b: "Mem:  total used free shared buff/cache available".
  auto free = run("/usr/bin/free", {"-b"});
  ASSERT_TRUE(free) << free.error();
  std::size_t at = free->find("Mem:");
  ASSERT_NE(at, std::string::npos) << *free;
  std::vector<std::uint64_t> cols;
  {
    std::string line = free->substr(at + 4, free->find('\n', at) - at - 4);
    char* p = line.data();
    for (char* end = nullptr;; p = end) {
      const auto v = std::strtoull(p, &end, 10);
      if (end == p) break;
      cols.push_back(v);
    }
  }
  ASSERT_EQ(cols.size(), 6u) << *free;
  const double avail = static_cast<double>(cols[5]);
  EXPECT_NEAR(static_cast<double>(m->Avail), avail, avail * 0.05);
  const bool known = m->Level.empty() || m->Level == "normal" || m->Level == "high" ||
                     m->Level == "critical";
  EXPECT_TRUE(known) << m->Level;
  EXPECT_EQ(m->Level.empty(), ::access("/proc/pressure/memory", R_OK) != 0);
}

// The tree `sh -c 'sleep 30 & yes >/dev/null'` in a process group of its own, killed
// with its group at the end of the test.
TEST(LiveHost, TreeOfBusyShellMatchesPS) {
  posix_spawnattr_t attr;
  ASSERT_EQ(::posix_spawnattr_init(&attr), 0);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  ::posix_spawnattr_setpgroup(&attr, 0);
  const char* argv[] = {"/bin/sh", "-c", "sleep 30 & yes >/dev/null", nullptr};
  pid_t root = 0;
  const int rc = ::posix_spawn(&root, "/bin/sh", nullptr, &attr, const_cast<char**>(argv), environ);
  ::posix_spawnattr_destroy(&attr);
  ASSERT_EQ(rc, 0);
  auto reap = base::Defer([root] {
    ::kill(-root, SIGKILL);
    int st = 0;
    ::waitpid(root, &st, 0);
  });

  // Wait until `yes` runs (as the shell's child or in its place) beside `sleep`, so the
  // first CPU sample already holds it.
  std::vector<Proc> tree;
  auto yesRuns = [&] {
    for (const auto& p : tree)
      if (auto info = platform::readProc(p.Pid); info && info->comm == "yes") return true;
    return false;
  };
  for (int i = 0; i < 500; ++i) {
    tree = Tree(ReadProcs(), root);
    if (tree.size() >= 2 && yesRuns()) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(yesRuns());
  ASSERT_GE(tree.size(), 2u);

  // The kernel's own nanosecond count of the tree's time on a CPU (schedstat), read
  // beside each sample: the oracle of the percent on a host busy with other work.
  auto onCPU = [](const std::vector<Proc>& procs) -> std::optional<double> {
    double sum = 0;
    for (const auto& p : procs) {
      std::string text = testsupport::readText("/proc/" + std::to_string(p.Pid) + "/schedstat");
      if (text.empty()) return std::nullopt;
      sum += std::strtod(text.c_str(), nullptr);
    }
    return sum;
  };
  CPUTracker cpu;
  cpu.Begin();
  const auto t0 = std::chrono::system_clock::now();
  const std::vector<Proc> before = Tree(ReadProcs(), root);
  const auto sched0 = onCPU(before);
  (void)cpu.Sum(before, t0);
  cpu.End(t0);
  std::this_thread::sleep_for(2s);
  cpu.Begin();
  const auto now = std::chrono::system_clock::now();
  const std::vector<Proc> ours = Tree(ReadProcs(), root);
  const auto sched1 = onCPU(ours);
  const Usage u = cpu.Sum(ours, now);
  cpu.End(now);
  auto psOut = run("/bin/ps", {"-axo", "pid=,ppid=,rss=,time="});
  ASSERT_TRUE(psOut) << psOut.error();
  const std::vector<Proc> theirs = Tree(ParsePS(*psOut), root);

  // Every pid that ps lists for the tree is ours, and no other.
  std::set<int> ourPids, theirPids;
  for (const auto& p : ours) ourPids.insert(p.Pid);
  for (const auto& p : theirs) theirPids.insert(p.Pid);
  EXPECT_EQ(ourPids, theirPids);
  EXPECT_EQ(ours.front().Pid, root);
  EXPECT_EQ(u.Procs, static_cast<int>(ours.size()));

  std::uint64_t theirRSS = 0;
  for (const auto& p : theirs) theirRSS += p.RSS;
  EXPECT_NEAR(static_cast<double>(u.RSS), static_cast<double>(theirRSS), theirRSS * 0.10);

  // `yes` keeps one core busy: near 100 % on an idle host, at tick resolution; on a
  // busy one as much as the kernel's own count says it ran.
  EXPECT_LT(u.CPU, 110);
  if (sched0 && sched1) {
    const double want = (*sched1 - *sched0) / static_cast<double>((now - t0).count()) * 100;
    EXPECT_GT(want, 5) << "yes hardly ran";
    EXPECT_NEAR(u.CPU, want, 5);
  } else {
    EXPECT_GT(u.CPU, 60);
  }
  // Cumulative CPU times agree with ps, whose "time" column has whole seconds.
  nanoseconds ourCPU{}, theirCPU{};
  for (const auto& p : ours) ourCPU += p.CPU;
  for (const auto& p : theirs) theirCPU += p.CPU;
  EXPECT_LE(std::chrono::abs(ourCPU - theirCPU), 1100ms);
}

}  // namespace
}  // namespace mossgate::agentmon
