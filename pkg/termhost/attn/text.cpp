#include "pkg/termhost/attn/text.h"

#include <cstdio>
#include <cstdlib>

#include <unicode/uchar.h>
#include <unicode/uniset.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace mossgate::termhost {

namespace {

// The character classes as frozen ICU sets, built once from their definitions: a frozen
// set answers a lookup from a table, far faster than asking for categories and properties
// one at a time. Read-only after construction, so safe to share between threads.
struct CharClasses {
  icu::UnicodeSet disallowed;
  icu::UnicodeSet extending;

  CharClasses() {
    UErrorCode ec = U_ZERO_ERROR;
    // Outside the categories L, M, N, P, S (this takes in Cc, Cf, Co, Cs, Zl, Zp, Zs and
    // every unassigned code point); the properties Variation_Selector and
    // Other_Default_Ignorable_Code_Point (ICU only has the derived
    // Default_Ignorable_Code_Point, which is that property plus Cf plus
    // Variation_Selector less some white space and Cf characters, so the union is the
    // same); then the look-alikes, fillers and markers disallowed whatever their
    // category: soft hyphen, combining grapheme joiner, Arabic letter mark, Hangul
    // fillers, Khmer inherent vowels, Mongolian variation selectors and vowel separator,
    // invisible operators and deprecated format controls, braille blank, variation
    // selectors, specials, half-width Hangul filler, musical formatting controls, tags,
    // arrows and symbols that look like a tab or a line end, the marker brackets and
    // U+FFFD. The space is always allowed.
    disallowed.applyPattern(
        icu::UnicodeString(
            u"[[[^\\p{L}\\p{M}\\p{N}\\p{P}\\p{S}]"
            u"\\p{Cc}\\p{Cf}\\p{Co}\\p{Cs}\\p{Zl}\\p{Zp}\\p{Zs}"
            u"\\p{Variation_Selector}\\p{Default_Ignorable_Code_Point}"
            u"\\u00AD\\u034F\\u061C\\u115F-\\u1160\\u17B4-\\u17B5\\u180B-\\u180F\\u2060-\\u206F"
            u"\\u2800\\u3164\\uFE00-\\uFE0F\\uFFF0-\\uFFFB\\uFFA0\\U0001D173-\\U0001D17A"
            u"\\U000E0000-\\U000E0FFF\\u21AA\\u21E5\\u240D\\u2420\\u27E6-\\u27E7\\uFFFD"
            u"]-[\\u0020]]"),
        ec);
    // Marks, the Hangul jamo ranges and the skin-tone modifiers.
    extending.applyPattern(
        icu::UnicodeString(u"[\\p{Mn}\\p{Me}\\p{Mc}\\u1100-\\u11FF\\uA960-\\uA97F\\uD7B0-\\uD7FF"
                           u"\\U0001F3FB-\\U0001F3FF]"),
        ec);
    if (U_FAILURE(ec)) {
      // The patterns are fixed; only a broken ICU installation gets here.
      std::fprintf(stderr, "termhost: ICU character classes: %s\n", u_errorName(ec));
      std::abort();
    }
    disallowed.freeze();
    extending.freeze();
  }
};

const CharClasses& charClasses() {
  static const CharClasses classes;
  return classes;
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
std::uint64_t parseNumber(std::string_view text, int radix) {
  std::uint64_t v = 0;
  return base::parseInt(text, v, radix) ? v : 0;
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
  return charClasses().disallowed.contains(static_cast<UChar32>(r));
}

bool attnExtends(char32_t r) {
  if (r < 0x300 || r > 0x10FFFF) return false;  // nothing below the combining diacritics
  return charClasses().extending.contains(static_cast<UChar32>(r));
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
        // A run of printable ASCII other than the space is copied at once.
        std::size_t end = i;
        while (end < line.size()) {
          const auto c = static_cast<unsigned char>(line[end]);
          if (c <= 0x20 || c >= 0x7F) break;
          ++end;
        }
        out.append(line.substr(i - 1, end - i + 1));
        i = end;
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

// Written directly rather than through toJson: the phone's lines are built for every
// inbox push, and this is the same text without the intermediate value.
std::string AttnTok::MarshalJSON() const {
  if (E.empty()) return jsonQuote(T);
  std::string out = "{\"e\":" + jsonQuote(E);
  if (E == "sp") {
    out += ",\"n\":" + std::to_string(N);
  } else if (E == "cp") {
    out += ",\"c\":" + std::to_string(N);
  }
  out.push_back('}');
  return out;
}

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

std::string AttnLine::MarshalJSON() const {
  auto tokens = [](std::string& out, const std::vector<AttnTok>& toks) {
    out.push_back('[');
    for (std::size_t i = 0; i < toks.size(); ++i) {
      if (i) out.push_back(',');
      out += toks[i].MarshalJSON();
    }
    out.push_back(']');
  };
  std::string out = "{\"m\":" + jsonQuote(M);
  if (!K.empty()) {
    out += ",\"k\":";
    tokens(out, K);
  }
  out += ",\"t\":";
  tokens(out, T);
  out.push_back('}');
  return out;
}

}  // namespace mossgate::termhost
