// The keeper link's framing, message fields, spawn rules and descriptor passing, over
// real unix socket pairs.
#include "pkg/termhost/keeper/keep.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/termhost/keeper/keep_unix.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

base::Bytes frameOf(std::string_view json) {
  const auto n = static_cast<std::uint32_t>(json.size());
  base::Bytes f{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  for (char c : json) f.push_back(static_cast<std::uint8_t>(c));
  return f;
}

std::string jsonOf(const base::Bytes& frame) {
  return std::string(frame.begin() + 4, frame.end());
}

TEST(KeepFrame, EncodesFieldsInOrderAndLeavesOutEmptyOnes) {
  keepMsg hello;
  hello.T = "hello";
  hello.Proto = 1;
  hello.Version = "0.3.45";
  hello.Pid = 4242;
  auto f = keepEncode(hello);
  ASSERT_TRUE(f);
  EXPECT_EQ(jsonOf(*f), R"({"t":"hello","proto":1,"version":"0.3.45","pid":4242})");
  EXPECT_EQ((*f)[0], 0);
  EXPECT_EQ((*f)[3], f->size() - 4);

  keepMsg full;
  full.T = "entry";
  full.Proto = 1;
  full.Version = "v";
  full.Entries = 2;
  full.Kid = 18446744073709551615ull;
  full.Pid = 7;
  full.Name = "main";
  full.Cols = 80;
  full.Rows = 24;
  full.Dir = "/tmp";
  full.Argv = {"/bin/sh", "-l"};
  full.Env = {"A=<b>&"};
  full.Exited = true;
  full.Code = -1;
  full.State = base::toBytes("\x01\xff state");
  full.NFD = 1;
  full.Err = "e";
  full.Peek = true;
  auto g = keepEncode(full);
  ASSERT_TRUE(g);
  EXPECT_EQ(jsonOf(*g),
            R"({"t":"entry","proto":1,"version":"v","entries":2,"kid":18446744073709551615,)"
            R"("pid":7,"name":"main","cols":80,"rows":24,"dir":"/tmp","argv":["/bin/sh","-l"],)"
            R"("env":["A=\u003cb\u003e\u0026"],"exited":true,"code":-1,"state":"Af8gc3RhdGU=",)"
            R"("nfd":1,"err":"e","peek":true})");
  auto back = keepParse(*g);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->complete);
  EXPECT_EQ(back->used, g->size());
  EXPECT_EQ(back->msg, full);
}

TEST(KeepFrame, ParsesLeniently) {
  auto p = keepParse(frameOf(R"({"T":"spawn","NAME":"x","cols":3,"future":[1,2],"state":null})"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->complete);
  EXPECT_EQ(p->msg.T, "spawn");
  EXPECT_EQ(p->msg.Name, "x");
  EXPECT_EQ(p->msg.Cols, 3);
}

TEST(KeepFrame, IncompleteBuffersConsumeNothing) {
  auto f = frameOf(R"({"t":"ok"})");
  for (std::size_t n : {0u, 1u, 3u, 4u, 10u}) {
    auto p = keepParse(base::ByteView(f).first(n));
    ASSERT_TRUE(p) << n;
    EXPECT_FALSE(p->complete) << n;
  }
  // Two frames back to back: the first is taken, the rest left.
  auto two = f;
  auto second = frameOf(R"({"t":"end"})");
  two.insert(two.end(), second.begin(), second.end());
  auto p = keepParse(two);
  ASSERT_TRUE(p && p->complete);
  EXPECT_EQ(p->used, f.size());
  auto q = keepParse(base::ByteView(two).subspan(p->used));
  ASSERT_TRUE(q && q->complete);
  EXPECT_EQ(q->msg.T, "end");
}

TEST(KeepFrame, BadFrames) {
  struct Case {
    const char* what;
    base::Bytes frame;
  };
  std::vector<Case> cases = {
      {"length 0", {0, 0, 0, 0}},
      {"length 12 MiB + 1", {0, 0xc0, 0, 1}},
      {"nfd 2", frameOf(R"({"t":"spawned","nfd":2})")},
      {"nfd -1", frameOf(R"({"t":"spawned","nfd":-1})")},
      {"no t", frameOf(R"({"kid":1})")},
      {"empty t", frameOf(R"({"t":""})")},
      {"t not a string", frameOf(R"({"t":5})")},
      {"not an object", frameOf(R"(["t"])")},
      {"not JSON", frameOf(R"({"t":"ok")")},
      {"cols too large", frameOf(R"({"t":"spawn","cols":65536})")},
      {"kid negative", frameOf(R"({"t":"put","kid":-1})")},
      {"state not base64", frameOf(R"({"t":"put","state":"@@"})")},
      {"trailing text", frameOf(R"({"t":"ok"} x)")},
  };
  for (const auto& c : cases) {
    auto p = keepParse(c.frame);
    ASSERT_FALSE(p) << c.what;
    EXPECT_EQ(p.error(), kKeepBadFrame) << c.what;
  }
}

TEST(KeepFrame, LargestFrameIsAccepted) {
  std::string prefix = R"({"t":"x","err":")";
  std::string json = prefix + std::string(kKeepMaxFrame - prefix.size() - 2, 'a') + "\"}";
  ASSERT_EQ(json.size(), kKeepMaxFrame);
  auto p = keepParse(frameOf(json));
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->complete);

  keepMsg big;
  big.T = "x";
  big.Err = std::string(kKeepMaxFrame - prefix.size() - 2, 'a');
  EXPECT_TRUE(keepEncode(big));
  big.Err += 'a';
  auto e = keepEncode(big);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error(), kKeepBadFrame);
}

TEST(KeepSpawn, ValidityRules) {
  auto good = [] {
    keepMsg m;
    m.T = "spawn";
    m.Name = "main";
    m.Cols = 80;
    m.Rows = 24;
    m.Argv = {"/bin/sh", "-l"};
    return m;
  };
  struct Case {
    const char* what;
    std::function<void(keepMsg&)> change;
    const char* word;
  };
  std::vector<Case> cases = {
      {"valid", [](keepMsg&) {}, ""},
      {"32-byte name", [](keepMsg& m) { m.Name = std::string(32, 'a'); }, ""},
      {"all name characters", [](keepMsg& m) { m.Name = "az-AZ_09"; }, ""},
      {"largest size", [](keepMsg& m) { m.Cols = 1000, m.Rows = 500; }, ""},
      {"absolute dir", [](keepMsg& m) { m.Dir = "/tmp"; }, ""},
      {"1024 env entries", [](keepMsg& m) { m.Env.assign(1024, "A=b"); }, ""},
      {"empty name", [](keepMsg& m) { m.Name.clear(); }, "name"},
      {"33-byte name", [](keepMsg& m) { m.Name = std::string(33, 'a'); }, "name"},
      {"dot in name", [](keepMsg& m) { m.Name = "a.b"; }, "name"},
      {"slash in name", [](keepMsg& m) { m.Name = "../x"; }, "name"},
      {"cols 0", [](keepMsg& m) { m.Cols = 0; }, "size"},
      {"cols 1001", [](keepMsg& m) { m.Cols = 1001; }, "size"},
      {"rows 501", [](keepMsg& m) { m.Rows = 501; }, "size"},
      {"no argv", [](keepMsg& m) { m.Argv.clear(); }, "argv"},
      {"17 argv entries", [](keepMsg& m) { m.Argv.assign(17, "/bin/sh"); }, "argv"},
      {"relative argv[0]", [](keepMsg& m) { m.Argv[0] = "sh"; }, "argv"},
      {"empty argv[0]", [](keepMsg& m) { m.Argv[0].clear(); }, "argv"},
      {"relative dir", [](keepMsg& m) { m.Dir = "tmp"; }, "dir"},
      {"1025 env entries", [](keepMsg& m) { m.Env.assign(1025, "A=b"); }, "env"},
      {"too many bytes", [](keepMsg& m) { m.Env = {std::string(262144 - 8, 'x')}; }, "env"},
      {"bad name before bad size", [](keepMsg& m) { m.Name = "."; m.Cols = 0; }, "name"},
  };
  for (const auto& c : cases) {
    keepMsg m = good();
    c.change(m);
    EXPECT_EQ(keepSpawnOK(m), c.word) << c.what;
  }
  keepMsg exact = good();  // "/bin/sh" + "-l" = 9 bytes
  exact.Env = {std::string(262144 - 9, 'x')};
  EXPECT_EQ(keepSpawnOK(exact), "");
}

// ---- Transport over a socket pair ------------------------------------------------------

struct Pair {
  std::unique_ptr<keepConn> a, b;
};

Pair socketPair() {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  return {std::make_unique<keepConn>(OwnedFd(sv[0])), std::make_unique<keepConn>(OwnedFd(sv[1]))};
}

ino_t inodeOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return st.st_ino;
}

TEST(KeepConn, DescriptorsArePairedWithTheirMessagesInOrder) {
  auto [a, b] = socketPair();
  int p1[2], p2[2];
  ASSERT_EQ(::pipe2(p1, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(p2, O_CLOEXEC), 0);
  OwnedFd keep[] = {OwnedFd(p1[0]), OwnedFd(p1[1]), OwnedFd(p2[0]), OwnedFd(p2[1])};
  keepMsg s;
  s.T = "spawned";
  s.Kid = 1;
  ASSERT_TRUE(a->send(p1[0], s));
  keepMsg plain;
  plain.T = "exit";
  plain.Kid = 9;
  ASSERT_TRUE(a->send(-1, plain));
  s.Kid = 2;
  ASSERT_TRUE(a->send(p2[0], s));

  // All three frames and both descriptors are waiting: one read takes them.
  auto r1 = b->recv();
  ASSERT_TRUE(r1) << r1.error();
  EXPECT_EQ(r1->msg.Kid, 1u);
  EXPECT_EQ(r1->msg.NFD, 1);
  ASSERT_TRUE(r1->fd.valid());
  EXPECT_EQ(inodeOf(r1->fd.get()), inodeOf(p1[0]));
  EXPECT_EQ(::fcntl(r1->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  auto r2 = b->recv();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->msg.T, "exit");
  EXPECT_FALSE(r2->fd.valid());
  auto r3 = b->recv();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->msg.Kid, 2u);
  ASSERT_TRUE(r3->fd.valid());
  EXPECT_EQ(inodeOf(r3->fd.get()), inodeOf(p2[0]));
}

TEST(KeepConn, ClaimWithoutDescriptorIsBadFrame) {
  auto [a, b] = socketPair();
  auto f = frameOf(R"({"t":"spawned","kid":1,"nfd":1})");
  ASSERT_EQ(::write(a->fd(), f.data(), f.size()), static_cast<ssize_t>(f.size()));
  auto r = b->recv();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kKeepBadFrame);
}

TEST(KeepConn, LargeFramesSpanManyReadsAndSmallOnesShareOne) {
  auto [a, b] = socketPair();
  keepMsg put;
  put.T = "put";
  put.Kid = 3;
  put.State.resize(kKeepMaxState);
  for (std::size_t i = 0; i < put.State.size(); ++i) put.State[i] = static_cast<std::uint8_t>(i * 7);
  std::jthread writer([&, conn = a.get()] {
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(conn->send(-1, put));
    keepMsg ok;
    ok.T = "ok";
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(conn->send(-1, ok));
    conn->close();
  });
  for (int i = 0; i < 2; ++i) {
    auto r = b->recv();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->msg, put);
  }
  for (int i = 0; i < 100; ++i) {
    auto r = b->recv();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->msg.T, "ok");
  }
  auto eof = b->recv();
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error(), "EOF");
}

TEST(KeepConn, DeadlinesEndWaitsAndCloseWakesReader) {
  auto [a, b] = socketPair();
  auto r = b->recv(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "read: i/o timeout");

  // A peer that never reads: the send gives up at its deadline.
  keepMsg big;
  big.T = "put";
  big.State.resize(kKeepMaxState);
  a->setWriteTimeoutForTesting(std::chrono::milliseconds(100));
  auto s = a->send(-1, big);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "write: i/o timeout");

  // close from another thread ends a blocked recv.
  auto [c, d] = socketPair();
  std::jthread closer([conn = d.get()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    conn->close();
    conn->close();
  });
  auto e = d->recv();
  EXPECT_FALSE(e);
}

// Writes frame with fd as SCM_RIGHTS control data, whatever the frame says.
void rawSendWithFd(int sock, const base::Bytes& frame, int fd) {
  iovec iov{const_cast<std::uint8_t*>(frame.data()), frame.size()};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr mh{};
  mh.msg_iov = &iov;
  mh.msg_iovlen = 1;
  mh.msg_control = control;
  mh.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&mh);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ASSERT_EQ(::sendmsg(sock, &mh, 0), static_cast<ssize_t>(frame.size()));
}

TEST(KeepConn, UnclaimedDescriptorsStayQueuedUntilCloseFds) {
  auto [a, b] = socketPair();
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  OwnedFd w(p[1]);
  rawSendWithFd(a->fd(), frameOf(R"({"t":"ok"})"), p[0]);
  ::close(p[0]);
  auto r = b->recv();
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(r->fd.valid());
  // The read end lives on in b's queue, so the pipe still has a reader.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  char c = 'x';
  EXPECT_EQ(::write(w.get(), &c, 1), 1);
  b->closeFds();
  EXPECT_EQ(::write(w.get(), &c, 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::sigaction(SIGPIPE, &old, nullptr);
}

TEST(KeepConn, PeerUidIsOurs) {
  auto [a, b] = socketPair();
  auto uid = keepPeerUID(a->fd());
  ASSERT_TRUE(uid) << uid.error();
  EXPECT_EQ(*uid, ::geteuid());
  EXPECT_FALSE(keepPeerUID(-1));
}

TEST(KeepLog, AppendsPrivatelyAndStartsOverPastTheCap) {
  testsupport::TempDir tmp;
  const std::string log = KeepLogPath(tmp.str());
  {
    auto f = keepOpenLog(tmp.str());
    ASSERT_TRUE(f) << f.error();
    ASSERT_EQ(::write(f->get(), "one\n", 4), 4);
  }
  {
    auto f = keepOpenLog(tmp.str());
    ASSERT_TRUE(f);
    ASSERT_EQ(::write(f->get(), "two\n", 4), 4);
  }
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 8);

  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(kKeepLogCap)), 0);
  EXPECT_TRUE(keepOpenLog(tmp.str()));  // exactly at the cap: kept
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(static_cast<std::size_t>(st.st_size), kKeepLogCap);
  ASSERT_EQ(::truncate(log.c_str(), static_cast<off_t>(kKeepLogCap + 1)), 0);
  EXPECT_TRUE(keepOpenLog(tmp.str()));
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 0);

  // A symbolic link in its place is refused.
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::symlink((tmp.path() / "elsewhere").c_str(), log.c_str()), 0);
  EXPECT_FALSE(keepOpenLog(tmp.str()));
  EXPECT_FALSE(std::filesystem::exists(tmp.path() / "elsewhere"));
}

}  // namespace
}  // namespace mossgate::termhost
