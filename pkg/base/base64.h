// Base64 in the four alphabets/padding forms of RFC 4648, with strict and lenient decoding.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "pkg/base/bytes.h"

namespace mossgate::base {

enum class Base64 {
  Std,     // + / with = padding
  RawStd,  // + / without padding
  URL,     // - _ with = padding
  RawURL,  // - _ without padding
};

std::string encodeBase64(ByteView data, Base64 enc);
// Appends the text of data to out (one allocation at most; the same text encodeBase64
// gives), for writers that build a larger text around it.
void appendBase64(std::string& out, ByteView data, Base64 enc);
void appendBase64(Bytes& out, ByteView data, Base64 enc);
// The length of the text of n bytes.
std::size_t base64Len(std::size_t n, Base64 enc);
inline std::string encodeBase64(std::string_view data, Base64 enc) {
  return encodeBase64(asBytes(data), enc);
}

// Strict decoding (the form signatures and keys are compared in): only the alphabet of
// enc, padding exactly as enc requires, no line breaks or blanks, and the unused bits of
// the last character must be zero. Errors: "illegal base64 data at input byte N".
std::expected<Bytes, std::string> decodeBase64Strict(std::string_view text, Base64 enc);
// Lenient decoding like Go's non-strict decoder: carriage returns and line feeds are
// skipped and non-zero trailing bits are accepted; otherwise as strict.
std::expected<Bytes, std::string> decodeBase64(std::string_view text, Base64 enc);

}  // namespace mossgate::base
