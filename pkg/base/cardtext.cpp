#include "pkg/base/cardtext.h"

#include <cstdio>

#include "pkg/base/quote.h"
#include "pkg/base/utf8.h"

namespace mossgate::base {

std::string cardText(std::string_view line) {
  std::string out;
  out.reserve(line.size());
  while (!line.empty()) {
    const DecodedRune d = decodeRune(line);
    const std::size_t n = d.width > 0 ? d.width : 1;
    const bool invalid = d.rune == kRuneError && n == 1;
    const char32_t r = d.rune;
    if (!invalid && (r == '\t' || r == ' ' || (r != kRuneError && isPrint(r)) || (r == kRuneError && n == 3))) {
      out.append(line.substr(0, n));
      line.remove_prefix(n);
      continue;
    }
    char buf[16];
    if (invalid) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(line[0]));
    } else if (r == '\r') {
      std::snprintf(buf, sizeof buf, "\\r");
    } else if (r < 0x80) {
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r));
    } else if (r <= 0xFFFF) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
    } else {
      std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
    }
    out += buf;
    line.remove_prefix(n);
  }
  return out;
}

}  // namespace mossgate::base
