#include "pkg/base/strings.h"

#include <gtest/gtest.h>

namespace mossgate::base {
namespace {

TEST(Strings, FoldAndLower) {
  const struct {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},
      {"ABC", "abc", true},
      {"0xAbCdEf", "0xabcdef", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"\xC3\x84", "\xC3\xA4", false},  // Ä and ä: not ASCII, compared as bytes
      {"[", "{", false},                // 0x5b and 0x7b differ by the case bit only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(equalFold(c.a, c.b), c.equal);
    EXPECT_EQ(equalFold(c.b, c.a), c.equal);
  }
  EXPECT_EQ(lowerASCII("Hello, WORLD \xC3\x84"), "hello, world \xC3\x84");
  EXPECT_EQ(asciiLower('Z'), 'z');
  EXPECT_EQ(asciiLower('@'), '@');
}

TEST(Strings, PrefixSuffixContainsFold) {
  const struct {
    std::string s, part;
    bool prefix, suffix, contains;
  } cases[] = {
      {"", "", true, true, true},
      {"abc", "", true, true, true},
      {"", "a", false, false, false},
      {"Hello.ENV", "hello", true, false, true},
      {"Hello.ENV", ".env", false, true, true},
      {"MyWalletFile", "WALLET", false, false, true},
      {"ab", "abc", false, false, false},
      {"abcab", "AB", true, true, true},
      {"\xC3\x84x", "\xC3\xA4", false, false, false},  // not ASCII: compared as bytes
      {"a[b", "{", false, false, false},              // case bit only, not letters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s + " / " + c.part);
    EXPECT_EQ(hasPrefixFold(c.s, c.part), c.prefix);
    EXPECT_EQ(hasSuffixFold(c.s, c.part), c.suffix);
    EXPECT_EQ(containsFold(c.s, c.part), c.contains);
  }
  EXPECT_TRUE(isLetter('a') && isLetter('Z'));
  EXPECT_FALSE(isLetter('0') || isLetter('_') || isLetter('@') || isLetter('[') || isLetter('\xE4'));
}

TEST(Strings, ParseInt) {
  const struct {
    std::string s;
    bool ok;
    int v;
  } cases[] = {
      {"0", true, 0},      {"42", true, 42},   {"-7", true, -7},
      {"", false, 0},      {" 1", false, 0},   {"1 ", false, 0},
      {"+1", false, 0},    {"1a", false, 0},   {"99999999999", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.s);
    int v = 0;
    EXPECT_EQ(parseInt(c.s, v), c.ok);
    if (c.ok) {
      EXPECT_EQ(v, c.v);
    }
  }
  std::uint64_t u = 0;
  EXPECT_TRUE(parseInt("ff", u, 16));
  EXPECT_EQ(u, 255u);
  EXPECT_FALSE(parseInt("-1", u));
  EXPECT_TRUE(parseInt("18446744073709551615", u));
  EXPECT_FALSE(parseInt("18446744073709551616", u));
}

TEST(Strings, TrimSpace) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {" \t\r\n\v\f", ""},
      {"  on \n", "on"},
      {"a b", "a b"},
      {"\xC2\xA0x\xC2\xA0", "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII space
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(trimSpace(in), want) << in;
}

TEST(Strings, Digits) {
  EXPECT_TRUE(allDigits(""));
  EXPECT_TRUE(allDigits("0123456789"));
  EXPECT_FALSE(allDigits("12a"));
  EXPECT_FALSE(allDigits("-1"));
  const struct {
    std::string s;
    std::size_t min, max;
    bool want;
  } cases[] = {
      {"123456", 6, 12, true}, {"12345", 6, 12, false}, {"1234567890123", 6, 12, false},
      {"", 0, 3, true},        {"", 1, 3, false},       {"12 45", 1, 5, false},
  };
  for (const auto& c : cases) EXPECT_EQ(allDigits(c.s, c.min, c.max), c.want) << c.s;
}

TEST(Strings, Split) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(split("", ':'), V{""});
  EXPECT_EQ(split("a", ':'), V{"a"});
  EXPECT_EQ(split("a:b:", ':'), (V{"a", "b", ""}));
  EXPECT_EQ(split("::", ':'), (V{"", "", ""}));
  EXPECT_EQ(splitN("a b c", ' ', 2), (V{"a", "b c"}));
  EXPECT_EQ(splitN("a b c", ' ', 3), (V{"a", "b", "c"}));
  EXPECT_EQ(splitN("a b c", ' ', 9), (V{"a", "b", "c"}));
  EXPECT_EQ(splitN("a b c", ' ', 1), V{"a b c"});
  EXPECT_EQ(splitN("a  b", ' ', 3), (V{"a", "", "b"}));
  EXPECT_EQ(fields(""), V{});
  EXPECT_EQ(fields(" \t\n"), V{});
  EXPECT_EQ(fields(" a  b\tc\r\n"), (V{"a", "b", "c"}));
  EXPECT_EQ(fields("sleep\t\t10 (sleep prevented)"), (V{"sleep", "10", "(sleep", "prevented)"}));
}

TEST(Strings, PadRightCountsCharacters) {
  const struct {
    std::string text;
    std::size_t width;
    std::string want;
  } cases[] = {
      {"ab", 4, "ab  "},
      {"abcd", 4, "abcd"},
      {"abcdef", 4, "abcdef"},
      {"\xC3\xA4" "b", 4, "\xC3\xA4" "b  "},  // two characters in three bytes
      {"\xFF", 2, "\xFF "},                   // an invalid byte counts as one
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(padRight(c.text, c.width), c.want) << c.text;
}

}  // namespace
}  // namespace mossgate::base
