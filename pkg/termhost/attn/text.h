// Attention text: the one canonical form of every agent text that reaches the phone
// (tool names, request details, messages, session labels), the display lines of a
// request detail, and their tokens as the phone receives them.
//
// Canonical text shows what is invisible, confusing or unsafe as markers between "⟦"
// (U+27E6) and "⟧" (U+27E7): "⟦sp N⟧" for an ambiguous run of N spaces, "⟦tab⟧", "⟦cr⟧",
// "⟦bad⟧" for one byte that is not valid UTF-8, "⟦U+XXXX⟧" (at least four upper-case
// hexadecimal digits) for a disallowed character, and "⟦cut⟧" where a text was cut. Both
// brackets are themselves disallowed, so a marker can only come from canonicalisation,
// never from the agent. Every cut lands on a character start and never inside a marker.
//
// Character classes come from ICU's Unicode tables. Everything here is a pure function,
// thread-safe, and accepts any bytes without throwing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/utf8.h"

namespace mossgate::termhost {

// The marker brackets and the cut marker.
inline constexpr std::string_view kAttnMarkOpen = "⟦";
inline constexpr std::string_view kAttnMarkClose = "⟧";
inline constexpr std::string_view kAttnCut = "⟦cut⟧";

// One line prefix of a detail text (two characters: the mark and one space) and the
// display kind it gives.
struct DisplayLineKind {
  std::string_view prefix;
  std::string_view kind;
};

// The line prefixes in the order displayLine tries them: "▸ " head of a block, "│ " body
// line (also any line without a known prefix), "- " old text and "+ " new text of an
// edit, "↳ " other keys of one edit of a multi-edit, "• " an input field, "⚠ " a field
// whose key names something executable.
inline constexpr DisplayLineKind displayLineKinds[] = {
    {"▸ ", "head"}, {"│ ", "main"}, {"- ", "del"},   {"+ ", "add"},
    {"↳ ", "extra"}, {"• ", "field"}, {"⚠ ", "warn"},
};

// Whether r may not appear as it is in agent text: controls, C1 controls and anything
// above U+10FFFF; the categories Cc, Cf, Co, Cs, Zl, Zp, Zs and the properties
// Other_Default_Ignorable_Code_Point and Variation_Selector; anything outside the
// categories L, M, N, P, S (so every unassigned code point); and a fixed list of
// look-alikes and fillers (soft hyphen, Hangul fillers, braille blank, the marker
// brackets, U+FFFD, ...). The space U+0020 is always allowed.
bool attnDisallowed(char32_t r);

// Whether r attaches to the character before it: categories Mn, Me, Mc, the Hangul jamo
// ranges U+1100..U+11FF, U+A960..U+A97F, U+D7B0..U+D7FF and the skin-tone modifiers
// U+1F3FB..U+1F3FF. Canonical text keeps at most two of them in a row as they are.
bool attnExtends(char32_t r);

// s cut to at most n bytes on a character start (base/utf8.h; the screen agent's link
// cuts its texts by the same rule).
using base::cutAtChar;

// One line in canonical form. Single spaces stay, except a trailing one and, in
// line-start mode, a leading one, which become "⟦sp 1⟧"; runs of two or more spaces
// become "⟦sp N⟧". A newline in line is treated as a disallowed character.
std::string canonLine(std::string_view line, bool lineStart);

// Canonical text. Multi-line: each line between newlines is made canonical on its own
// (line-start mode off) and the newlines stay. Single-line: the whole text is one line,
// so a newline becomes "⟦U+000A⟧".
std::string cleanText(std::string_view text, bool multiLine);

// A prefix of canonical text of at most n bytes that splits neither a character nor a
// marker (a marker left without its "⟧" is dropped whole).
std::string_view cutCanon(std::string_view canon, std::size_t n);

// One line of a detail text as a display line: its known prefix (or "│ " when it has
// none) followed by the canonical rest in line-start mode.
std::string displayLine(std::string_view line);

// The display text of a detail, at most max bytes long: whole display lines while they
// fit, then, when more than 2 bytes of room are left, the next line cut and ended by
// "⟦cut⟧". bytes and lines count the source bytes (with the newline after each line
// but the last of the text) and source lines shown whole; a cut line counts in neither.
struct DisplayCut {
  std::string text;
  std::size_t bytes = 0;
  std::size_t lines = 0;
};
DisplayCut displayCut(std::string_view text, std::size_t max);

// One token of canonical text: plain text (T, with E empty) or a marker (E: "sp" with
// its count in N, "cp" with its code point in N, else the marker's own text such as
// "tab", "cr", "bad" or "cut", with N 0).
struct AttnTok {
  std::string T;
  std::string E;
  std::uint64_t N = 0;

  bool operator==(const AttnTok&) const = default;

  // The phone's form: a plain token is a JSON string; "sp" is {"e":"sp","n":N}; "cp" is
  // {"e":"cp","c":N}; any other marker is {"e":E}. No HTML escaping.
  base::Json toJson() const;
  std::string MarshalJSON() const;
};

// One display line for the phone: its kind ("m"), the field key of a "field" or "warn"
// line as tokens ("k", left out when empty) and the rest of the text as tokens ("t",
// always written).
struct AttnLine {
  std::string M;
  std::vector<AttnTok> K;
  std::vector<AttnTok> T;

  bool operator==(const AttnLine&) const = default;

  base::Json toJson() const;
  std::string MarshalJSON() const;
};

// The tokens of canonical text. A "⟦" without a "⟧" after it ends the walk; the rest is
// dropped.
std::vector<AttnTok> canonTokens(std::string_view canon);

// The token of one marker from the text between its brackets: "sp N", "U+XXXX", or any
// other text as a marker of that name. A number that does not parse counts as 0.
AttnTok escTok(std::string_view inner);

// The field key at the start of text: a JSON string (quotes included, up to the first
// closing quote not escaped by a backslash) or the longest run of letters, "_", "." and,
// after the first character, digits; found only when it is not empty and followed by
// ": ". rest starts after the ": ".
struct FieldSplit {
  std::string_view key;
  std::string_view rest;
  bool found = false;
};
FieldSplit splitField(std::string_view text);

// The display lines of a display text (nothing for an empty text): each line's kind from
// its prefix, which is removed (a line without a known prefix is "main" and keeps all its
// text); "field" and "warn" lines have their key split off.
std::vector<AttnLine> displayLines(std::string_view display);

// Whether canonical text shows anything but printable ASCII: a "cp" or "bad" marker, or
// a plain byte below 0x20 or above 0x7E (newlines do not count).
bool canonNonASCII(std::string_view canon);

// JSON text without HTML escaping, the writer of attention documents.
using base::jsonNoEscape;

// s as a JSON string without HTML escaping; invalid UTF-8 bytes become \ufffd.
std::string jsonQuote(std::string_view s);

}  // namespace mossgate::termhost
