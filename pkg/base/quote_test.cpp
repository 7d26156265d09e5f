#include "pkg/base/quote.h"

#include <string>

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string quoted;  // quote
  std::string ascii;   // quoteASCII
};

TEST(Quote, MatchesGoStrconv) {
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"hello world", R"("hello world")", R"("hello world")"},
      // The strconv documentation's own example.
      {"\"Fran & Freddie's Diner\t\xe2\x98\xba\"", R"("\"Fran & Freddie's Diner\t☺\"")",
       R"("\"Fran & Freddie's Diner\t\u263a\"")"},
      {R"(back\slash)", R"("back\\slash")", R"("back\\slash")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {"\x00\x01\x1b\x1f\x7f"s, R"("\x00\x01\x1b\x1f\x7f")", R"("\x00\x01\x1b\x1f\x7f")"},
      {"'single'", R"("'single'")", R"("'single'")"},
      // Bytes that are not valid UTF-8, each on its own.
      {"\xff", R"("\xff")", R"("\xff")"},
      {"a\x80z", R"("a\x80z")", R"("a\x80z")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xc0\xaf", R"("\xc0\xaf")", R"("\xc0\xaf")"},              // overlong "/"
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")"},  // > U+10FFFF
      {"\xe2\x82", R"("\xe2\x82")", R"("\xe2\x82")"},              // truncated
      {"\xe2\x82" "A", R"("\xe2\x82A")", R"("\xe2\x82A")"},
      // A U+FFFD present in the text is a valid, printable character.
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", R"("\ufffd")"},
      // Printable characters outside ASCII.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"e\xcc\x81", "\"e\xcc\x81\"", R"("e\u0301")"},                   // combining mark
      {"\xe4\xb8\xad", "\"\xe4\xb8\xad\"", R"("\u4e2d")"},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\U0001f600")"},  // emoji
      // Not printable: space separators other than U+0020, format, control, private
      // use and unassigned characters.
      {"\xc2\x80", R"("\u0080")", R"("\u0080")"},
      {"\xc2\xa0", R"("\u00a0")", R"("\u00a0")"},
      {"\xc2\xad", R"("\u00ad")", R"("\u00ad")"},
      {"\xcd\xb8", R"("\u0378")", R"("\u0378")"},
      {"\xe2\x80\x8b", R"("\u200b")", R"("\u200b")"},
      {"\xe2\x80\xa8", R"("\u2028")", R"("\u2028")"},
      {"\xe3\x80\x80", R"("\u3000")", R"("\u3000")"},
      {"\xee\x80\x80", R"("\ue000")", R"("\ue000")"},
      {"\xef\xbb\xbf", R"("\ufeff")", R"("\ufeff")"},
      {"\xf3\xa0\x80\x81", R"("\U000e0001")", R"("\U000e0001")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")", R"("\U0010ffff")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.in), c.quoted) << c.quoted;
    EXPECT_EQ(quoteASCII(c.in), c.ascii) << c.ascii;
  }
}

TEST(Quote, EveryByteAloneIsHandled) {
  for (int b = 0; b < 256; ++b) {
    const std::string in(1, static_cast<char>(b));
    const std::string q = quote(in);
    ASSERT_GE(q.size(), 3u);
    if (b >= 0x80) {
      char want[8];
      std::snprintf(want, sizeof want, "\"\\x%02x\"", b);
      EXPECT_EQ(q, want);
    } else if (b >= 0x20 && b < 0x7f && b != '"' && b != '\\') {
      EXPECT_EQ(q, "\"" + in + "\"");
    }
    EXPECT_EQ(quoteASCII(in), q);  // a single byte is never a non-ASCII character
  }
}

TEST(IsPrint, FollowsUnicodeCategories) {
  EXPECT_TRUE(isPrint(U' '));
  EXPECT_TRUE(isPrint(U'~'));
  EXPECT_FALSE(isPrint(U'\t'));
  EXPECT_FALSE(isPrint(0x7F));
  EXPECT_TRUE(isPrint(0xA9));     // ©, symbol
  EXPECT_TRUE(isPrint(0x0301));   // combining mark
  EXPECT_TRUE(isPrint(0x2160));   // Ⅰ, letter number
  EXPECT_TRUE(isPrint(0xFFFD));
  EXPECT_FALSE(isPrint(0x2029));  // paragraph separator
  EXPECT_FALSE(isPrint(0xD800));  // surrogate
  EXPECT_FALSE(isPrint(0x110000));
}

}  // namespace
}  // namespace mossgate::base
