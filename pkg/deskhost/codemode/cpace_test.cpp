#include "pkg/deskhost/codemode/cpace.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "build_config.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "test/support/node_peer.h"

namespace mossgate::deskhost::codemode {
namespace {

using base::Bytes;
using base::ByteView;

// The CFRG's ristretto255/SHA-512 vector and RFC 9496's one-way-map vectors.
const base::Json& vectors() {
  static const base::Json v = [] {
    std::ifstream in(std::string(build::kSourceDir) + "/pkg/deskhost/codemode/testdata/cpace_ristretto255.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = base::parseJSON(ss.str());
    return j ? *j : base::Json();
  }();
  return v;
}

Bytes hex(const base::Json& obj, std::string_view key) {
  const std::string* s = base::stringMember(obj, key);
  if (!s) ADD_FAILURE() << "no " << key;
  auto b = s ? base::decodeHex(*s) : std::nullopt;
  return b ? *b : Bytes();
}

template <typename C>
Bytes bytesOf(const C& c) {
  return Bytes(c.begin(), c.end());
}

TEST(CPaceTest, ReproducesTheCFRGVector) {
  const base::Json* c = base::member(vectors(), "cpace");
  ASSERT_NE(c, nullptr);
  const Bytes prs = hex(*c, "PRS"), ci = hex(*c, "CI"), sid = hex(*c, "sid");
  EXPECT_EQ(cpaceGeneratorString(prs, ci, sid), hex(*c, "generator_string"));
  const CPacePoint g = CPaceGenerator(prs, ci, sid);
  EXPECT_EQ(bytesOf(g), hex(*c, "g"));

  const Bytes ya = hex(*c, "ya"), yb = hex(*c, "yb");
  auto Ya = CPaceMessage(ya, g);
  auto Yb = CPaceMessage(yb, g);
  ASSERT_TRUE(Ya && Yb);
  EXPECT_EQ(bytesOf(*Ya), hex(*c, "Ya"));
  EXPECT_EQ(bytesOf(*Yb), hex(*c, "Yb"));

  auto ka = CPaceK(ya, *Yb);
  auto kb = CPaceK(yb, *Ya);
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(bytesOf(*ka), hex(*c, "K"));
  EXPECT_EQ(bytesOf(*kb), hex(*c, "K"));

  auto isk = CPaceISK(sid, *ka, *Ya, hex(*c, "ADa"), *Yb, hex(*c, "ADb"));
  EXPECT_EQ(bytesOf(isk), hex(*c, "ISK_IR"));
}

TEST(CPaceTest, OneWayMapVectors) {
  const base::Json* m = base::member(vectors(), "one_way_map");
  ASSERT_NE(m, nullptr);
  const base::Json* list = base::member(*m, "vectors");
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->size(), 7u);
  for (const auto& pair : *list) {
    auto in = base::decodeHex(pair[0].get<std::string>());
    auto want = base::decodeHex(pair[1].get<std::string>());
    ASSERT_TRUE(in && want && in->size() == 64);
    std::span<const std::uint8_t, 64> bytes(in->data(), 64);
    EXPECT_EQ(bytesOf(ristrettoFromUniform(bytes)), *want);
  }
}

TEST(CPaceTest, Padding) {
  // An 8-character code: one length byte, 100 zero bytes of padding after it.
  const Bytes code = base::toBytes("ABCD2345");
  Bytes s = cpaceGeneratorString(code, {}, {});
  // 18 (DSI) + 9 (code) + 1 + 100 (padding) + 1 + 1
  ASSERT_EQ(s.size(), 18u + 9u + 101u + 2u);
  EXPECT_EQ(s[27], 100);
  for (std::size_t i = 28; i < 128; ++i) EXPECT_EQ(s[i], 0) << i;

  // 108 bytes prefixed with one byte: 109 bytes, no padding.
  Bytes long109(108, 'x');
  Bytes s2 = cpaceGeneratorString(long109, {}, {});
  EXPECT_EQ(s2.size(), 18u + 109u + 1u + 2u);
  EXPECT_EQ(s2[18 + 109], 0);
  // 200 bytes with its two-byte prefix: no padding either.
  Bytes s3 = cpaceGeneratorString(Bytes(200, 'y'), {}, {});
  EXPECT_EQ(s3.size(), 18u + 202u + 1u + 2u);
  // 107 bytes (108 prefixed): one byte of padding.
  Bytes s4 = cpaceGeneratorString(Bytes(107, 'z'), {}, {});
  EXPECT_EQ(s4.size(), 18u + 108u + 2u + 2u);
}

TEST(CPaceTest, RefusesBadPeerMessages) {
  const base::Json* c = base::member(vectors(), "cpace");
  ASSERT_NE(c, nullptr);
  const Bytes ya = hex(*c, "ya");
  const Bytes Yb = hex(*c, "Yb");
  Bytes short31(Yb.begin(), Yb.end() - 1);
  Bytes long33 = Yb;
  long33.push_back(0);
  const Bytes cases[] = {short31, long33, hex(*c, "invalid_Y"), hex(*c, "identity"), Bytes(32, 0xff)};
  for (const Bytes& m : cases) {
    auto k = CPaceK(ya, m);
    ASSERT_FALSE(k.has_value()) << base::LowerHex(m);
    EXPECT_EQ(k.error(), kErrInvalidPoint);
  }
}

TEST(CPaceTest, Scalars) {
  EXPECT_EQ(cpaceScalar(Bytes(31, 1)).error(), kErrScalarLength);
  EXPECT_EQ(cpaceScalar(Bytes(33, 1)).error(), kErrScalarLength);
  EXPECT_EQ(cpaceScalar(Bytes(32, 0)).error(), kErrZeroScalar);
  // Only the top four bits set: cleared, then zero.
  Bytes top(32, 0);
  top[31] = 0xf0;
  EXPECT_EQ(cpaceScalar(top).error(), kErrZeroScalar);
  Bytes all(32, 0xff);
  auto s = cpaceScalar(all);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)[31], 0x0f);

  // Sampling draws again on a zero result and passes a read error on.
  int calls = 0;
  auto s2 = CPaceSampleScalar([&](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), ++calls == 1 ? 0x00 : 0x11);
    return true;
  });
  ASSERT_TRUE(s2);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ((*s2)[31], 0x01);
  EXPECT_FALSE(CPaceSampleScalar([](std::span<std::uint8_t>) { return false; }));
  auto r = CPaceSampleScalar(cpaceSystemRandom());
  ASSERT_TRUE(r);
  EXPECT_LT((*r)[31], 0x10);
}

struct Side {
  CPaceScalar y;
  CPacePoint msg;
};

Side side(std::string_view code, ByteView ci, ByteView sid) {
  auto y = CPaceSampleScalar(cpaceSystemRandom());
  auto m = CPaceMessage(*y, CPaceGenerator(base::asBytes(code), ci, sid));
  return {*y, *m};
}

TermTagPair tags(const Side& self, const CPacePoint& peer, ByteView sid, const CPacePoint& ctrl,
                 const CPacePoint& host) {
  auto k = CPaceK(self.y, peer);
  auto isk = CPaceISK(sid, *k, ctrl, {}, host, {});
  return TermTags(isk, ctrl, host);
}

TEST(CPaceTest, BothSidesAgreeOnlyWithTheSameCode) {
  const Bytes ci = base::toBytes("ci"), sid(32, 7);
  for (auto [ctrlCode, hostCode, same] : {std::tuple{"K7PQ2M9X", "K7PQ2M9X", true},
                                          std::tuple{"K7PQ2M9Y", "K7PQ2M9X", false},
                                          std::tuple{"K7PQ2M9X", "K7PQ2M9Y", false}}) {
    Side c = side(ctrlCode, ci, sid), h = side(hostCode, ci, sid);
    TermTagPair atC = tags(c, h.msg, sid, c.msg, h.msg);
    TermTagPair atH = tags(h, c.msg, sid, c.msg, h.msg);
    EXPECT_EQ(atC.host == atH.host, same);
    EXPECT_EQ(atC.controller == atH.controller, same);
    EXPECT_NE(atH.host, atH.controller);
  }
}

// The harness's controller side checks itself against the same vectors.
TEST(CPaceTest, TheNodeControllerPassesItsSelfTest) {
  auto out = testsupport::runNode("selftest/cpace.test.js");
  ASSERT_TRUE(out) << out.error();
  EXPECT_NE(out->find("# pass 5"), std::string::npos) << *out;
  EXPECT_NE(out->find("# fail 0"), std::string::npos) << *out;
}

}  // namespace
}  // namespace mossgate::deskhost::codemode
