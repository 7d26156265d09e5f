// Quoting of free text, byte for byte like Go's strconv.Quote and strconv.QuoteToASCII.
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

}  // namespace mossgate::base
