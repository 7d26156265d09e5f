// ASCII text helpers shared by every package: case folding, trimming, digit checks and
// padding. They look at bytes only: a byte outside ASCII is never a letter, a digit or
// white space here, so UTF-8 text passes through unchanged.
#pragma once

#include <charconv>
#include <cstddef>
#include <system_error>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::base {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
constexpr char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// s with its ASCII upper-case letters in lower case.
std::string lowerASCII(std::string_view s);
// a and b are equal when ASCII letters are compared without regard to case.
bool equalFold(std::string_view a, std::string_view b);
// s begins with prefix, ends with suffix, or holds needle somewhere, with ASCII letters
// compared without regard to case.
bool hasPrefixFold(std::string_view s, std::string_view prefix);
bool hasSuffixFold(std::string_view s, std::string_view suffix);
bool containsFold(std::string_view s, std::string_view needle);

// ' ', '\t', '\n', '\v', '\f' and '\r'.
constexpr bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
// s without leading and trailing isSpace bytes.
std::string_view trimSpace(std::string_view s);

constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
// 'a'..'z' or 'A'..'Z'.
constexpr bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
// True when every byte of s is '0'..'9' (so also for an empty s).
bool allDigits(std::string_view s);
// True when s holds minLen to maxLen bytes, each '0'..'9'.
bool allDigits(std::string_view s, std::size_t minLen, std::size_t maxLen);

// The integer that all of s spells in the given base (no sign for unsigned T, no
// blanks, no "0x"); false for an empty s, any other byte, or a value that does not fit.
template <class T>
bool parseInt(std::string_view s, T& out, int base = 10) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return ec == std::errc() && p == s.data() + s.size();
}

// s cut at every sep, as Go's strings.Split: "a:b:" -> {"a", "b", ""}, "" -> {""}.
std::vector<std::string_view> split(std::string_view s, char sep);
// s cut at sep into at most n fields, the last keeping the rest, as Go's strings.SplitN
// with n > 0: ("a b c", ' ', 2) -> {"a", "b c"}.
std::vector<std::string_view> splitN(std::string_view s, char sep, std::size_t n);

// The runs of s between isSpace bytes, as Go's strings.Fields splits ASCII text:
// " a  b\t" -> {"a", "b"}, "" -> {}.
std::vector<std::string_view> fields(std::string_view s);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

// text followed by blanks up to width characters (counted as UTF-8 characters, each
// invalid byte as one), as printf's "%-*s" pads ASCII text; text already that wide or
// wider is returned unchanged.
std::string padRight(std::string_view text, std::size_t width);

}  // namespace mossgate::base
