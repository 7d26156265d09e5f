#include "pkg/hostsys/secret.h"

#include <string.h>

namespace mossgate::hostsys {

void wipeBytes(void* p, std::size_t n) {
  if (p != nullptr && n > 0) ::explicit_bzero(p, n);
}

void Secret::Wipe() {
  wipeBytes(b_.data(), b_.size());
}

namespace {

int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of "\uXXXX" at s[i] (i at the backslash), or -1.
long unitAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const int h = hexVal(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Appends r as UTF-8 without growing past the reserved capacity (r <= 0x10FFFF).
void putRune(std::vector<std::uint8_t>& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<std::uint8_t>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<std::uint8_t>(0xC0 | (r >> 6)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<std::uint8_t>(0xE0 | (r >> 12)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<std::uint8_t>(0xF0 | (r >> 18)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<std::uint8_t>(0x80 | (r & 0x3F)));
  }
}

}  // namespace

std::expected<Secret, std::string> Secret::Decode(std::string_view lit) {
  Secret s;
  auto fail = [&s]() -> std::expected<Secret, std::string> {
    s.Wipe();
    return std::unexpected(std::string(kErrBadSecret));
  };
  if (lit.size() < 2 || lit.front() != '"') return fail();
  // Every escape decodes to no more bytes than it is long, so the literal's length is
  // enough and the buffer never moves.
  s.b_.reserve(lit.size());
  const std::string_view body = lit.substr(1, lit.size() - 1);
  std::size_t i = 0;
  for (;;) {
    if (i >= body.size()) return fail();  // no closing quote
    const char c = body[i];
    if (c == '"') {
      if (i + 1 != body.size()) return fail();  // text after the literal
      return s;
    }
    if (c != '\\') {
      s.b_.push_back(static_cast<std::uint8_t>(c));
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return fail();
    const char e = body[i + 1];
    char out = 0;
    switch (e) {
      case '"': out = '"'; break;
      case '/': out = '/'; break;
      case '\\': out = '\\'; break;
      case 'b': out = '\b'; break;
      case 'f': out = '\f'; break;
      case 'n': out = '\n'; break;
      case 'r': out = '\r'; break;
      case 't': out = '\t'; break;
      case 'u': break;
      default: return fail();
    }
    if (e != 'u') {
      s.b_.push_back(static_cast<std::uint8_t>(out));
      i += 2;
      continue;
    }
    const long u = unitAt(body, i);
    if (u < 0) return fail();
    if (u >= 0xD800 && u <= 0xDBFF) {
      const long lo = unitAt(body, i + 6);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        putRune(s.b_, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (static_cast<char32_t>(lo) - 0xDC00));
        i += 12;
        continue;
      }
      putRune(s.b_, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      putRune(s.b_, 0xFFFD);
    } else {
      putRune(s.b_, static_cast<char32_t>(u));
    }
    i += 6;
  }
}

}  // namespace mossgate::hostsys
