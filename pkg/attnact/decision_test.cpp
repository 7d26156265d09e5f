// The message and blob layout, the key forms and the labels, without the phone.
#include "pkg/attnact/decision.h"

#include <gtest/gtest.h>

#include "pkg/attnact/keys.h"
#include "pkg/attnact/labels.h"
#include "pkg/base/base64.h"

namespace mossgate::attnact {
namespace {

Decision sample() {
  Decision d;
  d.Device = "123456789012";
  d.Sid = 0x40000005;
  d.Attn.fill(0xab);
  d.Choice = kChoiceDeny;
  d.Nonce.fill(0x01);
  d.Issued = -5;
  d.Exp = 0x0102030405060708;
  d.DetailHash.fill(0x77);
  d.Kid = {1, 2, 3, 4, 5, 6, 7, 8};
  return d;
}

TEST(Labels, LengthsAndForm) {
  for (std::string_view l : {kKeyIDLabel, kDetailLabel, kResultLabel, kEnrolLabel}) {
    EXPECT_TRUE(l.starts_with("mossgate-")) << l;
    EXPECT_TRUE(l.ends_with("-v1")) << l;
    for (char c : l) EXPECT_TRUE(c > 0x20 && c < 0x7f) << l;
  }
  EXPECT_EQ(kKeyIDLabel.size(), 25u);
  EXPECT_EQ(kDetailLabel.size(), 27u);
  EXPECT_EQ(kResultLabel.size(), 24u);
  EXPECT_EQ(kEnrolLabel.size(), 25u);
}

TEST(Message, LayoutIsLittleEndianAndExact) {
  const Decision d = sample();
  base::Bytes m = encodeMessage(d);
  ASSERT_EQ(m.size(), 105u + 12);
  EXPECT_EQ(base::asText(base::ByteView(m).subspan(0, 11)), std::string_view("MGATTNACT1\0", 11));
  EXPECT_EQ(m[11], 12);
  EXPECT_EQ(m[24], 0x05);  // Sid, least significant byte first
  EXPECT_EQ(m[27], 0x40);
  EXPECT_EQ(m[44], kChoiceDeny);
  EXPECT_EQ(m[61], 0xfb);  // Issued -5
  EXPECT_EQ(m[68], 0xff);
  EXPECT_EQ(m[69], 0x08);  // Exp
  EXPECT_EQ(m[76], 0x01);
  EXPECT_EQ(m[109], 1);  // Kid
  auto back = parseMessage(m);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, d);
  EXPECT_EQ(back->KidHex(), "0102030405060708");
  EXPECT_EQ(back->AttnHex(), "abababababababababababababababab");
  EXPECT_EQ(back->NonceHex(), "01010101010101010101010101010101");

  // Every wrong byte of the fixed head, and every wrong length, is refused.
  for (std::size_t i : {0u, 7u, 8u, 9u, 10u}) {
    base::Bytes bad = m;
    bad[i] ^= 1;
    EXPECT_FALSE(parseMessage(bad).has_value()) << i;
  }
  base::Bytes longer = m;
  longer.push_back(0);
  EXPECT_FALSE(parseMessage(longer).has_value());
  EXPECT_FALSE(parseMessage(base::ByteView(m).first(m.size() - 1)).has_value());
  EXPECT_FALSE(parseMessage(base::ByteView(m).first(11)).has_value());
  // The choice is the blob's business, not the message's.
  Decision odd = d;
  odd.Choice = 9;
  EXPECT_TRUE(parseMessage(encodeMessage(odd)).has_value());
  const base::Bytes sig(70, 1);
  EXPECT_FALSE(ParseBlob(EncodeBlob(encodeMessage(odd), sig)).has_value());
  auto blob = ParseBlob(EncodeBlob(m, sig));
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->Dec, d);
  EXPECT_EQ(blob->Signature, sig);
}

TEST(Message, DeviceIds) {
  const std::pair<const char*, bool> cases[] = {
      {"123456", true}, {"123456789012", true}, {"12345", false}, {"1234567890123", false},
      {"12345a", false}, {"12 456", false}, {"", false}, {"١٢٣٤٥٦", false}};
  for (auto [dev, ok] : cases) {
    EXPECT_EQ(ValidDeviceID(dev), ok) << dev;
    Decision d = sample();
    d.Device = dev;
    EXPECT_EQ(parseMessage(encodeMessage(d)).has_value(), ok) << dev;
  }
}

TEST(Message, BlobBounds) {
  Decision d = sample();
  base::Bytes m = encodeMessage(d);
  // The longest signature the length byte can name.
  std::string text = EncodeBlob(m, base::Bytes(255, 3));
  auto b = ParseBlob(text);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Signature.size(), 255u);
  EXPECT_EQ(EncodeBlob(m, {}), "");
  EXPECT_EQ(EncodeBlob(m, base::Bytes(256, 1)), "");
  // 683 characters (512 bytes) is the longest text read at all.
  EXPECT_FALSE(ParseBlob(std::string(684, 'A')).has_value());
}

TEST(Keys, PointForm) {
  // The generator of P-256.
  const std::string gx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
  const std::string gy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
  auto hex = [](const std::string& s) {
    base::Bytes out;
    for (std::size_t i = 0; i < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    return out;
  };
  base::Bytes g = hex("04" + gx + gy);
  EXPECT_NE(ParsePublicKey(g), nullptr);
  EXPECT_EQ(KeyID(g).size(), 16u);
  base::Bytes compressed = hex("03" + gx);
  EXPECT_EQ(ParsePublicKey(compressed), nullptr);
  base::Bytes off = g;
  off[64] ^= 1;
  EXPECT_EQ(ParsePublicKey(off), nullptr);
  base::Bytes prefix = g;
  prefix[0] = 0x05;
  EXPECT_EQ(ParsePublicKey(prefix), nullptr);
  // X + p names the same residue as X, but is not a coordinate below the prime.
  base::Bytes big = hex("04" + std::string(64, 'f') + gy);
  EXPECT_EQ(ParsePublicKey(big), nullptr);
  EXPECT_EQ(ParsePublicKey(base::ByteView(g).first(64)), nullptr);
  EXPECT_EQ(ParsePublicKey(base::Bytes(65, 0)), nullptr);
}

}  // namespace
}  // namespace mossgate::attnact
