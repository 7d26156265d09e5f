#include "pkg/attnbase/keeper.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pkg/attnbase/client.h"
#include "pkg/attnbase/sockio.h"
#include "pkg/attnbase/test_support.h"
#include "pkg/base/files.h"
#include "test/support/tempdir.h"

namespace mossgate::attnbase {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::kOtherKey;
using testing::kOwnerKey;
using testing::signChange;

AttnSecSettings looser() {
  auto s = BaseStrictDefault();
  s.McpMode = "normal";
  s.ExecAllow = {"git status"};
  return s;
}

// A keeper over a temporary store directory, owned by this test's user, with a clock the
// test moves. The directory check accepts any owner (the root-owned check is the
// default and is tested on its own).
class KeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedCheck_ = DirCheck;
    DirCheck = [](const struct stat& st) -> std::expected<void, std::string> {
      if (st.st_mode & 022) return std::unexpected(std::string("writable"));
      return {};
    };
    keeper_ = makeKeeper();
  }
  void TearDown() override { DirCheck = savedCheck_; }

  std::unique_ptr<Keeper> makeKeeper() {
    auto k = std::make_unique<Keeper>();
    k->Dir = (tmp_ / "attn_base").string();
    k->Owner = [this] { return owner_; };
    k->Now = [this] { return now_; };
    k->Logf = [this](std::string_view l) { logs_.emplace_back(l); };
    return k;
  }
  std::int64_t nowSec() const { return std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count(); }
  std::string user() const { return "uid:" + std::to_string(uid_); }
  bool logged(std::string_view what) const {
    for (const auto& l : logs_)
      if (l.find(what) != std::string::npos) return true;
    return false;
  }
  std::string storeFile() const { return (tmp_ / "attn_base" / (std::to_string(uid_) + ".json")).string(); }

  testsupport::TempDir tmp_;
  DirCheckFunc savedCheck_;
  uid_t uid_ = 1234;
  OwnerInfo owner_{1234, testing::kDeviceID, testing::kOwnerWallet, true};
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::time_point(1'700'000'000s);
  std::vector<std::string> logs_;
  std::unique_ptr<Keeper> keeper_;
};

TEST_F(KeeperTest, FirstSetComparesWithStrictDefault) {
  EXPECT_TRUE(keeper_->Get(uid_).OK);
  EXPECT_FALSE(keeper_->Get(uid_).Base);  // nothing stored: null

  auto stricter = keeper_->Set(uid_, "", 0, BaseStrictDefault());
  EXPECT_TRUE(stricter.OK) << stricter.Err;
  EXPECT_EQ(base::readFileErrno(storeFile()).value(), BaseCanonical(BaseStrictDefault()));
  struct stat st {};
  ASSERT_EQ(::stat(storeFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((tmp_ / "attn_base").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  for (auto change : {std::function<void(AttnSecSettings&)>([](auto& s) { s.ExecApproval = false; }),
                      std::function<void(AttnSecSettings&)>([](auto& s) { s.ExecAllow = {"ls"}; }),
                      std::function<void(AttnSecSettings&)>([](auto& s) { s.McpMode = "normal"; })}) {
    auto s = BaseStrictDefault();
    change(s);
    auto r = keeper_->Set(uid_, "", 0, s);
    EXPECT_FALSE(r.OK);
    EXPECT_EQ(r.Err, "owner_signature");
    EXPECT_EQ(r.User, user());
    EXPECT_EQ(r.Stored, BaseStrictDefault());
  }
  EXPECT_FALSE(logged("signature_refused"));  // no signature was offered
}

TEST_F(KeeperTest, SignedLooseningWithNonce) {
  auto first = keeper_->Set(uid_, "", 0, looser());
  ASSERT_EQ(first.Err, "owner_signature");
  ASSERT_EQ(first.Nonce.size(), 32u);
  EXPECT_EQ(first.Nonce.find_first_not_of("0123456789abcdef"), std::string::npos);
  // Refusals within the nonce's life hand out the same nonce.
  now_ += 599s;
  EXPECT_EQ(keeper_->Set(uid_, "", 0, looser()).Nonce, first.Nonce);

  const std::string sig = signChange(kOwnerKey, user(), first.Nonce, nowSec(), looser(), *first.Stored);
  ASSERT_FALSE(sig.empty());
  auto ok = keeper_->Set(uid_, sig, nowSec(), looser());
  EXPECT_TRUE(ok.OK) << ok.Err;
  EXPECT_TRUE(logged("event=attn_base_loosened uid=1234 base=" + BaseHash(looser()).substr(0, 12)));
  EXPECT_EQ(keeper_->Get(uid_).Base, BaseNormal(looser()));

  // The nonce was consumed: the same signature again is refused, and a fresh nonce comes.
  auto more = looser();
  more.CliInbox = true;
  auto again = keeper_->Set(uid_, sig, nowSec(), more);
  EXPECT_EQ(again.Err, "owner_signature");
  EXPECT_NE(again.Nonce, first.Nonce);
  EXPECT_EQ(again.Stored, BaseNormal(looser()));
  EXPECT_TRUE(logged("event=attn_base_signature_refused uid=1234"));

  // Stricter or reordered baselines need no signature and leave the nonce alone.
  auto reordered = looser();
  reordered.ExecAllow = {"git status", "git status"};
  EXPECT_TRUE(keeper_->Set(uid_, "", 0, reordered).OK);
  EXPECT_EQ(keeper_->Set(uid_, "", 0, more).Nonce, again.Nonce);
}

TEST_F(KeeperTest, RefusedSignatures) {
  auto first = keeper_->Set(uid_, "", 0, looser());
  const auto stored = *first.Stored;
  struct Case {
    const char* name;
    std::string key;
    std::int64_t ts;
    std::string device;
  } cases[] = {
      {"too old", kOwnerKey, nowSec() - 601, testing::kDeviceID},
      {"too new", kOwnerKey, nowSec() + 601, testing::kDeviceID},
      {"other wallet", kOtherKey, nowSec(), testing::kDeviceID},
      {"other device", kOwnerKey, nowSec(), "654321"},
  };
  for (const auto& c : cases) {
    logs_.clear();
    const std::string sig = signChange(c.key, user(), first.Nonce, c.ts, looser(), stored, c.device);
    ASSERT_FALSE(sig.empty()) << c.name;
    auto r = keeper_->Set(uid_, sig, c.ts, looser());
    EXPECT_EQ(r.Err, "owner_signature") << c.name;
    EXPECT_EQ(r.Nonce, first.Nonce) << c.name;
    EXPECT_TRUE(logged("event=attn_base_signature_refused uid=1234")) << c.name;
  }
  // At the edge of the window the signature holds.
  const std::string edge = signChange(kOwnerKey, user(), first.Nonce, nowSec() - 600, looser(), stored);
  EXPECT_TRUE(keeper_->Set(uid_, edge, nowSec() - 600, looser()).OK);
}

TEST_F(KeeperTest, NonceExpiresAndDiesWithTheProcess) {
  auto first = keeper_->Set(uid_, "", 0, looser());
  const std::string sig = signChange(kOwnerKey, user(), first.Nonce, nowSec(), looser(), *first.Stored);
  // A restarted keeper knows no nonce.
  auto restarted = makeKeeper();
  auto r = restarted->Set(uid_, sig, nowSec(), looser());
  EXPECT_EQ(r.Err, "owner_signature");
  EXPECT_NE(r.Nonce, first.Nonce);
  // An expired nonce is replaced by a fresh one and no longer accepted.
  now_ += 601s;
  auto late = keeper_->Set(uid_, sig, nowSec() - 601, looser());
  EXPECT_EQ(late.Err, "owner_signature");
  EXPECT_NE(late.Nonce, first.Nonce);
}

TEST_F(KeeperTest, OwnerAndUsers) {
  EXPECT_EQ(keeper_->Get(uid_ + 1).Err, "unavailable");
  EXPECT_EQ(keeper_->Set(uid_ + 1, "", 0, BaseStrictDefault()).Err, "unavailable");
  for (auto o : {OwnerInfo{}, OwnerInfo{1234, "", testing::kOwnerWallet, false}}) {
    owner_ = o;
    EXPECT_EQ(keeper_->Get(uid_).Err, "unavailable");
    EXPECT_EQ(keeper_->Set(uid_, "", 0, BaseStrictDefault()).Err, "unavailable");
  }
}

TEST_F(KeeperTest, CorruptStoreReadsAsStrictDefault) {
  fs::create_directories(tmp_ / "attn_base");
  std::ofstream(storeFile()) << "{not json";
  auto g = keeper_->Get(uid_);
  EXPECT_TRUE(g.OK);
  EXPECT_EQ(g.Base, BaseStrictDefault());
  EXPECT_EQ(keeper_->Set(uid_, "", 0, looser()).Stored, BaseStrictDefault());
  // A stored looser baseline (written by hand) reads in normal form.
  std::ofstream(storeFile(), std::ios::trunc) << R"({"exec_allow":["b","a","a"],"mcp_mode":""})";
  AttnSecSettings want;
  want.ExecAllow = {"a", "b"};
  want.McpMode = "normal";
  EXPECT_EQ(keeper_->Get(uid_).Base, want);
}

TEST_F(KeeperTest, BadDirectoryRefusesSaveButStillReads) {
  fs::create_directories(tmp_ / "real");
  std::ofstream(tmp_ / "real" / (std::to_string(uid_) + ".json")) << BaseCanonical(looser());
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "attn_base");
  EXPECT_EQ(keeper_->Set(uid_, "", 0, BaseStrictDefault()).Err, "failed");
  EXPECT_EQ(keeper_->Get(uid_).Base, BaseNormal(looser()));

  fs::remove(tmp_ / "attn_base");
  fs::create_directories(tmp_ / "attn_base");
  ::chmod((tmp_ / "attn_base").c_str(), 0770);
  EXPECT_EQ(keeper_->Set(uid_, "", 0, BaseStrictDefault()).Err, "failed");

  // The default check wants a root-owned directory.
  ::chmod((tmp_ / "attn_base").c_str(), 0700);
  DirCheck = savedCheck_;
  if (::geteuid() != 0) {
    EXPECT_EQ(keeper_->Set(uid_, "", 0, BaseStrictDefault()).Err, "failed");
  }
}

TEST_F(KeeperTest, BadRequests) {
  const char* cases[] = {
      "",
      "not json",
      R"([1])",
      R"({"op":"get"})",
      R"({"v":2,"op":"get"})",
      R"({"v":"1","op":"get"})",
      R"({"v":1,"op":"put"})",
      R"({"v":1,"op":"get","base":{}})",
      R"({"v":1,"op":"get","sig":"0x"})",
      R"({"v":1,"op":"get","ts":5})",
      R"({"v":1,"op":"set"})",
      R"({"v":1,"op":"set","base":null})",
      R"({"v":1,"op":"set","base":[]})",
      R"({"v":1,"op":"set","base":{"security":"on"}})",
      R"({"v":1,"op":"set","base":{},"ts":1e30})",
  };
  for (const char* c : cases) {
    auto r = keeper_->Answer(c, uid_);
    EXPECT_FALSE(r.OK) << c;
    EXPECT_EQ(r.Err, "bad_request") << c;
  }
  EXPECT_TRUE(keeper_->Answer(R"({"V":1,"OP":"get"})", uid_).OK);
  EXPECT_EQ(encodeReply(keeper_->Answer("x", uid_)), R"({"ok":false,"err":"bad_request","base":null})");
}

// One exchange over a socket pair: what the keeper answers to raw bytes.
std::string exchangeRaw(Keeper& k, uid_t peer, const std::string& bytes, bool closeWrite) {
  int sv[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  base::OwnedFd a(sv[0]), b(sv[1]);
  std::jthread writer([&] {
    (void)writeAll(a.get(), bytes, std::chrono::steady_clock::now() + 5s);
    if (closeWrite) ::shutdown(a.get(), SHUT_WR);
  });
  std::jthread server([&] { k.Handle(b.get(), peer); });
  auto line = readLine(a.get(), kMaxLine, std::chrono::steady_clock::now() + 10s);
  return line ? *line : "error: " + line.error();
}

TEST_F(KeeperTest, LineLimitsAndDeadline) {
  std::string req = R"({"v":1,"op":"get"})";
  std::string full = req + std::string(kMaxLine - req.size(), ' ');
  EXPECT_EQ(exchangeRaw(*keeper_, uid_, full + "\n", false), R"({"ok":true,"base":null})");
  EXPECT_EQ(exchangeRaw(*keeper_, uid_, full + " \n", false), R"({"ok":false,"err":"bad_request","base":null})");
  EXPECT_EQ(exchangeRaw(*keeper_, uid_, req, true), R"({"ok":false,"err":"bad_request","base":null})");
  // A peer that never sends is answered when the exchange's deadline passes.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(exchangeRaw(*keeper_, uid_, "", false), R"({"ok":false,"err":"bad_request","base":null})");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
}

// A listener that accepts and never answers.
class SilentServer {
 public:
  explicit SilentServer(const std::string& path) {
    fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
  }

 private:
  base::OwnedFd fd_;
};

TEST(Client, BoundedByItsTimeout) {
  testsupport::TempDir tmp;
  const std::string path = (tmp / "silent.sock").string();
  SilentServer silent(path);
  Client c;
  c.Path = path;
  c.Timeout = 300ms;
  const auto t0 = std::chrono::steady_clock::now();
  auto l = c.Load();
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error(), "timeout");
  auto s = c.Store(BaseStrictDefault(), "", 0);
  EXPECT_FALSE(s.OK);
  EXPECT_EQ(s.Err, "unavailable");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);

  c.Path = (tmp / "absent.sock").string();
  EXPECT_EQ(c.Load().error(), kErrNoRootBase);
  EXPECT_FALSE(c.Required());
  c.Must = true;
  EXPECT_TRUE(c.Required());
}

TEST(KeeperServer, StartRefusesWhatIsNotASocket) {
  testsupport::TempDir tmp;
  const std::string path = (tmp / "attnbase.sock").string();
  std::vector<std::string> logs;
  auto log = [&](std::string_view l) { logs.emplace_back(l); };
  std::ofstream(path) << "x";
  EXPECT_FALSE(KeeperServer::start(std::make_shared<Keeper>(), path, log));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0], "event=attnbase_refused reason=path_not_a_socket");
  EXPECT_TRUE(fs::is_regular_file(path));

  // A stale socket is replaced; the new one is open to every user.
  fs::remove(path);
  { SilentServer stale(path); }
  logs.clear();
  auto srv = KeeperServer::start(std::make_shared<Keeper>(), path, log);
  ASSERT_TRUE(srv);
  EXPECT_EQ(logs.back(), "event=attnbase_listening");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
  srv->stop();

  logs.clear();
  EXPECT_FALSE(KeeperServer::start(std::make_shared<Keeper>(), (tmp / "missing" / "x.sock").string(), log));
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("event=attnbase_listen_failed err=\"", 0), 0u) << logs[0];
}

}  // namespace
}  // namespace mossgate::attnbase
