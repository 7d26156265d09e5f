#include "pkg/deskhost/codemode/grants.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "pkg/base/hex.h"
#include "pkg/deskhost/codemode/authorizer_test_support.h"

namespace mossgate::deskhost::codemode {
namespace {

using namespace std::chrono_literals;
using testing::CodeModeTest;
using testing::kController;
using testing::kIP;

TEST(SrcKey, AddressesAndNetworks) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"192.0.2.10", "192.0.2.10"},
      {" 192.0.2.10\n", "192.0.2.10"},
      {"::ffff:192.0.2.10", "192.0.2.10"},
      {"::FFFF:c000:020a", "192.0.2.10"},
      {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::"},
      {"2001:DB8:1:2::10", "2001:db8:1:2::"},
      {"2001:0db8:0000:0002:ffff::1", "2001:db8:0:2::"},
      {"::1", "::"},
      {"fe80::1%eth0", ""},
      {"192.0.2.010", ""},
      {"192.0.2", ""},
      {"192.0.2.10:443", ""},
      {"host.example", ""},
      {std::string("192.0.2.10\0", 11), ""},
      {"", ""},
  };
  for (const auto& [ip, want] : cases) EXPECT_EQ(srcKey(ip), want) << ip;
}

TEST(KeyedHash, DependsOnKeyAndText) {
  std::array<std::uint8_t, 32> k1{}, k2{};
  k2[0] = 1;
  EXPECT_EQ(keyedHash(k1, "Code1234"), keyedHash(k1, "Code1234"));
  EXPECT_NE(keyedHash(k1, "Code1234"), keyedHash(k1, "Code1235"));
  EXPECT_NE(keyedHash(k1, "Code1234"), keyedHash(k2, "Code1234"));
  // RFC 4231 test case 2: HMAC pads a short key with zeros, so "Jefe" and 28 zero
  // bytes is the same key as "Jefe".
  const std::array<std::uint8_t, 32> jefe{'J', 'e', 'f', 'e'};
  const CodeHash h = keyedHash(jefe, "what do ya want for nothing?");
  EXPECT_EQ(base::LowerHex(h), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

class Grants : public CodeModeTest {
 public:
  // A fresh admission of uid from ip, and its session started.
  void admit(const std::string& uid, const std::string& ip, std::uint64_t session) {
    const std::size_t before = ky_->calls();
    const auth::Request req = request(code_, uid, ip, session);
    const auth::Decision d = authorize(req);
    ASSERT_EQ(d.Reason, "ok");
    ASSERT_EQ(ky_->calls(), before + 1);
    a_->SessionStarted(req, "code");
  }
  void end(const std::string& uid, std::uint64_t session, bool revoked = false) {
    a_->SessionEnded(request(code_, uid, kIP, session), "code", revoked);
  }
  // The reason of a new connection, and whether it needed the Ky service.
  std::pair<std::string, bool> connect(const std::string& uid, const std::string& ip, const std::string& code = "") {
    const std::size_t before = ky_->calls();
    const std::string why = reasonOf(request(code.empty() ? code_ : code, uid, ip, 99));
    return {why, ky_->calls() > before};
  }
  using Outcome = std::pair<std::string, bool>;
};

TEST_F(Grants, AReconnectNeedsTheSameSource) {
  admit(kController, "192.0.2.10", 1);
  end(kController, 1);
  EXPECT_EQ(connect(kController, "192.0.2.11"), Outcome("ok", true));

  admit("ctl-6", "2001:db8:1:2::10", 2);
  end("ctl-6", 2);
  EXPECT_EQ(connect("ctl-6", "2001:db8:1:2:ffff::1"), Outcome("resume", false));
  // Another controller from the same network has no grant.
  EXPECT_EQ(connect("ctl-7", "2001:db8:1:2::10"), Outcome("ok", true));
  // Nor has the same controller from another network.
  EXPECT_EQ(connect("ctl-6", "2001:db8:1:3::10"), Outcome("ok", true));
}

TEST_F(Grants, AResumeSkipsTheServiceButNotTheOwnerOrThePause) {
  admit(kController, kIP, 1);
  // While the session runs, a second session of the same controller resumes.
  const auth::Decision d = authorize(request(code_, kController, kIP, 2));
  EXPECT_TRUE(d.Allow);
  EXPECT_EQ(d.ErrCode, 0u);
  EXPECT_EQ(d.Reason, "resume");
  EXPECT_EQ(d.Kind, "code");
  EXPECT_EQ(ky_->calls(), 1u);
  // A code that is not the grant's goes the normal way (and is wrong).
  EXPECT_EQ(connect(kController, kIP, "Other1234"), Outcome("code_wrong", false));
  // The owner's own session still wins.
  ownerActive_ = true;
  EXPECT_EQ(connect(kController, kIP), Outcome("code_owner_session_active", false));
  ownerActive_ = false;
  // Code mode paused: refused before any grant is looked at.
  ASSERT_TRUE(Pause(dir_, "owner", std::chrono::system_clock::now(), code_));
  EXPECT_EQ(connect(kController, kIP), Outcome("code_paused", false));
}

TEST_F(Grants, ReconnectWindowAndLifetime) {
  admit(kController, kIP, 1);
  advance(10s);
  end(kController, 1);
  advance(180s);
  EXPECT_EQ(connect(kController, kIP), Outcome("resume", false));
  // The resume filed the grant for the next session; none started, so the window
  // still counts from the end.
  advance(1s);
  EXPECT_EQ(connect(kController, kIP), Outcome("ok", true));

  // 12 hours and a second after admission, even with a live session.
  admit("ctl-live", kIP, 5);
  advance(12h);
  EXPECT_EQ(connect("ctl-live", kIP), Outcome("resume", false));
  advance(1s);
  EXPECT_EQ(connect("ctl-live", kIP), Outcome("ok", true));
}

TEST_F(Grants, LiveGrantsFollowARotation) {
  admit(kController, kIP, 1);
  auto r = Rotate(dir_);
  ASSERT_TRUE(r);
  a_->CodeRotated(r->Code);
  const std::string old = code_;
  code_ = r->Code;
  // The admitted controller comes back with the code it knows.
  EXPECT_EQ(connect(kController, kIP, old), Outcome("resume", false));
  // Anyone else with the old code has a wrong code.
  EXPECT_EQ(connect("ctl-2", "192.0.2.50", old), Outcome("code_wrong", false));
  // An idle grant does not follow a rotation.
  admit("ctl-3", "192.0.2.60", 3);
  end("ctl-3", 3);
  auto r2 = Rotate(dir_);
  ASSERT_TRUE(r2);
  a_->CodeRotated(r2->Code);
  EXPECT_EQ(connect("ctl-3", "192.0.2.60", r->Code), Outcome("code_wrong", false));
}

TEST_F(Grants, ARevokedSessionOrCodeModeOffDropsTheGrant) {
  admit(kController, kIP, 1);
  end(kController, 1, /*revoked=*/true);
  EXPECT_EQ(connect(kController, kIP), Outcome("ok", true));

  admit("ctl-2", kIP, 2);
  {
    std::lock_guard lock(mu_);
    sw_.Enabled = false;
  }
  end("ctl-2", 2);
  {
    std::lock_guard lock(mu_);
    sw_.Enabled = true;
  }
  EXPECT_EQ(connect("ctl-2", kIP), Outcome("ok", true));

  // Sessions of other kinds are not ours.
  admit("ctl-3", kIP, 3);
  a_->SessionEnded(request(code_, "ctl-3", kIP, 3), "owner", true);
  EXPECT_EQ(connect("ctl-3", kIP), Outcome("resume", false));
}

TEST_F(Grants, APromptedResumeChecksTheCodeAgain) {
  admit(kController, kIP, 1);
  {
    std::lock_guard lock(mu_);
    sw_.Prompt = true;
  }
  EXPECT_EQ(connect(kController, kIP), Outcome("resume", false));
  EXPECT_EQ(asker_->asked, 1);
  asker_->Answer = false;
  EXPECT_EQ(connect(kController, kIP), Outcome("prompt_denied", false));
  asker_->Answer = true;
  asker_->During = [this] { ASSERT_TRUE(SetCode(dir_, "Chosen123")); };
  EXPECT_EQ(connect(kController, kIP), Outcome("code_off:changed", false));
}

TEST_F(Grants, TheGrantTablesMakeRoom) {
  // Seventeen live grants: the table holds sixteen and then refuses to drop a live one,
  // so the newest controller runs without a grant.
  for (int i = 0; i < 17; ++i) admit("ctl-" + std::to_string(i), kIP, 100 + i);
  EXPECT_EQ(connect("ctl-16", kIP), Outcome("ok", true));
  EXPECT_EQ(connect("ctl-0", kIP), Outcome("resume", false));
  // Once one is idle, the next newcomer displaces it.
  end("ctl-3", 103);
  admit("ctl-new", kIP, 200);
  EXPECT_EQ(connect("ctl-new", kIP), Outcome("resume", false));
  EXPECT_EQ(connect("ctl-3", kIP), Outcome("ok", true));
}

TEST_F(Grants, ConcurrentDecisionsAndSessionsKeepTheTablesWhole) {
  // Admissions, resumes, wrong codes (fewer than a pause needs), session starts and ends
  // and rotations from several threads at once; under the sanitizers this shows that
  // the lock covers every table.
  std::atomic<int> allowed{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([this, t, &allowed] {
        for (int i = 0; i < 30; ++i) {
          const std::string uid = "ctl-" + std::to_string((t * 7 + i) % 20);
          const std::uint64_t session = static_cast<std::uint64_t>(t * 1000 + i);
          const std::string ip = "192.0.2." + std::to_string(i % 3);
          const auth::Request req = request(i % 10 == 9 ? wrongCode(t * 100 + i) : code_, uid, ip, session);
          const auth::Decision d = authorize(req);
          if (!d.Allow) continue;
          ++allowed;
          a_->SessionStarted(req, "code");
          if (i % 5 == 0) a_->CodeRotated("Rotated" + std::to_string(i));
          a_->SessionEnded(req, "code", i % 2 == 0);
        }
      });
    }
  }
  EXPECT_GT(allowed.load(), 0);
  // Afterwards the tables still work: a new controller is admitted and can resume.
  admit("ctl-last", kIP, 9999);
  EXPECT_EQ(connect("ctl-last", kIP), Outcome("resume", false));
}

TEST_F(Grants, TheWrongCodeSetStartsOverAtSixtyFour) {
  for (int i = 0; i < 64; ++i) EXPECT_FALSE(a_->repeatWrong(wrongCode(i))) << i;
  EXPECT_TRUE(a_->repeatWrong(wrongCode(0)));
  EXPECT_TRUE(a_->repeatWrong(wrongCode(63)));
  EXPECT_FALSE(a_->repeatWrong(wrongCode(64)));  // the set starts over with this one
  EXPECT_FALSE(a_->repeatWrong(wrongCode(0)));
  EXPECT_TRUE(a_->repeatWrong(wrongCode(64)));
}

}  // namespace
}  // namespace mossgate::deskhost::codemode
