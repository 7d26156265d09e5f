#include "pkg/base/byteorder.h"

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

TEST(ByteOrder, PutAndGet) {
  Bytes b;
  appendLE16(b, 0x0102);
  appendLE32(b, 0x03040506);
  appendLE64(b, 0x0708090a0b0c0d0eULL);
  appendBE32(b, 0x0f101112);
  EXPECT_EQ(b, (Bytes{0x02, 0x01, 0x06, 0x05, 0x04, 0x03, 0x0e, 0x0d, 0x0c, 0x0b, 0x0a, 0x09,
                      0x08, 0x07, 0x0f, 0x10, 0x11, 0x12}));
  EXPECT_EQ(getLE16(b.data()), 0x0102);
  EXPECT_EQ(getLE32(b.data() + 2), 0x03040506u);
  EXPECT_EQ(getLE64(b.data() + 6), 0x0708090a0b0c0d0eULL);
  EXPECT_EQ(getBE32(b.data() + 14), 0x0f101112u);
  const std::uint8_t high[4] = {0xff, 0xfe, 0xfd, 0xfc};
  EXPECT_EQ(getLE32(high), 0xfcfdfeffu);
  EXPECT_EQ(getBE32(high), 0xfffefdfcu);
}

TEST(ByteReader, ReadsFieldsAndStopsShort) {
  Bytes b;
  b.push_back(7);
  appendLE16(b, 513);
  appendLE32(b, 70000);
  b.push_back(2);
  b.push_back('h');
  b.push_back('i');
  b.push_back(0xaa);

  ByteReader r(b);
  EXPECT_EQ(r.u8(), 7);
  EXPECT_EQ(r.u16(), 513);
  EXPECT_EQ(r.u32(), 70000u);
  EXPECT_EQ(r.str8(), "hi");
  EXPECT_EQ(r.remaining(), 1u);
  EXPECT_FALSE(r.done());
  EXPECT_EQ(r.u16(), 0);  // one byte left: short
  EXPECT_TRUE(r.isShort());
  EXPECT_EQ(r.u8(), 0);  // stays short
  EXPECT_TRUE(r.rest().empty());
  EXPECT_FALSE(r.done());

  ByteReader whole(b);
  EXPECT_EQ(whole.bytes(3).size(), 3u);
  EXPECT_EQ(whole.rest().size(), b.size() - 3);
  EXPECT_TRUE(whole.done());

  const Bytes longer{5, 'a', 'b'};  // a length beyond the buffer
  ByteReader s(longer);
  EXPECT_EQ(s.str8(), "");
  EXPECT_TRUE(s.isShort());
}

}  // namespace
}  // namespace mossgate::base
