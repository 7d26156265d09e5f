// Readers of an agent's screen: the output tail of a terminal session turned into the
// answers that supervision needs. Is a permission prompt or a question showing; is a
// numbered menu showing; is the agent visibly busy; did the screen change in a way that
// means progress; does the text report a usage limit, and when does that limit reset.
//
// Every function is pure (text in, answer out; the current time and a time zone are the
// only other inputs), thread-safe, and accepts any bytes without throwing. Marker tables
// are matched as plain substrings of the lower-cased text. Time zones come from the
// system's tz database; a zone that cannot be loaded falls back as documented below.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/timefmt.h"

namespace date {
class time_zone;
}

namespace mossgate::termhost {

// Terminal output without control sequences: CSI sequences, string sequences (OSC, PM,
// APC, DCS up to BEL or ESC \), charset selections and other two-byte escapes are
// dropped, so are control bytes other than LF, CR and TAB. A carriage return inside a
// line keeps only the text after it (what it overwrote is gone); one line per output
// line.
std::string stripTerm(std::string_view out);

// The last n lines of stripTerm(out) that are not blank, top to bottom, with trailing
// blanks and tabs removed.
std::vector<std::string> lastLines(std::string_view out, int n);
// lastLines joined with "\n": the signature of a heuristic prompt.
std::string lastLinesText(std::string_view out, int n);

// "permission" when a permission marker shows in the last 6 lines; "question" when the
// last line holds a question marker or ends with "?" and has more than 3 characters;
// else empty.
std::string PromptKind(std::string_view out);

// Whether text contains any of the entries.
bool containsAnyOf(std::string_view text, const std::vector<std::string_view>& entries);

// The progress signature of the screen: the letters of the last 8 lines (lower-cased,
// each run of non-letters after a letter as one blank, one line per line), leaving out
// lines with a busy marker and "tip:" lines. Digits never count, so clocks and counters
// are not progress.
struct AttnScreenSig {
  std::string text;
  bool busy = false;  // a busy marker ("esc to interrupt", ...) shows
};
AttnScreenSig attnScreen(std::string_view out);

// A numbered menu is on the screen: a menu marker shows, one numbered option line has a
// pointer in front of it, or more than one numbered option line shows.
bool attnScreenMenu(std::string_view out);

// A menu or a prompt shows (attnScreenMenu, or a non-empty PromptKind), so keys such as
// "continue" or a bare Enter must not be typed into the screen now.
bool attnScreenNoKeys(std::string_view out);

// Whether one lower-cased line reports a usage limit that has been hit.
bool attnLimitLine(std::string_view lowerLine);

// Whether the text says the agent continues by itself once the limit resets.
bool attnLimitSelfResumes(std::string_view text);

// A time zone for the reset-time readers: nullptr means the local zone.
using AttnZone = const date::time_zone*;

// The local zone of the tz database (UTC when it cannot be determined).
AttnZone attnLocalZone();
// The zone of that name, or nullptr when the database has none.
AttnZone attnLoadZone(std::string_view name);

struct AttnLimitResult {
  bool found = false;                   // a line of the text reports a usage limit
  std::optional<base::SysTime> reset;   // when it resets; none when the text does not say
};

// Whether any line of text reports a usage limit; when it does, the reset time read from
// the whole text (attnLimitUntil).
AttnLimitResult AttnLimit(std::string_view text, base::SysTime now, AttnZone zone = nullptr);

// The reset time the text gives: an epoch marker "|<10 digits>", else a relative time
// ("resets in 2h 30m"), else the first clock time ("resets 5pm (America/New_York)",
// "resets Jan 3, 9am"). The first rule that matches decides: its time must be later
// than now and at most 8 days ahead, else there is none.
std::optional<base::SysTime> attnLimitUntil(std::string_view text, base::SysTime now,
                                            AttnZone zone = nullptr);

// The groups of one reset-clock match (month word, day, year, hour, minutes, am/pm, zone
// name, zone abbreviation); empty for a group that did not take part.
struct AttnClockGroups {
  std::string month, day, year, hour, minutes, ampm, zoneName, abbr;
};
// The instant one reset-clock match names, seen from now; none when it is not a clock
// time (a bare number, minutes above 59, an hour out of range, a day outside 1..31).
std::optional<base::SysTime> attnClockOf(const AttnClockGroups& g, base::SysTime now,
                                         AttnZone zone = nullptr);

}  // namespace mossgate::termhost
