#include "pkg/termhost/attn/attn_text.h"

#include <charconv>
#include <cstdio>

#include <unicode/uchar.h>

#include "pkg/base/utf8.h"

namespace mossgate::termhost {

namespace {

// The look-alikes, fillers and markers that are disallowed whatever their category:
// soft hyphen, combining grapheme joiner, Arabic letter mark, Hangul fillers, Khmer
// inherent vowels, Mongolian variation selectors and vowel separator, invisible operators
// and deprecated format controls, braille blank, variation selectors, specials,
// half-width Hangul filler, musical formatting controls, tags, arrows and symbols that
// look like a tab or a line end, the marker brackets and U+FFFD.
struct Range {
  char32_t lo, hi;
};
constexpr Range kExtraDisallowed[] = {
    {0x00AD, 0x00AD},   {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160}, {0x17B4, 0x17B5},
    {0x180B, 0x180F},   {0x2060, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164}, {0xFE00, 0xFE0F},
    {0xFFF0, 0xFFFB},   {0xFFA0, 0xFFA0},   {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0x21AA, 0x21AA},
    {0x21E5, 0x21E5},   {0x240D, 0x240D},   {0x2420, 0x2420},   {0x27E6, 0x27E7}, {0xFFFD, 0xFFFD},
};

bool inRanges(char32_t r, const Range* begin, const Range* end) {
  for (const Range* p = begin; p != end; ++p) {
    if (r >= p->lo && r <= p->hi) return true;
  }
  return false;
}

void appendCodePoint(std::string& out, char32_t r) {
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(r));
  out.append(kAttnMarkOpen);
  out.append(buf, static_cast<std::size_t>(n));
  out.append(kAttnMarkClose);
}

void appendSpaceRun(std::string& out, std::size_t count) {
  out.append(kAttnMarkOpen);
  out.append("sp ");
  out.append(std::to_string(count));
  out.append(kAttnMarkClose);
}

// The parts of s between newlines (one empty part for an empty s).
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t nl = s.find('\n');
    if (nl == std::string_view::npos) break;
    parts.push_back(s.substr(0, nl));
    s.remove_prefix(nl + 1);
  }
  parts.push_back(s);
  return parts;
}

// The prefix entry that line starts with, or nullptr.
const DisplayLineKind* prefixOf(std::string_view line) {
  for (const DisplayLineKind& k : displayLineKinds) {
    if (line.starts_with(k.prefix)) return &k;
  }
  return nullptr;
}

// The unsigned number that all of text spells in the given base; 0 when it does not
// parse (empty, other characters, or too large).
std::uint64_t parseNumber(std::string_view text, int base) {
  std::uint64_t v = 0;
  const char* first = text.data();
  const char* last = text.data() + text.size();
  auto [p, ec] = std::from_chars(first, last, v, base);
  if (ec != std::errc() || p != last || text.empty()) return 0;
  return v;
}

// Whether a field key may contain r at this place: letters, "_", "." and, after the
// first character, digits.
bool keyChar(char32_t r, bool first) {
  if (r == '_' || r == '.') return true;
  if (r < 0x80) {
    if ((r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z')) return true;
    return !first && r >= '0' && r <= '9';
  }
  const auto c = static_cast<UChar32>(r);
  if (u_isalpha(c)) return true;
  return !first && u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

}  // namespace

bool attnDisallowed(char32_t r) {
  if (r == ' ') return false;
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r > 0x10FFFF) return true;
  if (r < 0x7F) return false;  // printable ASCII
  const auto c = static_cast<UChar32>(r);
  const std::uint32_t gc = U_GET_GC_MASK(c);
  constexpr std::uint32_t kHidden =
      U_GC_CC_MASK | U_GC_CF_MASK | U_GC_CO_MASK | U_GC_CS_MASK | U_GC_ZL_MASK | U_GC_ZP_MASK | U_GC_ZS_MASK;
  if (gc & kHidden) return true;
  constexpr std::uint32_t kVisible = U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK;
  if (!(gc & kVisible)) return true;
  if (inRanges(r, std::begin(kExtraDisallowed), std::end(kExtraDisallowed))) return true;
  // The property lookups come last, as the slowest test. ICU has no query for
  // Other_Default_Ignorable_Code_Point itself, but its derived Default_Ignorable_Code_Point
  // is exactly that property plus Cf plus Variation_Selector, less some white space and
  // Cf characters; with Cf and Variation_Selector tested as well the union is the same.
  return u_hasBinaryProperty(c, UCHAR_VARIATION_SELECTOR) || u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

bool attnExtends(char32_t r) {
  if (r < 0x300) return false;  // no mark or jamo below the combining diacritics
  if ((r >= 0x1100 && r <= 0x11FF) || (r >= 0xA960 && r <= 0xA97F) || (r >= 0xD7B0 && r <= 0xD7FF) ||
      (r >= 0x1F3FB && r <= 0x1F3FF)) {
    return true;
  }
  if (r > 0x10FFFF) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(r)) & (U_GC_MN_MASK | U_GC_ME_MASK | U_GC_MC_MASK)) != 0;
}

std::string_view cutAtChar(std::string_view s, std::size_t n) {
  if (s.size() <= n) return s;
  for (std::size_t back = 0; back < 4 && back <= n; ++back) {
    const std::size_t i = n - back;
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return s.substr(0, i);
  }
  return s.substr(0, n);
}

std::string canonLine(std::string_view line, bool lineStart) {
  std::string out;
  out.reserve(line.size() + line.size() / 8);
  std::size_t pending = 0;   // spaces not yet written
  std::size_t extending = 0; // extending characters in a row
  bool seen = false;         // a character other than a space was seen

  auto flushSpaces = [&] {
    if (pending == 0) return;
    if (pending == 1 && !(lineStart && !seen)) {
      out.push_back(' ');
    } else {
      appendSpaceRun(out, pending);
    }
    pending = 0;
  };

  for (std::size_t i = 0; i < line.size();) {
    const auto b = static_cast<unsigned char>(line[i]);
    if (b == ' ') {
      ++pending;
      extending = 0;
      ++i;
      continue;
    }
    flushSpaces();
    seen = true;
    if (b < 0x80) {
      ++i;
      if (b == '\t') {
        out.append("⟦tab⟧");
        extending = 0;
      } else if (b == '\r') {
        out.append("⟦cr⟧");
        extending = 0;
      } else if (b < 0x20 || b == 0x7F) {
        appendCodePoint(out, b);  // disallowed: the run of extending characters goes on
      } else {
        out.push_back(static_cast<char>(b));
        extending = 0;
      }
      continue;
    }
    const base::DecodedRune d = base::decodeRune(line.substr(i));
    if (d.rune == base::kRuneError && d.width == 1) {
      out.append("⟦bad⟧");
      extending = 0;
    } else if (attnDisallowed(d.rune)) {
      appendCodePoint(out, d.rune);
    } else if (attnExtends(d.rune)) {
      if (++extending <= 2) {
        out.append(line.substr(i, d.width));
      } else {
        appendCodePoint(out, d.rune);
      }
    } else {
      out.append(line.substr(i, d.width));
      extending = 0;
    }
    i += d.width;
  }
  if (pending > 0) appendSpaceRun(out, pending);
  return out;
}

std::string cleanText(std::string_view text, bool multiLine) {
  if (!multiLine) return canonLine(text, false);
  std::string out;
  out.reserve(text.size());
  bool first = true;
  for (std::string_view line : splitLines(text)) {
    if (!first) out.push_back('\n');
    first = false;
    out.append(canonLine(line, false));
  }
  return out;
}

std::string_view cutCanon(std::string_view canon, std::size_t n) {
  std::string_view out = canon.size() > n ? cutAtChar(canon, n) : canon;
  const std::size_t open = out.rfind(kAttnMarkOpen);
  if (open != std::string_view::npos && out.find(kAttnMarkClose, open) == std::string_view::npos) {
    out = out.substr(0, open);
  }
  return out;
}

std::string displayLine(std::string_view line) {
  if (const DisplayLineKind* k = prefixOf(line)) {
    return std::string(k->prefix) + canonLine(line.substr(k->prefix.size()), true);
  }
  return std::string(displayLineKinds[1].prefix) + canonLine(line, true);
}

DisplayCut displayCut(std::string_view text, std::size_t max) {
  DisplayCut cut;
  const std::vector<std::string_view> lines = splitLines(text);
  std::size_t used = 0;  // bytes of cut.text so far
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string line = displayLine(lines[i]);
    const std::size_t sep = cut.lines > 0 ? 1 : 0;
    if (used + sep + line.size() <= max) {
      if (sep) cut.text.push_back('\n');
      cut.text.append(line);
      used += sep + line.size();
      cut.bytes += lines[i].size() + (i + 1 < lines.size() ? 1 : 0);
      ++cut.lines;
      continue;
    }
    // The room for a cut line: what is left after the newline before it and the cut
    // marker after it.
    const std::size_t reserved = used + sep + kAttnCut.size();
    if (max > reserved && max - reserved > 2) {
      if (sep) cut.text.push_back('\n');
      cut.text.append(cutCanon(line, max - reserved));
      cut.text.append(kAttnCut);
    }
    break;
  }
  return cut;
}

AttnTok escTok(std::string_view inner) {
  AttnTok t;
  if (inner.starts_with("sp ")) {
    t.E = "sp";
    t.N = parseNumber(inner.substr(3), 10);
  } else if (inner.starts_with("U+")) {
    t.E = "cp";
    t.N = parseNumber(inner.substr(2), 16);
  } else {
    t.E = std::string(inner);
  }
  return t;
}

std::vector<AttnTok> canonTokens(std::string_view canon) {
  std::vector<AttnTok> toks;
  while (!canon.empty()) {
    const std::size_t open = canon.find(kAttnMarkOpen);
    const std::string_view plain = canon.substr(0, open);
    if (!plain.empty()) toks.push_back(AttnTok{.T = std::string(plain), .E = {}, .N = 0});
    if (open == std::string_view::npos) break;
    const std::size_t close = canon.find(kAttnMarkClose, open + kAttnMarkOpen.size());
    if (close == std::string_view::npos) break;
    toks.push_back(escTok(canon.substr(open + kAttnMarkOpen.size(), close - open - kAttnMarkOpen.size())));
    canon.remove_prefix(close + kAttnMarkClose.size());
  }
  return toks;
}

FieldSplit splitField(std::string_view text) {
  std::size_t end = 0;  // length of the key
  if (text.starts_with('"')) {
    for (std::size_t i = 1; i < text.size(); ++i) {
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        end = i + 1;
        break;
      }
    }
  } else {
    for (std::size_t i = 0; i < text.size();) {
      const base::DecodedRune d = base::decodeRune(text.substr(i));
      const bool invalid = d.rune == base::kRuneError && d.width == 1;
      if (invalid || !keyChar(d.rune, i == 0)) break;
      i += d.width;
      end = i;
    }
  }
  if (end == 0 || !text.substr(end).starts_with(": ")) return {};
  return FieldSplit{.key = text.substr(0, end), .rest = text.substr(end + 2), .found = true};
}

std::vector<AttnLine> displayLines(std::string_view display) {
  std::vector<AttnLine> out;
  if (display.empty()) return out;
  for (std::string_view line : splitLines(display)) {
    AttnLine l;
    const DisplayLineKind* k = prefixOf(line);
    std::string_view rest = line;
    if (k) {
      l.M = std::string(k->kind);
      rest.remove_prefix(k->prefix.size());
    } else {
      l.M = "main";
    }
    if (l.M == "field" || l.M == "warn") {
      const FieldSplit f = splitField(rest);
      if (f.found) {
        l.K = canonTokens(f.key);
        rest = f.rest;
      }
    }
    l.T = canonTokens(rest);
    out.push_back(std::move(l));
  }
  return out;
}

bool canonNonASCII(std::string_view canon) {
  std::string flat(canon);
  for (char& c : flat) {
    if (c == '\n') c = ' ';
  }
  for (const AttnTok& t : canonTokens(flat)) {
    if (t.E == "cp" || t.E == "bad") return true;
    if (!t.E.empty()) continue;
    for (char c : t.T) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b > 0x7E) return true;
    }
  }
  return false;
}

std::string jsonNoEscape(const base::Json& value) {
  // Every backslash of the writer's output starts an escape, so the output can be walked
  // escape by escape and only the three HTML escapes undone.
  const std::string escaped = base::marshalJSON(value);
  std::string out;
  out.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size();) {
    if (escaped[i] != '\\' || i + 1 >= escaped.size()) {
      out.push_back(escaped[i++]);
      continue;
    }
    const std::string_view esc = std::string_view(escaped).substr(i, 6);
    if (esc == "\\u003c") {
      out.push_back('<');
    } else if (esc == "\\u003e") {
      out.push_back('>');
    } else if (esc == "\\u0026") {
      out.push_back('&');
    } else {
      out.append(escaped, i, 2);
      i += 2;
      continue;
    }
    i += 6;
  }
  return out;
}

std::string jsonQuote(std::string_view s) { return jsonNoEscape(base::Json(std::string(s))); }

base::Json AttnTok::toJson() const {
  if (E.empty()) return base::Json(T);
  base::Json j = base::Json::object();
  j["e"] = E;
  if (E == "sp") {
    j["n"] = N;
  } else if (E == "cp") {
    j["c"] = N;
  }
  return j;
}

std::string AttnTok::MarshalJSON() const { return jsonNoEscape(toJson()); }

base::Json AttnLine::toJson() const {
  base::Json j = base::Json::object();
  j["m"] = M;
  auto tokens = [](const std::vector<AttnTok>& toks) {
    base::Json arr = base::Json::array();
    for (const AttnTok& t : toks) arr.push_back(t.toJson());
    return arr;
  };
  if (!K.empty()) j["k"] = tokens(K);
  j["t"] = tokens(T);
  return j;
}

std::string AttnLine::MarshalJSON() const { return jsonNoEscape(toJson()); }

}  // namespace mossgate::termhost
