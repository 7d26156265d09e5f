#include "pkg/base/leb128.h"

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

TEST(LEB128Test, Lengths) {
  struct Case {
    std::uint64_t n;
    Bytes want;
  } cases[] = {
      {0, {0x00}},
      {17, {0x11}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {200, {0xc8, 0x01}},
      {16384, {0x80, 0x80, 0x01}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    Bytes out;
    appendULEB128(out, c.n);
    EXPECT_EQ(out, c.want) << c.n;
  }
}

TEST(LEB128Test, PrefixedItemsFollowEachOther) {
  Bytes out{0xaa};
  appendLengthPrefixed(out, asBytes("ab"));
  appendLengthPrefixed(out, {});
  EXPECT_EQ(out, (Bytes{0xaa, 0x02, 'a', 'b', 0x00}));

  Bytes big(200, 0x5a);
  Bytes out2;
  appendLengthPrefixed(out2, big);
  ASSERT_EQ(out2.size(), 202u);
  EXPECT_EQ(out2[0], 0xc8);
  EXPECT_EQ(out2[1], 0x01);
  EXPECT_EQ(out2[2], 0x5a);
}

}  // namespace
}  // namespace mossgate::base
