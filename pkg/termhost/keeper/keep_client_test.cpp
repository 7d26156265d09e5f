// The keeper client against real keepers (a keeper process started by the client from a
// keeper program, or one run in this process) with real shells, and against a scripted
// keeper for answers a real one never gives.
#include "pkg/termhost/keeper/keep_client.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <cstdlib>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pkg/termhost/keeper/keep_test_support.h"
#include "pkg/termhost/keeper/keeper.h"
#include "pkg/termhost/pty/shell_unix.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::LogSink;

// The keeper role: a keeper process for the directory the keeper program was given.
TEST(KeepTestHelper, Keeper) { testing::runKeeperRole(); }

// Reads from a process until text appears (or 15 seconds pass); what was read.
std::string readUntil(Process& p, std::string_view text) {
  std::string got;
  auto until = Clock::now() + 15s;
  std::vector<std::uint8_t> buf(4096);
  while (got.find(text) == std::string::npos && Clock::now() < until) {
    auto r = p.Read(buf);
    if (!r) break;
    got.append(reinterpret_cast<const char*>(buf.data()), *r);
  }
  return got;
}

bool writeText(Process& p, std::string_view s) {
  return p.Write(base::asBytes(s)).has_value();
}

// A listener on dir/"keeper.sock" that serves one connection with a script.
class ScriptedKeeper {
 public:
  using Script = std::function<void(keepConn&)>;
  ScriptedKeeper(const std::string& dir, Script script) {
    const std::string path = KeepSocketPath(dir);
    lfd_ = OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    EXPECT_EQ(::bind(lfd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(lfd_.get(), 4), 0);
    th_ = std::jthread([this, script = std::move(script)] {
      pollfd p{lfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0) return;
      OwnedFd c(::accept4(lfd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!c.valid()) return;
      keepConn conn(std::move(c));
      script(conn);
      // Hold the connection until the client goes.
      while (conn.recv(Clock::now() + 20s)) {
      }
    });
  }
  ~ScriptedKeeper() {
    ::shutdown(lfd_.get(), SHUT_RDWR);
  }

 private:
  OwnedFd lfd_;
  std::jthread th_;
};

keepMsg msgOf(std::string t) {
  keepMsg m;
  m.T = std::move(t);
  return m;
}

class KeepClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "the keeper refuses root";
    dir_ = tmp_.str() + "/state";
    ASSERT_EQ(::mkdir(dir_.c_str(), 0700), 0);
    exe_ = tmp_.str() + "/keeper-program";
    testing::writeKeeperProgram(exe_, "test-1");
  }
  void TearDown() override {
    if (dir_.empty()) return;
    testing::stopTestKeeper(dir_);
    if (inproc_.joinable()) inproc_.join();
  }

  KeepOptions opts(const std::string& version = "test-1") {
    return testing::keepTestOptions(dir_, exe_, version, log_);
  }

  // Runs a keeper of the given version in this process.
  void runKeeperHere(const std::string& version) {
    KeeperOptions o;
    o.Dir = dir_;
    o.Version = version;
    o.PeerOK = testing::uidPeerCheck();
    o.Tick = 100ms;
    auto started = std::make_shared<std::promise<void>>();
    auto fut = started->get_future();
    o.Logf = [started, once = std::make_shared<std::once_flag>()](const std::string& line) {
      if (line.starts_with("event=keeper_start ")) std::call_once(*once, [&] { started->set_value(); });
    };
    inproc_ = std::jthread([o] { (void)RunKeeper(o); });
    ASSERT_EQ(fut.wait_for(10s), std::future_status::ready);
  }

  testsupport::TempDir tmp_;
  testsupport::ScopedEnv shell_{"SHELL", "/bin/sh"};
  std::string dir_, exe_;
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  std::jthread inproc_;
};

TEST_F(KeepClientTest, StartsAKeeperAndRunsShellsInIt) {
  auto c = EnsureKeeper(opts());
  ASSERT_TRUE(c) << c.error();
  EXPECT_TRUE(log_->has("event=keeper_started pid="));
  EXPECT_EQ((*c)->Hello().T, "hello");
  EXPECT_EQ((*c)->Hello().Version, "test-1");
  EXPECT_EQ((*c)->Hello().Entries, 0);

  auto p = (*c)->Spawn("one", 100, 30, "", {"PS1=$ "}, {"MG_MARK=kept"});
  ASSERT_TRUE(p) << p.error();
  auto* kp = asKeptProcess(*p);
  ASSERT_NE(kp, nullptr);
  EXPECT_TRUE(processAlive((*p)->Pid()));
  ASSERT_TRUE(writeText(**p, "echo \"[$MG_MARK $MOSSGATE_TERM_SESSION $$ $(stty size)]\"\n"));
  const std::string want = "[kept one " + std::to_string((*p)->Pid()) + " 30 100]";
  EXPECT_NE(readUntil(**p, want).find(want), std::string::npos);

  ASSERT_TRUE((*p)->Resize(90, 20));
  ASSERT_TRUE(writeText(**p, "echo \"<$(stty size)>\"\n"));
  EXPECT_NE(readUntil(**p, "<20 90>").find("<20 90>"), std::string::npos);

  // The state record travels to the keeper and comes back with the list.
  ASSERT_TRUE(kp->KeepPut(base::asBytes("state-1")));
  auto listed = (*c)->List();
  ASSERT_TRUE(listed) << listed.error();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].Name, "one");
  EXPECT_EQ((*listed)[0].Cols, 100);
  EXPECT_EQ((*listed)[0].Rows, 30);
  EXPECT_EQ(base::toText((*listed)[0].State), "state-1");
  EXPECT_EQ((*listed)[0].Proc->Pid(), (*p)->Pid());

  ASSERT_TRUE(writeText(**p, "exit 7\n"));
  EXPECT_EQ((*p)->Wait(), 7);
  EXPECT_EQ((*p)->Wait(), 7);
  EXPECT_TRUE((*p)->Close());
  (void)(*listed)[0].Proc->Close();
  // Closed after its exit: the keeper forgets the shell.
  auto after = (*c)->List();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->empty());
}

// No thread waits for a started keeper: ReapKeepers leaves a running one alone and,
// once it has exited, collects it, so that no zombie remains (kill(pid, 0) still
// answers for a zombie).
TEST_F(KeepClientTest, AnExitedKeeperIsReapedWithoutWaitingForIt) {
  auto c = EnsureKeeper(opts());
  ASSERT_TRUE(c) << c.error();
  int pid = 0;
  for (const std::string& l : log_->lines())
    if (l.starts_with("event=keeper_started pid=")) pid = std::stoi(l.substr(l.find('=', 14) + 1));
  ASSERT_GT(pid, 1);
  ReapKeepers();
  EXPECT_TRUE(processAlive(pid)) << "a running keeper is not waited for";

  (*c)->Close();
  c->reset();
  testing::stopTestKeeper(dir_);
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool gone = false;
  while (!gone && std::chrono::steady_clock::now() < until) {
    ReapKeepers();
    gone = ::kill(pid, 0) != 0 && errno == ESRCH;
    if (!gone) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(gone) << "the exited keeper stays a zombie";
}

TEST_F(KeepClientTest, PauseEndsABlockedReadOnce) {
  auto c = EnsureKeeper(opts());
  ASSERT_TRUE(c) << c.error();
  auto p = (*c)->Spawn("quiet", 80, 24, "", {"PS1=$ "}, {});
  ASSERT_TRUE(p) << p.error();
  auto* kp = asKeptProcess(*p);
  ASSERT_TRUE(dynamic_cast<keptProc*>(kp)->pollable());
  ASSERT_TRUE(writeText(**p, "echo ready; sleep 30\n"));
  ASSERT_NE(readUntil(**p, "ready\r\n").find("ready\r\n"), std::string::npos);

  auto reader = std::async(std::launch::async, [&] {
    std::vector<std::uint8_t> buf(4096);
    for (;;) {
      auto r = (*p)->Read(buf);
      if (!r) return r.error();
    }
  });
  EXPECT_FALSE(kp->ReadStopped()->done());
  ASSERT_TRUE(kp->PauseRead());
  ASSERT_EQ(reader.wait_for(10s), std::future_status::ready);
  auto err = reader.get();
  EXPECT_TRUE(isKeepReadPaused(err));
  EXPECT_EQ(err.message(), "keeper: reads paused for a handoff");
  EXPECT_TRUE(kp->ReadStopped()->done());
  // Later reads stop at once; the shell is untouched.
  std::vector<std::uint8_t> buf(16);
  auto again = (*p)->Read(buf);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isKeepReadPaused(again.error()));
  EXPECT_TRUE(processAlive((*p)->Pid()));

  (*p)->Kill();
  EXPECT_NE((*p)->Wait(), 0);
  (void)(*p)->Close();
}

// A released shell is the next daemon's: a Wait in progress returns at once, whether
// the link lives or is lost, Kill leaves the shell alone, and Close keeps it listed.
TEST_F(KeepClientTest, ReleaseLetsGoOfTheShellWithoutEndingIt) {
  auto c = EnsureKeeper(opts());
  ASSERT_TRUE(c) << c.error();
  auto live = (*c)->Spawn("given", 80, 24, "", {"PS1=$ "}, {});
  ASSERT_TRUE(live) << live.error();
  auto lost = (*c)->Spawn("lost", 80, 24, "", {"PS1=$ "}, {});
  ASSERT_TRUE(lost) << lost.error();
  auto waitLive = std::async(std::launch::async, [&] { return (*live)->Wait(); });
  auto waitLost = std::async(std::launch::async, [&] { return (*lost)->Wait(); });
  EXPECT_EQ(waitLive.wait_for(200ms), std::future_status::timeout);

  asKeptProcess(*live)->Release();
  ASSERT_EQ(waitLive.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waitLive.get(), keptProc::kReleasedCode);
  EXPECT_TRUE(asKeptProcess(*live)->Released());
  (*live)->Kill();
  EXPECT_TRUE((*live)->Close());

  // Released after the link was lost, while the wait watches the pid.
  auto other = EnsureKeeper(opts());  // a second host connection keeps the keeper's table
  ASSERT_TRUE(other) << other.error();
  (*c)->Close();
  EXPECT_EQ(waitLost.wait_for(700ms), std::future_status::timeout);
  asKeptProcess(*lost)->Release();
  ASSERT_EQ(waitLost.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waitLost.get(), keptProc::kReleasedCode);

  EXPECT_TRUE(processAlive((*live)->Pid()));
  EXPECT_TRUE(processAlive((*lost)->Pid()));
  auto listed = (*other)->List();
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->size(), 2u);
  for (auto& k : *listed) {
    k.Proc->Kill();
    (void)k.Proc->Wait();
    (void)k.Proc->Close();
  }
}

TEST_F(KeepClientTest, ReplacesAnIdleKeeperOfAnotherVersion) {
  runKeeperHere("0.0.1");
  auto c = EnsureKeeper(opts());
  ASSERT_TRUE(c) << c.error() << "\n" << log_->text();
  EXPECT_TRUE(log_->has("event=keeper_replace old_version=0.0.1 old_proto=1")) << log_->text();
  EXPECT_TRUE(log_->has("event=keeper_started pid="));
  EXPECT_EQ((*c)->Hello().Version, "test-1");
  inproc_.join();  // the old keeper has quit
}

TEST_F(KeepClientTest, KeepsAKeeperOfAnotherVersionThatHoldsShells) {
  runKeeperHere("0.0.1");
  ProcessPtr held;
  {
    auto first = KeepClient::dial(opts("0.0.1"), false);
    ASSERT_TRUE(first) << first.error();
    auto p = (*first)->Spawn("held", 80, 24, "", {}, {});
    ASSERT_TRUE(p) << p.error();
    held = *p;
  }
  auto c = EnsureKeeper(opts());
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->Hello().Version, "0.0.1");
  EXPECT_EQ((*c)->Hello().Entries, 1);
  EXPECT_FALSE(log_->has("event=keeper_replace"));
  EXPECT_FALSE(log_->has("event=keeper_started"));
  ASSERT_TRUE((*c)->KillAll());
}

TEST_F(KeepClientTest, RefusesAKeeperOfAnotherProtocolThatHoldsShells) {
  ScriptedKeeper k(dir_, [](keepConn& conn) {
    auto hello = conn.recv(Clock::now() + 10s);
    if (!hello) return;
    keepMsg h = msgOf("hello");
    h.Proto = 2;
    h.Version = "7.0.0";
    h.Entries = 1;
    h.Pid = 4242;
    (void)conn.send(-1, h);
  });
  auto c = EnsureKeeper(opts());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), "keeper: protocol 2 holds 1 shells (this host speaks 1)");
  EXPECT_TRUE(log_->has("event=keeper_link_lost"));
}

// The keeper reports a shell's exit before the client has built its process: the code
// waits in the client and reaches Wait; Kill right after an exit still ends what the
// shell left in its session, long after it does nothing.
TEST_F(KeepClientTest, EarlyExitNoticeReachesWaitAndKillRespectsTheExitAge) {
  // A stand-in shell: a session leader of its own whose session lingers.
  auto startLeader = [] {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      char arg0[] = "sleep", arg1[] = "60";
      char* argv[] = {arg0, arg1, nullptr};
      ::execvp("sleep", argv);
      ::_exit(127);
    }
    return pid;
  };
  const pid_t leader = startLeader();
  ASSERT_GT(leader, 0);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  OwnedFd mfd(master), sfd(slave);

  ScriptedKeeper k(dir_, [&](keepConn& conn) {
    auto hello = conn.recv(Clock::now() + 10s);
    if (!hello) return;
    keepMsg h = msgOf("hello");
    h.Proto = 1;
    h.Version = "test-1";
    h.Pid = 1;
    (void)conn.send(-1, h);
    auto spawn = conn.recv(Clock::now() + 10s);
    if (!spawn) return;
    keepMsg ex = msgOf("exit");
    ex.Kid = 5;
    ex.Code = 3;
    (void)conn.send(-1, ex);
    keepMsg sp = msgOf("spawned");
    sp.Kid = 5;
    sp.Pid = leader;
    (void)conn.send(mfd.get(), sp);
  });
  auto c = EnsureKeeper(opts());
  ASSERT_TRUE(c) << c.error();
  auto p = (*c)->Spawn("early", 80, 24, "", {}, {});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->Pid(), leader);
  EXPECT_EQ((*p)->Wait(), 3);
  // The exit is fresh: Kill still ends the session's leftovers.
  (*p)->Kill();
  int st = 0;
  EXPECT_EQ(::waitpid(leader, &st, 0), leader);

  // A shell listed as exited long ago: Kill leaves its pid alone.
  const pid_t other = startLeader();
  ASSERT_GT(other, 0);
  int m2 = -1, s2 = -1;
  ASSERT_EQ(::openpty(&m2, &s2, nullptr, nullptr, nullptr), 0);
  OwnedFd s2fd(s2);
  auto ch = std::make_shared<base::Channel<int>>(1);
  keptProc old(*c, 9, other, OwnedFd(m2), ch, /*exited=*/true, 0);
  EXPECT_EQ(old.Wait(), 0);
  old.Kill();
  EXPECT_EQ(::waitpid(other, &st, WNOHANG), 0);  // still running
  ::kill(other, SIGKILL);
  ::waitpid(other, &st, 0);
}

TEST_F(KeepClientTest, LinkFallsBackToDirectShells) {
  // A keeper that cannot start: the link says so and starts shells itself.
  auto o = opts();
  o.Exe = tmp_.str() + "/no-such-program";
  auto link = std::make_shared<KeepLink>(o, nullptr);
  auto spawn = link->EnvSpawner({"PS1=$ "});
  auto p = spawn("direct", 0, 80, 24, {"MG_MARK=direct"});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(asKeptProcess(*p), nullptr);
  EXPECT_TRUE(log_->has("event=keeper_unavailable err=\"fork/exec ")) << log_->text();
  ASSERT_TRUE(writeText(**p, "echo \"[$MG_MARK]\"\n"));
  EXPECT_NE(readUntil(**p, "[direct]").find("[direct]"), std::string::npos);
  (*p)->Kill();
  (void)(*p)->Wait();
  (void)(*p)->Close();
  // The next attempt waits for the retry pause.
  EXPECT_EQ(link->Client(), nullptr);
  EXPECT_EQ(log_->count("event=keeper_unavailable"), 1);

  // A running keeper that refuses a spawn: the shell starts directly all the same.
  auto c = EnsureKeeper(opts());
  ASSERT_TRUE(c) << c.error();
  auto link2 = std::make_shared<KeepLink>(opts(), *c);
  auto at = link2->AtSpawner({});
  auto q = at(std::string(33, 'x'), 80, 24, {}, tmp_.str());
  ASSERT_TRUE(q) << q.error();
  EXPECT_EQ(asKeptProcess(*q), nullptr);
  EXPECT_TRUE(log_->has("event=keeper_spawn_failed err=\"keeper: bad spawn: name\" fallback=direct"))
      << log_->text();
  (*q)->Kill();
  (void)(*q)->Wait();
  (void)(*q)->Close();

  // Through the keeper when it works.
  auto r = link2->Spawner({})("kept", 0, 80, 24);
  ASSERT_TRUE(r) << r.error();
  EXPECT_NE(asKeptProcess(*r), nullptr);
  (*r)->Kill();
  (void)(*r)->Wait();
  (void)(*r)->Close();
}

TEST_F(KeepClientTest, LostLinkLearnsTheShellsEndFromItsPid) {
  auto c = EnsureKeeper(opts());
  ASSERT_TRUE(c) << c.error();
  auto p = (*c)->Spawn("lost", 80, 24, "", {"PS1=$ "}, {});
  ASSERT_TRUE(p) << p.error();
  auto waited = std::async(std::launch::async, [&] { return (*p)->Wait(); });
  (*c)->Close();
  EXPECT_TRUE(log_->has("event=keeper_link_lost"));
  // Requests of a dead client fail at once.
  auto l = (*c)->List();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "keeper: connection lost");
  EXPECT_EQ(waited.wait_for(1s), std::future_status::timeout);  // the shell still runs
  killSessionOf((*p)->Pid());
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waited.get(), 255);
  (void)(*p)->Close();
}

TEST_F(KeepClientTest, LinkReplacesALostClient) {
  auto c = EnsureKeeper(opts());
  ASSERT_TRUE(c) << c.error();
  auto link = std::make_shared<KeepLink>(opts(), *c);
  EXPECT_EQ(link->Client(), *c);
  (*c)->Close();
  auto again = link->Client();
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again, *c);
  EXPECT_FALSE(again->Dead()->done());
  EXPECT_EQ(log_->count("event=keeper_started"), 1);  // the keeper was still there
  auto p = link->Spawner({})("after", 0, 80, 24);
  ASSERT_TRUE(p) << p.error();
  EXPECT_NE(asKeptProcess(*p), nullptr);
  (*p)->Kill();
  (void)(*p)->Wait();
  (void)(*p)->Close();
}

TEST(KeepClientFunctions, ReplaceDecisionAndLiveness) {
  struct Case {
    int proto;
    std::string version;
    int entries;
    bool replace;
  } cases[] = {
      {1, "0.3.45", 0, false}, {1, "0.3.44", 0, true}, {2, "0.3.45", 0, true},
      {1, "0.3.44", 3, false}, {2, "0.3.44", 1, false},
  };
  for (const auto& c : cases) {
    keepMsg h;
    h.T = "hello";
    h.Proto = c.proto;
    h.Version = c.version;
    h.Entries = c.entries;
    EXPECT_EQ(keepShouldReplace(h, "0.3.45"), c.replace)
        << c.proto << " " << c.version << " " << c.entries;
  }
  EXPECT_FALSE(processAlive(0));
  EXPECT_FALSE(processAlive(1));
  EXPECT_TRUE(processAlive(::getpid()));
  KeepOptions o;
  o.Exe = "relative/keeper";
  EXPECT_EQ(startKeeperProcess(o).error(), "keeper: no absolute binary path");
}

}  // namespace
}  // namespace mossgate::termhost
