#include "pkg/deskagent/media/stillimage.h"

#include <turbojpeg.h>

#include <cstdlib>

#include <gtest/gtest.h>

namespace mossgate::deskagent {
namespace {

void fill(StillImage& img, int x0, int y0, int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  for (int y = y0; y < y0 + h; ++y) {
    for (int x = x0; x < x0 + w; ++x) {
      std::uint8_t* p = img.data() + y * img.stride() + x * 4;
      p[0] = b;
      p[1] = g;
      p[2] = r;
    }
  }
}

struct Decoded {
  int w = 0, h = 0, sampling = -1;
  std::vector<std::uint8_t> rgb;
  int at(int x, int y, int k) const { return rgb[(static_cast<std::size_t>(y) * w + x) * 3 + k]; }
};

Decoded decode(const base::Bytes& jpeg) {
  Decoded d;
  tjhandle h = tjInitDecompress();
  int colorspace = 0;
  if (tjDecompressHeader3(h, jpeg.data(), jpeg.size(), &d.w, &d.h, &d.sampling, &colorspace) == 0) {
    d.rgb.resize(static_cast<std::size_t>(d.w) * d.h * 3);
    if (tjDecompress2(h, jpeg.data(), jpeg.size(), d.rgb.data(), d.w, 0, d.h, TJPF_RGB, 0) != 0) d.rgb.clear();
  }
  tjDestroy(h);
  return d;
}

TEST(StillImage, CutOnlyInsideThePicture) {
  StillImage img(10, 8);
  auto v = img.cut(2, 3, 8, 5);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->data, img.data() + 3 * 40 + 8);
  EXPECT_EQ(v->stride, 40);
  EXPECT_EQ(v->width, 8);
  for (auto [x, y, w, h] : {std::tuple{0, 0, 0, 1}, {0, 0, 11, 1}, {3, 0, 8, 1}, {0, 8, 1, 1}, {-1, 0, 2, 2},
                            {0, 0, 10, 9}, {9, 7, 1, 2}}) {
    EXPECT_FALSE(img.cut(x, y, w, h)) << x << "," << y << " " << w << "x" << h;
  }
  EXPECT_TRUE(img.cut(9, 7, 1, 1));
}

TEST(StillImage, ScaleKeepsAnUnchangedPictureAndAveragesBoxes) {
  StillImage img(4, 2);
  fill(img, 0, 0, 2, 2, 200, 0, 0);
  fill(img, 2, 0, 2, 2, 0, 0, 100);
  fill(img, 0, 0, 1, 1, 0, 0, 0);  // one dark pixel in the left box
  StillImage storage;
  auto same = scaleStill(img.view(), 4, 2, storage);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->data, img.data()) << "an unchanged size is not redrawn";
  EXPECT_EQ(storage.width(), 0);

  auto half = scaleStill(img.view(), 2, 1, storage);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->data, storage.data());
  EXPECT_EQ(half->width, 2);
  EXPECT_EQ(half->height, 1);
  EXPECT_NEAR(half->data[2], 150, 1);  // red: (0 + 3 * 200) / 4
  EXPECT_NEAR(half->data[4 + 0], 100, 1);

  EXPECT_FALSE(scaleStill(img.view(), 0, 1, storage));
  EXPECT_FALSE(scaleStill(StillView{}, 1, 1, storage));
}

TEST(StillImage, JpegDecodesToThePicture) {
  StillImage img(64, 48);
  fill(img, 0, 0, 64, 48, 0x33, 0x66, 0x99);
  fill(img, 32, 0, 32, 48, 250, 250, 250);
  auto jpeg = jpegData(img.view(), 0.7);
  ASSERT_TRUE(jpeg);
  ASSERT_GE(jpeg->size(), 4u);
  EXPECT_EQ((*jpeg)[0], 0xFF);
  EXPECT_EQ((*jpeg)[1], 0xD8);
  const Decoded d = decode(*jpeg);
  ASSERT_EQ(d.w, 64);
  ASSERT_EQ(d.h, 48);
  EXPECT_EQ(d.sampling, TJSAMP_420);
  ASSERT_FALSE(d.rgb.empty());
  EXPECT_NEAR(d.at(8, 8, 0), 0x33, 4);
  EXPECT_NEAR(d.at(8, 8, 1), 0x66, 4);
  EXPECT_NEAR(d.at(8, 8, 2), 0x99, 4);
  EXPECT_NEAR(d.at(50, 40, 1), 250, 4);

  // A view of a part encodes only that part (its stride is the whole picture's).
  auto part = img.cut(30, 10, 5, 3);
  ASSERT_TRUE(part);
  auto small = jpegData(*part, 0.7);
  ASSERT_TRUE(small);
  const Decoded s = decode(*small);
  EXPECT_EQ(s.w, 5);
  EXPECT_EQ(s.h, 3);
}

TEST(StillImage, JpegQualityFollowsTheFraction) {
  StillImage img(128, 128);
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x) fill(img, x, y, 1, 1, static_cast<std::uint8_t>(x * 2), static_cast<std::uint8_t>(y * 2), static_cast<std::uint8_t>((x ^ y) * 2));
  auto low = jpegData(img.view(), 0.1), mid = jpegData(img.view(), 0.7), high = jpegData(img.view(), 1.0);
  ASSERT_TRUE(low && mid && high);
  EXPECT_LT(low->size(), mid->size());
  EXPECT_LT(mid->size(), high->size());
  EXPECT_FALSE(jpegData(StillView{}, 0.7));
}

}  // namespace
}  // namespace mossgate::deskagent
