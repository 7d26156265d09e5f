// The authenticated restart: request validity, the input property list and its
// escaping, the prompt, and the operation's order of checks, its lock and its wiping,
// with fdesetup's answers kept in memory.
#include "pkg/hostsys/authrestart.h"

#include <gtest/gtest.h>

#include <thread>

#include "pkg/base/base64.h"
#include "pkg/hostsys/power_test_support.h"
#include "pkg/hostsys/server_test_support.h"

namespace mossgate::hostsys {
namespace {

using testing::AuthScript;
using testing::FakeSystem;
using testing::kOwner;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string textOf(std::span<const std::uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(ValidAuthRestart, Table) {
  struct Case {
    std::string user, password;
    std::int64_t delay;
    bool ok;
  } cases[] = {
      {"alice", "pw", -1, true},
      {"alice", "pw", 0, true},
      {"alice", "pw", 1440, true},
      {"alice", "pw", 1441, false},
      {"alice", "pw", -2, false},
      {std::string(64, 'a'), "pw", 0, true},
      {std::string(65, 'a'), "pw", 0, false},
      {"-alice", "pw", 0, false},
      {".alice", "pw", 0, false},
      {"", "pw", 0, false},
      {" ", "pw", 0, false},
      {"al ice", "pw", 0, false},
      {"a_l.i-ce9", "pw", 0, true},
      {"alicé", "pw", 0, false},
      {"alice", std::string("p\0w", 3), 0, false},
      {"alice", "p\xff", 0, false},
      {"alice", "", 0, false},
      {"alice", std::string(1024, 'x'), 0, true},
      {"alice", std::string(1025, 'x'), 0, false},
      {"alice", "pässwörd <&>", 0, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidAuthRestart(c.user, bytesOf(c.password), c.delay), c.ok)
        << "user=" << c.user << " pwlen=" << c.password.size() << " delay=" << c.delay;
}

TEST(AuthRestartPlist, EscapesBothValuesAndNeverGrows) {
  const std::string pw = "a<b&c>\"d'e\tf\ng\rh\x01i\xffj";
  PlistBuffer list = AuthRestartPlist("bob.x", bytesOf(pw));
  EXPECT_EQ(textOf(list.bytes()),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\"><dict><key>Username</key><string>bob.x</string><key>Password</key><string>"
            "a&lt;b&amp;c&gt;&#34;d&#39;e&#x9;f&#xA;g&#xD;h\xEF\xBF\xBDi\xEF\xBF\xBDj</string></dict></plist>\n");
  EXPECT_EQ(list.capacity(), plistCapacity(5, pw.size()));
  EXPECT_EQ(plistCapacity(5, pw.size()), 6 * (5 + pw.size()) + 320);

  // The worst case of every byte fills the reserved room without a reallocation.
  const std::string worst(kMaxRestartPassword, '&');
  PlistBuffer big = AuthRestartPlist(std::string(kMaxShortName, 'u'), bytesOf(worst));
  const auto* before = big.bytes().data();
  const std::string text = textOf(big.bytes());
  std::size_t amps = 0;
  for (auto at = text.find("&amp;"); at != std::string::npos; at = text.find("&amp;", at + 1)) ++amps;
  EXPECT_EQ(amps, kMaxRestartPassword);
  EXPECT_LE(big.bytes().size(), big.capacity());
  EXPECT_FALSE(big.Append(std::string(big.capacity(), 'x')));  // never grows
  EXPECT_EQ(big.bytes().data(), before);

  big.Wipe();
  EXPECT_TRUE(big.zeroed());
  EXPECT_EQ(big.bytes().size(), text.size());
}

TEST(AuthRestartPrompt, Wording) {
  EXPECT_EQ(AuthRestartPrompt(-1, "bob", "alice"),
            "Mossgate: restart this Mac at its next restart and unlock FileVault once with the password of \"bob\" "
            "(FileVault protection is reduced until then). Asked by the macOS user \"alice\".");
  EXPECT_NE(AuthRestartPrompt(0, "bob", "alice").find("restart this Mac now and"), std::string::npos);
  EXPECT_NE(AuthRestartPrompt(1, "bob", "alice").find("restart this Mac in 1 minutes and"), std::string::npos);
  EXPECT_NE(AuthRestartPrompt(1440, "bob", "alice").find("in 1440 minutes"), std::string::npos);
}

// fdesetup in memory: its answers, what it was given, and the wiped buffers.
struct FakeFdesetup {
  std::mutex m;
  bool fileVault = true, supported = true, fail = false;
  int questions = 0;
  std::vector<std::string> stdins;
  std::vector<std::vector<std::string>> args;
  std::vector<std::vector<std::uint8_t>> wiped;

  AuthRestartDeps deps() {
    AuthRestartDeps d;
    d.Run = [this](std::span<const std::uint8_t> in,
                   const std::vector<std::string>& a) -> std::expected<void, std::string> {
      std::lock_guard lk(m);
      stdins.push_back(textOf(in));
      args.push_back(a);
      if (fail) return std::unexpected(std::string("exit status 1"));
      return {};
    };
    d.FileVault = [this] {
      std::lock_guard lk(m);
      ++questions;
      return fileVault;
    };
    d.Supported = [this] {
      std::lock_guard lk(m);
      ++questions;
      return supported;
    };
    d.PlistWiped = [this](std::span<const std::uint8_t> b) {
      std::lock_guard lk(m);
      wiped.emplace_back(b.begin(), b.end());
    };
    return d;
  }
};

class AuthRestartOp : public ::testing::Test {
 protected:
  void SetUp() override { f.setOwner(kOwner); }
  std::unique_ptr<Server> server(const std::function<void(Deps&)>& change = nullptr) {
    Deps d = f.deps();
    d.AuthRestart = fd.deps();
    d.DevBuild = true;
    d.PeerUID = [](int) -> std::expected<std::int64_t, std::string> { return kOwner; };
    if (change) change(d);
    return std::make_unique<Server>(std::move(d));
  }
  Reply restart(Server& s, std::string_view password = "s3cret<&>", int delay = 5, std::int64_t uid = kOwner,
                std::string_view user = "bob") {
    return s.AuthRestart(base::Context::background(), testing::peer(uid), user, bytesOf(password), delay,
                         testing::form());
  }

  FakeSystem f;
  FakeFdesetup fd;
};

TEST_F(AuthRestartOp, SuccessRunsTheToolWithTheListOnItsInputAndWipesIt) {
  auto s = server();
  const Reply r = restart(*s);
  EXPECT_TRUE(r.Ok) << r.Error << " " << r.Message;
  EXPECT_TRUE(r.Error.empty() && r.Message.empty() && !r.Power && !r.Status);
  ASSERT_EQ(fd.args.size(), 1u);
  EXPECT_EQ(fd.args[0], (std::vector<std::string>{"authrestart", "-inputplist", "-delayminutes", "5"}));
  EXPECT_NE(fd.stdins[0].find("<string>s3cret&lt;&amp;&gt;</string>"), std::string::npos);
  ASSERT_EQ(fd.wiped.size(), 1u);
  EXPECT_EQ(fd.wiped[0].size(), fd.stdins[0].size());
  EXPECT_TRUE(std::all_of(fd.wiped[0].begin(), fd.wiped[0].end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(f.log.count("event=authrestart uid=501 delay=5"), 1u);
  EXPECT_NE(f.lastPrompt.find("restart this Mac in 5 minutes"), std::string::npos);
  EXPECT_NE(f.lastPrompt.find("\"bob\""), std::string::npos);
  for (const auto& line : f.log.lines()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

TEST_F(AuthRestartOp, FailureWipesTooAndNamesNoPassword) {
  fd.fail = true;
  auto s = server();
  const Reply r = restart(*s, "hunter2", -1);
  EXPECT_EQ(r.Error, "authrestart_failed");
  EXPECT_EQ(r.Message, "fdesetup refused (wrong password, or not a FileVault user)");
  ASSERT_EQ(fd.wiped.size(), 1u);
  EXPECT_FALSE(fd.wiped[0].empty());
  EXPECT_TRUE(std::all_of(fd.wiped[0].begin(), fd.wiped[0].end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(f.log.count("event=authrestart_failed uid=501 delay=-1"), 1u);
  for (const auto& line : f.log.lines()) EXPECT_EQ(line.find("hunter2"), std::string::npos) << line;
}

TEST_F(AuthRestartOp, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::function<void(Deps&)> change;
    std::string password;
    std::int64_t uid;
    std::string error, message, logPart;
    bool asked;  // the administrator was asked
  };
  const std::string bad = "user, password or delay missing";
  const std::vector<Case> cases = {
      {"no hooks", nullptr, [](Deps& d) { d.AuthRestart.reset(); }, "pw", kOwner, "unavailable",
       "authenticated restart is not available in this build", "", false},
      {"bootstrap", nullptr, [](Deps& d) { d.Mode = "bootstrap"; }, "pw", kOwner, "bootstrap",
       "remote control is not set up yet", "", false},
      {"no password", nullptr, nullptr, "", kOwner, "bad_request", bad, "", false},
      {"not the owner", nullptr, nullptr, "pw", testing::kOther, "not_owner",
       "only the owner of remote control on this Mac can restart it from Mossgate", "", false},
      {"filevault off", [this] { fd.fileVault = false; }, nullptr, "pw", kOwner, "filevault_off",
       "FileVault is off: a normal restart comes back by itself", "", false},
      {"unsupported", [this] { fd.supported = false; }, nullptr, "pw", kOwner, "unsupported",
       "this Mac does not support an authenticated restart", "", false},
      {"no right", [this] { f.ensureRightErr = "no polkit"; }, nullptr, "pw", kOwner, "unavailable",
       "the administrator check is not available on this Mac",
       "event=authrestart_refused uid=501 reason=authorization_right_unavailable", false},
      {"denied", [this] { f.auth = AuthScript::Deny; }, nullptr, "pw", kOwner, "not_authorized",
       "an administrator did not approve", "event=authrestart_refused uid=501 reason=not_authorized", true},
      {"timed out", [this] { f.auth = AuthScript::TimedOut; }, nullptr, "pw", kOwner, "timeout",
       "no administrator answered in time", "event=authrestart_refused uid=501 reason=not_authorized", true},
      {"right changed", [this] { f.rightOKFailFrom = 2; }, nullptr, "pw", kOwner, "not_authorized",
       "the administrator check changed or the client went away", "", true},
  };
  for (const auto& c : cases) {
    f.ensureRightErr.clear();
    f.auth = AuthScript::Approve;
    f.rightOKFailFrom = 0;
    f.rightOKCalls = 0;
    f.authCalls = 0;
    fd.fileVault = fd.supported = true;
    if (c.setup) c.setup();
    auto s = server(c.change);
    const std::size_t logged = c.logPart.empty() ? 0 : f.log.count(c.logPart);
    const Reply r = restart(*s, c.password, 0, c.uid);
    EXPECT_EQ(r.Error, c.error) << c.name;
    EXPECT_EQ(r.Message, c.message) << c.name;
    EXPECT_EQ(f.authCalls.load() > 0, c.asked) << c.name;
    if (!c.logPart.empty()) {
      EXPECT_EQ(f.log.count(c.logPart), logged + 1) << c.name;
    }
  }
  EXPECT_TRUE(fd.args.empty());
}

// FileVault and support are asked before the busy test: a Mac without FileVault says so
// even while another request waits for an administrator, and nobody is asked.
TEST_F(AuthRestartOp, FileVaultOffBeforeBusyAndWithoutADialog) {
  f.auth = AuthScript::Hang;
  auto s = server();
  Reply first;
  std::jthread t([&] { first = restart(*s); });
  ASSERT_TRUE(testsupport::eventually([&] { return f.authCalls.load() == 1; }));
  EXPECT_EQ(restart(*s).Error, "busy");
  fd.fileVault = false;
  EXPECT_EQ(restart(*s).Error, "filevault_off");
  EXPECT_EQ(f.authCalls.load(), 1);
  f.release();
  t.join();
  EXPECT_EQ(first.Error, "not_authorized");
}

// The socket layer refuses a request without "delay" and with a delay out of range
// before the operation runs.
TEST_F(AuthRestartOp, OverTheSocketBadMembersAreRefused) {
  auto s = server();
  const std::string auth = base::encodeBase64(std::string(32, '\x07'), base::Base64::Std);
  for (const std::string members : {R"("user":"bob","password":"pw")", R"("user":"bob","password":"pw","delay":1441)",
                                    R"("user":"-bob","password":"pw","delay":0)",
                                    R"("user":"bob","password":"p\u0000w","delay":0)"}) {
    const base::Json r =
        testing::askServer(*s, R"({"v":1,"op":"authrestart",)" + members + R"(,"auth":")" + auth + "\"}");
    EXPECT_EQ(r["error"], "bad_request") << members;
  }
  const base::Json ok =
      testing::askServer(*s, R"({"v":1,"op":"authrestart","user":"bob","password":"p<&w","delay":1,"auth":")" + auth +
                                 "\"}");
  EXPECT_EQ(ok["ok"], true) << ok.dump();
  EXPECT_NE(f.lastPrompt.find("in 1 minutes"), std::string::npos);
  ASSERT_EQ(fd.stdins.size(), 1u);
  EXPECT_NE(fd.stdins[0].find("<string>p&lt;&amp;w</string>"), std::string::npos);
}

}  // namespace
}  // namespace mossgate::hostsys
