#include "pkg/termticket/desk.h"

#include <limits>
#include <memory>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "pkg/base/base64.h"
#include "pkg/base/hex.h"

namespace mossgate::termticket {
namespace {

using base::Bytes;

// RFC 8032 section 7.1, test 2.
const char* const kSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
const char* const kPub = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";

const std::string kNonce = "0123456789abcdef0123456789abcdef";
const std::int64_t kNow = 1700000000;

base::SysTime at(std::int64_t unix) { return base::SysTime(std::chrono::seconds(unix)); }

std::string sign(std::string_view text) {
  const Bytes seed = *base::decodeHex(kSeed);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()), EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  Bytes sig(64);
  std::size_t n = sig.size();
  EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(md.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(text.data()), text.size()),
            1);
  return base::encodeBase64(sig, base::Base64::Std);
}

std::string signCode(std::string_view device, std::string_view nonce, std::int64_t issued) {
  return sign(deskCodeAllowMessage(device, nonce, issued));
}

TEST(DeskCodeAllow, FieldsSignatureAndWindow) {
  const Bytes pub = *base::decodeHex(kPub);
  struct Case {
    std::string name;
    Bytes key;
    std::string sig;
    std::string device;
    std::string nonce;
    std::int64_t issued;
    std::optional<Error> want;
  };
  const std::string upperNonce = "0123456789ABCDEF0123456789ABCDEF";
  const std::vector<Case> cases = {
      {"valid", pub, signCode("48213379", kNonce, kNow), "48213379", kNonce, kNow, std::nullopt},
      {"6-digit device", pub, signCode("123456", kNonce, kNow), "123456", kNonce, kNow, std::nullopt},
      {"12-digit device", pub, signCode("123456789012", kNonce, kNow), "123456789012", kNonce, kNow, std::nullopt},
      {"120 s ago", pub, signCode("48213379", kNonce, kNow - 120), "48213379", kNonce, kNow - 120, std::nullopt},
      {"120 s ahead", pub, signCode("48213379", kNonce, kNow + 120), "48213379", kNonce, kNow + 120, std::nullopt},
      {"121 s ago", pub, signCode("48213379", kNonce, kNow - 121), "48213379", kNonce, kNow - 121,
       Error::DeskAllowClock},
      {"121 s ahead", pub, signCode("48213379", kNonce, kNow + 121), "48213379", kNonce, kNow + 121,
       Error::DeskAllowClock},
      {"lowest issue time", pub, signCode("48213379", kNonce, std::numeric_limits<std::int64_t>::min()), "48213379",
       kNonce, std::numeric_limits<std::int64_t>::min(), Error::DeskAllowClock},
      {"no key", Bytes(), signCode("48213379", kNonce, kNow), "48213379", kNonce, kNow,
       Error::SigningKeyNotConfigured},
      {"31-byte key", Bytes(pub.begin(), pub.end() - 1), signCode("48213379", kNonce, kNow), "48213379", kNonce, kNow,
       Error::SigningKeyNotConfigured},
      {"5-digit device", pub, signCode("12345", kNonce, kNow), "12345", kNonce, kNow, Error::DeskCodeAllowBadFields},
      {"13-digit device", pub, signCode("1234567890123", kNonce, kNow), "1234567890123", kNonce, kNow,
       Error::DeskCodeAllowBadFields},
      {"device with a letter", pub, signCode("4821337a", kNonce, kNow), "4821337a", kNonce, kNow,
       Error::DeskCodeAllowBadFields},
      {"upper-case nonce", pub, signCode("48213379", upperNonce, kNow), "48213379", upperNonce, kNow,
       Error::DeskCodeAllowBadFields},
      {"31-digit nonce", pub, signCode("48213379", kNonce.substr(1), kNow), "48213379", kNonce.substr(1), kNow,
       Error::DeskCodeAllowBadFields},
      {"other nonce", pub, signCode("48213379", kNonce, kNow), "48213379", std::string(32, 'f'), kNow,
       Error::DeskCodeAllowBadSignature},
      {"other time", pub, signCode("48213379", kNonce, kNow), "48213379", kNonce, kNow + 1,
       Error::DeskCodeAllowBadSignature},
      {"wallet allow text", pub, sign(deskAllowMessage("48213379", kNonce, "0xabc", kNow)), "48213379", kNonce, kNow,
       Error::DeskCodeAllowBadSignature},
      {"not base64", pub, "not base64!", "48213379", kNonce, kNow, Error::DeskCodeAllowBadSignature},
      {"63-byte signature", pub, base::encodeBase64(Bytes(63, 1), base::Base64::Std), "48213379", kNonce, kNow,
       Error::DeskCodeAllowBadSignature},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<Error> got = VerifyDeskCodeAllow(c.key, c.sig, c.device, c.nonce, c.issued, at(kNow));
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) {
      EXPECT_EQ(ErrorText(*got), ErrorText(*c.want));
    }
  }
  EXPECT_EQ(ErrorText(Error::DeskCodeAllowBadFields), "desk code allow: bad fields");
  EXPECT_EQ(ErrorText(Error::DeskCodeAllowBadSignature), "desk code allow: bad signature");
}

}  // namespace
}  // namespace mossgate::termticket
