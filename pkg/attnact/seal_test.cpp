// Sealed results opened by the phone's side (node:crypto AES-256-GCM).
#include "pkg/attnact/seal.h"

#include <gtest/gtest.h>

#include "pkg/attnact/phone_test_peer.h"
#include "pkg/attnact/reasons.h"
#include "pkg/base/base64.h"
#include "pkg/termticket/crypto.h"

namespace mossgate::attnact {
namespace {

using base::Json;
using testing::fromHex;
using testing::phone;

Decision decision() {
  Decision d;
  d.Device = "123456";
  for (std::size_t i = 0; i < d.Nonce.size(); ++i) d.Nonce[i] = static_cast<std::uint8_t>(0xa0 + i);
  return d;
}

const std::string kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

TEST(SealResultTest, ThePhoneOpensIt) {
  const base::Bytes key = fromHex(kKeyHex);
  const Decision d = decision();
  const std::string nonce = d.NonceHex();
  struct Case {
    std::string_view reason;
    std::string plain;
  };
  const Case cases[] = {
      {"", R"({"v":1,"n":")" + nonce + R"(","ok":true})"},
      {kStale, R"({"v":1,"n":")" + nonce + R"(","ok":false,"err":"stale"})"},
      {kTooSoon, R"({"v":1,"n":")" + nonce + R"(","ok":false,"err":"too_soon"})"},
  };
  for (const Case& c : cases) {
    auto sealed = SealResult(key, "123456", c.reason, d);
    ASSERT_TRUE(sealed.has_value());
    Json opened = phone({{"op", "seal_open"}, {"key", kKeyHex}, {"device", "123456"}, {"nonce", nonce},
                         {"sealed", *sealed}});
    EXPECT_EQ(opened.value("plain", ""), c.plain);
  }
}

TEST(SealResultTest, FreshNonceEveryTimeAndBoundToHostAndDecision) {
  const base::Bytes key = fromHex(kKeyHex);
  const Decision d = decision();
  auto a = SealResult(key, "123456", "", d);
  auto b = SealResult(key, "123456", "", d);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto raw = base::decodeBase64Strict(*a, base::Base64::RawURL);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ((*raw)[0], 1);
  EXPECT_EQ(raw->size(), 1 + 12 + std::string(R"({"v":1,"n":")").size() + 32 + std::string(R"(","ok":true})").size() + 16);

  // Another host's id, or another nonce, in the additional data: the tag fails.
  auto r = testsupport::NodePeer::start("attn_decisions.js");
  ASSERT_TRUE(r.has_value()) << r.error();
  for (auto [device, nonce] : std::vector<std::pair<std::string, std::string>>{
           {"1234567", d.NonceHex()}, {"123456", std::string(32, '0')}}) {
    auto out = (*r)->call(base::marshalJSON(Json{
        {"op", "seal_open"}, {"key", kKeyHex}, {"device", device}, {"nonce", nonce}, {"sealed", *a}}));
    ASSERT_TRUE(out.has_value());
    EXPECT_NE(out->find("error"), std::string::npos) << *out;
  }
}

TEST(SealResultTest, KeyMustBe32Bytes) {
  for (std::size_t n : {0u, 16u, 31u, 33u}) {
    base::Bytes key(n, 7);
    auto r = SealResult(key, "123456", "", decision());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), kBadFormat);
  }
}

}  // namespace
}  // namespace mossgate::attnact
