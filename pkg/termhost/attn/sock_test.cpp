#include "pkg/termhost/attn/sock.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

struct Pair {
  base::OwnedFd a, b;
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
  void send(const std::string& s) {
    ASSERT_EQ(::send(b.get(), s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
  }
};

TEST(AttnReadLine, LimitsAndEndings) {
  {
    // Exactly the limit, newline included, is read (across many buffer fills); one
    // byte more fails.
    Pair p;
    std::thread w([&] { p.send(std::string(kAttnFirstLineMax - 1, 'x') + "\n" +
                               std::string(kAttnFirstLineMax, 'y') + "\n"); });
    AttnLineReader r(p.a.get());
    auto line = readLine(r, kAttnFirstLineMax);
    ASSERT_TRUE(line) << line.error();
    EXPECT_EQ(line->size(), kAttnFirstLineMax);
    EXPECT_EQ(line->back(), '\n');
    auto over = readLine(r, kAttnFirstLineMax);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), kAttnLineTooLong);
    w.join();
  }
  {
    // Two lines in one write, then a last line without a newline and the peer closes.
    Pair p;
    p.send("{\"a\":1}\n{\"b\":2}\ntail");
    p.b.reset();
    AttnLineReader r(p.a.get());
    EXPECT_EQ(readLine(r, 100).value_or("?"), "{\"a\":1}\n");
    EXPECT_EQ(readLine(r, 100).value_or("?"), "{\"b\":2}\n");
    EXPECT_EQ(readLine(r, 100).value_or("?"), "tail");
    auto end = readLine(r, 100);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), kAttnEOF);
  }
  {
    // A passed deadline drops the bytes read so far.
    Pair p;
    p.send("partial");
    AttnLineReader r(p.a.get());
    r.setDeadline(std::chrono::steady_clock::now() + 100ms);
    auto got = readLine(r, 100);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kAttnTimeout);
    // Cleared, the reader waits again and gets the rest.
    r.setDeadline(std::nullopt);
    p.send("more\n");
    EXPECT_EQ(readLine(r, 100).value_or("?"), "more\n");
  }
  {
    // The small limit of a waiting hook's later lines.
    Pair p;
    p.send(std::string(300, 'z') + "\n");
    AttnLineReader r(p.a.get());
    auto got = readLine(r, kAttnHoldLineMax);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), kAttnLineTooLong);
  }
}

TEST(AttnWriteJSONLine, OneLineInOrder) {
  Pair p;
  base::Json reply = base::Json::object();
  reply["decision"] = "allow";
  reply["abandoned"] = false;
  writeJSONLine(p.a.get(), reply);
  AttnLineReader r(p.b.get());
  EXPECT_EQ(readLine(r, 100).value_or("?"), "{\"decision\":\"allow\",\"abandoned\":false}\n");
  // A closed peer: the write is dropped without a signal or an error.
  p.b.reset();
  writeJSONLine(p.a.get(), reply);
}

TEST(ListenAttnSocket, ReplacesStaleSocketRefusesOtherFiles) {
  testsupport::TempDir dir;
  const std::string path = (dir / "attn.sock").string();

  auto l = ListenAttnSocket(path);
  ASSERT_TRUE(l) << l.error();
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A client connects; its peer is this user.
  base::OwnedFd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ASSERT_EQ(::connect(c.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  base::OwnedFd s(::accept4(l->get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(s.valid());
  EXPECT_TRUE(attnPeerAllowed(s.get()));
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  EXPECT_FALSE(attnPeerAllowed(pipefd[0]));  // no credentials: refused
  ::close(pipefd[0]);
  ::close(pipefd[1]);

  // The daemon stopped without removing its socket: the next start replaces it.
  l->reset();
  auto again = ListenAttnSocket(path);
  ASSERT_TRUE(again) << again.error();
  again->reset();

  // A regular file and a symbolic link are left alone.
  const std::string file = (dir / "file.sock").string();
  std::ofstream(file) << "keep";
  auto bad = ListenAttnSocket(file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "attn socket path is not a socket");
  EXPECT_TRUE(std::filesystem::is_regular_file(file));

  const std::string link = (dir / "link.sock").string();
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  bad = ListenAttnSocket(link);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "attn socket path is not a socket");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

}  // namespace
}  // namespace mossgate::termhost
