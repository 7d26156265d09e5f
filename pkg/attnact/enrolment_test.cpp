// Enrolment statements signed by the owner's wallet with ethers, verified with the host's
// strict personal-message check.
#include "pkg/attnact/enrolment.h"

#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include <gtest/gtest.h>

#include "pkg/attnact/keys.h"
#include "pkg/attnact/phone_test_peer.h"
#include "pkg/attnact/reasons.h"

namespace mossgate::attnact {
namespace {

using base::Json;
using testing::fromHex;
using testing::phone;

constexpr std::int64_t kNow = 1'800'000'000;
constexpr const char* kOwnerKey = "0x0123456789012345678901234567890123456789012345678901234567890123";
constexpr const char* kOtherKey = "0x1111111111111111111111111111111111111111111111111111111111111111";
constexpr const char* kNonce = "0123456789abcdef0123456789abcdef";

base::SysTime at(std::int64_t unix) { return base::SysTime(std::chrono::seconds(unix)); }

class Enrol : public ::testing::Test {
 protected:
  void SetUp() override {
    Json k = phone({{"op", "key"}, {"name", "enrol"}});
    pub_ = fromHex(k.value("pub", ""));
    ASSERT_EQ(pub_.size(), 65u);
  }

  // The enrolment the phone asks for, and the owner's signature over the statement the
  // phone's side built from the same values.
  struct Signed {
    Enrolment e;
    std::string sig, owner, statement;
  };
  Signed sign(const Json& overrides = Json::object()) {
    Json req = {{"op", "enrol"}, {"walletKey", kOwnerKey},   {"device", "123456"}, {"pub", base::LowerHex(pub_)},
                {"name", "Pixel 8 (work)"}, {"platform", "android"}, {"nonce", kNonce},     {"issued", kNow}};
    for (auto& [k, v] : overrides.items()) req[k] = v;
    Json out = phone(req);
    Signed s;
    s.sig = out.value("sig", "");
    s.owner = out.value("wallet", "");
    s.statement = out.value("statement", "");
    s.e = Enrolment{req["device"].get<std::string>(), s.owner, fromHex(req["pub"].get<std::string>()),
                    req["name"].get<std::string>(), req["platform"].get<std::string>(),
                    req["nonce"].get<std::string>(), req["issued"].get<std::int64_t>()};
    return s;
  }

  std::string verify(const Signed& s, std::string_view owner, std::int64_t now = kNow) {
    auto r = VerifyEnrolment(s.sig, "123456", owner, [&](std::string_view n) { return spend(n); },
                             WalletSignatureCheck, s.e, at(now));
    return r ? "ok" : std::string(r.error());
  }
  bool spend(std::string_view n) { return open_.erase(std::string(n)) == 1; }

  base::Bytes pub_;
  std::set<std::string> open_{kNonce};
};

TEST_F(Enrol, TheStatementIsThePhonesText) {
  Signed s = sign();
  EXPECT_EQ(s.e.Statement(), s.statement);
  EXPECT_TRUE(s.e.Statement().starts_with("mossgate-attn-approver-v1:123456:" + KeyID(pub_) + "\n"));
  EXPECT_TRUE(s.e.Statement().ends_with("\nIssued: 1800000000"));
  // The wallet line is in lower case, though the wallet is given in its checksum case.
  ASSERT_NE(s.owner.find_first_of("ABCDEF"), std::string::npos);
  std::string lower = s.owner;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(s.e.Statement().find("\nWallet: " + lower + "\n"), std::string::npos);
}

TEST_F(Enrol, OwnerSignedStatementVerifiesOnceWithTheNonce) {
  Signed s = sign();
  EXPECT_EQ(verify(s, s.owner), "ok");
  EXPECT_EQ(verify(s, s.owner), "replay");
}

TEST_F(Enrol, OwnerWalletComparedWithoutCase) {
  Signed s = sign();
  std::string lower = s.owner;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(verify(s, lower), "ok");
}

TEST_F(Enrol, TamperedStatementsDoNotVerifyAndKeepTheNonce) {
  const Signed good = sign();
  std::vector<std::pair<std::string, Signed>> cases;
  auto with = [&](const char* name, auto change) {
    Signed s = good;
    change(s);
    cases.emplace_back(name, s);
  };
  with("name", [](Signed& s) { s.e.Name = "Pixel 9 (work)"; });
  with("platform", [](Signed& s) { s.e.Platform = "ios"; });
  with("issued", [](Signed& s) { s.e.Issued += 1; });
  with("key", [&](Signed& s) {
    Json k = phone({{"op", "key"}, {"name", "enrol2"}});
    s.e.Pub = fromHex(k.value("pub", ""));
  });
  with("signature", [](Signed& s) { s.sig[10] = s.sig[10] == 'a' ? 'b' : 'a'; });
  with("another wallet signed", [&](Signed& s) { s.sig = sign({{"signKey", kOtherKey}}).sig; });
  with("nonce", [](Signed& s) { s.e.Nonce = std::string(32, 'f'); });
  for (const auto& [name, s] : cases) {
    EXPECT_EQ(verify(s, good.owner), "bad_sig") << name;
  }
  // Nothing was spent: the good one still enrols.
  EXPECT_EQ(verify(good, good.owner), "ok");
}

TEST_F(Enrol, RefusalsInTheirOrder) {
  const Signed good = sign();
  struct Case {
    const char* want;
    std::function<void(Signed&)> change;
    std::optional<std::string> owner;  // nullopt: the signing owner
    std::int64_t now = kNow;
  };
  const std::string otherWallet = "0x" + std::string(40, 'a');
  const std::vector<Case> cases = {
      // Each also breaks every later rule it can.
      {"bad_format", [](Signed& s) { s.e.Platform = "web"; s.e.Device = "654321"; }, otherWallet, kNow + 1000},
      {"bad_format", [](Signed& s) { s.e.Name = " Pixel"; }, std::nullopt, kNow},
      {"bad_format", [](Signed& s) { s.e.Nonce = "0123456789ABCDEF0123456789ABCDEF"; }, std::nullopt, kNow},
      {"bad_format", [](Signed& s) { s.e.Issued = 0; }, std::nullopt, 0},
      {"bad_format", [](Signed& s) { s.e.Pub[64] ^= 1; }, std::nullopt, kNow},
      {"bad_format", [](Signed& s) { s.e.Wallet = "0x1234"; }, std::nullopt, kNow},
      {"device", [](Signed& s) { s.e.Device = "654321"; }, otherWallet, kNow + 1000},
      {"not_permitted", [](Signed&) {}, otherWallet, kNow + 1000},
      {"not_permitted", [](Signed&) {}, "", kNow},
      {"expired", [](Signed& s) { s.sig = "0x00"; }, std::nullopt, kNow + 301},
      {"expired", [](Signed&) {}, std::nullopt, kNow - 301},
      {"bad_sig", [](Signed& s) { s.sig = "0x00"; }, std::nullopt, kNow + 300},
      {"ok", [](Signed&) {}, std::nullopt, kNow - 300},
      {"replay", [](Signed&) {}, std::nullopt, kNow},
  };
  for (const Case& c : cases) {
    Signed s = good;
    c.change(s);
    EXPECT_EQ(verify(s, c.owner.value_or(good.owner), c.now), c.want);
  }
}

TEST(EnrolName, Rules) {
  const std::pair<std::string, bool> cases[] = {
      {"Pixel 8 (work)", true},
      {"Anna's iPhone", true},
      {"my_phone-2.0", true},
      {std::string(40, 'a'), true},
      {std::string(41, 'a'), false},
      {"\xd0\x90\xd0\xbd\xd0\xbd\xd0\xb0", true},  // Cyrillic letters
      {"\xe5\xb1\xb1\xe7\x94\xb0\xe3\x81\xae\xe9\x9b\xbb\xe8\xa9\xb1", true},  // Japanese letters
      {std::string(20, 'x') + std::string(20 * 0, 'y') + "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
           "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"
           "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       true},  // 40 characters, 60 bytes
      {"", false},
      {" Pixel", false},
      {"Pixel ", false},
      {"Pixel\t8", false},
      {"Pixel\n", false},
      {"Pixel \xf0\x9f\x93\xb1", false},  // emoji
      {"Pixel\x01", false},
      {"bad\xff", false},
      {"a/b", false},
      {"a\xc2\xa0" "b", false},  // no-break space
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(ValidName(name), ok) << name;
}

}  // namespace
}  // namespace mossgate::attnact
