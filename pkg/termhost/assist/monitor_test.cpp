#include "pkg/termhost/assist/monitor.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <date/tz.h>

#include <mutex>
#include <thread>

#include "pkg/agentmon/usage.h"
#include "pkg/base/files.h"
#include "pkg/termhost/attn/process_fake.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t MiB = 1ULL << 20;

base::SysTime at(int s) { return base::SysTime(std::chrono::seconds(1'800'000'000 + s)); }

// A manager stand-in: its lock, its sessions and what the monitor reported.
struct Fixture {
  std::mutex mu;
  AttnSettings settings;
  std::optional<agentmon::Mem> mem;
  std::vector<agentmon::Proc> procs;
  std::vector<monRoot> roots;
  std::vector<monLive> live;
  std::int64_t ext = 0;
  bool enabled = true;
  std::vector<std::string> audits;
  int changes = 0;
  int ids = 0;
  std::unique_ptr<AttnMon> mon;

  explicit Fixture(std::function<void(AttnMonConfig&)> edit = {}) {
    AttnMonConfig cfg;
    cfg.Settings = [this] { return settings; };
    cfg.Mem = [this] { return mem; };
    cfg.Procs = [this] { return procs; };
    cfg.Loc = date::locate_zone("UTC");
    if (edit) edit(cfg);
    AttnMonHooks h;
    h.underLock = [this](const std::function<void()>& f) {
      std::lock_guard lk(mu);
      f();
    };
    h.enabledLocked = [this] { return enabled; };
    h.rootsLocked = [this] { return roots; };
    h.liveLocked = [this] { return live; };
    h.extRunningLocked = [this] { return ext; };
    h.audit = [this](const std::string& l) { audits.push_back(l); };
    h.changedLocked = [this] { ++changes; };
    h.newID = [this] { return "id" + std::to_string(++ids); };
    mon = std::make_unique<AttnMon>(std::move(cfg), std::move(h));
  }
  std::vector<AttnItem> items() {
    std::lock_guard lk(mu);
    return mon->monItemsLocked();
  }
  std::string resAttn() {
    std::lock_guard lk(mu);
    return mon->stateLocked().resAttn;
  }
  // Steps every 10 s from t0 to t1 inclusive.
  void run(int t0, int t1) {
    for (int t = t0; t <= t1; t += 10) mon->Step(at(t));
  }
};

agentmon::Mem memOf(std::uint64_t availMiB, std::string level) {
  return agentmon::Mem{16384 * MiB, availMiB * MiB, std::move(level)};
}

TEST(AttnMon, AShortageMustLastAMinuteAndEndsAMinuteAfterRecovery) {
  Fixture f;
  f.settings.Monitor = true;
  f.mem = memOf(500, "normal");
  f.run(0, 50);  // 55 s of shortage: steps at 0..50, then recovery at 55
  f.mem = memOf(8000, "normal");
  f.run(55, 175);
  EXPECT_TRUE(f.audits.empty());
  EXPECT_EQ(f.resAttn(), "");

  f.mem = memOf(500, "high");
  f.run(200, 250);
  EXPECT_EQ(f.resAttn(), "");
  f.mon->Step(at(260));  // 60 s
  EXPECT_EQ(f.resAttn(), "id1");
  ASSERT_EQ(f.audits, (std::vector<std::string>{"event=attn_resource_alert level=high"}));
  auto items = f.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Sid, kMonResourceSid);
  EXPECT_EQ(items[0].Kind, "resource");
  EXPECT_EQ(items[0].Since, base::unixMillis(at(260)));

  f.mem = memOf(8000, "normal");
  f.run(270, 320);
  EXPECT_EQ(f.resAttn(), "id1");
  f.mon->Step(at(330));
  EXPECT_EQ(f.resAttn(), "");
  EXPECT_EQ(f.audits.back(), "event=attn_resource_ended");
  EXPECT_EQ(f.audits.size(), 2u);
  EXPECT_TRUE(f.items().empty());
}

TEST(AttnMon, TheMemoryConditionUnderTheSettings) {
  struct Case {
    const char* name;
    std::optional<std::int64_t> floor;
    std::string pressure;
    std::uint64_t availMiB;
    std::string level;
    bool opens;
  } cases[] = {
      {"floor 0, pressure off", 0, "off", 1, "critical", false},
      {"defaults, 900 MiB at normal", std::nullopt, "", 900, "normal", true},
      {"defaults, 2 GiB at high", std::nullopt, "", 2048, "high", true},
      {"critical set, 2 GiB at high", std::nullopt, "critical", 2048, "high", false},
      {"critical set, 2 GiB at critical", std::nullopt, "critical", 2048, "critical", true},
      {"defaults, 2 GiB, level unread", std::nullopt, "", 2048, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.settings.Monitor = true;
    f.settings.MemFreeMinMB = c.floor;
    f.settings.MemAlertPressure = c.pressure;
    f.mem = memOf(c.availMiB, c.level);
    f.run(0, 60);
    EXPECT_EQ(!f.resAttn().empty(), c.opens);
  }
}

TEST(AttnMon, TurningTheMonitorOffClosesTheAlertSilently) {
  Fixture f;
  f.settings.Monitor = true;
  f.mem = memOf(100, "normal");
  f.run(0, 60);
  ASSERT_FALSE(f.resAttn().empty());
  const int changes = f.changes;
  f.settings.Monitor = false;
  f.mon->Step(at(70));
  EXPECT_EQ(f.resAttn(), "");
  EXPECT_EQ(f.audits.size(), 1u);
  EXPECT_EQ(f.changes, changes + 1);
  // Back on, the hold starts again from nothing.
  f.settings.Monitor = true;
  f.run(80, 130);
  EXPECT_EQ(f.resAttn(), "");
  f.mon->Step(at(140));
  EXPECT_EQ(f.resAttn(), "id2");
}

TEST(AttnMon, TheAlertNamesTheHeaviestIdentifiedAgent) {
  Fixture f;
  f.settings.Monitor = true;
  f.mem = memOf(100, "normal");
  f.procs = {{100, 1, 300 * MiB, 1s}, {101, 100, 100 * MiB, 1s}, {200, 1, 900 * MiB, 1s}, {300, 1, 50 * MiB, 1s}};
  f.roots = {{1, "one", "claude", "tok1", {100, 5}, false},
             {2, "two", "codex", "", {200, 5}, false},
             {3, "three", "aider", "tok3", {999, 5}, false}};  // no such process
  f.live = {{1, false, true, false, true}, {2, false, true, false, true}};
  f.run(0, 60);
  auto items = f.items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(base::marshalJSON(items[0].Top), R"({"sid":1,"ag":"tok1","name":"one","rss":419430400})");
  std::lock_guard lk(f.mu);
  const auto& agents = f.mon->stateLocked().agents;
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0].Sid, 2u);  // largest first
  EXPECT_EQ(agents[1].Use.Procs, 2);
}

TEST(AttnMon, AReusedPidIsSkipped) {
  Fixture f([](AttnMonConfig&) {});
  f.settings.Monitor = true;
  f.mem = memOf(8000, "normal");
  f.procs = {{100, 1, MiB, 1s}};
  f.roots = {{1, "one", "", "tok", {100, 5}, false}};
  f.live = {{1, false, true, false, true}};
  auto pc = std::make_shared<fakePC>(1, 0);
  pc->set({pcProc{.Pid = 100, .Ppid = 1, .Start = 6, .Comm = "claude"}});
  // Rebuild with process control.
  AttnMonHooks h;
  h.underLock = [&](const std::function<void()>& fn) {
    std::lock_guard lk(f.mu);
    fn();
  };
  h.rootsLocked = [&] { return f.roots; };
  h.pc = [pc]() -> pcOpsPtr { return pc; };
  AttnMonConfig cfg;
  cfg.Settings = [&] { return f.settings; };
  cfg.Mem = [&] { return f.mem; };
  cfg.Procs = [&] { return f.procs; };
  AttnMon mon(std::move(cfg), std::move(h));
  mon.Step(at(0));
  {
    std::lock_guard lk(f.mu);
    EXPECT_TRUE(mon.stateLocked().agents.empty());
  }
  pc->set({pcProc{.Pid = 100, .Ppid = 1, .Start = 5, .Comm = "claude"}});
  mon.Step(at(10));
  std::lock_guard lk(f.mu);
  ASSERT_EQ(mon.stateLocked().agents.size(), 1u);
  EXPECT_EQ(mon.stateLocked().agents[0].Agent, "claude");  // the process's name
}

// A usage state with today's $10 of one model at the owner's price.
void writeUsage(const std::string& dir, const std::string& day) {
  agentmon::State st;
  agentmon::Bucket b;
  b.Day = day;
  b.Agent = "claude";
  b.Project = "p";
  b.Model = "mymodel";
  b.In = 1'000'000;
  b.Calls = 1;
  st.Buckets[agentmon::bucketKey(day, "claude", "p", "mymodel", false, false)] = b;
  ASSERT_TRUE(agentmon::Save(st, base::joinPath(dir, kMonUsageFile)));
}

TEST(AttnMon, TheCostAlertOpensOnceADayAndClosesAtMidnight) {
  testsupport::TempDir state, home;
  const auto day = date::sys_days(date::year(2027) / 3 / 4);
  writeUsage(state.str(), "2027-03-04");
  Fixture f([&](AttnMonConfig& c) {
    c.Dir = state.str();
    c.Home = [h = home.str()]() -> std::expected<std::string, std::string> { return h; };
  });
  f.settings.Usage = true;
  f.settings.DailyCostLimit = 5;
  f.settings.Prices = base::Json::parse(R"({"mymodel":{"in":10}})");
  auto t = [&](int hh, int mm, int ss) {
    return base::SysTime(day + std::chrono::hours(hh) + std::chrono::minutes(mm) + std::chrono::seconds(ss));
  };
  f.mon->Step(t(23, 59, 0));
  f.mon->Step(t(23, 59, 10));
  f.mon->Step(t(23, 59, 50));
  std::string id;
  {
    std::lock_guard lk(f.mu);
    id = f.mon->stateLocked().costID;
    EXPECT_EQ(f.mon->stateLocked().costDay, "2027-03-04");
  }
  EXPECT_EQ(id, "id1");
  EXPECT_EQ(f.audits, (std::vector<std::string>{"event=attn_cost_alert"}));
  ASSERT_EQ(f.items().size(), 1u);
  EXPECT_EQ(f.items()[0].Sid, kMonCostSid);

  f.mon->Step(t(24, 0, 0));
  EXPECT_TRUE(f.items().empty());
  f.mon->Step(t(24, 0, 10));
  EXPECT_TRUE(f.items().empty());
  EXPECT_EQ(f.audits.size(), 1u);
}

TEST(AttnMon, TheAgentCap) {
  Fixture f;
  f.settings.MaxAgents = 2;
  f.live = {{1, false, true, false, true}, {2, false, true, false, true}};
  std::lock_guard lk(f.mu);
  AttnMon& m = *f.mon;
  EXPECT_EQ(m.monRunningLocked(at(0)), 2);
  EXPECT_EQ(m.monNewDeniedLocked("claude", f.settings, at(0)), "max_agents");
  EXPECT_EQ(m.monNewDeniedLocked("shell", f.settings, at(0)), "");
  EXPECT_EQ(m.stateLocked().pending, 0);  // a shell is not counted

  // Two admitted starts that have not finished count as running.
  f.live.clear();
  EXPECT_EQ(m.monNewDeniedLocked("codex", f.settings, at(0)), "");
  EXPECT_EQ(m.monNewDeniedLocked("gemini", f.settings, at(0)), "");
  EXPECT_EQ(m.monRunningLocked(at(0)), 2);
  EXPECT_EQ(m.monNewDeniedLocked("aider", f.settings, at(0)), "max_agents");

  // A finished start counts for 60 s before its process is known.
  f.live = {{7, false, true, false, false}};
  m.monNewDoneLocked(true, 7, at(0));
  m.monNewDoneLocked(true, 0, at(0));
  EXPECT_EQ(m.stateLocked().pending, 0);
  EXPECT_EQ(m.monRunningLocked(at(60)), 1);
  EXPECT_EQ(m.monRunningLocked(at(61)), 0);
  // An exited attention state is not counted.
  f.live = {{7, false, true, true, true}};
  EXPECT_EQ(m.monRunningLocked(at(1)), 0);
  // External sessions with a process count.
  f.ext = 1;
  EXPECT_EQ(m.monRunningLocked(at(1)), 1);
}

TEST(AttnMon, AnAgentRunChangesPendingByItsSize) {
  Fixture f;
  f.settings.MaxAgents = 4;
  f.live = {{1, false, true, false, true}, {2, false, true, false, true}};
  std::lock_guard lk(f.mu);
  AttnMon& m = *f.mon;
  // The run check: the cap below the run's agents plus the running ones refuses it.
  const std::int64_t n = 3;
  EXPECT_LT(f.settings.MaxAgents, n + m.monRunningLocked(at(0)));
  EXPECT_GE(f.settings.MaxAgents, 2 + m.monRunningLocked(at(0)));
  m.monPendingAddLocked(2);
  EXPECT_EQ(m.monRunningLocked(at(0)), 4);
  m.monPendingAddLocked(-2);
  EXPECT_EQ(m.stateLocked().pending, 0);
  m.monPendingAddLocked(-5);
  EXPECT_EQ(m.stateLocked().pending, 0);
}

TEST(AttnMon, Replies) {
  Fixture f;
  {
    std::lock_guard lk(f.mu);
    EXPECT_EQ(f.mon->monResLocked(at(0), 0).json(), R"({"v":1,"err":"off","monitor":false,"agents":[],"running":0})");
    EXPECT_EQ(f.mon->capsLocked(), "");
  }
  f.settings.Usage = true;  // no home: no summary yet
  f.mon->Step(at(0));
  std::lock_guard lk(f.mu);
  EXPECT_EQ(f.mon->capsLocked(), ";attnmon=1");
  AttnMonRes r = f.mon->monResLocked(at(0), 3);
  EXPECT_EQ(r.Sources, (std::vector<std::string>{"claude", "codex"}));
  EXPECT_FALSE(r.Usage);
  EXPECT_EQ(r.json(), R"({"v":1,"at":)" + std::to_string(base::unixMillis(at(0))) +
                          R"(,"monitor":false,"agents":[],"max_agents":3,"running":0,"sources":["claude","codex"]})");
}

TEST(AttnMon, AttentionOffTurnsBothSwitchesOff) {
  Fixture f;
  f.settings.Monitor = true;
  f.settings.Usage = true;
  f.enabled = false;
  f.mem = memOf(1, "critical");
  f.run(0, 120);
  EXPECT_EQ(f.resAttn(), "");
  std::lock_guard lk(f.mu);
  EXPECT_FALSE(f.mon->capOnLocked());
}

// The real readers: a shell that runs a busy loop and a sleeper is measured as one tree.
TEST(AttnMon, RealReadersMeasureABusyTree) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", "sleep 30 & yes >/dev/null", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  AttnMonConfig cfg;
  AttnSettings s;
  s.Monitor = true;
  cfg.Settings = [s] { return s; };
  // The real reader, its tables kept to check the figure against.
  std::vector<std::vector<agentmon::Proc>> tables;
  cfg.Procs = [&tables] {
    tables.push_back(agentmon::ReadProcs());
    return tables.back();
  };
  std::mutex mu;
  AttnMonHooks h;
  h.underLock = [&](const std::function<void()>& fn) {
    std::lock_guard lk(mu);
    fn();
  };
  h.rootsLocked = [pid] { return std::vector<monRoot>{{5, "work", "claude", "tok", {pid, 0}, false}}; };
  h.liveLocked = [] { return std::vector<monLive>{{5, false, true, false, true}}; };
  AttnMon mon(std::move(cfg), std::move(h));
  // Both children started before the first sample, so the second measures them whole.
  for (int i = 0; i < 100 && agentmon::Tree(agentmon::ReadProcs(), pid).size() < 3; ++i)
    std::this_thread::sleep_for(50ms);
  auto now = [] { return base::SysTime(std::chrono::system_clock::now()); };
  const base::SysTime t1 = now();
  mon.Step(t1);
  std::this_thread::sleep_for(1500ms);
  const base::SysTime t2 = now();
  mon.Step(t2);
  ASSERT_EQ(tables.size(), 2u);
  auto cpuOf = [pid](const std::vector<agentmon::Proc>& t) {
    std::chrono::nanoseconds sum{};
    for (const agentmon::Proc& p : agentmon::Tree(t, pid)) sum += p.CPU;
    return sum;
  };
  const double want = 100.0 * std::chrono::duration<double>(cpuOf(tables[1]) - cpuOf(tables[0])).count() /
                      std::chrono::duration<double>(t2 - t1).count();
  std::string reply;
  {
    std::lock_guard lk(mu);
    AttnMonRes r = mon.monResLocked(now(), 0);
    ASSERT_EQ(r.Agents.size(), 1u);
    EXPECT_GE(r.Agents[0].Use.Procs, 3);
    EXPECT_GT(r.Agents[0].Use.RSS, 0u);
    // One busy core: near 100 on an idle machine, less on a loaded one.
    EXPECT_GT(r.Agents[0].Use.CPU, 5);
    EXPECT_NEAR(r.Agents[0].Use.CPU, want, 0.2);
    EXPECT_LT(r.Agents[0].Use.CPU, 130);
    EXPECT_TRUE(r.Mem);
    reply = r.json();
  }
  EXPECT_NE(reply.find(R"("agent":"claude")"), std::string::npos);
  // The children: kill the whole group the shell started.
  for (const agentmon::Proc& p : agentmon::Tree(agentmon::ReadProcs(), pid))
    if (p.Pid != pid) ::kill(p.Pid, SIGKILL);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
}  // namespace mossgate::termhost
