#include "pkg/termhost/attn/screen.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>

#include <date/date.h>
#include <date/tz.h>

#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;
using std::chrono::seconds;

// ---- Small text helpers (Unicode-aware where the rules are). ----

// Lower-cased text; invalid UTF-8 bytes become U+FFFD.
std::string lowerText(std::string_view s) {
  bool ascii = true;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
  if (ascii) return base::lowerASCII(s);
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    auto d = base::decodeRune(s);
    base::appendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    s.remove_prefix(d.width);
  }
  return out;
}

// White space as the trimming of the rules counts it (the Unicode White_Space set).
bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// The width of the white-space character that ends s, or 0.
std::size_t trailingSpaceWidth(std::string_view s) {
  for (std::size_t w = 1; w <= 4 && w <= s.size(); ++w) {
    auto d = base::decodeRune(s.substr(s.size() - w));
    if (d.width == w) return isSpaceRune(d.rune) ? w : 0;
  }
  return 0;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    auto d = base::decodeRune(s);
    if (!isSpaceRune(d.rune)) break;
    s.remove_prefix(d.width);
  }
  while (std::size_t w = trailingSpaceWidth(s)) s.remove_suffix(w);
  return s;
}

std::string_view trimRightBlanks(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// s without the leading characters that are in cut (a list of characters).
std::string_view trimLeftChars(std::string_view s, std::u32string_view cut) {
  while (!s.empty()) {
    auto d = base::decodeRune(s);
    if (d.rune == base::kRuneError || cut.find(d.rune) == std::u32string_view::npos) break;
    s.remove_prefix(d.width);
  }
  return s;
}

std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// ---- Marker tables. ----

const std::vector<std::string_view> kPermissionMarkers = {
    "(y/n)", "[y/n]", "(yes/no)", "[yes/no]", "do you want to", "allow?",
    "allow this", "approve", "proceed?", "❯ 1.", "› 1.", "> 1. yes"};
const std::vector<std::string_view> kQuestionMarkers = {
    "press enter", "press any key", "password:", "passphrase", "(y)es", "continue?"};
const std::vector<std::string_view> kBusyMarkers = {"esc to interrupt", "esc to cancel",
                                                    "ctrl+c to interrupt"};
const std::vector<std::string_view> kMenuMarkers = {
    "do you want", "allow", "(y/n)", "[y/n]", "(yes/no)", "[yes/no]", "press enter to",
    "select an option", "choose an option", "what do you want to do", "would you like"};
const std::vector<std::string_view> kLimitExclusions = {
    "approaching", "% of your", "close to your", "nearing", "less than", "fast limit",
    "now using usage credits", "rate limited", "high demand", "switched to", "switching to"};
const std::vector<std::string_view> kLimitInclusions = {
    "usage limit reached", "session limit reached", "weekly limit reached",
    "out of usage credits", "is out of usage", "usage allocation has been disabled",
    "workspace is out of credits", "you hit your spend cap", "exhausted your daily quota",
    "reached your daily"};
const std::vector<std::string_view> kHitPhrases = {"you've hit your", "you\u2019ve hit your",
                                                   "you have hit your"};

struct MonthWord {
  std::string_view word;
  unsigned month;
};
constexpr std::array<MonthWord, 13> kLimitMonths = {{{"jan", 1}, {"feb", 2}, {"mar", 3},
                                                     {"apr", 4}, {"may", 5}, {"jun", 6},
                                                     {"jul", 7}, {"aug", 8}, {"sep", 9},
                                                     {"sept", 9}, {"oct", 10}, {"nov", 11},
                                                     {"dec", 12}}};

struct ZoneAbbr {
  std::string_view abbr;
  int hours;
};
constexpr std::array<ZoneAbbr, 15> kLimitZones = {{{"UTC", 0}, {"GMT", 0}, {"PST", -8},
                                                   {"PDT", -7}, {"MST", -7}, {"MDT", -6},
                                                   {"CST", -6}, {"CDT", -5}, {"EST", -5},
                                                   {"EDT", -4}, {"KST", 9}, {"JST", 9},
                                                   {"CET", 1}, {"CEST", 2}, {"BST", 1}}};

// ---- Regular expressions, compiled once. ----

struct Patterns {
  RE2 numbered{R"(^[\s│┃|]*(?:[❯›>▶►→*]\s*)?\(?\d{1,2}[.)]\s+\S)"};
  RE2 epoch{R"(\|(\d{10})\b)"};
  RE2 relative{
      R"((?i)\b(?:try again|retry|resets?|available again|back)\s+in\s+((?:\d+(?:\.\d+)?\s*(?:days?|d|hours?|hrs?|hr|h|minutes?|mins?|min|m|seconds?|secs?|sec|s)\b[\s,]*(?:and\s+)?)+))"};
  RE2 durationPart{
      R"((?i)(\d+(?:\.\d+)?)\s*(days?|d|hours?|hrs?|hr|h|minutes?|mins?|min|m|seconds?|secs?|sec|s)\b)"};
  RE2 clock{
      R"((?i)\b(?:resets?|reset|try again|available again|available)\s+(?:at\s+|on\s+)?(?:(jan|feb|mar|apr|may|jun|jul|aug|sep|sept|oct|nov|dec)[a-z]*\.?\s+(\d{1,2})(?:st|nd|rd|th)?,?\s*(?:(\d{4}),?\s*)?(?:at\s+)?)?(\d{1,2})(?::(\d{2}))?\s*(am|pm|a\.m\.|p\.m\.)?(?:\s*\(([A-Za-z_]+(?:/[A-Za-z0-9_+\-]+)*)\)|\s+([A-Z]{3,4})\b)?)"};
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Calls f with the groups (0..n; a group that did not take part has a null data
// pointer) of every non-overlapping match of re in text, left to right, until f returns
// true.
template <class F>
void forEachMatch(const RE2& re, std::string_view text, F&& f) {
  const int n = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> groups(static_cast<std::size_t>(n));
  std::size_t pos = 0;
  while (pos <= text.size()) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED,
                  groups.data(), n))
      return;
    if (f(groups)) return;
    std::size_t end = static_cast<std::size_t>(groups[0].data() - text.data()) + groups[0].size();
    pos = end > pos ? end : pos + 1;
  }
}

std::string groupText(const re2::StringPiece& g) {
  return g.data() ? std::string(g.data(), g.size()) : std::string();
}

using base::parseInt;

// ---- Time zones. ----

// A zone of the tz database, or a fixed offset from UTC.
struct Zone {
  AttnZone tz = nullptr;
  seconds fixed{0};

  date::local_seconds toLocal(date::sys_seconds t) const {
    if (!tz) return date::local_seconds{t.time_since_epoch() + fixed};
    return date::local_seconds{t.time_since_epoch() + tz->get_info(t).offset};
  }
  // The instant of a wall-clock time. A time that falls twice (clocks going back) is
  // its first; one that a gap skips (clocks going forward) is read with the offset in
  // force after the gap.
  date::sys_seconds toSys(date::local_seconds l) const {
    if (!tz) return date::sys_seconds{l.time_since_epoch() - fixed};
    auto info = tz->get_info(l);
    seconds off = info.result == date::local_info::nonexistent ? info.second.offset
                                                               : info.first.offset;
    return date::sys_seconds{l.time_since_epoch() - off};
  }
};

date::sys_seconds toSeconds(base::SysTime t) {
  return std::chrono::floor<seconds>(t);
}

// The seconds instant as a SysTime, clamped to what a SysTime can hold.
base::SysTime fromSeconds(date::sys_seconds t) {
  constexpr auto lim = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  auto c = t.time_since_epoch().count();
  if (c > lim) return base::SysTime::max();
  if (c < -lim) return base::SysTime::min();
  return base::SysTime{std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())};
}

// The instant of year-month-day hour:minute in the zone; a day beyond the month's end
// rolls over into the next month.
date::sys_seconds buildDate(const Zone& z, int year, unsigned month, int day, int hour, int minute) {
  date::local_days first{date::year{year} / date::month{month} / 1};
  date::local_seconds l = first + date::days{day - 1} + std::chrono::hours{hour} +
                          std::chrono::minutes{minute};
  return z.toSys(l);
}

std::optional<date::sys_seconds> clockOf(const AttnClockGroups& g, base::SysTime nowNs,
                                         AttnZone zone) {
  std::string ampm;
  for (char c : g.ampm)
    if (c != '.') ampm.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  std::string abbr;
  for (char c : g.abbr) abbr.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c);
  if (ampm.empty() && g.minutes.empty()) return std::nullopt;  // a bare number
  int hour = 0, minute = 0;
  if (!parseInt(g.hour, hour)) return std::nullopt;
  if (!g.minutes.empty() && !parseInt(g.minutes, minute)) return std::nullopt;
  if (minute > 59) return std::nullopt;
  if (ampm == "am" || ampm == "pm") {
    if (hour < 1 || hour > 12) return std::nullopt;
    if (hour == 12) hour = 0;
    if (ampm == "pm") hour += 12;
  } else if (hour > 23) {
    return std::nullopt;
  }

  Zone z;
  z.tz = zone ? zone : attnLocalZone();
  if (!g.zoneName.empty()) {
    if (AttnZone named = attnLoadZone(g.zoneName)) z.tz = named;
  } else {
    for (const auto& e : kLimitZones)
      if (e.abbr == abbr) {
        z.tz = nullptr;
        z.fixed = std::chrono::hours{e.hours};
      }
  }

  const date::sys_seconds now = toSeconds(nowNs);
  const date::local_days today = std::chrono::floor<date::days>(z.toLocal(now));
  const date::year_month_day ymd{today};
  if (g.month.empty()) {
    auto t = buildDate(z, int(ymd.year()), unsigned(ymd.month()), int(unsigned(ymd.day())),
                       hour, minute);
    if (fromSeconds(t) <= nowNs)
      t = buildDate(z, int(ymd.year()), unsigned(ymd.month()), int(unsigned(ymd.day())) + 1,
                    hour, minute);
    return t;
  }
  const std::string monthWord = lowerText(g.month);
  unsigned month = 0;
  for (const auto& e : kLimitMonths)
    if (e.word == monthWord) month = e.month;
  int day = 0;
  if (month == 0 || !parseInt(g.day, day) || day < 1 || day > 31) return std::nullopt;
  int year = int(ymd.year());
  const bool yearGiven = !g.year.empty();
  if (yearGiven && !parseInt(g.year, year)) return std::nullopt;
  auto t = buildDate(z, year, month, day, hour, minute);
  if (!yearGiven && fromSeconds(t) < nowNs - 24h) t = buildDate(z, year + 1, month, day, hour, minute);
  return t;
}

// The candidate passes when it lies after now and at most 8 days ahead.
std::optional<base::SysTime> accept(base::SysTime t, base::SysTime now) {
  if (t > now && t <= now + 192h) return t;
  return std::nullopt;
}

constexpr std::u32string_view kScreenLeadCut = U"\u23BF \u2514\u2502*\u00B7\u2022";
constexpr std::u32string_view kMenuLeadCut = U" \t\u2502\u2503|";

}  // namespace

std::string stripTerm(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  const std::size_t n = in.size();
  std::size_t i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(in[i]);
    if (b == 0x1b) {
      if (i + 1 >= n) break;  // a lone ESC at the end
      const char k = in[i + 1];
      if (k == '[') {
        std::size_t j = i + 2;
        while (j < n && !(in[j] >= 0x40 && in[j] <= 0x7e)) ++j;
        i = j + 1;  // past the final byte, or past the end when none came
        continue;
      }
      if (k == ']' || k == '^' || k == '_' || k == 'P') {
        std::size_t j = i + 2;
        for (;;) {
          if (j >= n) break;
          if (in[j] == 0x07) { ++j; break; }
          if (in[j] == 0x1b && j + 1 < n && in[j + 1] == '\\') { j += 2; break; }
          ++j;
        }
        i = j;
        continue;
      }
      if (k == '(' || k == ')') {
        i = std::min(n, i + 3);
        continue;
      }
      i += 2;
      continue;
    }
    if (b == '\n' || b == '\r' || b == '\t' || b >= 32) out.push_back(static_cast<char>(b));
    ++i;
  }
  // A carriage return keeps only the text written after it.
  std::string result;
  result.reserve(out.size());
  bool first = true;
  for (std::string_view line : splitLines(out)) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::size_t cr = line.rfind('\r'); cr != std::string_view::npos) line.remove_prefix(cr + 1);
    if (!first) result.push_back('\n');
    first = false;
    result.append(line);
  }
  return result;
}

std::vector<std::string> lastLines(std::string_view out, int n) {
  std::vector<std::string> taken;
  if (n <= 0) return taken;
  const std::string text = stripTerm(out);
  const auto lines = splitLines(text);
  for (auto it = lines.rbegin(); it != lines.rend() && static_cast<int>(taken.size()) < n; ++it) {
    if (trimSpace(*it).empty()) continue;
    taken.emplace_back(trimRightBlanks(*it));
  }
  return {taken.rbegin(), taken.rend()};
}

std::string lastLinesText(std::string_view out, int n) {
  std::string joined;
  for (const auto& l : lastLines(out, n)) {
    if (!joined.empty()) joined.push_back('\n');
    joined += l;
  }
  return joined;
}

bool containsAnyOf(std::string_view text, const std::vector<std::string_view>& entries) {
  for (auto e : entries)
    if (text.find(e) != std::string_view::npos) return true;
  return false;
}

std::string PromptKind(std::string_view out) {
  const auto lines = lastLines(out, 6);
  if (lines.empty()) return "";
  std::string joined;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) joined.push_back('\n');
    joined += lines[i];
  }
  if (containsAnyOf(lowerText(joined), kPermissionMarkers)) return "permission";
  const std::string lowered = lowerText(lines.back());
  const std::string_view q = trimSpace(lowered);
  if (containsAnyOf(q, kQuestionMarkers)) return "question";
  if (q.ends_with('?') && base::runeCount(q) > 3) return "question";
  return "";
}

AttnScreenSig attnScreen(std::string_view out) {
  AttnScreenSig sig;
  for (const auto& line : lastLines(out, 8)) {
    const std::string lowered = lowerText(line);
    if (containsAnyOf(lowered, kBusyMarkers)) {
      sig.busy = true;
      continue;
    }
    std::string_view rest = trimLeftChars(trimSpace(lowered), kScreenLeadCut);
    if (rest.starts_with("tip:")) continue;
    bool afterLetter = false;
    while (!rest.empty()) {
      auto d = base::decodeRune(rest);
      if (d.rune == '\n') break;
      if (u_isalpha(static_cast<UChar32>(d.rune))) {
        sig.text.append(rest.substr(0, d.width));
        afterLetter = true;
      } else if (afterLetter) {
        sig.text.push_back(' ');
        afterLetter = false;
      }
      rest.remove_prefix(d.width);
    }
    sig.text.push_back('\n');
  }
  return sig;
}

bool attnScreenMenu(std::string_view out) {
  int numbered = 0;
  for (const auto& line : lastLines(out, 8)) {
    if (containsAnyOf(lowerText(line), kMenuMarkers)) return true;
    if (RE2::PartialMatch(line, patterns().numbered)) {
      std::string_view rest = trimLeftChars(line, kMenuLeadCut);
      if (rest.starts_with("❯") || rest.starts_with(">") || rest.starts_with("›") ||
          rest.starts_with("▶"))
        return true;
      ++numbered;
    }
  }
  return numbered > 1;
}

bool attnScreenNoKeys(std::string_view out) {
  return attnScreenMenu(out) || !PromptKind(out).empty();
}

bool attnLimitLine(std::string_view lower) {
  if (containsAnyOf(lower, kLimitExclusions)) return false;
  if (containsAnyOf(lower, kLimitInclusions)) return true;
  if (lower.find("limit") == std::string_view::npos) return false;
  return containsAnyOf(lower, kHitPhrases);
}

bool attnLimitSelfResumes(std::string_view text) {
  return lowerText(text).find("continues automatically") != std::string::npos;
}

AttnZone attnLoadZone(std::string_view name) {
  if (name.empty()) return nullptr;
  try {
    return date::locate_zone(name);
  } catch (...) {
    return nullptr;
  }
}

AttnZone attnLocalZone() {
  // TZ names the local zone when it is set (with or without a leading ':').
  if (const char* tz = std::getenv("TZ"); tz && *tz) {
    std::string_view name = tz;
    if (name.front() == ':') name.remove_prefix(1);
    if (AttnZone z = attnLoadZone(name)) return z;
  }
  try {
    return date::current_zone();
  } catch (...) {
  }
  if (AttnZone z = attnLoadZone("UTC")) return z;
  return nullptr;  // no database at all: treated as UTC by the readers
}

AttnLimitResult AttnLimit(std::string_view text, base::SysTime now, AttnZone zone) {
  AttnLimitResult r;
  for (std::string_view line : splitLines(text)) {
    if (attnLimitLine(lowerText(line))) {
      r.found = true;
      r.reset = attnLimitUntil(text, now, zone);
      return r;
    }
  }
  return r;
}

std::optional<base::SysTime> attnLimitUntil(std::string_view text, base::SysTime now,
                                            AttnZone zone) {
  const Patterns& p = patterns();
  if (!zone) zone = attnLocalZone();

  // An epoch marker: "|" and ten digits of Unix seconds.
  std::string digits;
  if (RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), p.epoch, &digits)) {
    std::int64_t secs = 0;
    if (!parseInt(digits, secs)) return std::nullopt;
    return accept(fromSeconds(date::sys_seconds{seconds{secs}}), now);
  }

  // A relative time: "resets in 2h 30m".
  std::string rel;
  bool relMatched = false;
  forEachMatch(p.relative, text, [&](const std::vector<re2::StringPiece>& g) {
    relMatched = true;
    rel = groupText(g[1]);
    return true;
  });
  if (relMatched) {
    constexpr double kMaxNs = 9.0e18;
    double sum = 0;
    bool bad = false;
    forEachMatch(p.durationPart, rel, [&](const std::vector<re2::StringPiece>& g) {
      const std::string num = groupText(g[1]);
      char* end = nullptr;
      const double v = std::strtod(num.c_str(), &end);
      if (end != num.c_str() + num.size()) {
        bad = true;
        return true;
      }
      const char u = g[2].empty() ? 's' : static_cast<char>(g[2][0] | 0x20);
      const double unit = u == 'd' ? 86400e9 : u == 'h' ? 3600e9 : u == 'm' ? 60e9 : 1e9;
      double part = v * unit;
      if (part > kMaxNs) part = kMaxNs;
      sum += static_cast<double>(static_cast<std::int64_t>(part));  // whole nanoseconds
      return false;
    });
    if (bad) return std::nullopt;
    if (sum > 0) {
      if (sum > 192.0 * 3600e9) return std::nullopt;  // beyond the 8-day window
      return accept(now + std::chrono::nanoseconds{static_cast<std::int64_t>(sum)}, now);
    }
  }

  // A clock time: the first match that reads as one.
  std::optional<base::SysTime> found;
  forEachMatch(p.clock, text, [&](const std::vector<re2::StringPiece>& g) {
    AttnClockGroups cg{groupText(g[1]), groupText(g[2]), groupText(g[3]), groupText(g[4]),
                       groupText(g[5]), groupText(g[6]), groupText(g[7]), groupText(g[8])};
    if (auto t = clockOf(cg, now, zone)) {
      found = fromSeconds(*t);
      return true;
    }
    return false;
  });
  if (found) return accept(*found, now);
  return std::nullopt;
}

std::optional<base::SysTime> attnClockOf(const AttnClockGroups& g, base::SysTime now,
                                         AttnZone zone) {
  auto t = clockOf(g, now, zone);
  if (!t) return std::nullopt;
  return fromSeconds(*t);
}

}  // namespace mossgate::termhost
