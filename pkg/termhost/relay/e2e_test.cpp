#include "pkg/termhost/relay/e2e.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "pkg/base/base64.h"
#include "pkg/base/hex.h"
#include "pkg/termhost/store/identity.h"
#include "pkg/termticket/crypto.h"

namespace mossgate::termhost {
namespace {

using base::Bytes;
using base::ByteView;

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}
std::string toHex(ByteView b) { return base::LowerHex(b); }

// ---- known answers of the primitives ----

TEST(E2EPrimitives, HkdfRfc5869) {
  struct Case {
    const char* ikm;
    const char* salt;
    const char* info;
    std::size_t len;
    const char* okm;
  } cases[] = {
      // RFC 5869 A.1
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "000102030405060708090a0b0c",
       "f0f1f2f3f4f5f6f7f8f9", 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      // RFC 5869 A.3: empty salt and info
      {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) {
    auto okm = detail::hkdfSha256(fromHex(c.ikm), fromHex(c.salt), fromHex(c.info), c.len);
    ASSERT_TRUE(okm) << okm.error();
    EXPECT_EQ(toHex(*okm), c.okm);
  }
}

TEST(E2EPrimitives, AesGcmNistVectors) {
  struct Case {
    const char* key;
    const char* iv;
    const char* aad;
    const char* pt;
    const char* ct;
    const char* tag;
  } cases[] = {
      // GCM test cases 13, 14 and 16 (AES-256) of the original GCM paper.
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "", "", "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000",
       "000000000000000000000000", "", "00000000000000000000000000000000",
       "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308",
       "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
       "49a6b525b16aedf5aa0de657ba637b39",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b10"
       "56828838c5f61e6393ba7a0abcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& c : cases) {
    auto out = detail::aesGcmSeal(fromHex(c.key), fromHex(c.iv), fromHex(c.aad), fromHex(c.pt));
    ASSERT_TRUE(out);
    EXPECT_EQ(toHex(*out), std::string(c.ct) + c.tag);
  }
}

// RFC 6979 A.2.5: the P-256 key and its SHA-256 signatures of "sample" and "test".
constexpr const char* kRfc6979Point =
    "0460fed4ba255a9d31c961eb74c6356d68c049b8923b61fa6ce669622e60f29fb6"
    "7903fe1008b8bc99a41ae9e95628bc64f2f1b20c2d7e9f5177a3c294d4462299";
constexpr const char* kRfc6979Sample =
    "efd48b2aacb6a8fd1140dd9cd45e81d69d2c877b56aaf991c34d0ea84eaf3716"
    "f7cb1c942d657c41d436c7a1b6e29f65f3e900dbb9aff4064dc4ab2f843acda8";
constexpr const char* kRfc6979Test =
    "f1abb023518351cd71d881567b1ea663ed3efcf6c5132b354f28d3b0b7d38367"
    "019f4113742a2b14bd25926b49c649155f267e60d3814b4c0cc84250e46f0083";

TEST(VerifyP256, Rfc6979VectorsAndMalformedInput) {
  Bytes point = fromHex(kRfc6979Point);
  Bytes sample = fromHex(kRfc6979Sample);  // its s is above n/2: a high s is accepted
  Bytes test = fromHex(kRfc6979Test);
  EXPECT_TRUE(VerifyP256(point, base::asBytes("sample"), sample));
  EXPECT_TRUE(VerifyP256(point, base::asBytes("test"), test));

  Bytes flipped = sample;
  flipped[10] ^= 1;
  Bytes offCurve = point;
  offCurve[64] ^= 1;
  Bytes compressed(point.begin(), point.begin() + 33);
  compressed[0] = 0x02 | (point[64] & 1);
  Bytes zeroR = sample;
  std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
  Bytes orderS = sample;  // s = n
  Bytes n = fromHex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  std::copy(n.begin(), n.end(), orderS.begin() + 32);
  struct Case {
    const char* name;
    Bytes point;
    std::string message;
    Bytes sig;
  } bad[] = {
      {"other message", point, "samplf", sample},
      {"swapped signatures", point, "sample", test},
      {"tampered signature", point, "sample", flipped},
      {"short signature", point, "sample", Bytes(sample.begin(), sample.end() - 1)},
      {"off-curve point", offCurve, "sample", sample},
      {"compressed point", compressed, "sample", sample},
      {"empty point", {}, "sample", sample},
      {"r zero", point, "sample", zeroR},
      {"s equals order", point, "sample", orderS},
  };
  for (const auto& c : bad) {
    EXPECT_FALSE(VerifyP256(c.point, base::asBytes(c.message), c.sig)) << c.name;
  }
}

// ---- identity ----

TEST(Identity, GenerateSignAndEncodings) {
  auto id = GenerateIdentity();
  ASSERT_TRUE(id) << id.error();
  std::string b64 = id->PublicB64();
  EXPECT_EQ(b64.size(), 88u);
  auto decoded = base::decodeBase64Strict(b64, base::Base64::Std);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, id->PublicPoint());
  EXPECT_EQ(decoded->size(), 65u);
  EXPECT_EQ((*decoded)[0], 0x04);

  // PublicPoint is a copy: changing it leaves the identity alone.
  Bytes p = id->PublicPoint();
  p[1] ^= 0xff;
  EXPECT_NE(p, id->PublicPoint());

  // Sign gives raw r ‖ s that verifies; s is not normalised, so over enough signatures a
  // high s shows up (the chance of none in 64 is 2^-64).
  Bytes half = fromHex("7fffffff800000007fffffffffffffffde737d56d38bcf4279dce5617e3192a8");
  bool sawHighS = false;
  for (int i = 0; i < 64; ++i) {
    auto sig = id->Sign(base::asBytes("message"));
    ASSERT_TRUE(sig) << sig.error();
    ASSERT_EQ(sig->size(), 64u);
    EXPECT_TRUE(VerifyP256(id->PublicPoint(), base::asBytes("message"), *sig));
    EXPECT_FALSE(VerifyP256(id->PublicPoint(), base::asBytes("massage"), *sig));
    if (std::lexicographical_compare(half.begin(), half.end(), sig->begin() + 32, sig->end())) {
      sawHighS = true;
    }
  }
  EXPECT_TRUE(sawHighS);
}

TEST(Identity, Sec1RoundTripAndRefusals) {
  auto id = GenerateIdentity();
  ASSERT_TRUE(id);
  auto der = id->PrivateKeySec1DER();
  ASSERT_TRUE(der) << der.error();
  auto again = identityFromSec1DER(*der);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->PublicPoint(), id->PublicPoint());
  auto sig = again->Sign(base::asBytes("x"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(VerifyP256(id->PublicPoint(), base::asBytes("x"), *sig));

  EXPECT_EQ(identityFromSec1DER(base::asBytes("not a key")).error(), kErrUnreadableKey);
  EXPECT_EQ(identityFromKey(nullptr).error(), kErrNotP256Key);

  EVP_PKEY* p384 = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  ASSERT_NE(p384, nullptr);
  EXPECT_EQ(identityFromKey(p384).error(), kErrNotP256Key);
  unsigned char* p384der = nullptr;
  int len = i2d_PrivateKey(p384, &p384der);
  ASSERT_GT(len, 0);
  EXPECT_EQ(identityFromSec1DER(ByteView(p384der, static_cast<std::size_t>(len))).error(),
            kErrNotP256Key);
  OPENSSL_free(p384der);
  EVP_PKEY_free(p384);

  EVP_PKEY* ed = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  ASSERT_NE(ed, nullptr);
  EXPECT_EQ(identityFromKey(ed).error(), kErrNotP256Key);
  EVP_PKEY_free(ed);

  // A public key alone is no identity.
  auto pub = termticket::P256PublicKey(id->PublicPoint());
  ASSERT_TRUE(pub);
  EXPECT_EQ(identityFromKey(pub.get()).error(), kErrNotP256Key);
}

TEST(Identity, SharedAcrossThreads) {
  // One identity signs for the relay registration while sessions handshake.
  auto id = GenerateIdentity();
  ASSERT_TRUE(id);
  const Identity copy = *id;  // copies share the key
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        std::string msg = "m" + std::to_string(t) + ":" + std::to_string(i);
        auto sig = (t % 2 ? copy : *id).Sign(base::asBytes(msg));
        if (sig && VerifyP256(id->PublicPoint(), base::asBytes(msg), *sig)) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 100);
}

// ---- transcript, keys and texts ----

TEST(Transcript, LengthRules) {
  Bytes p(65, 4), c(32, 7);
  EXPECT_TRUE(TranscriptHash(std::string(64, 'd'), p, p, p, c));
  EXPECT_TRUE(TranscriptHash("1", p, p, p, c));
  EXPECT_FALSE(TranscriptHash(std::string(65, 'd'), p, p, p, c));
  EXPECT_FALSE(TranscriptHash("", p, p, p, c));
  EXPECT_FALSE(TranscriptHash("1", Bytes(64, 4), p, p, c));
  EXPECT_FALSE(TranscriptHash("1", p, Bytes(66, 4), p, c));
  EXPECT_FALSE(TranscriptHash("1", p, p, Bytes(), c));
  EXPECT_FALSE(TranscriptHash("1", p, p, p, Bytes(31, 7)));
  // Every input is bound: changing any one changes the hash.
  auto base = *TranscriptHash("123456", p, p, p, c);
  Bytes p2 = p;
  p2[64] = 5;
  EXPECT_NE(base, *TranscriptHash("123457", p, p, p, c));
  EXPECT_NE(base, *TranscriptHash("123456", p2, p, p, c));
  EXPECT_NE(base, *TranscriptHash("123456", p, p2, p, c));
  EXPECT_NE(base, *TranscriptHash("123456", p, p, p2, c));
  EXPECT_NE(base, *TranscriptHash("123456", p, p, p, Bytes(32, 8)));
}

TEST(Transcript, AuthMessageText) {
  Bytes th(32);
  for (int i = 0; i < 32; ++i) th[i] = static_cast<std::uint8_t>(i * 9);
  EXPECT_EQ(AuthMessage("123456", 29000000, th),
            "mossgate-term-auth:v1:123456:29000000:"
            "0009121b242d363f48515a636c757e879099a2abb4bdc6cfd8e1eaf3fc050e17");
  std::string ab;
  for (int i = 0; i < 32; ++i) ab += "ab";
  EXPECT_EQ(AuthMessage("d", -3, Bytes(32, 0xAB)), "mossgate-term-auth:v1:d:-3:" + ab);
}

// ---- record layer ----

struct CipherPair {
  RecordCipher seal;
  RecordCipher open;
};

CipherPair pairFor(std::uint8_t dir, std::uint8_t keyByte = 0x42) {
  Bytes key(32, keyByte);
  return {std::move(*NewRecordCipher(key, dir)), std::move(*NewRecordCipher(key, dir))};
}

TEST(RecordCipher, NoncesFollowTheCounter) {
  Bytes key(32, 0x42);
  auto c = NewRecordCipher(key, kDirHostToClient);
  ASSERT_TRUE(c);
  Bytes pt = base::toBytes("frame");
  auto r0 = c->Seal(pt);
  auto r1 = c->Seal(pt);
  ASSERT_TRUE(r0 && r1);
  Bytes aad = {0x03, kDirHostToClient};
  Bytes nonce0(12, 0);
  Bytes nonce1(12, 0);
  nonce1[11] = 1;
  auto want0 = detail::aesGcmSeal(key, nonce0, aad, pt);
  auto want1 = detail::aesGcmSeal(key, nonce1, aad, pt);
  EXPECT_EQ(Bytes(r0->begin() + 1, r0->end()), *want0);
  EXPECT_EQ(Bytes(r1->begin() + 1, r1->end()), *want1);
  EXPECT_EQ((*r0)[0], 0x03);
  EXPECT_EQ(c->seq(), 2u);
}

TEST(RecordCipher, SizeLimits) {
  auto p = pairFor(kDirClientToHost);
  auto full = p.seal.Seal(Bytes(kMaxRecordPlaintext, 'x'));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->size(), kMaxRecordSize);
  auto opened = p.open.Open(*full);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->size(), kMaxRecordPlaintext);

  auto empty = p.seal.Seal({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 17u);
  auto openedEmpty = p.open.Open(*empty);
  ASSERT_TRUE(openedEmpty);
  EXPECT_TRUE(openedEmpty->empty());

  // One byte too many kills the cipher for the rest of the connection.
  EXPECT_FALSE(p.seal.Seal(Bytes(kMaxRecordPlaintext + 1, 'x')));
  EXPECT_TRUE(p.seal.failed());
  EXPECT_FALSE(p.seal.Seal(base::toBytes("small")));
}

TEST(RecordCipher, RefusedRecordsKillTheCipher) {
  // Each case seals two records, opens the first genuine record (or not) and then feeds
  // a bad one; the bad one and the genuine next record must both fail.
  std::vector<std::pair<const char*, std::function<Bytes(const Bytes&, const Bytes&)>>> cases = {
      {"replayed previous", [](const Bytes& a, const Bytes&) { return a; }},
      {"tampered body", [](const Bytes&, const Bytes& b) { Bytes t = b; t[3] ^= 1; return t; }},
      {"tampered tag", [](const Bytes&, const Bytes& b) { Bytes t = b; t.back() ^= 0x80; return t; }},
      {"type byte 04", [](const Bytes&, const Bytes& b) { Bytes t = b; t[0] = 0x04; return t; }},
      {"16 bytes", [](const Bytes&, const Bytes& b) { return Bytes(b.begin(), b.begin() + 16); }},
      {"truncated", [](const Bytes&, const Bytes& b) { return Bytes(b.begin(), b.end() - 1); }},
      {"oversize", [](const Bytes&, const Bytes&) { return Bytes(kMaxRecordSize + 1, 0x03); }},
  };
  for (const auto& [name, deliver] : cases) {
    auto p = pairFor(kDirClientToHost);
    Bytes r0 = *p.seal.Seal(base::toBytes("first"));
    Bytes r1 = *p.seal.Seal(base::toBytes("second"));
    Bytes r2 = *p.seal.Seal(base::toBytes("third"));
    ASSERT_TRUE(p.open.Open(r0)) << name;
    EXPECT_FALSE(p.open.Open(deliver(r0, r1))) << name;
    EXPECT_TRUE(p.open.failed()) << name;
    EXPECT_FALSE(p.open.Open(r1)) << name << ": the genuine record after a failure";
    EXPECT_FALSE(p.open.Open(r2)) << name;
  }
}

TEST(RecordCipher, ReorderedAndCrossDirection) {
  auto p = pairFor(kDirClientToHost);
  Bytes r0 = *p.seal.Seal(base::toBytes("a"));
  Bytes r1 = *p.seal.Seal(base::toBytes("b"));
  EXPECT_FALSE(p.open.Open(r1));  // skipped record
  (void)r0;

  Bytes key(32, 9);
  auto up = NewRecordCipher(key, kDirClientToHost);
  auto down = NewRecordCipher(key, kDirHostToClient);
  Bytes rec = *up->Seal(base::toBytes("hello"));
  EXPECT_FALSE(down->Open(rec));  // same key, other direction

  EXPECT_EQ(NewRecordCipher(Bytes(31, 1), 1).error(), kErrRecordBadKey);
  EXPECT_EQ(NewRecordCipher(Bytes(33, 1), 1).error(), kErrRecordBadKey);
}

// ---- host handshake against a client built here ----

struct TestClient {
  termticket::EvpPkeyPtr key{EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")};
  Bytes point = p256PointOf(key.get());

  Bytes hello() const {
    Bytes h = {0x01, 0x01};
    h.insert(h.end(), point.begin(), point.end());
    return h;
  }
  Bytes sharedWith(ByteView peerPoint) const {
    auto peer = termticket::P256PublicKey(peerPoint);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr);
    Bytes secret(32);
    size_t len = secret.size();
    bool ok = peer && EVP_PKEY_derive_init(ctx) == 1 &&
              EVP_PKEY_derive_set_peer(ctx, peer.get()) == 1 &&
              EVP_PKEY_derive(ctx, secret.data(), &len) == 1;
    EVP_PKEY_CTX_free(ctx);
    return ok ? secret : Bytes{};
  }
};

TEST(HostHandshake, FullExchange) {
  auto id = GenerateIdentity();
  ASSERT_TRUE(id);
  TestClient client;
  const std::string device = std::string(64, '7');  // the longest device id
  auto hs = RunHostHandshake(&*id, device, client.hello());
  ASSERT_TRUE(hs) << hs.error();
  ASSERT_EQ(hs->hello.size(), kHostHelloSize);
  EXPECT_EQ(hs->hello[0], 0x02);
  EXPECT_EQ(hs->hello[1], 0x01);
  ByteView hh = hs->hello;
  ByteView hostEph = hh.subspan(2, 65);
  ByteView challenge = hh.subspan(67, 32);
  EXPECT_TRUE(std::equal(challenge.begin(), challenge.end(), hs->challenge.begin()));

  auto th = TranscriptHash(device, id->PublicPoint(), client.point, hostEph, challenge);
  ASSERT_TRUE(th);
  EXPECT_EQ(*th, hs->transcriptHash);
  std::string sigInput(kHostSigLabel);
  sigInput.append(reinterpret_cast<const char*>(th->data()), th->size());
  EXPECT_TRUE(VerifyP256(id->PublicPoint(), base::asBytes(sigInput), hh.subspan(99, 64)));

  auto keys = DeriveKeys(client.sharedWith(hostEph), *th);
  ASSERT_TRUE(keys);
  auto send = NewRecordCipher(keys->clientToHost, kDirClientToHost);
  auto recv = NewRecordCipher(keys->hostToClient, kDirHostToClient);
  auto up = hs->rx.Open(*send->Seal(base::toBytes("{\"v\":1}")));
  ASSERT_TRUE(up);
  EXPECT_EQ(base::toText(*up), "{\"v\":1}");
  auto down = recv->Open(*hs->tx.Seal(base::toBytes("{\"v\":1,\"ok\":true}")));
  ASSERT_TRUE(down);
  EXPECT_EQ(base::toText(*down), "{\"v\":1,\"ok\":true}");

  // Two handshakes never share an ephemeral key or a challenge.
  auto hs2 = RunHostHandshake(&*id, device, client.hello());
  ASSERT_TRUE(hs2);
  EXPECT_NE(hs2->hello, hs->hello);
  EXPECT_NE(hs2->transcriptHash, hs->transcriptHash);
}

TEST(HostHandshake, RefusalWords) {
  auto id = GenerateIdentity();
  ASSERT_TRUE(id);
  TestClient client;
  Bytes good = client.hello();
  Bytes wrongSecond = good;
  wrongSecond[1] = 0x02;
  Bytes wrongFirst = good;
  wrongFirst[0] = 0x02;
  Bytes infinity = {0x01, 0x01, 0x04};
  infinity.resize(kClientHelloSize, 0);
  Bytes offCurve = good;
  offCurve[66] ^= 1;
  Bytes compressedTag = good;
  compressedTag[2] = 0x02;
  struct Case {
    const char* name;
    const Identity* identity;
    std::string device;
    Bytes hello;
    const char* want;
  } cases[] = {
      {"66 bytes", &*id, "123456", Bytes(good.begin(), good.end() - 1), "bad client hello"},
      {"68 bytes", &*id, "123456", [&] { Bytes b = good; b.push_back(0); return b; }(),
       "bad client hello"},
      {"01 02 header", &*id, "123456", wrongSecond, "bad client hello"},
      {"host hello type", &*id, "123456", wrongFirst, "bad client hello"},
      {"empty", &*id, "123456", {}, "bad client hello"},
      {"no identity", nullptr, "123456", good, "no identity"},
      {"bad hello before identity", nullptr, "123456", wrongSecond, "bad client hello"},
      {"point at infinity", &*id, "123456", infinity, "bad client key"},
      {"off-curve point", &*id, "123456", offCurve, "bad client key"},
      {"not uncompressed", &*id, "123456", compressedTag, "bad client key"},
      {"65-byte device id", &*id, std::string(65, '1'), good, "transcript"},
      {"empty device id", &*id, "", good, "transcript"},
  };
  for (const auto& c : cases) {
    auto hs = RunHostHandshake(c.identity, c.device, c.hello);
    ASSERT_FALSE(hs) << c.name;
    EXPECT_EQ(hs.error(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace mossgate::termhost
