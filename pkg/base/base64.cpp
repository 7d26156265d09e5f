#include "pkg/base/base64.h"

#include <array>
#include <cstring>
#include <optional>

namespace mossgate::base {

namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

constexpr std::array<std::uint8_t, 256> decodeMap(std::string_view alphabet) {
  std::array<std::uint8_t, 256> m{};
  for (auto& v : m) v = kInvalid;
  for (std::size_t i = 0; i < alphabet.size(); ++i) m[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return m;
}

constexpr auto kStdDecode = decodeMap(kStdAlphabet);
constexpr auto kURLDecode = decodeMap(kURLAlphabet);

bool isURL(Base64 enc) { return enc == Base64::URL || enc == Base64::RawURL; }
bool isPadded(Base64 enc) { return enc == Base64::Std || enc == Base64::URL; }

std::unexpected<std::string> illegalAt(std::size_t offset) {
  return std::unexpected("illegal base64 data at input byte " + std::to_string(offset));
}

// The decoder of Go's encoding/base64, one quantum of up to four characters at a time,
// with the same error offsets. strict additionally refuses line breaks and non-zero
// unused bits in the last character.
//
// Whole quanta of four alphabet characters are decoded first without a look at padding
// or line breaks (the common case, megabytes of it in a kept session's scrollback); the
// first quantum that holds anything else, and the last one, go through the exact
// quantum-by-quantum reading below, which therefore decides every error and its offset.
std::expected<Bytes, std::string> decode(std::string_view src, Base64 enc, bool strict) {
  const auto& map = isURL(enc) ? kURLDecode : kStdDecode;
  const bool padded = isPadded(enc);
  auto lineBreak = [&](char c) { return !strict && (c == '\n' || c == '\r'); };

  Bytes out(src.size() / 4 * 3 + 3);
  std::uint8_t* o = out.data();
  std::size_t si = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(src.data());
  // Stop one quantum short of the end: the last one may carry padding.
  const std::size_t fastEnd = src.size() >= 4 ? src.size() - 4 : 0;
  while (si + 4 <= fastEnd) {
    const std::uint8_t a = map[in[si]], b = map[in[si + 1]], c = map[in[si + 2]], d = map[in[si + 3]];
    if ((a | b | c | d) & 0x80) break;  // kInvalid has the high bit; alphabet values do not
    const std::uint32_t v = std::uint32_t{a} << 18 | std::uint32_t{b} << 12 | std::uint32_t{c} << 6 | d;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
    o += 3;
    si += 4;
  }
  auto finish = [&] {
    out.resize(static_cast<std::size_t>(o - out.data()));
    return std::move(out);
  };

  for (;;) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool finished = false;
    std::optional<std::size_t> trailingError;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return finish();
        if (j == 1 || padded) return illegalAt(si - j);
        dlen = j;
        finished = true;
        break;
      }
      const char in = src[si++];
      const std::uint8_t v = map[static_cast<unsigned char>(in)];
      if (v != kInvalid) {
        dbuf[j] = v;
        continue;
      }
      if (lineBreak(in)) {
        --j;
        continue;
      }
      if (!padded || in != '=') return illegalAt(si - 1);
      // Padding: only after two or three characters of a quantum.
      if (j < 2) return illegalAt(si - 1);
      if (j == 2) {
        // "==" is required; the first "=" is already consumed.
        while (si < src.size() && lineBreak(src[si])) ++si;
        if (si == src.size()) return illegalAt(src.size());
        if (src[si] != '=') return illegalAt(si - 1);
        ++si;
      }
      while (si < src.size() && lineBreak(src[si])) ++si;
      if (si < src.size()) trailingError = si;
      dlen = j;
      finished = true;
      break;
    }

    const std::uint32_t val = std::uint32_t{dbuf[0]} << 18 | std::uint32_t{dbuf[1]} << 12 |
                              std::uint32_t{dbuf[2]} << 6 | std::uint32_t{dbuf[3]};
    const auto b0 = static_cast<std::uint8_t>(val >> 16);
    const auto b1 = static_cast<std::uint8_t>(val >> 8);
    const auto b2 = static_cast<std::uint8_t>(val);
    // Line breaks can make the lenient reading take more than four characters per
    // quantum, never more than three bytes out of it: the room reserved always suffices.
    switch (dlen) {
      case 4:
        *o++ = b0;
        *o++ = b1;
        *o++ = b2;
        break;
      case 3:
        if (strict && b2 != 0) return illegalAt(si - 1);
        *o++ = b0;
        *o++ = b1;
        break;
      case 2:
        if (strict && (b1 != 0 || b2 != 0)) return illegalAt(si - 2);
        *o++ = b0;
        break;
      default:
        break;
    }
    if (trailingError) return illegalAt(*trailingError);
    if (finished) return finish();
  }
}

// Every pair of output characters for each 12-bit value, for one alphabet.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable pairTable(std::string_view alphabet) {
  PairTable t{};
  for (std::size_t v = 0; v < 4096; ++v) t[v] = {alphabet[v >> 6], alphabet[v & 0x3F]};
  return t;
}

constexpr PairTable kStdPairs = pairTable(kStdAlphabet);
constexpr PairTable kURLPairs = pairTable(kURLAlphabet);

std::size_t encodedLen(std::size_t n, Base64 enc) {
  return isPadded(enc) ? (n + 2) / 3 * 4 : (n * 8 + 5) / 6;
}

// Writes the text of data at o, which has room for encodedLen(data.size()) characters.
void encodeTo(char* o, ByteView data, Base64 enc) {
  const std::string_view alphabet = isURL(enc) ? kURLAlphabet : kStdAlphabet;
  const PairTable& pairs = isURL(enc) ? kURLPairs : kStdPairs;
  const std::uint8_t* p = data.data();
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16 | std::uint32_t{p[i + 1]} << 8 | p[i + 2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 0xFFF].data(), 2);
    o += 4;
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return;
  std::uint32_t v = std::uint32_t{p[i]} << 16;
  if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
  *o++ = alphabet[v >> 18 & 0x3F];
  *o++ = alphabet[v >> 12 & 0x3F];
  if (rest == 2) *o++ = alphabet[v >> 6 & 0x3F];
  if (isPadded(enc)) {
    *o++ = '=';
    if (rest == 1) *o++ = '=';
  }
}

}  // namespace

std::string encodeBase64(ByteView data, Base64 enc) {
  std::string out;
  appendBase64(out, data, enc);
  return out;
}

void appendBase64(std::string& out, ByteView data, Base64 enc) {
  const std::size_t at = out.size();
  out.resize(at + encodedLen(data.size(), enc));
  encodeTo(out.data() + at, data, enc);
}

void appendBase64(Bytes& out, ByteView data, Base64 enc) {
  const std::size_t at = out.size();
  out.resize(at + encodedLen(data.size(), enc));
  encodeTo(reinterpret_cast<char*>(out.data() + at), data, enc);
}

std::size_t base64Len(std::size_t n, Base64 enc) { return encodedLen(n, enc); }

std::expected<Bytes, std::string> decodeBase64Strict(std::string_view text, Base64 enc) {
  return decode(text, enc, true);
}

std::expected<Bytes, std::string> decodeBase64(std::string_view text, Base64 enc) {
  return decode(text, enc, false);
}

}  // namespace mossgate::base
