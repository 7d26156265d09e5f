#include "pkg/base/base64.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

const Base64 kAll[] = {Base64::Std, Base64::RawStd, Base64::URL, Base64::RawURL};

TEST(Base64, RFC4648Vectors) {
  const struct {
    std::string data, padded, raw;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeBase64(c.data, Base64::Std), c.padded);
    EXPECT_EQ(encodeBase64(c.data, Base64::URL), c.padded);
    EXPECT_EQ(encodeBase64(c.data, Base64::RawStd), c.raw);
    EXPECT_EQ(encodeBase64(c.data, Base64::RawURL), c.raw);
    for (Base64 enc : kAll) {
      const std::string& text = (enc == Base64::Std || enc == Base64::URL) ? c.padded : c.raw;
      auto strict = decodeBase64Strict(text, enc);
      ASSERT_TRUE(strict.has_value()) << text << ": " << strict.error();
      EXPECT_EQ(toText(*strict), c.data);
      auto lenient = decodeBase64(text, enc);
      ASSERT_TRUE(lenient.has_value()) << text;
      EXPECT_EQ(toText(*lenient), c.data);
    }
  }
}

TEST(Base64, AlphabetsDiffer) {
  const Bytes data{0xfb, 0xff, 0xbf};
  EXPECT_EQ(encodeBase64(data, Base64::Std), "+/+/");
  EXPECT_EQ(encodeBase64(data, Base64::URL), "-_-_");
  EXPECT_EQ(encodeBase64(Bytes{0xfb, 0xff}, Base64::Std), "+/8=");
  EXPECT_EQ(encodeBase64(Bytes{0xfb, 0xff}, Base64::RawURL), "-_8");
  EXPECT_EQ(decodeBase64Strict("-_-_", Base64::URL).value(), data);
  EXPECT_EQ(decodeBase64Strict("+/+/", Base64::Std).value(), data);
  EXPECT_EQ(decodeBase64("+/+/", Base64::URL).error(), "illegal base64 data at input byte 0");
  EXPECT_EQ(decodeBase64("-_-_", Base64::Std).error(), "illegal base64 data at input byte 0");
}

// Error offsets are those of Go's decoder.
TEST(Base64, CorruptInputOffsets) {
  const struct {
    std::string text;
    int offset;  // -1: valid
  } cases[] = {
      {"", -1},
      {"AA==", -1},
      {"AAA=", -1},
      {"AAAA", -1},
      {"!!!!", 0},
      {"====", 0},
      {"x===", 1},
      {"=AAA", 0},
      {"A=AA", 1},
      {"AA=A", 2},
      {"AA==A", 4},
      {"AAA=AAAA", 4},
      {"AAAAA", 4},
      {"AAAAAA", 4},
      {"A=", 1},
      {"A==", 1},
      {"AA=", 3},
      {"AAAAAA=", 7},
      {"YWJjZA=====", 8},
      {"A!\n", 1},
      {"A=\n", 1},
      {"AA AA", 2},
      {std::string("AA\0AA", 5), 2},
  };
  for (const auto& c : cases) {
    for (bool strict : {true, false}) {
      auto got = strict ? decodeBase64Strict(c.text, Base64::Std) : decodeBase64(c.text, Base64::Std);
      if (c.offset < 0) {
        EXPECT_TRUE(got.has_value()) << c.text;
      } else {
        ASSERT_FALSE(got.has_value()) << c.text;
        EXPECT_EQ(got.error(), "illegal base64 data at input byte " + std::to_string(c.offset)) << c.text;
      }
    }
  }
}

TEST(Base64, StrictAndLenientDiffer) {
  const struct {
    std::string text;
    Base64 enc;
    int strictOffset;  // where strict decoding fails
    std::string lenient;  // what lenient decoding gives
  } cases[] = {
      // Unused bits of the last character must be zero when strict.
      {"Zm9=", Base64::Std, 3, "fo"},
      {"Zh==", Base64::Std, 2, "f"},
      {"Zm9", Base64::RawStd, 2, "fo"},
      {"Zh", Base64::RawURL, 0, "f"},
      // Line breaks are skipped only when lenient.
      {"Zm9v\n", Base64::Std, 4, "foo"},
      {"Zm\r\n9v", Base64::Std, 2, "foo"},
      {"Zm9vYg=\n=", Base64::Std, 6, "foob"},
      {"\nZg", Base64::RawStd, 0, "f"},
  };
  for (const auto& c : cases) {
    auto strict = decodeBase64Strict(c.text, c.enc);
    ASSERT_FALSE(strict.has_value()) << c.text;
    EXPECT_EQ(strict.error(), "illegal base64 data at input byte " + std::to_string(c.strictOffset)) << c.text;
    auto lenient = decodeBase64(c.text, c.enc);
    ASSERT_TRUE(lenient.has_value()) << c.text << ": " << lenient.error();
    EXPECT_EQ(toText(*lenient), c.lenient);
  }
}

TEST(Base64, PaddingMustMatchTheForm) {
  // Padded forms need the padding; raw forms refuse it.
  EXPECT_EQ(decodeBase64Strict("Zg", Base64::Std).error(), "illegal base64 data at input byte 0");
  EXPECT_EQ(decodeBase64Strict("Zm8", Base64::URL).error(), "illegal base64 data at input byte 0");
  EXPECT_EQ(decodeBase64Strict("Zg==", Base64::RawStd).error(), "illegal base64 data at input byte 2");
  EXPECT_EQ(decodeBase64("Zm8=", Base64::RawURL).error(), "illegal base64 data at input byte 3");
  EXPECT_EQ(decodeBase64Strict("Z", Base64::RawStd).error(), "illegal base64 data at input byte 0");
  EXPECT_EQ(decodeBase64Strict("Zm9vZ", Base64::RawStd).error(), "illegal base64 data at input byte 4");
}

TEST(Base64, RandomDataRoundTrips) {
  std::mt19937 rng(20240611);
  for (int n = 0; n < 300; ++n) {
    Bytes data(static_cast<std::size_t>(n % 70));
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (Base64 enc : kAll) {
      const std::string text = encodeBase64(data, enc);
      const bool padded = enc == Base64::Std || enc == Base64::URL;
      EXPECT_EQ(text.size(), padded ? (data.size() + 2) / 3 * 4 : (data.size() * 8 + 5) / 6);
      auto back = decodeBase64Strict(text, enc);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, data);
    }
  }
}

}  // namespace
}  // namespace mossgate::base
