// Quoting of free text, byte for byte like Go's strconv.Quote and strconv.QuoteToASCII.
// Character classes come from ICU's Unicode tables. Pure functions, thread-safe, never
// throw; any byte string is accepted.
#pragma once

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

// Whether r is printable in the sense above (Unicode categories L, M, N, P, S, or U+0020).
bool isPrint(char32_t r);

}  // namespace mossgate::base
