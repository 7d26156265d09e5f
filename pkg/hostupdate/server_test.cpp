#include "pkg/hostupdate/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "pkg/base/json.h"
#include "pkg/hostupdate/peer.h"
#include "pkg/hostupdate/updater_test_util.h"
#include "test/support/tempdir.h"

namespace mossgate::hostupdate {
namespace {

using namespace std::chrono_literals;

constexpr int kNobody = 65534;

// A folder that the fake updater can serve a socket in, whoever it runs as.
std::string socketDir(const testsupport::TempDir& dir) {
  ::chmod(dir.path().c_str(), 0755);
  const auto d = dir.path() / "run";
  std::filesystem::create_directory(d);
  ::chmod(d.c_str(), 0777);
  return (d / "updater.sock").string();
}

wireReq request(std::string op, std::string pkg = "") {
  wireReq r;
  r.op = std::move(op);
  r.pkg = std::move(pkg);
  return r;
}

base::ContextPtr shortContext() { return base::Context::withTimeout(base::Context::background(), 10s); }

TEST(UpdaterRecords, RequestAndReplyLeaveEmptyKeysOut) {
  wireReq status = request("status");
  EXPECT_EQ(base::marshalJSON(status.toJSON()), R"({"op":"status"})");
  wireReq apply = request("apply", "/u/p.pkg");
  apply.manifest = "e30=";
  apply.sig = "c2ln\n";
  EXPECT_EQ(base::marshalJSON(apply.toJSON()), R"({"op":"apply","pkg":"/u/p.pkg","manifest":"e30=","sig":"c2ln\n"})");

  auto r = parseReply(R"({"OK":true,"state":"idle","detail":{"state":"s","highest_seq":3,"updated":"2026-12-01T10:00:00Z","x":1}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(base::marshalJSON(r->toJSON()),
            R"({"ok":true,"state":"idle","detail":{"state":"s","highest_seq":3,"updated":"2026-12-01T10:00:00Z"}})");
  // Decoding errors are returned, never thrown.
  for (const char* bad : {"{", "[]", R"({"ok":"yes"})", R"({"ok":true,"detail":{"updated":"yesterday"}})",
                          R"({"ok":true,"detail":{"highest_seq":1.5}})"})
    EXPECT_FALSE(parseReply(bad)) << bad;
}

TEST(Ask, NoSocketIsATransportError) {
  testsupport::TempDir dir;
  auto r = Ask(shortContext(), (dir / "none.sock").string(), request("status"), PeerUID);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no such file"), std::string::npos) << r.error();
}

TEST(Ask, ServedByRootIsAcceptedAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  testsupport::TempDir dir;
  const std::string sock = socketDir(dir);
  auto fake = FakeUpdater::start(sock, "ok");
  ASSERT_TRUE(fake) << fake.error();
  auto r = Ask(shortContext(), sock, request("status"), PeerUID);
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->version, "1.2.3");
  ASSERT_TRUE(r->detail);
  EXPECT_EQ(r->detail->highest_seq, 7);
  auto got = (*fake)->readLine(5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, R"({"got": "{\"op\":\"status\"}\n"})");
}

// Served by another user (nobody when the test runs as root, else this test's own
// non-root user): refused before a byte is written.
TEST(Ask, NotServedByRootIsRefusedBeforeWriting) {
  testsupport::TempDir dir;
  const std::string sock = socketDir(dir);
  auto fake = FakeUpdater::start(sock, "ok", ::geteuid() == 0 ? kNobody : -1);
  ASSERT_TRUE(fake) << fake.error();
  auto r = Ask(shortContext(), sock, request("apply", "/x.pkg"), PeerUID);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrNotRoot);
  auto got = (*fake)->readLine(5s);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, R"({"got": ""})");
}

TEST(Ask, ReplyLineOverOneMebibyteIsTooLong) {
  testsupport::TempDir dir;
  const std::string sock = socketDir(dir);
  auto fake = FakeUpdater::start(sock, "long");
  ASSERT_TRUE(fake) << fake.error();
  // Without a peer check, so that it runs as any user.
  auto r = Ask(shortContext(), sock, request("status"), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "too long");
}

TEST(Ask, ContextDeadlineEndsAWaitForTheReply) {
  testsupport::TempDir dir;
  const std::string sock = (dir / "mute.sock").string();
  // A listener that never answers.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  auto r = Ask(base::Context::withTimeout(base::Context::background(), 300ms), sock, request("status"), nullptr);
  ::close(fd);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), base::Context::kDeadlineExceeded);
}

}  // namespace
}  // namespace mossgate::hostupdate
