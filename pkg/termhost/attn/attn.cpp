#include "pkg/termhost/attn/attn.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/random.h>

#include <unicode/uchar.h>

#include "pkg/base/utf8.h"

namespace mossgate::termhost {

std::string newAttnID() {
  unsigned char raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      std::fputs("termhost: no randomness\n", stderr);
      std::abort();
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof raw);
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

std::string attnAgent(std::string_view name) {
  // Trim white space (the Unicode White_Space property) from both ends.
  auto isSpaceAt = [&](std::size_t i) {
    const base::DecodedRune d = base::decodeRune(name.substr(i));
    const bool invalid = d.rune == base::kRuneError && d.width == 1;
    return std::pair{!invalid && u_isUWhiteSpace(static_cast<UChar32>(d.rune)), d.width};
  };
  while (!name.empty()) {
    auto [space, width] = isSpaceAt(0);
    if (!space) break;
    name.remove_prefix(width);
  }
  // From the end: step back to the start of the last character.
  while (!name.empty()) {
    std::size_t start = name.size() - 1;
    while (start > 0 && name.size() - start < 4 && (static_cast<unsigned char>(name[start]) & 0xC0) == 0x80) --start;
    auto [space, width] = isSpaceAt(start);
    if (!space || start + width != name.size()) break;
    name.remove_suffix(width);
  }
  if (name.empty()) return "";

  // Lower character by character (simple case mapping); invalid bytes stay as they are
  // and can never match a known name.
  std::string lowered;
  for (std::size_t i = 0; i < name.size();) {
    const base::DecodedRune d = base::decodeRune(name.substr(i));
    if (d.rune == base::kRuneError && d.width == 1) {
      lowered.push_back(name[i]);
    } else {
      base::appendRune(lowered, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    }
    i += d.width;
  }
  static constexpr std::array<std::string_view, 5> kKnown = {"claude", "codex", "gemini", "aider", "other"};
  for (std::string_view known : kKnown) {
    if (lowered == known) return lowered;
  }
  return "other";
}

}  // namespace mossgate::termhost
