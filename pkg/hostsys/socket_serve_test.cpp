// The system socket over real unix sockets: line limits and deadlines, the slot limit,
// the peer check, a waiting operation whose client leaves, the zeroed buffers, and the
// accept loop riding out a shortage of descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "build_config.h"
#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/hostupdate/peer.h"
#include "pkg/base/fd.h"
#include "pkg/hostsys/server_test_support.h"
#include "pkg/hostsys/socket.h"

namespace mossgate::hostsys {
namespace {

using namespace std::chrono_literals;
using testing::AuthScript;
using testing::FakeSystem;

const std::string kAuth = base::encodeBase64(std::string(32, '\x07'), base::Base64::Std);

// A Server of a fake system behind a real listening socket, served until the end.
class Served {
 public:
  // uid: the peer uid the service is told; kRealPeer: the socket's own credentials.
  static constexpr std::int64_t kRealPeer = -3;
  Served(FakeSystem& f, std::int64_t uid, bool dev, ServeOptions opts = {}, std::string dir = "",
         const std::function<void(Deps&)>& change = nullptr)
      : opts_(std::move(opts)) {
    Deps d = f.deps();
    if (change) change(d);
    d.PeerUID = [uid](int fd) -> std::expected<std::int64_t, std::string> {
      if (uid == -2) return std::unexpected(std::string("getsockopt SO_PEERCRED: bad"));
      if (uid == kRealPeer) {
        auto u = hostupdate::PeerUID(fd);
        if (!u) return std::unexpected(u.error());
        return static_cast<std::int64_t>(*u);
      }
      return uid;
    };
    d.DevBuild = dev;
    auto s = Server::New(std::move(d));
    EXPECT_TRUE(s) << s.error();
    srv_ = std::move(*s);
    path_ = (dir.empty() ? f.dir.str() : dir) + "/system.sock";
    ::unlink(path_.c_str());
    listener_ = base::OwnedFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::chmod(path_.c_str(), 0666);
    EXPECT_EQ(::listen(listener_.get(), 64), 0);
    thread_ = std::jthread([this] { ended_ = Serve(*srv_, listener_.get(), opts_); });
  }
  ~Served() {
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }
  const std::string& ended() const { return ended_; }
  const std::string& path() const { return path_; }

  base::OwnedFd dial() const {
    base::OwnedFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return c;
  }

  // Sends bytes (and shuts the sending side when told) and reads to the end of stream.
  std::string ask(std::string_view bytes, bool shutWrite = false) const {
    auto c = dial();
    return exchange(c.get(), bytes, shutWrite);
  }
  // Reads to the end of stream without sending anything: what the service answers a
  // peer it refuses before reading its line (a line sent meanwhile may find the
  // connection closed already).
  std::string refusal() const {
    auto c = dial();
    return readAll(c.get());
  }
  static std::string exchange(int fd, std::string_view bytes, bool shutWrite) {
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    if (shutWrite) ::shutdown(fd, SHUT_WR);
    return readAll(fd);
  }
  static std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 30'000) <= 0) return out + "<timeout>";
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  ServeOptions opts_;
  std::unique_ptr<Server> srv_;
  std::string path_;
  base::OwnedFd listener_;
  std::string ended_;
  std::jthread thread_;
};

const std::string kLineExpected = R"({"ok":false,"error":"bad_request","message":"one JSON line expected"})"
                                  "\n";

ServeOptions readingFor(std::chrono::milliseconds d) {
  ServeOptions o;
  o.ReadTimeout = d;
  return o;
}

// {"v":1,"op":"status"} padded with white space to n bytes.
std::string statusOf(std::size_t n) {
  std::string s = R"({"v":1,"op":"status")";
  s.append(n - s.size() - 1, ' ');
  return s + "}";
}

TEST(SystemSocket, LineLimitsAndDeadlines) {
  FakeSystem f;
  Served s(f, 0, false, readingFor(300ms));
  const std::string ok = s.ask(statusOf(4096) + "\n");
  EXPECT_TRUE(ok.starts_with(R"({"ok":true,"status":{)")) << ok;
  EXPECT_EQ(s.ask(statusOf(4096) + "\r\n"), kLineExpected);
  EXPECT_EQ(s.ask(statusOf(4097) + "\n"), kLineExpected);
  EXPECT_TRUE(s.ask(statusOf(100) + "\r\n").starts_with(R"({"ok":true)"));
  EXPECT_EQ(s.ask(statusOf(100), true), kLineExpected);  // no newline before the end
  EXPECT_EQ(s.ask(statusOf(100)), kLineExpected);        // silence until the deadline
  EXPECT_EQ(s.ask("{\"v\":1,\"op\":\"status\",\"Op\":\"x\"}\n"),
            R"({"ok":false,"error":"bad_request","message":"malformed request"})"
            "\n");
}

TEST(SystemSocket, SeventeenthConnectionIsClosedWithoutAReply) {
  FakeSystem f;
  Served s(f, 0, false, readingFor(60s));
  std::vector<base::OwnedFd> held;
  for (std::size_t i = 0; i < kMaxConns; ++i) held.push_back(s.dial());
  auto extra = s.dial();
  EXPECT_EQ(Served::readAll(extra.get()), "");
  // The 16 are still served.
  EXPECT_TRUE(Served::exchange(held[0].get(), R"({"v":1,"op":"status"})" "\n", false).starts_with(R"({"ok":true)"));
  for (std::size_t i = 1; i < held.size(); ++i) ::shutdown(held[i].get(), SHUT_WR);
  for (std::size_t i = 1; i < held.size(); ++i) EXPECT_EQ(Served::readAll(held[i].get()), kLineExpected);
  // A freed slot serves the next client.
  EXPECT_TRUE(s.ask(R"({"v":1,"op":"status"})" "\n").starts_with(R"({"ok":true)"));
}

TEST(SystemSocket, PeerCheck) {
  const std::string status = R"({"v":1,"op":"status"})" "\n";
  {
    FakeSystem f;
    Served s(f, 65534, true);
    EXPECT_TRUE(s.ask(status).starts_with(R"({"ok":true)"));
    EXPECT_EQ(f.log.count("event=system_peer_codesig_skipped WARNING=development_build_peer_uid_only uid=65534"), 1u);
  }
  {
    FakeSystem f;
    Served s(f, 65534, false);  // a release build without a check refuses
    EXPECT_EQ(s.refusal(), R"({"ok":false,"error":"bad_peer","message":"only Mossgate.app may use this socket"})"
                             "\n");
    EXPECT_EQ(f.log.count("event=system_peer_refused uid=65534 reason=code_signature"), 1u);
  }
  {
    FakeSystem f;
    Served s(f, 0, false);  // root is not code-checked
    EXPECT_TRUE(s.ask(status).starts_with(R"({"ok":true)"));
    EXPECT_EQ(f.log.count("system_peer"), 0u);
  }
  for (std::int64_t uid : {-1, -2}) {
    FakeSystem f;
    Served s(f, uid, true);
    EXPECT_EQ(s.refusal(), R"({"ok":false,"error":"bad_peer","message":"peer unknown"})"
                             "\n");
  }
}

TEST(SystemSocket, ReleaseBuildPeerOfAnotherProgramIsRefused) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::OwnedFd a(sv[0]), b(sv[1]);
  EXPECT_FALSE(PeerIsApp(a.get()));
}

TEST(SystemSocket, ClosingWhileSetOwnerWaitsEndsIt) {
  FakeSystem f;
  f.auth = AuthScript::Hang;
  f.authTimeout = 60s;
  {
    Served s(f, testing::kOwner, true);
    auto c = s.dial();
    const std::string line = R"({"v":1,"op":"set-owner","wallet":")" + std::string(testing::kWallet) + R"(","auth":")" + kAuth + "\"}\n";
    ASSERT_EQ(::send(c.get(), line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    ASSERT_TRUE(testsupport::eventually([&] { return f.authCalls == 1; }, 3s)) << Served::readAll(c.get());
    c.reset();
    EXPECT_TRUE(testsupport::eventually([&] { return f.log.count("err=\"the client went away\"") == 1; }, 3s));
    EXPECT_EQ(f.authReturned, 0);  // the dialog's task runs on
    f.release();
  }
}

TEST(SystemSocket, LineAndPasswordReadZeroWhenTheHandlerEnds) {
  struct Seen {
    std::mutex m;
    int calls = 0;
    bool rawZero = true, pwZero = true;
    std::size_t pwLen = 0;
  } seen;
  ServeOptions o;
  o.Wiped = [&seen](std::span<const std::uint8_t> raw, std::span<const std::uint8_t> pw) {
    std::lock_guard lk(seen.m);
    ++seen.calls;
    seen.rawZero = seen.rawZero && std::all_of(raw.begin(), raw.end(), [](auto b) { return b == 0; });
    seen.pwZero = seen.pwZero && std::all_of(pw.begin(), pw.end(), [](auto b) { return b == 0; });
    seen.pwLen = std::max(seen.pwLen, pw.size());
  };
  o.ReadTimeout = 300ms;
  FakeSystem f;
  Served s(f, testing::kOwner, true, o);
  const std::string restart = R"({"v":1,"op":"authrestart","user":"ann","password":"s3cret\ud83d\ude00","delay":0,"auth":")" +
                              kAuth + "\"}\n";
  const std::string lines[] = {
      restart,                                                // served (unavailable in this build)
      R"({"v":1,"op":"authrestart","user":"ann","password":"s3cret","delay":9999,"auth":")" + kAuth + "\"}\n",
      R"({"v":1,"op":"status","password":"s3cret"})" "\n",   // refused
      R"({"v":1,"op":"status"})" "\n",                        // served
      R"({"v":1,"op":"status")",                              // no line
  };
  for (const auto& l : lines) (void)s.ask(l, true);
  EXPECT_TRUE(testsupport::eventually([&] {
    std::lock_guard lk(seen.m);
    return seen.calls == 5;
  }));
  std::lock_guard lk(seen.m);
  EXPECT_TRUE(seen.rawZero);
  EXPECT_TRUE(seen.pwZero);
  EXPECT_EQ(seen.pwLen, 10u);  // "s3cret" and the four bytes of U+1F600, zeroed in place
}

TEST(SystemSocket, ServeRidesOutRunningOutOfDescriptors) {
  FakeSystem f;
  Served s(f, 0, false);
  EXPECT_TRUE(s.ask(R"({"v":1,"op":"status"})" "\n").starts_with(R"({"ok":true)"));
  // The client's socket exists before the shortage; it connects during it, so that the
  // service's accept is the call that finds no descriptor (and no handler task starts
  // while none is free).
  base::OwnedFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, s.path().c_str(), sizeof addr.sun_path - 1);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int highest = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(e.path().filename().string()));
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(highest + 1);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<base::OwnedFd> fill;  // every free descriptor below the lowered limit
  for (int fd; (fd = ::dup(0)) >= 0;) fill.emplace_back(fd);
  const int connected = ::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const std::string line = R"({"v":1,"op":"status"})" "\n";
  const ssize_t sent = ::send(c.get(), line.data(), line.size(), MSG_NOSIGNAL);
  const bool retried = testsupport::eventually([&] { return f.log.count("event=system_accept_retry") >= 1; }, 10s);
  fill.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(connected, 0);
  ASSERT_EQ(sent, static_cast<ssize_t>(line.size()));
  EXPECT_TRUE(retried);
  // The waiting connection is served once descriptors are free, and so is the next.
  EXPECT_TRUE(Served::readAll(c.get()).starts_with(R"({"ok":true)"));
  EXPECT_TRUE(s.ask(line).starts_with(R"({"ok":true)"));
}

TEST(SystemSocket, RestartAfterAnUpdatedReplyIsWritten) {
  FakeSystem f;
  std::atomic<int> restarts{0};
  Served s(f, 0, false, {}, "", [&](Deps& d) { d.Restart = [&] { ++restarts; }; });
  const std::string line = R"({"v":1,"op":"check-update"})" "\n";
  EXPECT_EQ(s.ask(line), R"({"ok":true,"updated":true})" "\n");
  EXPECT_TRUE(testsupport::eventually([&] { return restarts == 1; }));
  // Within the spacing nothing is checked, nothing replaced, no restart.
  EXPECT_EQ(s.ask(line), R"({"ok":true})" "\n");
  EXPECT_EQ(restarts, 1);
}

// Runs the Python client (as nobody when asked) and returns its standard output.
std::string client(const std::vector<std::string>& args, bool asNobody = false) {
  std::vector<std::string> a;
  if (asNobody) a = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  a.push_back("/usr/bin/python3");
  a.push_back(std::string(build::kSourceDir) + "/test/system_client.py");
  a.insert(a.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& x : a) argv.push_back(x.data());
  argv.push_back(nullptr);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return "<pipe>";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(p[1], 1);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(p[1]);
  std::string out = Served::readAll(p[0]);
  ::close(p[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string hexOf(std::string_view s) { return base::LowerHex(base::asBytes(s)); }

// Python's json.dumps writes the escapes (surrogate pairs for characters beyond the
// basic plane); the password decoder must give back the same UTF-8 bytes.
TEST(SystemSocketClient, PasswordEscapesAsPythonWritesThem) {
  std::istringstream lines(client({"escapes"}));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    const auto tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    auto s = Secret::Decode(line.substr(0, tab));
    ASSERT_TRUE(s) << line;
    EXPECT_EQ(base::LowerHex(s->bytes()), line.substr(tab + 1)) << line;
    ++n;
  }
  EXPECT_GE(n, 10);
}

TEST(SystemSocketClient, RootAndNobodyOverTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testsupport::TempDir shared("/tmp");
  ::chmod(shared.path().c_str(), 0755);
  const std::string status = R"({"v":1,"op":"status"})";
  {
    FakeSystem f;
    Served s(f, Served::kRealPeer, true, readingFor(2s), shared.str());
    EXPECT_TRUE(client({"request", s.path(), status}).starts_with(R"({"ok":true)"));
    EXPECT_EQ(f.log.count("system_peer_codesig_skipped"), 0u);  // root: no check, no warning
    EXPECT_TRUE(client({"request", s.path(), status}, true).starts_with(R"({"ok":true)"));
    EXPECT_EQ(f.log.count("event=system_peer_codesig_skipped WARNING=development_build_peer_uid_only uid=65534"), 1u);
    const std::string lineExpected = R"({"ok":false,"error":"bad_request","message":"one JSON line expected"})";
    EXPECT_TRUE(client({"raw", s.path(), hexOf(statusOf(4096) + "\n")}, true).starts_with(R"({"ok":true)"));
    EXPECT_EQ(client({"raw", s.path(), hexOf(statusOf(4096) + "\r\n")}, true), lineExpected);
    EXPECT_EQ(client({"raw", s.path(), hexOf(statusOf(4097) + "\n")}, true), lineExpected);
    EXPECT_EQ(client({"raw", s.path(), hexOf(status), "shut"}, true), lineExpected);
    EXPECT_EQ(client({"raw", s.path(), hexOf(status)}, true), lineExpected);  // the deadline
  }
  {
    FakeSystem f;
    Served s(f, Served::kRealPeer, false, {}, shared.str());
    EXPECT_EQ(client({"request", s.path(), status}, true),
              R"({"ok":false,"error":"bad_peer","message":"only Mossgate.app may use this socket"})");
    EXPECT_TRUE(client({"request", s.path(), status}).starts_with(R"({"ok":true)"));
  }
}

}  // namespace
}  // namespace mossgate::hostsys
