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


// Go's decoder written out plainly, one quantum at a time: the reference that the
// decoder's fast path over whole quanta must agree with, error offsets included.
std::expected<Bytes, std::string> referenceDecode(std::string_view src, Base64 enc, bool strict) {
  const bool url = enc == Base64::URL || enc == Base64::RawURL;
  const bool padded = enc == Base64::Std || enc == Base64::URL;
  const std::string_view alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  auto at = [](std::size_t i) {
    return std::unexpected("illegal base64 data at input byte " + std::to_string(i));
  };
  auto skip = [&](char c) { return !strict && (c == '\n' || c == '\r'); };
  Bytes out;
  std::size_t si = 0;
  for (;;) {
    int q[4] = {0, 0, 0, 0};
    std::size_t n = 4;
    bool last = false;
    std::size_t trailing = 0;  // offset of text after the padding, 0 when none
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
        if (j == 1 || padded) return at(si - j);
        n = j;
        last = true;
        break;
      }
      const char c = src[si++];
      if (auto p = alphabet.find(c); p != std::string_view::npos) {
        q[j] = static_cast<int>(p);
        continue;
      }
      if (skip(c)) {
        --j;
        continue;
      }
      if (!padded || c != '=' || j < 2) return at(si - 1);
      if (j == 2) {
        while (si < src.size() && skip(src[si])) ++si;
        if (si == src.size()) return at(src.size());
        if (src[si] != '=') return at(si - 1);
        ++si;
      }
      while (si < src.size() && skip(src[si])) ++si;
      if (si < src.size()) trailing = si;
      n = j;
      last = true;
      break;
    }
    const std::uint32_t v = static_cast<std::uint32_t>(q[0] << 18 | q[1] << 12 | q[2] << 6 | q[3]);
    if (n == 3 && strict && (v & 0xFF)) return at(si - 1);
    if (n == 2 && strict && (v & 0xFFFF)) return at(si - 2);
    // The check of the unused bits comes before the complaint about text after padding.
    if (trailing) return at(trailing);
    for (std::size_t k = 0; k + 1 < n; ++k) out.push_back(static_cast<std::uint8_t>(v >> (16 - 8 * k)));
    if (last) return out;
  }
}

// Long texts (where whole quanta are decoded in bulk) with a fault put anywhere: a
// foreign character, padding, a line break, a cut. Both decoders agree with the reference.
TEST(Base64, LongTextsDecodeAsTheReferenceDoes) {
  std::mt19937 rng(77);
  const char faults[] = {'=', '\n', '\r', '*', '-', '+', '_', ' ', '\0', '\xc3'};
  for (int n = 0; n < 400; ++n) {
    Bytes data(static_cast<std::size_t>(rng() % 200));
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    for (Base64 enc : kAll) {
      std::string text = encodeBase64(data, enc);
      const int edits = n % 4;
      for (int e = 0; e < edits && !text.empty(); ++e) {
        const std::size_t pos = rng() % (text.size() + 1);
        switch (rng() % 3) {
          case 0:
            text.insert(text.begin() + static_cast<std::ptrdiff_t>(pos), faults[rng() % sizeof faults]);
            break;
          case 1:
            if (pos < text.size()) text[pos] = faults[rng() % sizeof faults];
            break;
          default:
            text.resize(pos);
        }
      }
      for (bool strict : {false, true}) {
        auto want = referenceDecode(text, enc, strict);
        auto got = strict ? decodeBase64Strict(text, enc) : decodeBase64(text, enc);
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (want) {
          EXPECT_EQ(*got, *want) << text;
        } else {
          EXPECT_EQ(got.error(), want.error()) << text;
        }
      }
    }
  }
}

TEST(Base64, AppendAddsTheSameText) {
  const Bytes data{1, 2, 3, 4, 5};
  for (Base64 enc : kAll) {
    std::string s = "x:";
    appendBase64(s, data, enc);
    EXPECT_EQ(s, "x:" + encodeBase64(data, enc));
    Bytes b{'y'};
    appendBase64(b, data, enc);
    EXPECT_EQ(toText(b), "y" + encodeBase64(data, enc));
    EXPECT_EQ(base64Len(data.size(), enc), encodeBase64(data, enc).size());
  }
}

}  // namespace
}  // namespace mossgate::base
