#include "pkg/termhost/attn/text.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pkg/base/json.h"
#include "pkg/base/utf8.h"

namespace mossgate::termhost {
namespace {

using namespace std::string_literals;

struct CanonCase {
  std::string in;
  bool lineStart;
  std::string want;
};

TEST(AttnText, CanonLine) {
  const CanonCase cases[] = {
      {"", true, ""},
      // Spaces: a single one between characters stays, runs and trailing ones are counted,
      // a leading one is counted only in line-start mode.
      {"a b", false, "a b"},
      {"a  b", false, "a⟦sp 2⟧b"},
      {"a ", false, "a⟦sp 1⟧"},
      {" a", true, "⟦sp 1⟧a"},
      {" a", false, " a"},
      {"  a", false, "⟦sp 2⟧a"},
      {"   ", false, "⟦sp 3⟧"},
      {" ", false, "⟦sp 1⟧"},
      {"\t a", true, "⟦tab⟧ a"},  // the tab is a character: the space is no longer leading
      {"a          b", false, "a⟦sp 10⟧b"},
      // Tab, carriage return, bad bytes.
      {"a\tb\r", false, "a⟦tab⟧b⟦cr⟧"},
      {"\xff", false, "⟦bad⟧"},
      {"a\x80z", false, "a⟦bad⟧z"},
      {"\xed\xa0\x80", false, "⟦bad⟧⟦bad⟧⟦bad⟧"},  // an encoded surrogate is three bad bytes
      {"\xe2\x82", false, "⟦bad⟧⟦bad⟧"},          // truncated
      // Disallowed characters become their code points; a real U+FFFD is not a bad byte.
      {"\a", false, "⟦U+0007⟧"},
      {"\x7f", false, "⟦U+007F⟧"},
      {"\xc2\x85", false, "⟦U+0085⟧"},
      {"a\xc2\xa0" "b", false, "a⟦U+00A0⟧b"},       // no-break space (Zs)
      {"\xe2\x80\x8b", false, "⟦U+200B⟧"},          // zero width space (Cf)
      {"\xe2\x80\xae" "abc", false, "⟦U+202E⟧abc"}, // right-to-left override
      {"\xee\x80\x80", false, "⟦U+E000⟧"},          // private use
      {"\xef\xbf\xbd", false, "⟦U+FFFD⟧"},
      {"⟦tab⟧", false, "⟦U+27E6⟧tab⟦U+27E7⟧"},      // typed markers cannot forge one
      {"\xf4\x8f\xbf\xbf", false, "⟦U+10FFFF⟧"},    // unassigned
      {"\xe3\x85\xa4", false, "⟦U+3164⟧"},          // Hangul filler, a letter by category
      {"\xe2\x86\xaa", false, "⟦U+21AA⟧"},          // a symbol that looks like a line end
      {"❤\xef\xb8\x8f", false, "❤⟦U+FE0F⟧"},        // variation selector
      {"a\nb", false, "a⟦U+000A⟧b"},
      // Ordinary text of any script stays as it is.
      {"😀 héllo мир 世界 مرحبا", false, "😀 héllo мир 世界 مرحبا"},
      // Extending characters: at most two in a row as they are.
      {"e\xcc\x81\xcc\x81\xcc\x81", false, "e\xcc\x81\xcc\x81⟦U+0301⟧"},
      {"e\xcc\x81\xcc\x81", false, "e\xcc\x81\xcc\x81"},
      // A disallowed character in the run leaves its count as it is...
      {"e\xcc\x81\xe2\x80\x8d\xcc\x81\xcc\x81", false, "e\xcc\x81⟦U+200D⟧\xcc\x81⟦U+0301⟧"},
      // ...while a space or an ordinary character ends the run.
      {"e\xcc\x81\xcc\x81 \xcc\x81", false, "e\xcc\x81\xcc\x81 \xcc\x81"},
      {"e\xcc\x81\xcc\x81" "a\xcc\x81", false, "e\xcc\x81\xcc\x81" "a\xcc\x81"},
      // Skin-tone modifiers and Hangul jamo extend too.
      {"👍🏻🏻🏻", false, "👍🏻🏻⟦U+1F3FB⟧"},
      {"\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8\xe1\x86\xa8", false,
       "\xe1\x84\x80\xe1\x85\xa1⟦U+11A8⟧⟦U+11A8⟧"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonLine(c.in, c.lineStart), c.want) << "in: " << c.in << " lineStart " << c.lineStart;
  }
}

TEST(AttnText, CleanTextLines) {
  // Multi-line: each line on its own, line-start mode off, newlines kept.
  EXPECT_EQ(cleanText(" a\n b \n\n", true), " a\n b⟦sp 1⟧\n\n");
  EXPECT_EQ(cleanText("x\r\ny", true), "x⟦cr⟧\ny");
  // Single-line: a newline is a disallowed character.
  EXPECT_EQ(cleanText(" a\nb", false), " a⟦U+000A⟧b");
  EXPECT_EQ(cleanText("", false), "");
}

TEST(AttnText, CutAtChar) {
  const struct {
    std::string in;
    std::size_t n;
    std::string want;
  } cases[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abcd", 2, "ab"},
      {"abc", 0, ""},
      {"a\xc3\xa9", 2, "a"},                  // é would be split
      {"a\xc3\xa9", 3, "a\xc3\xa9"},
      {"a\xf0\x9f\x98\x80", 3, "a"},          // 😀 would be split
      {"\xf0\x9f\x98\x80x", 4, "\xf0\x9f\x98\x80"},
      {"a\x80\x80\x80\x80\x80", 5, "a\x80\x80\x80\x80"},  // four continuation bytes: cut at n
      {"\x80\x80\x80", 1, "\x80"},            // fewer than four bytes to look at
  };
  for (const auto& c : cases) EXPECT_EQ(cutAtChar(c.in, c.n), c.want) << c.in << " to " << c.n;
}

TEST(AttnText, CutCanonNeverBreaksAMarker) {
  EXPECT_EQ(cutCanon("ab⟦tab⟧", 4), "ab");
  EXPECT_EQ(cutCanon("ab⟦tab⟧", 9), "ab");  // cut inside the closing bracket
  EXPECT_EQ(cutCanon("ab⟦tab⟧", 11), "ab⟦tab⟧");
  EXPECT_EQ(cutCanon("a⟦sp 12⟧b", 100), "a⟦sp 12⟧b");
  EXPECT_EQ(cutCanon("⟦tab⟧⟦cr⟧x", 13), "⟦tab⟧");
  EXPECT_EQ(cutCanon("héllo", 2), "h");
  // Every prefix length gives a prefix that tokenises to whole markers.
  const std::string canon = cleanText("a\t  b\xff\a é😀\r", false);
  for (std::size_t n = 0; n <= canon.size() + 1; ++n) {
    const std::string_view cut = cutCanon(canon, n);
    EXPECT_LE(cut.size(), n);
    EXPECT_TRUE(canon.starts_with(cut));
    EXPECT_TRUE(base::validUTF8(cut));
    EXPECT_EQ(cut.rfind(kAttnMarkOpen) == std::string_view::npos,
              cut.rfind(kAttnMarkClose) == std::string_view::npos);
    if (cut.rfind(kAttnMarkOpen) != std::string_view::npos) {
      EXPECT_GT(cut.rfind(kAttnMarkClose), cut.rfind(kAttnMarkOpen)) << n;
    }
  }
}

TEST(AttnText, DisplayLine) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"▸ write /tmp/x", "▸ write /tmp/x"},
      {"│ ls -la", "│ ls -la"},
      {"- old", "- old"},
      {"+  new", "+ ⟦sp 1⟧new"},  // the rest is in line-start mode
      {"↳ {\"a\":1}", "↳ {\"a\":1}"},
      {"• a: 1", "• a: 1"},
      {"⚠ command: \"x\"", "⚠ command: \"x\""},
      {"plain", "│ plain"},
      {" lead", "│ ⟦sp 1⟧lead"},
      {"", "│ "},
      {"+", "│ +"},
      {"-x", "│ -x"},
  };
  for (const auto& c : cases) EXPECT_EQ(displayLine(c.in), c.want) << c.in;
}

TEST(AttnText, DisplayCut) {
  const struct {
    std::string name, in;
    std::size_t max;
    std::string want;
    std::size_t bytes, lines;
  } cases[] = {
      {"all fits", "│ abc\n│ def", 100, "│ abc\n│ def", 15, 2},
      {"exactly fits", "│ abc\n│ def", 15, "│ abc\n│ def", 15, 2},
      {"trailing newline", "a\n", 100, "│ a\n│ ", 2, 2},
      {"empty", "", 100, "│ ", 0, 1},
      // The first line alone is too long: cut and marked, nothing counted.
      {"first line cut", "│ abcdefghij", 13, "│ ⟦cut⟧", 0, 0},
      {"room of 2 bytes", "│ abcdefghij", 11, "", 0, 0},
      {"room of 3 bytes", "│ abcdefghij", 12, "│⟦cut⟧", 0, 0},
      // The second line is cut: the first counts with its newline.
      {"second line cut", "a\nbcdefghijklmnop", 19, "│ a\n│ ⟦cut⟧", 2, 1},
      {"nothing after the cut", "a\nbcdefghijklmnop\nc", 19, "│ a\n│ ⟦cut⟧", 2, 1},
      // The cut never leaves half a marker.
      {"cut before a marker", "\t\t\t", 23, "│ ⟦tab⟧⟦cut⟧", 0, 0},
      {"cut inside a marker", "\t\t\t", 25, "│ ⟦tab⟧⟦cut⟧", 0, 0},
      {"display grows", "a\n\t", 9, "│ a", 2, 1},
  };
  for (const auto& c : cases) {
    const DisplayCut got = displayCut(c.in, c.max);
    EXPECT_EQ(got.text, c.want) << c.name;
    EXPECT_EQ(got.bytes, c.bytes) << c.name;
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_LE(got.text.size(), c.max) << c.name;
  }
}

AttnTok plain(std::string t) { return AttnTok{.T = std::move(t), .E = {}, .N = 0}; }
AttnTok mark(std::string e, std::uint64_t n = 0) { return AttnTok{.T = {}, .E = std::move(e), .N = n}; }

TEST(AttnText, Tokens) {
  EXPECT_EQ(canonTokens("a⟦sp 3⟧b"), (std::vector<AttnTok>{plain("a"), mark("sp", 3), plain("b")}));
  EXPECT_EQ(canonTokens("⟦tab⟧⟦cr⟧⟦bad⟧⟦cut⟧"),
            (std::vector<AttnTok>{mark("tab"), mark("cr"), mark("bad"), mark("cut")}));
  EXPECT_EQ(canonTokens("x⟦U+1F600⟧"), (std::vector<AttnTok>{plain("x"), mark("cp", 0x1F600)}));
  EXPECT_EQ(canonTokens(""), std::vector<AttnTok>{});
  // A broken marker ends the walk.
  EXPECT_EQ(canonTokens("ab⟦ta"), std::vector<AttnTok>{plain("ab")});
  EXPECT_EQ(canonTokens("ab⟦tab⟧c⟦U+00"), (std::vector<AttnTok>{plain("ab"), mark("tab"), plain("c")}));

  // Numbers that do not parse count as 0; other texts are markers of their own.
  EXPECT_EQ(escTok("sp 12"), mark("sp", 12));
  EXPECT_EQ(escTok("sp x"), mark("sp", 0));
  EXPECT_EQ(escTok("sp 99999999999999999999999"), mark("sp", 0));
  EXPECT_EQ(escTok("U+zz"), mark("cp", 0));
  EXPECT_EQ(escTok("U+E000"), mark("cp", 0xE000));
  EXPECT_EQ(escTok("cut"), mark("cut"));
  EXPECT_EQ(escTok(""), mark(""));

  // The phone's JSON form of each kind of token.
  const struct {
    AttnTok tok;
    std::string json;
  } forms[] = {
      {plain("a"), R"("a")"},
      {plain("<a & b>"), R"("<a & b>")"},  // no HTML escaping
      {mark("sp", 3), R"({"e":"sp","n":3})"},
      {mark("cp", 7), R"({"e":"cp","c":7})"},
      {mark("tab"), R"({"e":"tab"})"},
      {mark("cut"), R"({"e":"cut"})"},
  };
  for (const auto& f : forms) {
    EXPECT_EQ(f.tok.MarshalJSON(), f.json);
    EXPECT_EQ(jsonNoEscape(f.tok.toJson()), f.json);  // the value form for larger documents
  }
}

TEST(AttnText, SplitField) {
  const struct {
    std::string in;
    bool found;
    std::string key, rest;
  } cases[] = {
      {"abc: x", true, "abc", "x"},
      {"a.b_c1: ", true, "a.b_c1", ""},
      {"_x: 1", true, "_x", "1"},
      {"\xc3\xa9lan: 1", true, "\xc3\xa9lan", "1"},  // letters of any script
      {R"("a b": 1)", true, R"("a b")", "1"},
      {R"("a\"b": x)", true, R"("a\"b")", "x"},
      {R"("a\\": x)", true, R"("a\\")", "x"},
      {R"("open: x)", false, "", ""},
      {"1abc: x", false, "", ""},
      {"abc:x", false, "", ""},
      {": x", false, "", ""},
      {"a b: x", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    const FieldSplit f = splitField(c.in);
    EXPECT_EQ(f.found, c.found) << c.in;
    if (f.found) {
      EXPECT_EQ(f.key, c.key) << c.in;
      EXPECT_EQ(f.rest, c.rest) << c.in;
    }
  }
}

TEST(AttnText, DisplayLinesForThePhone) {
  const struct {
    std::string in;
    std::string json;  // the lines' JSON, one after another
  } cases[] = {
      {R"(• "a b": 1)", R"({"m":"field","k":["\"a b\""],"t":["1"]})"},
      {R"(⚠ command: "rm -rf /")", R"({"m":"warn","k":["command"],"t":["\"rm -rf /\""]})"},
      {"• no key here", R"({"m":"field","t":["no key here"]})"},
      {"│ ", R"({"m":"main","t":[]})"},
      {"xyz", R"({"m":"main","t":["xyz"]})"},
      {"▸ edit /a\n- x\n+ y", R"({"m":"head","t":["edit /a"]}{"m":"del","t":["x"]}{"m":"add","t":["y"]})"},
      {"↳ {}", R"({"m":"extra","t":["{}"]})"},
      {"│ a⟦sp 3⟧b⟦U+0007⟧", R"({"m":"main","t":["a",{"e":"sp","n":3},"b",{"e":"cp","c":7}]})"},
      {"• ⟦tab⟧: 1", R"({"m":"field","t":[{"e":"tab"},": 1"]})"},
  };
  for (const auto& c : cases) {
    std::string got;
    for (const AttnLine& l : displayLines(c.in)) {
      got += l.MarshalJSON();
      EXPECT_EQ(jsonNoEscape(l.toJson()), l.MarshalJSON());
    }
    EXPECT_EQ(got, c.json) << c.in;
  }
  EXPECT_TRUE(displayLines("").empty());
}

TEST(AttnText, CanonNonASCII) {
  const struct {
    std::string in;
    bool want;
  } cases[] = {
      {"", false},
      {"ls⟦tab⟧-la⟦sp 2⟧x", false},
      {"line one\nline two", false},
      {"caf\xc3\xa9", true},
      {"a⟦U+0007⟧", true},
      {"a⟦bad⟧", true},
      {"a⟦cut⟧", false},
  };
  for (const auto& c : cases) EXPECT_EQ(canonNonASCII(c.in), c.want) << c.in;
  // Text made canonical from anything but printable ASCII is flagged.
  EXPECT_TRUE(canonNonASCII(cleanText("\x01", true)));
  EXPECT_FALSE(canonNonASCII(cleanText("a\t\t  b\n", true)));
}

TEST(AttnText, JSONWithoutHTMLEscaping) {
  base::Json v = base::Json::object();
  v["html"] = "<a href=\"x\">&amp;</a>";
  v["backslash"] = "\\u003c";  // a literal backslash before "u003c" stays escaped
  v["ls"] = "\xe2\x80\xa8";    // U+2028 is still escaped, as JSON in script needs
  v["n"] = 1.5;
  v["list"] = base::Json::array({1, "x>y"});
  EXPECT_EQ(jsonNoEscape(v),
            R"({"html":"<a href=\"x\">&amp;</a>","backslash":"\\u003c","ls":"\u2028","n":1.5,"list":[1,"x>y"]})");
  EXPECT_EQ(jsonQuote("a\"b\n\t<>&"), R"("a\"b\n\t<>&")");
  EXPECT_EQ(jsonQuote("\xff"), R"("\ufffd")");
  EXPECT_EQ(jsonQuote(""), R"("")");
}

TEST(AttnText, CharacterClassesAtTheEdges) {
  // The whole range is checked against the Unicode data files elsewhere; these are the
  // cases the rules name one by one.
  EXPECT_FALSE(attnDisallowed(U' '));
  EXPECT_FALSE(attnDisallowed(U'a'));
  EXPECT_FALSE(attnDisallowed(U'~'));
  EXPECT_TRUE(attnDisallowed(0x1F));
  EXPECT_TRUE(attnDisallowed(0x7F));
  EXPECT_TRUE(attnDisallowed(0x9F));
  EXPECT_FALSE(attnDisallowed(0xA1));
  EXPECT_TRUE(attnDisallowed(0xD800));
  EXPECT_TRUE(attnDisallowed(0x110000));
  EXPECT_TRUE(attnDisallowed(0xFFFFFFFF));
  EXPECT_FALSE(attnDisallowed(0x1F600));
  EXPECT_TRUE(attnDisallowed(0xE0041));   // tag letter
  EXPECT_TRUE(attnDisallowed(0x1D173));   // musical formatting
  EXPECT_TRUE(attnDisallowed(0x2800));    // braille blank
  EXPECT_FALSE(attnDisallowed(0x2801));

  EXPECT_TRUE(attnExtends(0x0301));   // Mn
  EXPECT_TRUE(attnExtends(0x0903));   // Mc
  EXPECT_TRUE(attnExtends(0x20DD));   // Me
  EXPECT_TRUE(attnExtends(0x1100));   // Hangul jamo (a letter by category)
  EXPECT_TRUE(attnExtends(0xD7FF));
  EXPECT_TRUE(attnExtends(0x1F3FF));  // skin tone (a symbol by category)
  EXPECT_FALSE(attnExtends(U'a'));
  EXPECT_FALSE(attnExtends(0x1F600));
  EXPECT_FALSE(attnExtends(0x110000));
}

}  // namespace
}  // namespace mossgate::termhost
