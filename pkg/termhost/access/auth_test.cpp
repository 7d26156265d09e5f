#include "pkg/termhost/access/auth.h"
#include "pkg/base/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace mossgate::termhost {
namespace {

const std::string kAddr = "0x" + std::string("aBcDeF0123456789") + std::string(24, 'a');

TEST(WalletEquals, Table) {
  std::string lower = kAddr, upper = kAddr;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::size_t i = 2; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[i])));
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {kAddr, lower, true},
      {lower, upper, true},
      {"0X" + lower.substr(2), lower, true},
      {"", "", false},
      {kAddr, "", false},
      {"alice", "alice", true},
      {"alice", "Alice", false},                  // not addresses: letter case matters
      {lower.substr(0, 41), upper.substr(0, 41), false},  // 39 digits: not an address
      {lower + "0", upper + "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(termticket::WalletEquals(c.a, c.b), c.want);
    EXPECT_EQ(termticket::WalletEquals(c.b, c.a), c.want);
  }
  EXPECT_TRUE(termticket::IsEvmAddress(kAddr));
  EXPECT_FALSE(termticket::IsEvmAddress("0x" + std::string(39, 'a') + "g"));
  EXPECT_FALSE(termticket::IsEvmAddress(" " + kAddr.substr(1)));
}

TEST(StrictWalletVerifier, RefusesWithoutAnOwnerAndForMalformedSignatures) {
  WalletSigFn none = StrictWalletVerifier(nullptr);
  EXPECT_FALSE(none("m", "0x" + std::string(130, '1'), kAddr));
  WalletSigFn v = StrictWalletVerifier([] { return kAddr; });
  EXPECT_FALSE(v("m", "0x" + std::string(130, '1'), kAddr));
  EXPECT_FALSE(v("m", "", kAddr));
}

TEST(NonceCache, ReuseExpiryAndCapacity) {
  NonceCache c(3);
  EXPECT_FALSE(c.TryAdd("", 100, 0));
  EXPECT_TRUE(c.TryAdd("a", 100, 0));
  EXPECT_FALSE(c.TryAdd("a", 100, 50));
  // Kept until 60 seconds after the ticket's expiry.
  EXPECT_FALSE(c.TryAdd("a", 100, 159));
  EXPECT_TRUE(c.TryAdd("a", 200, 160));
  EXPECT_TRUE(c.TryAdd("b", 200, 160));
  EXPECT_TRUE(c.TryAdd("c", 200, 160));
  EXPECT_FALSE(c.TryAdd("d", 200, 160));  // full: refused
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(c.TryAdd("d", 400, 260));  // the others expired
  EXPECT_EQ(c.size(), 1u);
}

TEST(NonceCache, FullAtTheDefaultCapacity) {
  NonceCache c;
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(c.TryAdd("n" + std::to_string(i), 1000, 0));
  EXPECT_FALSE(c.TryAdd("fresh", 1000, 0));
}

TEST(NonceCache, OneWinnerAcrossThreads) {
  NonceCache c;
  std::atomic<int> wins{0};
  std::vector<std::jthread> ts;
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { wins += c.TryAdd("same", 100, 0) ? 1 : 0; });
  ts.clear();
  EXPECT_EQ(wins.load(), 1);
}

TEST(AuthRecordFields, JsonIntAndString) {
  struct Case {
    const char* raw;
    std::optional<std::int64_t> want;
  } ints[] = {
      {"1", 1},     {" 2 ", 2},   {"-5", -5},  {"1.0", std::nullopt}, {"1e0", std::nullopt},
      {"\"1\"", std::nullopt},    {"", std::nullopt},  {"9223372036854775808", std::nullopt},
      {"+1", std::nullopt},       {"0x1", std::nullopt},
  };
  for (const auto& c : ints) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(base::jsonInt(c.raw), c.want);
  }
  EXPECT_EQ(base::jsonString("\"a\\u0062\""), std::optional<std::string>("ab"));
  EXPECT_EQ(base::jsonString("1"), std::nullopt);
  EXPECT_EQ(base::jsonString("\"open"), std::nullopt);
}

TEST(AuthRecordFields, VersionsAndFields) {
  EXPECT_TRUE(isV2(R"({"v":2})"));
  EXPECT_TRUE(isV2(R"({"v":1,"auth":"cli"})"));
  EXPECT_FALSE(isV2(R"({"v":2.0})"));
  EXPECT_FALSE(isV2(R"({"v":"2"})"));
  EXPECT_FALSE(isV2("[2]"));
  EXPECT_FALSE(isV2("not json"));

  auto f = authFields(R"({"v":1,"ticket":"t","minute":28333333,"sig":"0x12","x":[1]})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->ticket, "t");
  EXPECT_EQ(f->minute, 28333333);
  EXPECT_EQ(f->sig, "0x12");
  for (const char* bad : {R"({"v":1.0,"ticket":"t","minute":1,"sig":"s"})",
                          R"({"v":"1","ticket":"t","minute":1,"sig":"s"})",
                          R"({"V":1,"ticket":"t","minute":1,"sig":"s"})",
                          R"({"v":1,"ticket":"t","minute":1.5,"sig":"s"})",
                          R"({"v":1,"ticket":7,"minute":1,"sig":"s"})",
                          R"({"v":1,"ticket":"t","minute":1})", "", "{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(authFields(bad));
  }
}

TEST(AuthRecordFields, SignatureFormat) {
  const std::string hex130(130, 'a');
  EXPECT_TRUE(sigFormatOK("0x" + hex130));
  EXPECT_TRUE(sigFormatOK("0X" + hex130));
  EXPECT_FALSE(sigFormatOK(hex130));
  EXPECT_FALSE(sigFormatOK("0x" + hex130.substr(1) + "g"));
  EXPECT_FALSE(sigFormatOK("0x" + hex130 + "a"));
}

TEST(AuthReplies, ExactTexts) {
  EXPECT_EQ(authV1Result("", false), R"({"v":1,"ok":true})");
  EXPECT_EQ(authV1Result("", true), R"({"v":1,"ok":true,"ro":true})");
  EXPECT_EQ(authV1Result("stale", true), R"({"v":1,"ok":false,"err":"stale"})");
  EXPECT_EQ(authV2Result("", {}, "c"), R"({"v":2,"ok":true,"perms":[],"caps":"c"})");
  EXPECT_EQ(authV2Result("", {"exec", "shell"}, ""),
            R"({"v":2,"ok":true,"perms":["exec","shell"],"caps":""})");
  EXPECT_EQ(authV2Result("cli_sig", {"exec"}, "c"), R"({"v":2,"ok":false,"err":"cli_sig"})");
}

TEST(AuthLockoutRules, FifthDistinctFailureLocksForTenMinutes) {
  AuthLockout l;
  for (int i = 0; i < 4; ++i) l.FailureOnce("n" + std::to_string(i), 1000, 100);
  l.FailureOnce("n0", 1000, 100);  // counted once
  EXPECT_FALSE(l.Locked(100));
  l.FailureOnce("n4", 1000, 101);
  EXPECT_TRUE(l.Locked(101));
  EXPECT_TRUE(l.Locked(700));
  EXPECT_FALSE(l.Locked(701));
}

TEST(WalletLabel, ShortensLongWallets) {
  EXPECT_EQ(walletLabel("0x12345678"), "0x12345678");
  EXPECT_EQ(walletLabel("0x1234567890abcdef"), "0x1234..cdef");
}

}  // namespace
}  // namespace mossgate::termhost
