#include "pkg/termticket/ticket.h"

#include <limits>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pkg/base/base64.h"
#include "pkg/termticket/crypto.h"
#include "pkg/termticket/desk.h"

namespace mossgate::termticket {
namespace {

using base::Base64;
using base::Bytes;

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

base::SysTime at(std::int64_t unix) { return base::SysTime(std::chrono::seconds(unix)); }

// RFC 8032 section 7.1, tests 1 to 3.
struct Rfc8032 {
  const char* secret;
  const char* pub;
  const char* msg;
  const char* sig;
};
constexpr Rfc8032 kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b4"
     "6bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d"
     "8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6"
     "594a7c15e9716ed28dc027beceea1ec40a"},
};

Bytes ed25519Sign(const Bytes& seed, base::ByteView msg) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  Bytes sig(64);
  size_t len = sig.size();
  EXPECT_EQ(EVP_DigestSignInit(md, nullptr, nullptr, nullptr, k), 1);
  EXPECT_EQ(EVP_DigestSign(md, sig.data(), &len, msg.data(), msg.size()), 1);
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(k);
  return sig;
}

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    Bytes pub = fromHex(v.pub), msg = fromHex(v.msg), sig = fromHex(v.sig);
    EXPECT_EQ(ed25519Sign(fromHex(v.secret), msg), sig);
    EXPECT_TRUE(VerifyEd25519(pub, msg, sig)) << v.pub;
    Bytes bad = sig;
    bad[0] ^= 1;
    EXPECT_FALSE(VerifyEd25519(pub, msg, bad));
    Bytes longer = msg;
    longer.push_back(0);
    EXPECT_FALSE(VerifyEd25519(pub, longer, sig));
    EXPECT_FALSE(VerifyEd25519(Bytes(pub.begin(), pub.end() - 1), msg, sig));
  }
}

// A ticket signed here, for the checks that need exact control of the claims bytes.
std::string mint(std::string_view claims, const Bytes& seed) {
  Bytes msg(kTicketSigLabel.begin(), kTicketSigLabel.end());
  msg.insert(msg.end(), claims.begin(), claims.end());
  return base::encodeBase64(claims, Base64::RawURL) + "." +
         base::encodeBase64(ed25519Sign(seed, msg), Base64::RawURL);
}

constexpr const char* kRfc6979Point =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";

std::string hostKeyText() { return base::encodeBase64(fromHex(kRfc6979Point), Base64::Std); }

TEST(Verify, ClaimsJsonTypesAndKeys) {
  Bytes seed = fromHex(kRfc8032[0].secret);
  Bytes pub = fromHex(kRfc8032[0].pub);
  const std::string hk = hostKeyText();
  auto claims = [&](std::string_view extra) {
    return std::string(R"({"v":1,"typ":"term","wallet":"0xabc","device_id":"123456",)") +
           R"("features":["term"],"host_key":")" + hk + R"(","iat":1000,"exp":1300,)" +
           R"("nonce":"n1","relay_url":"wss://r")" + std::string(extra) + "}";
  };
  struct Case {
    const char* name;
    std::string claims;
    std::optional<Error> want;
  } cases[] = {
      {"plain", claims(""), std::nullopt},
      {"null cli is absent", claims(R"(,"cli":null)"), std::nullopt},
      {"empty cli object is present", claims(R"(,"cli":{})"), Error::BadClaims},
      {"cli of wrong type", claims(R"(,"cli":"x")"), Error::Malformed},
      {"features of wrong type", claims(R"(,"features":"term")"), Error::Malformed},
      {"exp as text", claims(R"(,"exp":"1300")"), Error::Malformed},
      {"exp with exponent", claims(R"(,"exp":1.3e3)"), Error::Malformed},
      {"trailing garbage", claims("") + "x", Error::Malformed},
      {"JSON null", "null", Error::BadClaims},
      {"invalid UTF-8 in an unknown key", claims(",\"z\":\"\xff\""), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Verify(mint(c.claims, seed), pub, at(1100), "term");
    if (c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(got) << c.name << ": " << ErrorText(got.error());
    }
  }
  // Time is taken in whole seconds: half a second before exp is still valid.
  auto justBefore = base::SysTime(std::chrono::milliseconds(1299500));
  EXPECT_TRUE(Verify(mint(claims(""), seed), pub, justBefore, "term"));
  EXPECT_EQ(Verify(mint(claims(""), seed), pub, at(1300), "term").error(), Error::Expired);
  // A key of another length is "not configured", whatever the ticket.
  EXPECT_EQ(Verify("x", Bytes(33), at(0), "term").error(), Error::SigningKeyNotConfigured);
  EXPECT_EQ(Verify("", pub, at(0), "term").error(), Error::Malformed);
}

TEST(CheckClaims, LifetimeAtTheEdgesOfTheRange) {
  Ticket t;
  t.V = 1;
  t.Typ = "term-host";
  t.Wallet = "w";
  t.DeviceID = "d";
  t.Nonce = "n";
  t.RelayURL = "r";
  t.HostKey = hostKeyText();
  t.Iat = std::numeric_limits<std::int64_t>::min();
  t.Exp = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(checkClaims(t), Error::LifetimeTooLong);
  t.Iat = std::numeric_limits<std::int64_t>::max() - 600;
  t.Exp = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(checkClaims(t), std::nullopt);
  t.Exp = t.Iat - 1;
  EXPECT_EQ(checkClaims(t), Error::LifetimeTooLong);
}

TEST(Keys, TextRules) {
  const std::string hk = hostKeyText();
  EXPECT_TRUE(ValidHostKey(hk));
  EXPECT_TRUE(CanonicalKey(hk));
  EXPECT_EQ(KeyID(hk).size(), 16u);
  std::string unpadded = hk.substr(0, hk.size() - 1);
  ASSERT_EQ(hk.back(), '=');
  EXPECT_FALSE(CanonicalKey(unpadded));
  // The last character before the padding carries 2 unused bits: setting one makes the
  // text decode to the same bytes but no longer canonical.
  std::string dirty = hk;
  const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  dirty[86] = alphabet[alphabet.find(hk[86]) | 1];
  ASSERT_NE(dirty, hk);
  EXPECT_TRUE(ValidHostKey(dirty));
  EXPECT_FALSE(CanonicalKey(dirty));
  EXPECT_EQ(KeyID(dirty), "");
  EXPECT_EQ(KeyID(unpadded), "");
  Bytes offCurve = fromHex(kRfc6979Point);
  offCurve[64] ^= 1;
  EXPECT_FALSE(ValidHostKey(base::encodeBase64(offCurve, Base64::Std)));
  EXPECT_FALSE(ValidHostKey(base::encodeBase64(Bytes(65, 0), Base64::Std)));

  EXPECT_TRUE(ValidDelegID(base::encodeBase64(Bytes(16, 0xfb), Base64::RawURL)));
  EXPECT_FALSE(ValidDelegID(base::encodeBase64(Bytes(16, 0xfb), Base64::URL)));  // padded
  EXPECT_FALSE(ValidDelegID(base::encodeBase64(Bytes(16, 0xfb), Base64::RawStd)));  // + and /
  EXPECT_FALSE(ValidDelegID(base::encodeBase64(Bytes(15, 1), Base64::RawURL)));
  std::string dh = DelegHash(base::asBytes("statement"));
  EXPECT_EQ(dh.size(), 44u);
  EXPECT_TRUE(ValidDelegHash(dh));
  EXPECT_FALSE(ValidDelegHash(dh.substr(0, 43)));

  auto pk = ParsePublicKey("  " + base::encodeBase64(Bytes(32, 7), Base64::Std) + "\n");
  ASSERT_TRUE(pk);
  EXPECT_EQ(*pk, Bytes(32, 7));
  EXPECT_EQ(ParsePublicKey(base::encodeBase64(Bytes(31, 7), Base64::Std)).error(), Error::BadPublicKey);
  EXPECT_EQ(ParsePublicKey("not base64!").error(), Error::BadPublicKey);
  EXPECT_EQ(ParsePublicKey("   ").error(), Error::BadPublicKey);
  EXPECT_EQ(ErrorText(Error::BadPublicKey), "ticket: public key must be base64 of 32 bytes");

  EXPECT_TRUE(ValidPermSet({"exec", "shell"}));
  EXPECT_TRUE(ValidPermSet({"exec", "files", "shell"}));
  EXPECT_FALSE(ValidPermSet({"shell", "exec"}));
  EXPECT_FALSE(ValidPermSet({}));
}

TEST(VerifyCliSig, LowSOnlyAndStrictEncoding) {
  const std::string key = hostKeyText();
  // RFC 6979 A.2.5 signatures of "test" (low s) and "sample" (high s).
  Bytes test = fromHex(
      "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
      "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083");
  Bytes sample = fromHex(
      "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
      "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8");
  std::string testSig = base::encodeBase64(test, Base64::RawURL);
  ASSERT_EQ(testSig.size(), 86u);
  EXPECT_TRUE(VerifyCliSig(key, "test", testSig));
  EXPECT_FALSE(VerifyCliSig(key, "tesT", testSig));
  EXPECT_FALSE(VerifyCliSig(key, "sample", base::encodeBase64(sample, Base64::RawURL)));
  EXPECT_FALSE(VerifyCliSig(key, "test", base::encodeBase64(test, Base64::URL)));  // 88, padded
  EXPECT_FALSE(VerifyCliSig(key.substr(0, 86), "test", testSig));  // key without padding

  Bytes th(32, 0x0f);
  std::string hex;
  for (int i = 0; i < 32; ++i) hex += "0f";
  EXPECT_EQ(CliAuthMessage("48213379", -1, "AAAAAAAAAAAAAAAAAAAAAA", th),
            "mossgate-term-cli-auth:v1:48213379:-1:AAAAAAAAAAAAAAAAAAAAAA:" + hex);
}

TEST(DeskAllow, WindowAndFields) {
  Bytes seed = fromHex(kRfc8032[1].secret);
  Bytes pub = fromHex(kRfc8032[1].pub);
  const std::int64_t now = 1700000000;
  auto sign = [&](std::int64_t issued) {
    return base::encodeBase64(
        ed25519Sign(seed, base::asBytes(deskAllowMessage("48213379", "n", "0xAbC", issued))),
        Base64::Std);
  };
  EXPECT_EQ(deskAllowMessage("48213379", "n", "0xAbC", 5), "mossgate-desk-allow:v1\n48213379\nn\n0xabc\n5");
  EXPECT_EQ(deskCodeAllowMessage("48213379", "n", -5), "mossgate-desk-code-allow:v1\n48213379\nn\n-5");
  EXPECT_EQ(VerifyDeskAllow(pub, sign(now - 120), "48213379", "n", "0xABC", now - 120, at(now)),
            std::nullopt);
  EXPECT_EQ(VerifyDeskAllow(pub, sign(now - 121), "48213379", "n", "0xabc", now - 121, at(now)),
            Error::DeskAllowClock);
  const std::int64_t extremes[] = {std::numeric_limits<std::int64_t>::min(),
                                   std::numeric_limits<std::int64_t>::max()};
  for (std::int64_t issued : extremes) {
    EXPECT_EQ(VerifyDeskAllow(pub, sign(issued), "48213379", "n", "0xabc", issued, at(now)),
              Error::DeskAllowClock);
  }
  EXPECT_EQ(VerifyDeskAllow(pub, sign(now), "48213379", std::string("n\0", 2), "0xabc", now, at(now)),
            Error::DeskAllowBadFields);
  EXPECT_EQ(VerifyDeskAllow(pub, sign(now), "48213379", "n", "", now, at(now)),
            Error::DeskAllowBadFields);
  EXPECT_EQ(VerifyDeskAllow(pub, "not base64", "48213379", "n", "0xabc", now, at(now)),
            Error::DeskAllowBadSignature);
  EXPECT_EQ(VerifyDeskAllow(Bytes(), sign(now), "48213379", "n", "0xabc", now, at(now)),
            Error::SigningKeyNotConfigured);
  EXPECT_EQ(ErrorText(Error::DeskAllowClock),
            "desk allow: issued too far from now (check this Mac's clock)");
}

}  // namespace
}  // namespace mossgate::termticket
