#include "pkg/base/quote.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

TEST(Unquote, MatchesGoStrconv) {
  struct U {
    std::string in;
    std::optional<std::string> want;  // nullopt: strconv.Unquote reports a syntax error
  };
  const U cases[] = {
      {R"("")", ""},
      {R"("abc")", "abc"},
      {R"("\a\b\f\n\r\t\v\\\"")", "\a\b\f\n\r\t\v\\\""},
      {R"("\x41\x00\xff")", "A\x00\xff"s},
      {R"("\101\000\377")", "A\x00\xff"s},
      {R"("\u263a\U0001F600")", "\xe2\x98\xba\xf0\x9f\x98\x80"},
      {R"("\u00e9")", "\xc3\xa9"},
      {"\"caf\xc3\xa9\"", "caf\xc3\xa9"},
      {"\"a\xffz\"", "a\xef\xbf\xbdz"},           // a raw invalid byte becomes U+FFFD
      {R"("'")", "'"},
      {R"("\'")", std::nullopt},                  // \' only inside single quotes
      {R"("\400")", std::nullopt},                // octal above 255
      {R"("\12")", std::nullopt},                 // octal needs three digits
      {R"("\ud800")", std::nullopt},              // surrogate
      {R"("\U00110000")", std::nullopt},          // beyond U+10FFFF
      {R"("\x4")", std::nullopt},
      {R"("\xZZ")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\")", std::nullopt},                   // the closing quote is escaped
      {"\"a\nb\"", std::nullopt},                 // raw line feed
      {R"("a"b")", std::nullopt},                 // a lone quote inside
      {R"("abc)", std::nullopt},
      {R"("abc" )", std::nullopt},                // something after the literal
      {R"(abc)", std::nullopt},
      {R"('a')", std::nullopt},                   // only the double-quoted form
      {"`a`", std::nullopt},
      {R"(")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(unquote(c.in), c.want) << c.in;
}

TEST(Unquote, PrefixStopsAtTheClosingQuote) {
  auto p = unquotePrefix(R"("a \"b\" c" rest="x")");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->text, "a \"b\" c");
  EXPECT_EQ(p->size, 11u);
  EXPECT_FALSE(unquotePrefix(R"("a\q" rest)"));
  EXPECT_FALSE(unquotePrefix(R"(x"a")"));
}

TEST(Unquote, InvertsBothQuotings) {
  std::vector<std::string> inputs;
  for (int b = 0; b < 256; ++b) inputs.emplace_back(1, static_cast<char>(b));
  inputs.push_back("\"Fran & Freddie's Diner\t\xe2\x98\xba\"");
  inputs.push_back("\xed\xa0\x80 \xe2\x82 \xf0\x9f\x98\x80 \xef\xbf\xbd \xe2\x80\xa8\x7f");
  // A fixed pseudo-random sample of byte strings, biased towards UTF-8 lead bytes.
  std::uint32_t x = 2463534242u;
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    const int len = static_cast<int>(x % 24);
    for (int i = 0; i < len; ++i) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      s.push_back(static_cast<char>((x & 3) == 0 ? 0xC0 | (x >> 8 & 0x3F) : x >> 8));
    }
    inputs.push_back(std::move(s));
  }
  for (const auto& in : inputs) {
    EXPECT_EQ(unquote(quote(in)), in) << quote(in);
    EXPECT_EQ(unquote(quoteASCII(in)), in) << quoteASCII(in);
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
