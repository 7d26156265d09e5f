#include "pkg/termticket/evm.h"

#include <gtest/gtest.h>

#include "pkg/base/hex.h"
#include "pkg/termticket/crypto.h"

namespace mossgate::termticket {
namespace {

std::string hexOf(const std::array<std::uint8_t, 32>& h) { return base::LowerHex(h); }

TEST(Keccak256, KnownAnswers) {
  EXPECT_EQ(hexOf(Keccak256(base::asBytes(""))),
            "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470");
  EXPECT_EQ(hexOf(Keccak256(base::asBytes("abc"))),
            "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45");
}

TEST(ChecksumAddress, Eip55Examples) {
  // The examples of EIP-55: all capitals, all lower case, and mixed.
  const char* examples[] = {
      "0x52908400098527886E0F7030069857D2E4169EE7", "0x8617E340B3D01FA5F11F306F4090FD50E238070D",
      "0xde709f2102306220921060314715629080e2fb77", "0x27b1fdb04752bbc536007a920d24acb045561c26",
      "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359",
      "0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb",
  };
  for (std::string want : examples) {
    std::string lower = want;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(ChecksumAddress(lower), want);
    std::string upper = "0X" + want.substr(2);
    EXPECT_EQ(ChecksumAddress(upper), want);
  }
  for (const char* bad : {"", "0x", "52908400098527886E0F7030069857D2E4169EE7",
                          "0x52908400098527886E0F7030069857D2E4169EE", "0y52908400098527886E0F7030069857D2E4169EE7",
                          "0x52908400098527886E0F7030069857D2E4169EG7"}) {
    EXPECT_FALSE(ChecksumAddress(std::string_view(bad))) << bad;
  }
}

// A published personal-message signature: key 0x4c0883a6…362318 signs "Some data".
constexpr const char* kSomeDataSig =
    "0xb91467e570a6466aa9e9876cbcd013baba02900b8979d43fe208a4a4f339f5fd6007e74cd82e037b800186422fc2da"
    "167c747ef045e5d18a5f5d4300f8e1a0291c";
constexpr const char* kSomeDataAddress = "0x2c7536E3605D9C16a7a3D7b1898e529396a65c23";

TEST(RecoverPersonalStrict, KnownSignatureAndRefusals) {
  auto msg = base::asBytes("Some data");
  auto addr = RecoverPersonalStrict(msg, kSomeDataSig);
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, kSomeDataAddress);
  EXPECT_TRUE(VerifyPersonalStrict(msg, kSomeDataSig, "0X2C7536E3605D9C16A7A3D7B1898E529396A65C23"));
  EXPECT_TRUE(VerifyPersonalStrict(msg, kSomeDataSig, "0x2c7536e3605d9c16a7a3d7b1898e529396a65c23"));
  EXPECT_FALSE(VerifyPersonalStrict(msg, kSomeDataSig, "2c7536e3605d9c16a7a3d7b1898e529396a65c23"));
  EXPECT_FALSE(VerifyPersonalStrict(msg, kSomeDataSig, ""));

  std::string sig = kSomeDataSig;
  std::string capitalX = "0X" + sig.substr(2);
  std::string v29 = sig.substr(0, 130) + "1d";
  std::string v1 = sig.substr(0, 130) + "01";  // 0x1c - 27: the same recovery id
  // s replaced by n - s (a high s that would still recover).
  std::string highS = sig.substr(0, 66) +
                      "9ff818b327d1fc847ffe79bdd03d25e83e3a5df66962ceb160751b8bd754a118" +
                      "1b";
  struct Case {
    const char* name;
    std::string sig;
    bool ok;
  } cases[] = {
      {"v 28 as 1", v1, true},
      {"capital X", capitalX, false},
      {"v 29", v29, false},
      {"high s", highS, false},
      {"no prefix", sig.substr(2), false},
      {"odd length", sig.substr(0, 131), false},
      {"not hex", sig.substr(0, 131) + "g", false},
      {"r zero", "0x" + std::string(64, '0') + sig.substr(66), false},
      {"s zero", sig.substr(0, 66) + std::string(64, '0') + "1c", false},
  };
  for (const auto& c : cases) {
    auto got = RecoverPersonalStrict(msg, c.sig);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok && got) {
      EXPECT_EQ(*got, kSomeDataAddress) << c.name;
    }
    if (!got) {
      EXPECT_EQ(got.error(), Error::EvmSignatureInvalid) << c.name;
    }
  }
}

TEST(WalletText, ChecksAndComparison) {
  const std::string lower = "0xabcdef0123456789abcdef0123456789abcdef01";
  const std::string mixed = "0xAbCdEf0123456789abcdef0123456789ABCDEF01";
  const std::string capX = "0X" + lower.substr(2);
  const struct {
    std::string text;
    bool any, lowerForm;
  } forms[] = {
      {lower, true, true},
      {mixed, true, false},
      {capX, true, false},
      {lower.substr(0, 41), false, false},  // 39 digits
      {lower + "0", false, false},          // 41 digits
      {"0x" + std::string(39, 'a') + "g", false, false},
      {" " + lower.substr(1), false, false},
      {"", false, false},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(IsEvmAddress(f.text), f.any) << f.text;
    EXPECT_EQ(IsLowerEvmAddress(f.text), f.lowerForm) << f.text;
  }
  const struct {
    std::string a, b;
    bool same, equals;  // SameEvmAddress, WalletEquals
  } pairs[] = {
      {lower, mixed, true, true},
      {capX, mixed, true, true},
      {lower, "0xabcdef0123456789abcdef0123456789abcdef02", false, false},
      {"", "", false, false},
      {lower, "", false, false},
      {"alice", "alice", false, true},   // not addresses: byte-exact
      {"alice", "Alice", false, false},
      {lower.substr(0, 41), mixed.substr(0, 41), false, false},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.a + " / " + p.b);
    EXPECT_EQ(SameEvmAddress(p.a, p.b), p.same);
    EXPECT_EQ(SameEvmAddress(p.b, p.a), p.same);
    EXPECT_EQ(WalletEquals(p.a, p.b), p.equals);
    EXPECT_EQ(WalletEquals(p.b, p.a), p.equals);
  }
}

}  // namespace
}  // namespace mossgate::termticket
