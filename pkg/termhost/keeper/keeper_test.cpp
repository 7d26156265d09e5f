// The keeper run in-process on a private directory, driven over its real socket by a
// test host, with real shells on real pseudo-terminals. Durations are shortened through
// the keeper's settings.
#include "pkg/termhost/keeper/keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/termhost/keeper/keep_unix.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

keepMsg msgOf(std::string t) {
  keepMsg m;
  m.T = std::move(t);
  return m;
}

keepMsg spawnMsg(std::string name, std::vector<std::string> argv = {"/bin/sh"}) {
  keepMsg m = msgOf("spawn");
  m.Name = std::move(name);
  m.Cols = 80;
  m.Rows = 24;
  m.Argv = std::move(argv);
  m.Env = {"PATH=/usr/bin:/bin", "TERM=dumb", "PS1=$ "};
  return m;
}

// Reads fd until text appears; the bytes read so far on failure.
std::expected<std::string, std::string> readUntil(int fd, std::string_view text,
                                                  std::chrono::milliseconds limit = 10s) {
  std::string got;
  auto until = Clock::now() + limit;
  while (got.find(text) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return std::unexpected(got);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) got.append(buf, static_cast<std::size_t>(n));
    else if (n == 0 || (errno != EAGAIN && errno != EINTR)) return std::unexpected(got);
  }
  return got;
}

// A host (or peeking) connection of the test.
class TestHost {
 public:
  static std::unique_ptr<TestHost> connect(const std::string& dir, bool peek = false) {
    auto c = keepDial(dir);
    if (!c) return nullptr;
    auto h = std::unique_ptr<TestHost>(new TestHost(std::move(*c)));
    keepMsg hello = msgOf("hello");
    hello.Proto = 1;
    hello.Version = "test";
    hello.Peek = peek;
    auto r = h->request(hello);
    if (!r || r->msg.T != "hello") return nullptr;
    h->hello = r->msg;
    return h;
  }

  // Sends m and returns the next answer that is not an "exit" notice (those are kept).
  std::expected<keepRecv, std::string> request(const keepMsg& m, int fd = -1) {
    if (auto s = conn->send(fd, m); !s) return std::unexpected(s.error());
    return next();
  }
  std::expected<keepRecv, std::string> next(std::chrono::milliseconds limit = 15s) {
    for (;;) {
      auto r = conn->recv(Clock::now() + limit);
      if (!r || r->msg.T != "exit") return r;
      exits.push_back(r->msg);
    }
  }
  // Waits for the "exit" notice of kid.
  std::optional<keepMsg> exitOf(std::uint64_t kid, std::chrono::milliseconds limit = 15s) {
    auto until = Clock::now() + limit;
    for (;;) {
      for (auto& e : exits)
        if (e.Kid == kid) return e;
      auto r = conn->recv(until);
      if (!r) return std::nullopt;
      if (r->msg.T == "exit") exits.push_back(r->msg);
    }
  }
  std::vector<keepRecv> list() {
    std::vector<keepRecv> out;
    auto r = request(msgOf("list"));
    while (r && r->msg.T == "entry") {
      out.push_back(std::move(*r));
      r = next();
    }
    EXPECT_TRUE(r && r->msg.T == "end");
    return out;
  }

  std::unique_ptr<keepConn> conn;
  keepMsg hello;
  std::vector<keepMsg> exits;

 private:
  explicit TestHost(std::unique_ptr<keepConn> c) : conn(std::move(c)) {}
};

class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() == 0) GTEST_SKIP() << "the keeper refuses root; these tests run as a normal user";
    dir = tmp.str() + "/state";
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  }

  void TearDown() override {
    if (!runner.joinable()) return;
    if (!returned.load()) stopKeeper();
    runner.join();
  }

  KeeperOptions options() {
    KeeperOptions o;
    o.Dir = dir;
    o.Version = "9.9.9";
    o.PeerOK = [](int) -> std::expected<void, std::string> { return {}; };
    o.Logf = [this](const std::string& line) {
      std::lock_guard lk(logMu);
      logs.push_back(line);
    };
    return o;
  }

  // Runs the keeper in a thread and waits until it listens.
  void start(KeeperOptions o) {
    runner = std::jthread([this, o] {
      auto r = RunKeeper(o);
      {
        std::lock_guard lk(logMu);
        result = r;
      }
      returned.store(true);
    });
    auto until = Clock::now() + 10s;
    while (Clock::now() < until && !returned.load()) {
      if (hasLog("event=keeper_start")) return;
      std::this_thread::sleep_for(5ms);
    }
    FAIL() << "keeper did not start";
  }
  void start() { start(options()); }

  bool waitReturned(std::chrono::milliseconds limit = 15s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until)
      if (returned.load()) return true;
      else std::this_thread::sleep_for(5ms);
    return returned.load();
  }

  // Ends every shell and asks the keeper to quit until it does.
  void stopKeeper() {
    auto until = Clock::now() + 20s;
    while (Clock::now() < until && !returned.load()) {
      {
        auto h = TestHost::connect(dir);
        if (h) (void)h->request(msgOf("killall"));
      }
      std::this_thread::sleep_for(50ms);
      auto h = TestHost::connect(dir);
      if (h) {
        auto r = h->request(msgOf("quit"));
        if (r && r->msg.T == "ok") break;
      }
    }
    ASSERT_TRUE(waitReturned());
  }

  bool hasLog(std::string_view prefix) {
    std::lock_guard lk(logMu);
    for (auto& l : logs)
      if (l.starts_with(prefix)) return true;
    return false;
  }
  bool waitLog(std::string_view prefix, std::chrono::milliseconds limit = 15s) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until)
      if (hasLog(prefix)) return true;
      else std::this_thread::sleep_for(5ms);
    return hasLog(prefix);
  }
  std::vector<std::string> logLines() {
    std::lock_guard lk(logMu);
    return logs;
  }

  testsupport::TempDir tmp;
  std::string dir;
  std::mutex logMu;
  std::vector<std::string> logs;
  std::optional<std::expected<void, std::string>> result;
  std::atomic<bool> returned{false};
  std::jthread runner;
};

TEST_F(KeeperTest, SpawnsAShellAndHandsOverItsTerminal) {
  start();
  struct stat st {};
  ASSERT_EQ(::stat(KeepSocketPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(KeepLockPath(dir).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto h = TestHost::connect(dir);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->hello.Proto, 1);
  EXPECT_EQ(h->hello.Version, "9.9.9");
  EXPECT_EQ(h->hello.Entries, 0);
  EXPECT_EQ(h->hello.Pid, ::getpid());

  auto r = h->request(spawnMsg("main"));
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->msg.T, "spawned") << r->msg.Err;
  EXPECT_EQ(r->msg.Kid, 1u);
  EXPECT_GT(r->msg.Pid, 1);
  ASSERT_TRUE(r->fd.valid());
  EXPECT_EQ(::fcntl(r->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const std::uint64_t kid = r->msg.Kid;
  std::string cmd = "echo $((6*7))\n";
  ASSERT_EQ(::write(r->fd.get(), cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  auto out = readUntil(r->fd.get(), "42\r\n");
  EXPECT_TRUE(out) << (out ? std::string() : out.error());

  // The record stored for the shell comes back with a working duplicate of its master.
  keepMsg put = msgOf("put");
  put.Kid = kid;
  put.State = base::toBytes("snapshot");
  auto ok = h->request(put);
  ASSERT_TRUE(ok && ok->msg.T == "ok");
  auto entries = h->list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg.Kid, kid);
  EXPECT_EQ(entries[0].msg.Pid, r->msg.Pid);
  EXPECT_EQ(entries[0].msg.Name, "main");
  EXPECT_EQ(entries[0].msg.Cols, 80);
  EXPECT_EQ(entries[0].msg.Rows, 24);
  EXPECT_FALSE(entries[0].msg.Exited);
  EXPECT_EQ(base::toText(entries[0].msg.State), "snapshot");
  ASSERT_TRUE(entries[0].fd.valid());
  cmd = "echo $((7*8)); exit 3\n";
  ASSERT_EQ(::write(entries[0].fd.get(), cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  EXPECT_TRUE(readUntil(r->fd.get(), "56\r\n"));

  // The exit is reported; the entry stays, exited, until the host forgets it.
  auto ex = h->exitOf(kid);
  ASSERT_TRUE(ex);
  EXPECT_EQ(ex->Code, 3);
  entries = h->list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries[0].msg.Exited);
  EXPECT_EQ(entries[0].msg.Code, 3);
  keepMsg forget = msgOf("forget");
  forget.Kid = kid;
  ASSERT_EQ(h->request(forget)->msg.T, "ok");
  ASSERT_EQ(h->request(forget)->msg.T, "ok");  // also for a shell it no longer holds
  EXPECT_TRUE(h->list().empty());
  EXPECT_TRUE(hasLog("event=keeper_spawn kid=1 pid=" + std::to_string(r->msg.Pid) + " name=main"));
  EXPECT_TRUE(hasLog("event=keeper_exit_shell kid=1 code=3"));

  // The next shell gets the next kid.
  auto r2 = h->request(spawnMsg("second"));
  ASSERT_TRUE(r2 && r2->msg.T == "spawned");
  EXPECT_EQ(r2->msg.Kid, 2u);
}

TEST_F(KeeperTest, AnswersRequestErrors) {
  start();
  auto h = TestHost::connect(dir);
  ASSERT_TRUE(h);
  struct Case {
    const char* what;
    keepMsg msg;
    const char* err;
  };
  keepMsg badName = spawnMsg("a.b");
  keepMsg badSize = spawnMsg("a");
  badSize.Rows = 501;
  keepMsg relArgv = spawnMsg("a", {"sh"});
  keepMsg relDir = spawnMsg("a");
  relDir.Dir = "tmp";
  keepMsg manyEnv = spawnMsg("a");
  manyEnv.Env.assign(1025, "A=b");
  keepMsg missing = spawnMsg("a", {"/nonexistent/shell"});
  keepMsg badCwd = spawnMsg("a");
  badCwd.Dir = "/nonexistent/dir";
  keepMsg putNone = msgOf("put");
  putNone.Kid = 77;
  std::vector<Case> cases = {
      {"bad name", badName, "bad spawn: name"},
      {"bad size", badSize, "bad spawn: size"},
      {"relative argv", relArgv, "bad spawn: argv"},
      {"relative dir", relDir, "bad spawn: dir"},
      {"too many env", manyEnv, "bad spawn: env"},
      {"missing program", missing,
       "spawn: fork/exec /nonexistent/shell: No such file or directory"},
      {"missing dir", badCwd, "spawn: chdir /nonexistent/dir: No such file or directory"},
      {"put unknown kid", putNone, "no such shell"},
      {"unknown type", msgOf("spawned"), "unknown request"},
      {"unknown type 2", msgOf("frobnicate"), "unknown request"},
  };
  for (auto& c : cases) {
    auto r = h->request(c.msg);
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(r->msg.T, "err") << c.what;
    EXPECT_EQ(r->msg.Err, c.err) << c.what;
    EXPECT_FALSE(r->fd.valid()) << c.what;
  }
  EXPECT_TRUE(h->list().empty());  // no failed spawn left an entry
}

TEST_F(KeeperTest, StateRecordLimit) {
  start();
  auto h = TestHost::connect(dir);
  ASSERT_TRUE(h);
  auto r = h->request(spawnMsg("s"));
  ASSERT_TRUE(r && r->msg.T == "spawned");
  keepMsg put = msgOf("put");
  put.Kid = r->msg.Kid;
  put.State.assign(kKeepMaxState, 'x');
  auto ok = h->request(put);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->msg.T, "ok");
  put.State.push_back('y');
  auto tooBig = h->request(put);
  ASSERT_TRUE(tooBig) << tooBig.error();
  EXPECT_EQ(tooBig->msg.Err, "state too large");
  auto entries = h->list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg.State.size(), kKeepMaxState);  // the earlier record stays
}

TEST_F(KeeperTest, HoldsAtMostThirtyTwoShells) {
  start();
  auto h = TestHost::connect(dir);
  ASSERT_TRUE(h);
  for (int i = 0; i < 32; ++i) {
    auto r = h->request(spawnMsg("s" + std::to_string(i), {"/bin/cat"}));
    ASSERT_TRUE(r && r->msg.T == "spawned") << i;
  }
  auto r = h->request(spawnMsg("s32", {"/bin/cat"}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->msg.T, "err");
  EXPECT_EQ(r->msg.Err, "too many shells");
  EXPECT_EQ(h->list().size(), 32u);

  // killall ends them all; each exit is reported.
  ASSERT_EQ(h->request(msgOf("killall"))->msg.T, "ok");
  EXPECT_TRUE(hasLog("event=keeper_killall count=32"));
  for (std::uint64_t kid = 1; kid <= 32; ++kid) {
    auto e = h->exitOf(kid);
    ASSERT_TRUE(e) << kid;
    EXPECT_EQ(e->Code, 128 + SIGHUP) << kid;
  }
}

TEST_F(KeeperTest, QuitOnlyWithoutShells) {
  start();
  auto h = TestHost::connect(dir);
  ASSERT_TRUE(h);
  auto r = h->request(spawnMsg("one"));
  ASSERT_TRUE(r && r->msg.T == "spawned");
  auto busy = h->request(msgOf("quit"));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->msg.Err, "busy");
  // Still serving.
  EXPECT_EQ(h->list().size(), 1u);
  keepMsg forget = msgOf("forget");
  forget.Kid = r->msg.Kid;
  ASSERT_EQ(h->request(forget)->msg.T, "ok");
  auto ok = h->request(msgOf("quit"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->msg.T, "ok");
  ASSERT_TRUE(waitReturned());
  ASSERT_TRUE(result && result->has_value());
  auto lines = logLines();
  EXPECT_TRUE(hasLog("event=keeper_quit"));
  EXPECT_EQ(lines.back(), "event=keeper_exit");
  EXPECT_FALSE(std::filesystem::exists(KeepSocketPath(dir)));
  // The forgotten shell still runs, left alone; end it here.
  ::kill(-r->msg.Pid, SIGKILL);
}

TEST_F(KeeperTest, NewHostReplacesTheOldOneAndShellsStay) {
  start();
  auto a = TestHost::connect(dir);
  ASSERT_TRUE(a);
  auto r = a->request(spawnMsg("kept"));
  ASSERT_TRUE(r && r->msg.T == "spawned");
  auto b = TestHost::connect(dir);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->hello.Entries, 1);
  auto gone = a->conn->recv(Clock::now() + 10s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "EOF");
  auto entries = b->list();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].msg.Name, "kept");
  EXPECT_TRUE(hasLog("event=keeper_host_replaced"));
  // The replaced host's end does not count as a disconnect of the current host.
  EXPECT_FALSE(hasLog("event=keeper_host_disconnected"));
  b.reset();
  EXPECT_TRUE(waitLog("event=keeper_host_disconnected shells=1"));
}

TEST_F(KeeperTest, PeeksAndBadFirstMessagesLeaveTheHostAlone) {
  setKeeperFirstMessageWaitForTesting(200ms);
  start();
  auto h = TestHost::connect(dir);
  ASSERT_TRUE(h);
  ASSERT_TRUE(h->request(spawnMsg("x"))->fd.valid());

  auto peek = TestHost::connect(dir, true);
  ASSERT_TRUE(peek);
  EXPECT_EQ(peek->hello.Entries, 1);
  EXPECT_FALSE(peek->conn->recv(Clock::now() + 10s));  // closed after the hello

  // A first message other than hello: closed without a reply.
  auto odd = keepDial(dir);
  ASSERT_TRUE(odd);
  ASSERT_TRUE((*odd)->send(-1, msgOf("list")));
  auto none = (*odd)->recv(Clock::now() + 10s);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "EOF");

  // A connection that says nothing is closed at the first-message deadline.
  auto silent = keepDial(dir);
  ASSERT_TRUE(silent);
  auto closed = (*silent)->recv(Clock::now() + 10s);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error(), "EOF");
  setKeeperFirstMessageWaitForTesting(10s);

  // The host was never disturbed.
  EXPECT_EQ(h->list().size(), 1u);
  auto lines = logLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "event=keeper_host_connected"), 1);
}

TEST_F(KeeperTest, RefusedPeersAreClosed) {
  auto o = options();
  o.PeerOK = [](int fd) -> std::expected<void, std::string> {
    auto uid = keepPeerUID(fd);
    if (!uid) return std::unexpected(uid.error());
    return std::unexpected("peer uid " + std::to_string(*uid));
  };
  o.Tick = 10ms;
  o.IdleExit = 500ms;
  start(o);
  auto c = keepDial(dir);
  ASSERT_TRUE(c);
  (void)(*c)->send(-1, msgOf("hello"));
  auto r = (*c)->recv(Clock::now() + 10s);
  EXPECT_FALSE(r);
  EXPECT_TRUE(waitLog("event=keeper_peer_refused err=\"peer uid " + std::to_string(::geteuid()) +
                      "\""));
  EXPECT_FALSE(hasLog("event=keeper_host_connected"));
  // Nobody can reach it now; it ends by the idle rule.
  EXPECT_TRUE(waitReturned());
}

TEST_F(KeeperTest, SecondKeeperForTheDirectoryStepsAside) {
  start();
  auto o = options();
  o.Logf = nullptr;
  auto second = RunKeeper(o);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), kKeeperAnotherRuns);
  auto h = TestHost::connect(dir);
  ASSERT_TRUE(h);  // the first still serves its socket
  EXPECT_EQ(h->hello.Pid, ::getpid());
}

TEST_F(KeeperTest, RefusesDirectoriesThatAreNotPrivate) {
  std::string open = tmp.str() + "/open";
  ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  std::string link = tmp.str() + "/link";
  ASSERT_EQ(::symlink(dir.c_str(), link.c_str()), 0);
  std::string file = tmp.str() + "/file";
  ASSERT_EQ(::close(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)), 0);
  for (const auto& d : {open, link, file}) {
    auto o = options();
    o.Dir = d;
    auto r = RunKeeper(o);
    ASSERT_FALSE(r) << d;
    EXPECT_EQ(r.error(), "keeper: " + d + " must be this user's directory with mode 0700");
  }
  auto o = options();
  o.Dir = tmp.str() + "/missing";
  auto r = RunKeeper(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "lstat " + o.Dir + ": no such file or directory");
  o = options();
  o.PeerOK = nullptr;
  EXPECT_EQ(RunKeeper(o).error(), "keeper: no peer check");
  EXPECT_TRUE(logLines().empty());
}

TEST_F(KeeperTest, ExitsWhenIdleWithoutShellsOrHost) {
  auto o = options();
  o.Tick = 10ms;
  o.IdleExit = 300ms;
  start(o);
  // A host keeps it alive past the idle time.
  {
    auto h = TestHost::connect(dir);
    ASSERT_TRUE(h);
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(returned.load());
  }
  ASSERT_TRUE(waitReturned());
  ASSERT_TRUE(result && result->has_value());
  EXPECT_TRUE(hasLog("event=keeper_host_disconnected shells=0"));
  EXPECT_EQ(logLines().back(), "event=keeper_exit");
}

TEST_F(KeeperTest, EndsOrphanedShellsAndThenExits) {
  auto o = options();
  o.Tick = 10ms;
  o.OrphanAfter = 400ms;
  o.IdleExit = 1h;
  start(o);
  int pid = 0;
  {
    auto h = TestHost::connect(dir);
    ASSERT_TRUE(h);
    // A shell with a child in its session that ignores the hang-up and fills the
    // terminal with output nobody reads.
    auto r = h->request(spawnMsg("o", {"/bin/sh", "-c", "trap '' HUP; yes & wait"}));
    ASSERT_TRUE(r && r->msg.T == "spawned");
    pid = r->msg.Pid;
  }
  EXPECT_TRUE(waitLog("event=keeper_host_disconnected shells=1"));
  ASSERT_TRUE(waitReturned(20s));
  ASSERT_TRUE(result && result->has_value());
  EXPECT_TRUE(hasLog("event=keeper_orphans_ended count=1 no_host_s="));
  EXPECT_TRUE(hasLog("event=keeper_exit_shell kid=1 code="));
  EXPECT_EQ(::kill(pid, 0), -1);  // reaped, gone
}

TEST_F(KeeperTest, ExitWithoutHostRemovesTheEntry) {
  start();
  std::uint64_t kid;
  int fdCopy;
  {
    auto h = TestHost::connect(dir);
    ASSERT_TRUE(h);
    auto r = h->request(spawnMsg("gone", {"/bin/sh", "-c", "read x; exit 5"}));
    ASSERT_TRUE(r && r->msg.T == "spawned");
    kid = r->msg.Kid;
    fdCopy = r->fd.release();
  }
  OwnedFd master(fdCopy);
  ASSERT_TRUE(waitLog("event=keeper_host_disconnected shells=1"));
  ASSERT_EQ(::write(master.get(), "\n", 1), 1);
  ASSERT_TRUE(waitLog("event=keeper_exit_shell kid=" + std::to_string(kid) + " code=5"));
  auto h = TestHost::connect(dir);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->hello.Entries, 0);
  EXPECT_TRUE(h->exits.empty());
}

}  // namespace
}  // namespace mossgate::termhost
