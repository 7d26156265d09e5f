// Quoting of free text, byte for byte like Go's strconv.Quote and strconv.QuoteToASCII,
// and its inverse for double-quoted text (strconv.Unquote). Character classes come from
// ICU's Unicode tables. Pure functions, thread-safe, never throw; any byte string is
// accepted.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::base {

// Double-quoted text with Go escapes: \a \b \f \n \r \t \v \\ \", \xNN for bytes that
// are not valid UTF-8 and for other control bytes below 0x80, \uNNNN / \UNNNNNNNN for
// non-printable characters; printable characters (letters, marks, numbers, punctuation,
// symbols and the ASCII space) stay as they are.
std::string quote(std::string_view s);

// As quote, but every non-ASCII character is escaped as \uNNNN or \UNNNNNNNN, so the
// result is pure printable ASCII on one line.
std::string quoteASCII(std::string_view s);

// The text of a double-quoted Go string literal, as strconv.Unquote reads it: s must be
// exactly one literal, "..." with the escapes \a \b \f \n \r \t \v \\ \" \xNN \NNN
// (octal, at most 255) \uNNNN \UNNNNNNNN (valid code points only); a raw line feed, a
// lone quote inside, any other escape or anything after the closing quote gives
// nullopt. \x and octal escapes give single bytes, so unquote(quote(s)) == s for every
// byte string s; an invalid UTF-8 byte written as it is becomes U+FFFD.
std::optional<std::string> unquote(std::string_view s);

// The double-quoted literal at the start of s, unquoted as unquote does, and the number
// of bytes of s it spans (through its closing quote), as strconv.QuotedPrefix followed
// by strconv.Unquote. nullopt when s does not start with a valid literal.
struct QuotedPrefix {
  std::string text;
  std::size_t size = 0;
};
std::optional<QuotedPrefix> unquotePrefix(std::string_view s);

// Whether r is printable in the sense above (Unicode categories L, M, N, P, S, or U+0020).
bool isPrint(char32_t r);

}  // namespace mossgate::base
