#include "pkg/termhost/exec/power.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "build_config.h"
#include "pkg/termhost/exec/allow_test_fixture.h"
#include "platform/power.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// Replaces the process-wide hooks for one test.
class ScopedPowerHooks {
 public:
  explicit ScopedPowerHooks(PowerHooks h) : old_(setPowerHooks(std::move(h))) {}
  ~ScopedPowerHooks() { setPowerHooks(old_); }

 private:
  PowerHooks old_;
};

PowerHooks euid(int id) {
  PowerHooks h;
  h.Euid = [id] { return id; };
  return h;
}

TEST(Power, CommandTable) {
  struct Case {
    PowerOS os;
    bool root;
    std::string word;
    std::optional<Argv> want;
  } cases[] = {
      {PowerOS::linux, false, "restart", Argv{"/usr/bin/systemctl", "--no-ask-password", "reboot"}},
      {PowerOS::linux, false, "shutdown", Argv{"/usr/bin/systemctl", "--no-ask-password", "poweroff"}},
      {PowerOS::linux, true, "restart", Argv{"/sbin/shutdown", "-r", "+1"}},
      {PowerOS::linux, true, "shutdown", Argv{"/sbin/shutdown", "-h", "+1"}},
      {PowerOS::macOS, true, "restart", Argv{"/sbin/shutdown", "-r", "+1"}},
      {PowerOS::macOS, false, "shutdown",
       Argv{"/usr/bin/osascript", "-e", "tell application \"System Events\" to shut down"}},
      {PowerOS::macOS, false, "restart",
       Argv{"/usr/bin/osascript", "-e", "tell application \"System Events\" to restart"}},
      {PowerOS::windows, false, "restart", Argv{"C:\\Windows\\System32\\shutdown.exe", "/r", "/t", "60"}},
      {PowerOS::windows, true, "shutdown", Argv{"C:\\Windows\\System32\\shutdown.exe", "/s", "/t", "60"}},
      {PowerOS::other, true, "restart", std::nullopt},
      {PowerOS::linux, false, "reboot", std::nullopt},
      {PowerOS::linux, true, "", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(execPowerCommandFor(c.word, c.os, c.root), c.want) << c.word << " " << c.root;
  for (const auto& c : cases) {
    if (!c.want) continue;
    ExecStart s;
    s.Flags = kExecFlagArgv | kExecFlagOwnerApproval | kExecFlagPower;
    s.Args = *c.want;
    EXPECT_EQ(execPowerDelayed(s), c.want->back() == "+1" || c.want->back() == "60");
  }
}

TEST(Power, RequestRewrite) {
  ScopedPowerHooks hooks(euid(1000));
  ExecStart in;
  in.Flags = kExecFlagPower | kExecFlagPTY;
  in.Shell = 3;
  in.TimeoutSec = 5;
  in.IdleSec = 9;
  in.MaxOutputKB = 1;
  in.Cols = 80;
  in.Rows = 24;
  in.Cwd = "/tmp";
  in.Env = {{"A", "1"}};
  in.Args = {"restart"};
  in.Note = "from the phone";
  auto r = execPowerRequest(in);
  ASSERT_TRUE(r);
  ExecStart want;
  want.Flags = 0x32;
  want.TimeoutSec = 60;
  want.MaxOutputKB = 64;
  want.Args = {"/usr/bin/systemctl", "--no-ask-password", "reboot"};
  want.Note = "from the phone";
  EXPECT_EQ(*r, want);
  EXPECT_FALSE(execPowerDelayed(*r));
  {
    ScopedPowerHooks root(euid(0));
    auto rr = execPowerRequest(in);
    ASSERT_TRUE(rr);
    EXPECT_EQ(rr->Args, (Argv{"/sbin/shutdown", "-r", "+1"}));
    EXPECT_TRUE(execPowerDelayed(*rr));
  }
  in.Args = {"reboot"};
  EXPECT_FALSE(execPowerRequest(in));
  in.Args = {};
  EXPECT_FALSE(execPowerRequest(in));
}

TEST(Power, ParsePids) {
  struct Case {
    std::string text;
    std::vector<int> want;
  } cases[] = {
      {"123\n1\n0\nabc\n456\n", {123, 456}},
      {"", {}},
      {"  42  \t 7\r\n", {42, 7}},
      {"-5 2 99999999999999999999 3x", {2}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsePids(c.text), c.want) << c.text;
}

TEST(Power, MarkAndCancelOwnCountdown) {
  std::vector<Argv> ran;
  std::vector<int> terminated;
  std::expected<std::optional<std::string>, std::string> sched = std::optional<std::string>("USEC=1");
  PowerHooks h = defaultPowerHooks();
  h.ShutdownPids = [] { return std::expected<std::vector<int>, std::string>(std::vector<int>{10, 11, 12}); };
  h.ScheduledFile = [&] { return sched; };
  h.RunCmd = [&](const Argv& a) -> std::expected<void, std::string> {
    ran.push_back(a);
    return {};
  };
  h.ProcName = [](int pid) { return pid == 11 ? std::string("/sbin/shutdown") : std::string("bash"); };
  h.Terminate = [&](int pid) -> std::expected<void, std::string> {
    terminated.push_back(pid);
    return {};
  };

  // macOS: the new shutdown processes are the host's.
  PowerMark mac = powerMarkAfterOn(PowerOS::macOS, h, {10});
  EXPECT_EQ(mac, (PowerMark{{11, 12}, "", true}));
  EXPECT_EQ(powerMarkAfterOn(PowerOS::macOS, h, {10, 11, 12}), PowerMark{});
  auto gone = powerCancelOwnOn(PowerOS::macOS, h, mac);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(terminated, std::vector<int>{11});
  terminated.clear();
  auto none = powerCancelOwnOn(PowerOS::macOS, h, PowerMark{{12}, "", true});
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none) << "no shutdown process any more";
  EXPECT_TRUE(terminated.empty());

  // Linux: the scheduled file names the countdown.
  PowerMark lin = powerMarkAfterOn(PowerOS::linux, h, {});
  EXPECT_EQ(lin, (PowerMark{{}, "USEC=1", true}));
  auto c = powerCancelOwnOn(PowerOS::linux, h, lin);
  ASSERT_TRUE(c);
  EXPECT_FALSE(*c);
  EXPECT_EQ(ran, (std::vector<Argv>{{"/sbin/shutdown", "-c"}}));
  sched = std::optional<std::string>("USEC=2");  // someone else's countdown now
  c = powerCancelOwnOn(PowerOS::linux, h, lin);
  ASSERT_TRUE(c);
  EXPECT_TRUE(*c);
  sched = std::optional<std::string>();
  EXPECT_EQ(powerMarkAfterOn(PowerOS::linux, h, {}), PowerMark{});
  c = powerCancelOwnOn(PowerOS::linux, h, lin);
  ASSERT_TRUE(c);
  EXPECT_TRUE(*c);
  sched = std::unexpected(std::string("open: permission denied"));
  c = powerCancelOwnOn(PowerOS::linux, h, lin);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "open: permission denied");
  EXPECT_EQ(ran.size(), 1u);

  // Windows and other systems; an unknown mark.
  EXPECT_EQ(powerMarkAfterOn(PowerOS::windows, h, {}), (PowerMark{{}, "", true}));
  ran.clear();
  EXPECT_TRUE(powerCancelOwnOn(PowerOS::windows, h, PowerMark{{}, "", true}));
  EXPECT_EQ(ran, (std::vector<Argv>{{"C:\\Windows\\System32\\shutdown.exe", "/a"}}));
  EXPECT_EQ(powerCancelOwnOn(PowerOS::other, h, PowerMark{{}, "", true}).error(), "not supported");
  EXPECT_EQ(powerCancelOwnOn(PowerOS::linux, h, PowerMark{}).error(), kPowerOwnUnknown);
}

TEST(Power, RealSpawnerRefusesPowerRecordsInADevelopmentBuild) {
  if (build::isReleaseBuild()) GTEST_SKIP() << "would run the real power program";
  ScopedPowerHooks hooks(euid(1000));
  ExecStart in;
  in.Flags = kExecFlagPower;
  in.Args = {"restart"};
  auto rec = execPowerRequest(in);
  ASSERT_TRUE(rec);
  auto p = startUnixExec(ExecSpec{*rec, {"PATH=/usr/bin:/bin"}});
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Reason, kExecSpawnFailed);
  EXPECT_EQ(p.error().Err, platform::kPowerRefusedText);
}

// Through the job table, with fake hooks and a spawner that runs a stand-in.
class PowerWindow : public ExecGateTest {
 protected:
  void SetUp() override {
    PowerHooks h;
    h.Euid = [this] { return euid_.load(); };
    h.MarkBefore = [] { return std::vector<int>{5}; };
    h.MarkAfter = [this](const std::vector<int>& before) {
      std::unique_lock lk(markMu_);
      const int n = ++marks_;
      markCv_.notify_all();
      markCv_.wait(lk, [&] { return n != 1 || releaseFirst_; });
      return PowerMark{before, "mark-" + std::to_string(n), true};
    };
    hooks_.emplace(std::move(h));
    ExecJobsConfig jc;
    jc.Now = [this] { return now_; };
    jc.Spawn = [this](const ExecSpec& s) {
      {
        std::lock_guard lk(mu_);
        specs_.push_back(s);
      }
      ExecSpec stand = s;
      stand.Start.Flags = kExecFlagArgv;
      stand.Start.Args = {"/bin/sh", "-c", "exit 0"};
      return startUnixExec(stand);
    };
    start(jc);
    connect(owner());
  }
  void TearDown() override {
    {
      std::lock_guard lk(markMu_);
      releaseFirst_ = true;
      markCv_.notify_all();
    }
    ExecGateTest::TearDown();
    hooks_.reset();
  }
  ExecPowerState power() {
    std::lock_guard lk(m_->mu());
    return table_->PowerLocked();
  }
  bool waitMark(std::string_view sched) {
    for (int i = 0; i < 200; ++i) {
      if (power().mark.sched == sched) return true;
      std::this_thread::sleep_for(25ms);
    }
    return false;
  }
  static ExecStart word(std::string w) {
    ExecStart s;
    s.Flags = kExecFlagPower;
    s.Args = {std::move(w)};
    s.Note = "n";
    return s;
  }

  std::atomic<int> euid_{0};
  base::SysTime now_ = base::SysTime(std::chrono::seconds(1'800'000'000));
  std::optional<ScopedPowerHooks> hooks_;
  std::mutex markMu_;
  std::condition_variable markCv_;
  int marks_ = 0;
  bool releaseFirst_ = false;
};

TEST_F(PowerWindow, RootRestartOpensExactlySixtySecondsAndANewerWindowWins) {
  ASSERT_EQ(run(1, word("restart")), "");
  Seen s = collect(1);
  EXPECT_TRUE(s.started);
  ASSERT_TRUE(s.exitCode);
  ASSERT_EQ(specs().size(), 1u);
  const ExecStart ran = specs()[0].Start;
  EXPECT_EQ(ran.Args, (Argv{"/sbin/shutdown", "-r", "+1"}));
  EXPECT_EQ(ran.Flags, 0x32);
  EXPECT_EQ(ran.TimeoutSec, 60u);
  EXPECT_EQ(ran.MaxOutputKB, 64u);
  ExecPowerState p = power();
  EXPECT_EQ(p.until, now_ + std::chrono::seconds(60));
  EXPECT_EQ(p.gen, 1u);
  EXPECT_TRUE(audited("event=exec_power_window client=c1 id=1 ms=60000\n")) << auditText();
  // The window opens as soon as the spawn succeeded, before the start line is written.
  const std::string log = auditText();
  const std::size_t started = log.find("event=exec_start client=c1 id=1 ");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_LT(log.find("event=exec_power_window client=c1 id=1 "), started) << log;

  // The first mark task is held; a second command opens a newer window meanwhile.
  {
    std::unique_lock lk(markMu_);
    ASSERT_TRUE(markCv_.wait_for(lk, 10s, [&] { return marks_ >= 1; }));
  }
  now_ += std::chrono::seconds(20);
  ASSERT_EQ(run(2, word("shutdown")), "");
  EXPECT_TRUE(collect(2).started);
  EXPECT_EQ(power().until, now_ + std::chrono::seconds(60));
  EXPECT_EQ(power().gen, 2u);
  ASSERT_TRUE(waitMark("mark-2"));
  EXPECT_EQ(power().mark, (PowerMark{{5}, "mark-2", true}));
  {
    std::lock_guard lk(markMu_);
    releaseFirst_ = true;
    markCv_.notify_all();
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(power().mark.sched, "mark-2") << "the older window's mark is dropped";
}

TEST_F(PowerWindow, NonRootPowerOpensNoWindow) {
  euid_ = 1000;
  ASSERT_EQ(run(1, word("shutdown")), "");
  EXPECT_TRUE(collect(1).exitCode);
  ASSERT_EQ(specs().size(), 1u);
  EXPECT_EQ(specs()[0].Start.Args, (Argv{"/usr/bin/systemctl", "--no-ask-password", "poweroff"}));
  EXPECT_EQ(power().gen, 0u);
  EXPECT_EQ(power().until, base::SysTime{});
  EXPECT_FALSE(audited("exec_power_window"));

  ASSERT_EQ(run(2, word("reboot")), "");
  Seen bad = collect(2);
  ASSERT_TRUE(bad.abort);
  EXPECT_EQ(bad.abort->first, 1) << "the decoder refuses other words";
}

}  // namespace
}  // namespace mossgate::termhost
