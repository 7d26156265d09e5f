#include "pkg/base/quote.h"

#include <utility>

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

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One escape after its backslash (s starts at the letter): appends what it stands for
// and returns the bytes it spans, 0 when it is no valid escape.
std::size_t unescapeOne(std::string_view s, std::string& out) {
  if (s.empty()) return 0;
  const char c = s[0];
  switch (c) {
    case 'a': out.push_back('\a'); return 1;
    case 'b': out.push_back('\b'); return 1;
    case 'f': out.push_back('\f'); return 1;
    case 'n': out.push_back('\n'); return 1;
    case 'r': out.push_back('\r'); return 1;
    case 't': out.push_back('\t'); return 1;
    case 'v': out.push_back('\v'); return 1;
    case '\\': out.push_back('\\'); return 1;
    case '"': out.push_back('"'); return 1;
    case 'x':
    case 'u':
    case 'U': {
      const std::size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (s.size() < 1 + n) return 0;
      char32_t v = 0;
      for (std::size_t j = 1; j <= n; ++j) {
        const int x = unhex(s[j]);
        if (x < 0) return 0;
        v = (v << 4) | static_cast<char32_t>(x);
      }
      if (c == 'x') {
        out.push_back(static_cast<char>(v));  // one byte, possibly not UTF-8
      } else {
        if (!validRune(v)) return 0;
        appendRune(out, v);
      }
      return 1 + n;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      if (s.size() < 3) return 0;
      unsigned v = static_cast<unsigned>(c - '0');
      for (std::size_t j = 1; j <= 2; ++j) {
        if (s[j] < '0' || s[j] > '7') return 0;
        v = (v << 3) | static_cast<unsigned>(s[j] - '0');
      }
      if (v > 255) return 0;
      out.push_back(static_cast<char>(v));
      return 3;
    }
    default:
      return 0;
  }
}

}  // namespace

std::optional<QuotedPrefix> unquotePrefix(std::string_view s) {
  if (s.size() < 2 || s[0] != '"') return std::nullopt;
  QuotedPrefix r;
  r.text.reserve(s.size());
  std::size_t i = 1;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '"') {
      r.size = i + 1;
      return r;
    }
    if (c == '\n') return std::nullopt;
    if (c == '\\') {
      const std::size_t n = unescapeOne(s.substr(i + 1), r.text);
      if (n == 0) return std::nullopt;
      i += 1 + n;
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      r.text.push_back(c);
      ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      appendRune(r.text, kRuneError);
    } else {
      r.text.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  return std::nullopt;  // no closing quote
}

std::optional<std::string> unquote(std::string_view s) {
  auto p = unquotePrefix(s);
  if (!p || p->size != s.size()) return std::nullopt;
  return std::move(p->text);
}

std::string quoteASCII(std::string_view s) { return quoteWith(s, true); }

}  // namespace mossgate::base
