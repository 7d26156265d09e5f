#include "pkg/base/base64.h"

#include <array>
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
std::expected<Bytes, std::string> decode(std::string_view src, Base64 enc, bool strict) {
  const auto& map = isURL(enc) ? kURLDecode : kStdDecode;
  const bool padded = isPadded(enc);
  auto lineBreak = [&](char c) { return !strict && (c == '\n' || c == '\r'); };

  Bytes out;
  out.reserve(src.size() / 4 * 3 + 3);
  std::size_t si = 0;
  for (;;) {
    std::uint8_t dbuf[4] = {0, 0, 0, 0};
    std::size_t dlen = 4;
    bool finished = false;
    std::optional<std::size_t> trailingError;
    for (std::size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        if (j == 0) return out;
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
    switch (dlen) {
      case 4:
        out.push_back(b0);
        out.push_back(b1);
        out.push_back(b2);
        break;
      case 3:
        if (strict && b2 != 0) return illegalAt(si - 1);
        out.push_back(b0);
        out.push_back(b1);
        break;
      case 2:
        if (strict && (b1 != 0 || b2 != 0)) return illegalAt(si - 2);
        out.push_back(b0);
        break;
      default:
        break;
    }
    if (trailingError) return illegalAt(*trailingError);
    if (finished) return out;
  }
}

}  // namespace

std::string encodeBase64(ByteView data, Base64 enc) {
  const std::string_view alphabet = isURL(enc) ? kURLAlphabet : kStdAlphabet;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const std::uint32_t v = std::uint32_t{data[i]} << 16 | std::uint32_t{data[i + 1]} << 8 | data[i + 2];
    out.push_back(alphabet[v >> 18 & 0x3F]);
    out.push_back(alphabet[v >> 12 & 0x3F]);
    out.push_back(alphabet[v >> 6 & 0x3F]);
    out.push_back(alphabet[v & 0x3F]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 0) return out;
  std::uint32_t v = std::uint32_t{data[i]} << 16;
  if (rest == 2) v |= std::uint32_t{data[i + 1]} << 8;
  out.push_back(alphabet[v >> 18 & 0x3F]);
  out.push_back(alphabet[v >> 12 & 0x3F]);
  if (rest == 2) out.push_back(alphabet[v >> 6 & 0x3F]);
  if (isPadded(enc)) out.append(rest == 2 ? "=" : "==");
  return out;
}

std::expected<Bytes, std::string> decodeBase64Strict(std::string_view text, Base64 enc) {
  return decode(text, enc, true);
}

std::expected<Bytes, std::string> decodeBase64(std::string_view text, Base64 enc) {
  return decode(text, enc, false);
}

}  // namespace mossgate::base
