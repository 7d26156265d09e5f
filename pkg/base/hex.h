// Hexadecimal text: lower-case encoding, digit checks and decoding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"

namespace mossgate::base {

// Two lower-case hexadecimal digits per byte: {0x0f, 0xa0} -> "0fa0".
std::string LowerHex(ByteView data);

// '0'..'9', 'a'..'f' or 'A'..'F'.
constexpr bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
// '0'..'9' or 'a'..'f'.
constexpr bool isLowerHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
// The value of a hexadecimal digit of either case; -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when every byte of s is a hexadecimal digit of either case (so also for "").
bool allHex(std::string_view s);
// True when every byte of s is '0'..'9' or 'a'..'f' (so also for "").
bool allLowerHex(std::string_view s);

// The bytes of an even number of hexadecimal digits of either case; nullopt for an odd
// length or any other byte.
std::optional<Bytes> decodeHex(std::string_view text);

}  // namespace mossgate::base
