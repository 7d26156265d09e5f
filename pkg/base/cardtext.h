// Text shown to a person exactly as it is, with nothing hidden: control characters
// (other than tab), bidi controls, zero-width and other format characters and invalid
// UTF-8 bytes are written as visible escapes, so that what a reader sees is what the
// text holds (an approval card shows the command that will run; a log line cannot be
// split, recoloured or reordered by a value from outside). Pure, never throws.
#pragma once

#include <string>
#include <string_view>

namespace mossgate::base {

// line with every character that is not printable (isPrint of quote.h), a space or a
// tab escaped: "\r" for a carriage return, "\xNN" for other ASCII controls and for each
// invalid byte, "\uNNNN" and "\UNNNNNNNN" (lower-case hex) for other characters (a line
// feed becomes "\x0a", so a caller splits lines first where it wants them kept).
// A literal U+FFFD stays as it is.
std::string cardText(std::string_view line);

}  // namespace mossgate::base
