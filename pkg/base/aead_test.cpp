#include "pkg/base/aead.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "pkg/base/hex.h"

namespace mossgate::base {
namespace {

Bytes hex(std::string_view s) { return decodeHex(s).value(); }

struct Vector {
  const char* name;
  const char* key;
  const char* nonce;
  const char* aad;
  const char* plaintext;
  const char* sealed;  // ciphertext ‖ tag
};

const std::string kKey0(64, '0');
const char* const kKeyF =
    "feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308";
const char* const kPt64 =
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
    "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b391aafd255";
// AES-256 cases 13 to 16 of the published GCM test vectors, and an empty
// plaintext under additional data (the tag alone; cross-checked with Python's
// cryptography package).
const Vector kVectors[] = {
    {"empty plaintext, empty aad", kKey0.c_str(), "000000000000000000000000", "", "",
     "530f8afbc74536b9a963b4f1c4cb738b"},
    {"one zero block, empty aad", kKey0.c_str(), "000000000000000000000000", "",
     "00000000000000000000000000000000",
     "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
    {"four blocks, empty aad", kKeyF, "cafebabefacedbaddecaf888", "", kPt64,
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662898015ad"
     "b094dac5d93471bdec1a502270e3cc6c"},
    {"partial block with aad", kKeyF, "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
     "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
     "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
     "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
     "76fc6ece0f4e1768cddf8853bb2d551b"},
    {"empty plaintext with aad", kKeyF, "cafebabefacedbaddecaf888",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2", "", "9f6be07603c0b0bd1272854063e9c9ba"},
};

TEST(AesGcm, KnownAnswers) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.name);
    const Bytes key = hex(v.key), nonce = hex(v.nonce), aad = hex(v.aad);
    const Bytes pt = hex(v.plaintext), sealed = hex(v.sealed);

    auto out = aesGcmSeal(key, nonce, aad, pt);
    ASSERT_TRUE(out);
    EXPECT_EQ(LowerHex(*out), v.sealed);
    EXPECT_EQ(aesGcmOpen(key, nonce, aad, sealed), pt);

    // The keyed form gives the same bytes, twice over on one context.
    auto c = AesGcm::New(key);
    ASSERT_TRUE(c);
    for (int round = 0; round < 2; ++round) {
      Bytes buf(pt.size() + kAesGcmTagSize);
      ASSERT_TRUE(c->Seal(nonce, aad, pt, buf.data()));
      EXPECT_EQ(buf, sealed);
      Bytes plain(pt.size());
      ASSERT_TRUE(c->Open(nonce, aad, sealed, plain.data()));
      EXPECT_EQ(plain, pt);
    }
  }
}

TEST(AesGcm, OpenRefusesAnyChange) {
  const Vector& v = kVectors[3];
  const Bytes key = hex(v.key), nonce = hex(v.nonce), aad = hex(v.aad), sealed = hex(v.sealed);
  auto flip = [](Bytes b, std::size_t i) {
    b[i] ^= 0x01;
    return b;
  };
  const struct {
    const char* name;
    Bytes key, nonce, aad, sealed;
  } cases[] = {
      {"ciphertext bit", key, nonce, aad, flip(sealed, 0)},
      {"last ciphertext bit", key, nonce, aad, flip(sealed, sealed.size() - kAesGcmTagSize - 1)},
      {"tag bit", key, nonce, aad, flip(sealed, sealed.size() - 1)},
      {"aad bit", key, nonce, flip(aad, 5), sealed},
      {"aad dropped", key, nonce, {}, sealed},
      {"nonce bit", key, flip(nonce, 11), aad, sealed},
      {"other key", flip(key, 31), nonce, aad, sealed},
      {"truncated tag", key, nonce, aad, Bytes(sealed.begin(), sealed.end() - 1)},
      {"shorter than a tag", key, nonce, aad, Bytes(sealed.begin(), sealed.begin() + 15)},
      {"nothing", key, nonce, aad, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(aesGcmOpen(c.key, c.nonce, c.aad, c.sealed), std::nullopt);
  }

  // A failed open leaves zeros, not plaintext, and the context keeps working.
  auto c = AesGcm::New(key);
  ASSERT_TRUE(c);
  const Bytes bad = flip(sealed, sealed.size() - 1);
  Bytes plain(sealed.size() - kAesGcmTagSize, 0xee);
  EXPECT_FALSE(c->Open(nonce, aad, bad, plain.data()));
  EXPECT_EQ(plain, Bytes(plain.size(), 0));
  EXPECT_TRUE(c->Open(nonce, aad, sealed, plain.data()));
  EXPECT_EQ(plain, hex(v.plaintext));
}

TEST(AesGcm, WrongKeyOrNonceLength) {
  const Bytes key(32, 7), nonce(12, 9), pt = toBytes("text");
  const Bytes sealed = aesGcmSeal(key, nonce, {}, pt).value();
  for (std::size_t n : {0, 16, 31, 33, 64}) {
    SCOPED_TRACE("key " + std::to_string(n));
    EXPECT_EQ(aesGcmSeal(Bytes(n, 7), nonce, {}, pt), std::nullopt);
    EXPECT_EQ(aesGcmOpen(Bytes(n, 7), nonce, {}, sealed), std::nullopt);
    EXPECT_FALSE(AesGcm::New(Bytes(n, 7)));
  }
  auto c = AesGcm::New(key);
  ASSERT_TRUE(c);
  Bytes buf(pt.size() + kAesGcmTagSize);
  for (std::size_t n : {0, 8, 11, 13, 16}) {
    SCOPED_TRACE("nonce " + std::to_string(n));
    EXPECT_EQ(aesGcmSeal(key, Bytes(n, 9), {}, pt), std::nullopt);
    EXPECT_EQ(aesGcmOpen(key, Bytes(n, 9), {}, sealed), std::nullopt);
    EXPECT_FALSE(c->Seal(Bytes(n, 9), {}, pt, buf.data()));
    EXPECT_FALSE(c->Open(Bytes(n, 9), {}, sealed, buf.data()));
  }
  // A moved-from cipher refuses rather than crashing; the new owner works.
  AesGcm moved = std::move(*c);
  EXPECT_FALSE(c->Seal(nonce, {}, pt, buf.data()));
  EXPECT_TRUE(moved.Seal(nonce, {}, pt, buf.data()));
  EXPECT_EQ(buf, sealed);
}

}  // namespace
}  // namespace mossgate::base
