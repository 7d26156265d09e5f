#include "pkg/hostsys/secret.h"

#include <gtest/gtest.h>

#include <string>

namespace mossgate::hostsys {
namespace {

std::string text(const Secret& s) { return std::string(reinterpret_cast<const char*>(s.bytes().data()), s.size()); }

// The expected bytes are what Python's json.loads gives for each literal (the escapes
// json.dumps writes, surrogate pairs included); an unpaired surrogate is U+FFFD here.
TEST(Secret, Decode) {
  struct Case {
    std::string literal;
    std::string want;
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain pw")", "plain pw"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00E9\u20ac")", "\xc3\xa9\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBD" "x"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ud83d\n")", "\xEF\xBF\xBD\n"},
      {R"("\u0000")", std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    auto s = Secret::Decode(c.literal);
    ASSERT_TRUE(s) << c.literal;
    EXPECT_EQ(text(*s), c.want) << c.literal;
  }
}

TEST(Secret, Refusals) {
  for (std::string bad : std::initializer_list<std::string>{R"("\x")", R"("abc\)", R"("abc)", R"(abc")", "", "\"", R"("\u12")", R"("\u12g4")",
                          R"("a"b")", R"(12)", R"(null)", R"(["a"])", R"("a" )"}) {
    auto s = Secret::Decode(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error(), "hostsys: bad secret string");
  }
}

TEST(Secret, WipeZeroesInPlaceAndMovesLeaveNothingBehind) {
  auto s = Secret::Decode(R"("hunter2")");
  ASSERT_TRUE(s);
  const std::uint8_t* p = s->bytes().data();
  s->Wipe();
  ASSERT_EQ(s->size(), 7u);
  EXPECT_EQ(s->bytes().data(), p);  // zeroed where it was decoded, not in a copy
  for (auto b : s->bytes()) EXPECT_EQ(b, 0);

  auto a = Secret::Decode(R"("abc")");
  ASSERT_TRUE(a);
  Secret b = std::move(*a);
  EXPECT_TRUE(a->empty());
  EXPECT_EQ(text(b), "abc");
}

}  // namespace
}  // namespace mossgate::hostsys
