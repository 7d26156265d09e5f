// Walks every code point and checks the character classes of attention text against
// answers computed from the Unicode Character Database files (Debian's unicode-data
// package), not from ICU, whose tables the code under test uses.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include "pkg/termhost/attn/text.h"

namespace mossgate::termhost {
namespace {

constexpr char32_t kLast = 0x10FFFF;
const std::string kUCD = "/usr/share/unicode/";

struct UCD {
  std::string version;                    // from the PropList.txt header, e.g. "15.0.0"
  std::vector<std::string> category;      // general category per code point ("Cn" when not listed)
  std::vector<bool> otherIgnorable;       // Other_Default_Ignorable_Code_Point
  std::vector<bool> variationSelector;    // Variation_Selector
};

std::string trim(std::string s) {
  const auto b = s.find_first_not_of(" \t");
  const auto e = s.find_last_not_of(" \t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// Fills category from UnicodeData.txt: one line per code point, or a pair of lines
// "<Name, First>" and "<Name, Last>" for a range.
bool readCategories(UCD& ucd) {
  std::ifstream in(kUCD + "UnicodeData.txt");
  if (!in) return false;
  ucd.category.assign(kLast + 1, "Cn");
  std::string line;
  char32_t rangeStart = 0;
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string part; std::getline(ss, part, ';');) f.push_back(part);
    if (f.size() < 3) continue;
    const auto cp = static_cast<char32_t>(std::stoul(f[0], nullptr, 16));
    if (f[1].ends_with(", First>")) {
      rangeStart = cp;
      continue;
    }
    const char32_t from = f[1].ends_with(", Last>") ? rangeStart : cp;
    for (char32_t c = from; c <= cp; ++c) ucd.category[c] = f[2];
  }
  return true;
}

// Fills the two binary properties from PropList.txt ("XXXX..YYYY ; Property # ...").
bool readProperties(UCD& ucd) {
  std::ifstream in(kUCD + "PropList.txt");
  if (!in) return false;
  ucd.otherIgnorable.assign(kLast + 1, false);
  ucd.variationSelector.assign(kLast + 1, false);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("# PropList-") && ucd.version.empty()) {
      const auto dash = line.find('-');
      const auto dot = line.find(".txt");
      ucd.version = line.substr(dash + 1, dot - dash - 1);
    }
    const auto hash = line.find('#');
    const std::string body = trim(line.substr(0, hash));
    if (body.empty()) continue;
    const auto semi = body.find(';');
    const std::string range = trim(body.substr(0, semi));
    const std::string prop = trim(body.substr(semi + 1));
    std::vector<bool>* target = prop == "Other_Default_Ignorable_Code_Point" ? &ucd.otherIgnorable
                                : prop == "Variation_Selector"               ? &ucd.variationSelector
                                                                             : nullptr;
    if (!target) continue;
    const auto dots = range.find("..");
    const auto lo = static_cast<char32_t>(std::stoul(range.substr(0, dots), nullptr, 16));
    const auto hi = dots == std::string::npos ? lo : static_cast<char32_t>(std::stoul(range.substr(dots + 2), nullptr, 16));
    for (char32_t c = lo; c <= hi; ++c) (*target)[c] = true;
  }
  return true;
}

// The rules of disallowed characters, from the data files.
bool expectDisallowed(const UCD& ucd, char32_t r) {
  if (r == ' ') return false;
  if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r > kLast) return true;
  const std::string& gc = ucd.category[r];
  for (const char* hidden : {"Cc", "Cf", "Co", "Cs", "Zl", "Zp", "Zs"}) {
    if (gc == hidden) return true;
  }
  if (ucd.otherIgnorable[r] || ucd.variationSelector[r]) return true;
  if (std::string("LMNPS").find(gc[0]) == std::string::npos) return true;
  static const std::pair<char32_t, char32_t> extra[] = {
      {0x00AD, 0x00AD}, {0x034F, 0x034F},   {0x061C, 0x061C},   {0x115F, 0x1160},   {0x17B4, 0x17B5},
      {0x180B, 0x180F}, {0x2060, 0x206F},   {0x2800, 0x2800},   {0x3164, 0x3164},   {0xFE00, 0xFE0F},
      {0xFFF0, 0xFFFB}, {0xFFA0, 0xFFA0},   {0x1D173, 0x1D17A}, {0xE0000, 0xE0FFF}, {0x21AA, 0x21AA},
      {0x21E5, 0x21E5}, {0x240D, 0x240D},   {0x2420, 0x2420},   {0x27E6, 0x27E7},   {0xFFFD, 0xFFFD},
  };
  for (const auto& [lo, hi] : extra) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

bool expectExtends(const UCD& ucd, char32_t r) {
  if (r > kLast) return false;
  const std::string& gc = ucd.category[r];
  if (gc == "Mn" || gc == "Me" || gc == "Mc") return true;
  return (r >= 0x1100 && r <= 0x11FF) || (r >= 0xA960 && r <= 0xA97F) || (r >= 0xD7B0 && r <= 0xD7FF) ||
         (r >= 0x1F3FB && r <= 0x1F3FF);
}

std::string icuUnicodeVersion() {
  UVersionInfo v;
  u_getUnicodeVersion(v);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%d.%d", v[0], v[1], v[2]);
  return buf;
}

TEST(AttnTextUnicode, EveryCodePointMatchesTheDataFiles) {
  UCD ucd;
  ASSERT_TRUE(readCategories(ucd) && readProperties(ucd))
      << "the Unicode data files are missing from " << kUCD << " (Debian package unicode-data)";
  // With the same Unicode version on both sides every code point is compared; otherwise
  // only those assigned in both, since the rest legitimately differ.
  const bool sameVersion = ucd.version == icuUnicodeVersion();
  if (!sameVersion) {
    std::printf("Unicode data files %s, ICU %s: comparing code points assigned in both\n", ucd.version.c_str(),
                icuUnicodeVersion().c_str());
  }
  std::size_t compared = 0, mismatches = 0;
  for (char32_t r = 0; r <= kLast + 16; ++r) {
    if (!sameVersion && r <= kLast &&
        (ucd.category[r] == "Cn" || u_charType(static_cast<UChar32>(r)) == U_UNASSIGNED)) {
      continue;
    }
    ++compared;
    const bool dis = attnDisallowed(r), wantDis = expectDisallowed(ucd, r);
    const bool ext = attnExtends(r), wantExt = expectExtends(ucd, r);
    if (dis != wantDis || ext != wantExt) {
      if (++mismatches <= 20) {
        ADD_FAILURE() << std::hex << "U+" << static_cast<std::uint32_t>(r) << " ("
                      << (r <= kLast ? ucd.category[r] : "beyond") << "): disallowed " << dis << " want " << wantDis
                      << ", extends " << ext << " want " << wantExt;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  if (sameVersion) {
    EXPECT_EQ(compared, static_cast<std::size_t>(kLast) + 17);
  }
}

}  // namespace
}  // namespace mossgate::termhost
