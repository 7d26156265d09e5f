#include "pkg/deskagent/agent/link.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/base/fd.h"
#include "pkg/deskagent/core/wire.h"
#include "pkg/deskhost/agentsock/server.h"
#include "test/support/tempdir.h"
#include "test/support/wait.h"

namespace mossgate::deskagent {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;

// The link's lines, gathered from its thread.
class Lines {
 public:
  LinkLog fn() {
    return [this](std::string_view t) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(t);
    };
  }
  std::vector<std::string> all() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  std::size_t count(std::string_view line) {
    auto l = all();
    return static_cast<std::size_t>(std::count(l.begin(), l.end(), line));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// What the link handed to its callbacks.
struct Seen {
  std::mutex mu;
  int connects = 0;
  std::vector<std::string> reasons;
  std::vector<Command> commands;

  void wire(DaemonLink& link) {
    link.onConnect = [this] {
      std::lock_guard lk(mu);
      ++connects;
    };
    link.onDisconnect = [this](const std::string& r) {
      std::lock_guard lk(mu);
      reasons.push_back(r);
    };
    link.onCommand = [this](const Command& c) {
      std::lock_guard lk(mu);
      commands.push_back(c);
    };
  }
  int connectCount() {
    std::lock_guard lk(mu);
    return connects;
  }
  std::vector<std::string> reasonList() {
    std::lock_guard lk(mu);
    return reasons;
  }
};

// A scripted daemon: a unix listener that the test accepts on and writes raw bytes to.
class Listener {
 public:
  explicit Listener(const std::string& path, mode_t mode = 0600) : path_(path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    EXPECT_LT(path.size(), sizeof a.sun_path);
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
  }
  ~Listener() { ::unlink(path_.c_str()); }

  // Whether a connection waits to be accepted.
  bool pending(std::chrono::milliseconds wait = 0ms) {
    pollfd p{fd_.get(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) == 1;
  }
  base::OwnedFd accept(std::chrono::milliseconds wait = 10s) {
    if (!pending(wait)) return base::OwnedFd();
    return base::OwnedFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  int fd() const { return fd_.get(); }

 private:
  std::string path_;
  base::OwnedFd fd_;
};

base::Bytes rawFrame(std::uint32_t length, std::uint8_t type, std::string_view payload) {
  base::Bytes b(5 + payload.size());
  b[0] = static_cast<std::uint8_t>(length >> 24);
  b[1] = static_cast<std::uint8_t>(length >> 16);
  b[2] = static_cast<std::uint8_t>(length >> 8);
  b[3] = static_cast<std::uint8_t>(length);
  b[4] = type;
  std::copy(payload.begin(), payload.end(), b.begin() + 5);
  return b;
}

void writeAll(int fd, const base::Bytes& b) {
  ASSERT_EQ(::send(fd, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
}

// Reads whatever arrives within wait.
base::Bytes readSome(int fd, std::chrono::milliseconds wait) {
  base::Bytes out;
  pollfd p{fd, POLLIN, 0};
  while (::poll(&p, 1, static_cast<int>(wait.count())) == 1) {
    std::uint8_t buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
    wait = 50ms;
  }
  return out;
}

class LinkTest : public ::testing::Test {
 protected:
  std::string sock() const { return (dir_ / "agent.sock").string(); }
  DaemonLink::Options opts(std::optional<std::string> team = std::nullopt) {
    DaemonLink::Options o;
    o.log = lines_.fn();
    o.clock = &clock_;
    o.requiredTeam = std::move(team);
    return o;
  }

  testsupport::TempDir dir_;
  FakeClock clock_;
  Lines lines_;
};

TEST_F(LinkTest, NoSocketIsSilentAndAttemptsAreTwoSecondsApart) {
  Seen seen;
  DaemonLink link(sock(), opts());
  seen.wire(link);
  link.start();
  clock_.advance(0s);  // returns once the first attempt was made
  clock_.advance(1s);
  Listener l(sock());
  clock_.advance(900ms);
  EXPECT_FALSE(l.pending()) << "an attempt before 2 s had passed";
  EXPECT_TRUE(lines_.all().empty());
  clock_.advance(100ms);
  EXPECT_TRUE(l.pending());
  EXPECT_TRUE(eventually([&] { return seen.connectCount() == 1; }));
  EXPECT_EQ(lines_.all(), std::vector<std::string>{std::string(PeerCode::devWarning)});
}

TEST_F(LinkTest, RefusesASocketThatIsNotPrivateOrNotOurs) {
  struct Case {
    const char* name;
    mode_t mode;
    bool otherOwner;
  };
  const Case cases[] = {{"mode 0666", 0666, false}, {"group readable", 0640, false}, {"another owner", 0600, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.otherOwner && ::geteuid() != 0) continue;  // only root can give a file away
    Lines lines;
    FakeClock clock;
    Listener l(sock(), c.mode);
    if (c.otherOwner) {
      ASSERT_EQ(::chown(sock().c_str(), 65534, 65534), 0);
    }
    DaemonLink::Options o;
    o.log = lines.fn();
    o.clock = &clock;
    DaemonLink link(sock(), o);
    link.start();
    const std::string want = "refusing socket " + sock() + ": not a private socket owned by us";
    clock.advance(0s);  // returns once the first attempt was made
    ASSERT_EQ(lines.count(want), 1u);
    clock.advance(2s);
    EXPECT_EQ(lines.count(want), 2u);
    EXPECT_EQ(lines.all().size(), 2u);
    EXPECT_FALSE(l.pending());
  }
}

TEST_F(LinkTest, BadStreamEndsTheConnectionAndReconnectsTwoSecondsLater) {
  struct Case {
    const char* name;
    base::Bytes bytes;
    std::string reason;
  };
  const Case cases[] = {
      {"length 0", rawFrame(0, 1, ""), "bad frame badFrame"},
      {"length above 8 MiB", rawFrame(8'388'609, 2, ""), "bad frame frameTooBig"},
      {"not a command", rawFrame(8, 1, "{\"x\":1}"), "malformed message"},
      {"no object", rawFrame(4, 1, "[1]"), "malformed message"},
      {"daemon left", {}, "eof"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    DaemonLink::Options o = opts();
    o.clock = &clock;
    Listener l(sock());
    Seen seen;
    DaemonLink link(sock(), o);
    seen.wire(link);
    link.start();
    base::OwnedFd conn = l.accept();
    ASSERT_TRUE(conn.valid());
    ASSERT_TRUE(eventually([&] { return seen.connectCount() == 1; }));
    // A frame of another type before it is skipped.
    writeAll(conn.get(), rawFrame(3, 7, "ab"));
    if (c.bytes.empty())
      conn.reset();
    else
      writeAll(conn.get(), c.bytes);
    ASSERT_TRUE(eventually([&] { return seen.reasonList().size() == 1; }));
    EXPECT_EQ(seen.reasonList()[0], c.reason);
    EXPECT_FALSE(link.connected());
    clock.advance(0s);
    clock.advance(1900ms);
    EXPECT_FALSE(l.pending());
    clock.advance(100ms);
    EXPECT_TRUE(l.accept(0ms).valid());
    EXPECT_TRUE(eventually([&] { return seen.connectCount() == 2; }));
  }
}

TEST_F(LinkTest, CommandsArriveInOrderAcrossReads) {
  Listener l(sock());
  Seen seen;
  DaemonLink link(sock(), opts());
  seen.wire(link);
  link.start();
  base::OwnedFd conn = l.accept();
  ASSERT_TRUE(conn.valid());
  base::Bytes all;
  for (int i = 1; i <= 50; ++i) {
    const std::string p = "{\"t\":\"bitrate\",\"bps\":" + std::to_string(i * 1000) + "}";
    base::Bytes f = rawFrame(static_cast<std::uint32_t>(p.size() + 1), 1, p);
    all.insert(all.end(), f.begin(), f.end());
  }
  // Written in pieces that split frames and their length fields.
  for (std::size_t off = 0; off < all.size(); off += 7) {
    writeAll(conn.get(), base::Bytes(all.begin() + off, all.begin() + std::min(all.size(), off + 7)));
  }
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(seen.mu);
    return seen.commands.size() == 50;
  }));
  std::lock_guard lk(seen.mu);
  for (int i = 0; i < 50; ++i) {
    const auto* b = seen.commands[i].as<Command::Bitrate>();
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bps, (i + 1) * 1000);
  }
}

TEST_F(LinkTest, PathThatDoesNotFitTheAddressNeverConnectsAndLogsNothing) {
  // A 104-byte path: Linux could bind it, the agent's 106-byte address cannot hold it.
  std::string path = dir_.str() + "/";
  path += std::string(104 - path.size() - 5, 'p') + ".sock";
  ASSERT_EQ(path.size(), 104u);
  Listener l(path);
  Seen seen;
  DaemonLink link(path, opts());
  seen.wire(link);
  link.start();
  clock_.advance(0s);
  clock_.advance(2s);
  clock_.advance(2s);
  EXPECT_FALSE(l.pending());
  EXPECT_EQ(seen.connectCount(), 0);
  EXPECT_TRUE(lines_.all().empty());

  // 103 bytes is the longest that connects.
  path.erase(path.size() - 6, 1);
  ASSERT_EQ(path.size(), 103u);
  Listener l103(path);
  DaemonLink fits(path, opts());
  fits.start();
  EXPECT_TRUE(l103.pending(10s));
}

TEST_F(LinkTest, ARequiredTeamIsNeverProvenHere) {
  struct Case {
    std::string team;
    std::string refusal;
  };
  const Case cases[] = {
      {"ABCDE1234", "malformed team ABCDE1234"},
      {"ABCDE1234a", "malformed team ABCDE1234a"},
      {"ABCDE12345", "no audit token"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.team);
    Lines lines;
    FakeClock clock;
    DaemonLink::Options o;
    o.log = lines.fn();
    o.clock = &clock;
    o.requiredTeam = c.team;
    Listener l(sock());
    Seen seen;
    DaemonLink link(sock(), o);
    seen.wire(link);
    link.start();
    const std::string want = "refusing daemon: " + c.refusal;
    clock.advance(0s);  // returns once the first attempt was made
    ASSERT_EQ(lines.count(want), 1u);
    clock.advance(2s);
    EXPECT_EQ(lines.count(want), 2u);
    EXPECT_EQ(lines.all().size(), 2u) << "no uid-only warning with a required team";
    EXPECT_EQ(seen.connectCount(), 0);
    link.send(Wire::typeJSON, base::asBytes(std::string_view("{}")));
    EXPECT_EQ(link.pendingBytes(), 0u);
  }
}

TEST(PeerCode, ValidTeam) {
  EXPECT_TRUE(PeerCode::validTeam("ABCDE12345"));
  EXPECT_TRUE(PeerCode::validTeam("0123456789"));
  for (const char* bad : {"", "ABCDE1234", "ABCDE123456", "abcde12345", "ABCDE-2345", "ABCDE 2345", "ÄBCDE1234"})
    EXPECT_FALSE(PeerCode::validTeam(bad)) << bad;
  EXPECT_EQ(PeerCode::ownTeamID(), std::nullopt);
}

// The release build's program check: the peer's executable, by device and inode.
TEST(PeerCode, PeerRunsProgram) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
  base::OwnedFd a(sp[0]), b(sp[1]);
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_TRUE(PeerCode::peerRunsProgram(a.get(), self));
  EXPECT_FALSE(PeerCode::peerRunsProgram(a.get(), "/bin/sh"));
  EXPECT_FALSE(PeerCode::peerRunsProgram(a.get(), "/nonexistent/mossgate-host"));
  int pipes[2];
  ASSERT_EQ(::pipe2(pipes, O_CLOEXEC), 0);
  base::OwnedFd r(pipes[0]), w(pipes[1]);
  EXPECT_FALSE(PeerCode::peerRunsProgram(r.get(), self)) << "not a socket";
}

TEST_F(LinkTest, PeerOfAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  // The socket file is ours (bound as root, mode 0600); the listening process is not:
  // its credentials are taken when it listens, after it dropped to uid 65534.
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0711), 0);
  base::OwnedFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, sock().data(), sock().size());
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::chmod(sock().c_str(), 0600), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(s.get(), 8) != 0) ::_exit(1);
    for (;;) {
      const int c = ::accept(s.get(), nullptr, nullptr);
      if (c >= 0) ::close(c);
    }
  }
  s.reset();
  Seen seen;
  DaemonLink link(sock(), opts());
  seen.wire(link);
  // The child listens once it has dropped its uid; until then attempts fail silently.
  link.start();
  const std::string want = "refusing daemon: peer uid 65534 is not ours";
  bool refused = false;
  for (int i = 0; i < 50 && !refused; ++i) {
    refused = eventually([&] { return lines_.count(want) >= 1; }, 100ms);
    if (!refused) clock_.advance(2s);
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(seen.connectCount(), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(LinkTest, SendWhileDisconnectedWritesNothing) {
  DaemonLink link(sock(), opts());
  link.send(Wire::typeJSON, base::asBytes(std::string_view("{\"t\":\"x\"}")));
  EXPECT_EQ(link.pendingBytes(), 0u);
  link.start();
  clock_.advance(0s);
  link.send(Wire::typeJSON, base::asBytes(std::string_view("{\"t\":\"x\"}")));
  EXPECT_EQ(link.pendingBytes(), 0u);
  // The socket appears later: nothing sent before reaches it.
  Listener l(sock());
  clock_.advance(2s);
  base::OwnedFd conn = l.accept();
  ASSERT_TRUE(conn.valid());
  EXPECT_TRUE(readSome(conn.get(), 200ms).empty());
}

TEST_F(LinkTest, FrameTooBigToSendIsDropped) {
  Listener l(sock());
  Seen seen;
  DaemonLink link(sock(), opts());
  seen.wire(link);
  link.start();
  base::OwnedFd conn = l.accept();
  ASSERT_TRUE(eventually([&] { return seen.connectCount() == 1; }));
  link.send(Wire::typeAU, base::Bytes(Wire::maxFrame, 0));
  EXPECT_EQ(link.pendingBytes(), 0u);
  link.send(Wire::typeJSON, base::asBytes(std::string_view("{}")));
  const base::Bytes got = readSome(conn.get(), 2s);
  EXPECT_EQ(got, rawFrame(3, 1, "{}"));
  EXPECT_TRUE(eventually([&] { return link.pendingBytes() == 0; }));
  EXPECT_TRUE(link.connected());
}

// A write queued for a connection that ended before the write ran never reaches the
// next connection (nor a descriptor reusing the old number).
TEST(LinkStall, WriteHeldAcrossAReconnectNeverReachesTheNewConnection) {
  testsupport::TempDir dir;
  const std::string path = (dir / "agent.sock").string();
  Lines lines;
  DaemonLink::Options o;
  o.log = lines.fn();  // real clock: the held queue would stall a fake clock's advance
  Listener l(path);
  Seen seen;
  DaemonLink link(path, o);
  seen.wire(link);
  link.start();
  base::OwnedFd first = l.accept();
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(eventually([&] { return seen.connectCount() == 1; }));

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  link.writeQueue().async([gate] { gate.wait(); });
  const std::string held = "{\"t\":\"held\"}";
  link.send(Wire::typeJSON, base::asBytes(std::string_view(held)));
  EXPECT_EQ(link.pendingBytes(), held.size() + 5);

  first.reset();  // the daemon goes away
  ASSERT_TRUE(eventually([&] { return seen.reasonList().size() == 1; }));
  base::OwnedFd second = l.accept(10s);
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(eventually([&] { return seen.connectCount() == 2; }));
  EXPECT_EQ(link.pendingBytes(), 0u);

  release.set_value();
  const std::string next = "{\"t\":\"next\"}";
  link.send(Wire::typeJSON, base::asBytes(std::string_view(next)));
  EXPECT_EQ(readSome(second.get(), 2s), rawFrame(static_cast<std::uint32_t>(next.size() + 1), 1, next));
  EXPECT_TRUE(eventually([&] { return link.pendingBytes() == 0; }));
}

TEST(LinkWrite, FramesWaitWhileTheDaemonReadsNothingAndDrainWhenItReads) {
  // Frames queue while the daemon reads nothing; pendingBytes says how much waits.
  testsupport::TempDir dir;
  const std::string path = (dir / "agent.sock").string();
  Lines lines;
  DaemonLink::Options o;
  o.log = lines.fn();
  Listener l(path);
  Seen seen;
  DaemonLink link(path, o);
  seen.wire(link);
  link.start();
  base::OwnedFd conn = l.accept();
  ASSERT_TRUE(eventually([&] { return seen.connectCount() == 1; }));
  const base::Bytes unit(1 << 20, 0x41);
  for (int i = 0; i < 8; ++i) link.send(Wire::typeAU, unit);
  EXPECT_GT(link.pendingBytes(), 4u << 20);
  // The read side gives everything back once the daemon reads.
  std::size_t got = 0;
  while (got < 8 * (unit.size() + 5)) {
    const base::Bytes b = readSome(conn.get(), 2s);
    if (b.empty()) break;
    got += b.size();
  }
  EXPECT_EQ(got, 8 * (unit.size() + 5));
  EXPECT_TRUE(eventually([&] { return link.pendingBytes() == 0; }));
}

// The agent's end against the daemon's own server.
TEST(LinkServer, HelloFirstCommandsInOrderAndOneWarningPerConnection) {
  testsupport::TempDir dir;
  const std::string path = (dir / "agent.sock").string();
  Lines lines;
  DaemonLink::Options o;
  o.log = lines.fn();
  auto listen = [&] {
    deskhost::Config cfg;
    return deskhost::Server::Listen(path, cfg);
  };
  auto server = listen();
  ASSERT_TRUE(server) << server.error();

  Seen seen;
  DaemonLink link(path, o);
  seen.wire(link);
  link.onConnect = [&] {
    {
      std::lock_guard lk(seen.mu);
      ++seen.connects;
    }
    link.send(Wire::typeJSON, Outgoing::hello(Wire::agentName, TCCState{true, true, 2}));
  };
  link.start();
  ASSERT_TRUE(eventually([&] { return (*server)->status().Connected; }));
  EXPECT_EQ((*server)->status().AgentVersion, Wire::agentName);
  EXPECT_EQ((*server)->status().Displays, 2);

  (*server)->SetBitrate(1'000'000);
  ASSERT_TRUE((*server)->SetClipboardText("héllo"));
  (*server)->SessionStarted("0xabc", "192.0.2.1");
  (*server)->RequestKeyframe();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(seen.mu);
    return seen.commands.size() >= 5;
  }));
  {
    std::lock_guard lk(seen.mu);
    ASSERT_NE(seen.commands[0].as<Command::Hello>(), nullptr);
    EXPECT_EQ(seen.commands[0].as<Command::Hello>()->v, 1);
    std::vector<std::string> order;
    for (const Command& c : seen.commands) {
      if (c.as<Command::Bitrate>()) order.push_back("bitrate");
      if (const auto* s = c.as<Command::ClipboardSet>()) order.push_back("clip " + s->text);
      if (c.as<Command::SessionStart>()) order.push_back("session");
      if (c.as<Command::Keyframe>()) order.push_back("keyframe");
    }
    EXPECT_EQ(order, (std::vector<std::string>{"bitrate", "clip héllo", "session", "keyframe"}));
  }
  EXPECT_EQ(lines.count(PeerCode::devWarning), 1u);

  // The daemon restarts: one more connection, one more warning.
  ASSERT_TRUE((*server)->Close());
  ASSERT_TRUE(eventually([&] { return seen.reasonList().size() == 1; }));
  server = listen();
  ASSERT_TRUE(server) << server.error();
  ASSERT_TRUE(eventually([&] { return (*server)->status().Connected; }));
  EXPECT_EQ(seen.connectCount(), 2);
  EXPECT_EQ(lines.count(PeerCode::devWarning), 2u);
  EXPECT_EQ(lines.all().size(), 2u);
  ASSERT_TRUE((*server)->Close());
}

}  // namespace
}  // namespace mossgate::deskagent
