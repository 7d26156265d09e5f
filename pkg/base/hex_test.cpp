#include "pkg/base/hex.h"

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

TEST(Hex, EncodeAndDecode) {
  const struct {
    Bytes bytes;
    std::string hex;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0f, 0xa0}, "0fa0"},
      {{0xde, 0xad, 0xbe, 0xef}, "deadbeef"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LowerHex(c.bytes), c.hex);
    EXPECT_EQ(decodeHex(c.hex), c.bytes);
  }
  EXPECT_EQ(decodeHex("DEADbeef"), (Bytes{0xde, 0xad, 0xbe, 0xef}));
  EXPECT_EQ(decodeHex("abc"), std::nullopt);
  EXPECT_EQ(decodeHex("0g"), std::nullopt);
  EXPECT_EQ(decodeHex("0x00"), std::nullopt);
}

TEST(Hex, Checks) {
  const struct {
    std::string s;
    bool any, lower;
  } cases[] = {
      {"", true, true},
      {"0123456789abcdef", true, true},
      {"ABCDEF", true, false},
      {"aBc", true, false},
      {"g", false, false},
      {"12 3", false, false},
      {"0x12", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allHex(c.s), c.any) << c.s;
    EXPECT_EQ(allLowerHex(c.s), c.lower) << c.s;
  }
  EXPECT_EQ(hexValue('0'), 0);
  EXPECT_EQ(hexValue('f'), 15);
  EXPECT_EQ(hexValue('F'), 15);
  EXPECT_EQ(hexValue('G'), -1);
}

}  // namespace
}  // namespace mossgate::base
