#include "pkg/base/quote.h"

#include <unicode/uchar.h>

#include "pkg/base/utf8.h"

namespace mossgate::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void appendHexByte(std::string& out, unsigned char b) {
  out += "\\x";
  out.push_back(kLowerHex[b >> 4]);
  out.push_back(kLowerHex[b & 0xF]);
}

void appendEscapedRune(std::string& out, char32_t r, bool asciiOnly) {
  if (r == '"' || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (asciiOnly) {
    if (r < 0x80 && isPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (isPrint(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexByte(out, static_cast<unsigned char>(r));
    return;
  }
  if (!validRune(r)) r = kRuneError;
  if (r < 0x10000) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  } else {
    out += "\\U";
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kLowerHex[(r >> shift) & 0xF]);
  }
}

std::string quoteWith(std::string_view s, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
    } else {
      appendEscapedRune(out, d.rune, asciiOnly);
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

}  // namespace

bool isPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (!validRune(r)) return false;
  constexpr std::uint32_t kPrintable =
      U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & kPrintable) != 0;
}

std::string quote(std::string_view s) { return quoteWith(s, false); }

std::string quoteASCII(std::string_view s) { return quoteWith(s, true); }

}  // namespace mossgate::base
