// Column padding for the command front ends' text listings.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/utf8.h"

namespace mossgate::cmd {

// text followed by spaces up to width characters (counted as UTF-8 characters, each
// invalid byte as one), as printf's "%-*s" pads ASCII text; text already that wide or
// wider is returned unchanged.
inline std::string padRight(std::string_view text, std::size_t width) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++chars) i += base::decodeRune(text.substr(i)).width;
  std::string out(text);
  if (chars < width) out.append(width - chars, ' ');
  return out;
}

}  // namespace mossgate::cmd
