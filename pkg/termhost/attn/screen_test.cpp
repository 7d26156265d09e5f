#include "pkg/termhost/attn/screen.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <cstdlib>
#include <string>

#include <date/tz.h>

#include "pkg/base/timefmt.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using namespace std::chrono_literals;

base::SysTime at(const char* rfc3339) {
  auto t = base::parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(base::SysTime{});
}

std::string show(const std::optional<base::SysTime>& t) {
  return t ? base::formatRFC3339Nano(*t) : std::string("none");
}

// What GNU date says a wall-clock text is, in seconds since the epoch, under TZ=zone.
std::int64_t gnuDate(const std::string& zone, const std::string& wall) {
  std::string cmd = "TZ='" + zone + "' date -d '" + wall + "' +%s 2>/dev/null";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) return -1;
  char buf[64] = {};
  std::string out;
  while (std::fgets(buf, sizeof buf, f)) out += buf;
  ::pclose(f);
  return out.empty() ? -1 : std::strtoll(out.c_str(), nullptr, 10);
}

TEST(StripTerm, Sequences) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1b[31mred\x1b[0m plain \x1b[1;38;5;200mbold\x1b[m", "red plain bold"},
      {"\x1b]0;my title\x07" "after", "after"},
      {"\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\", "link"},
      {"\x1bPdcs stuff\x1b\\ok", "ok"},
      {"abc\rxy", "xy"},
      {"line\r\n", "line\n"},
      {"a\r\r\nb", "a\nb"},
      {"text\x1b", "text"},
      {"x\x1b[12", "x"},            // unfinished CSI drops the rest
      {"x\x1b]0;unterminated", "x"},  // unfinished string drops the rest
      {"\x1b(Bkeep\x1b)0", "keep"},
      {"\x1b" "7saved\x1b" "8", "saved"},
      {"bell\x07 nul\x01\x02 del\x7f", "bell nul del\x7f"},
      {"tab\there", "tab\there"},
      {"caf\xc3\xa9 ❯ 1. Yes", "caf\xc3\xa9 ❯ 1. Yes"},
      {"\xff\xfe raw", "\xff\xfe raw"},
  };
  for (const auto& c : cases) EXPECT_EQ(stripTerm(c.in), c.want) << c.in;
}

std::string runOut(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// What a real terminal shows: the bytes are written into a tmux pane and read back with
// capture-pane. Lines lose their trailing blanks and trailing empty lines, as a screen
// does not keep them.
TEST(StripTerm, AgreesWithTmuxPane) {
  if (std::system("command -v tmux >/dev/null 2>&1") != 0) GTEST_SKIP() << "tmux not installed";
  testsupport::TempDir dir;
  const std::string input =
      "\x1b[31mred\x1b[0m and \x1b[1;38;5;200mbold\x1b[m text\r\n"
      "\x1b]0;window title\x07" "after title\r\n"
      "\x1b]2;st title\x1b\\after st\r\n"
      "abc\rxyz\r\n"
      "\x1b(Bcharset\r\n"
      "bell\x07 here\r\n"
      "caf\xc3\xa9 \xe2\x9d\xaf 1. Yes\r\n"
      "END";
  std::ofstream(dir / "in.bin", std::ios::binary) << input;
  const std::string tmux = "tmux -S '" + (dir / "sock").string() + "' -f /dev/null";
  ASSERT_EQ(std::system((tmux + " new-session -d -x 120 -y 30 \"stty -echo; printf '\\033[H\\033[2J'; cat '" +
                         (dir / "in.bin").string() + "'; sleep 60\"")
                            .c_str()),
            0);
  std::string shown;
  for (int i = 0; i < 100; ++i) {
    shown = runOut(tmux + " capture-pane -p 2>/dev/null");
    if (shown.find("END") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  (void)std::system((tmux + " kill-server 2>/dev/null").c_str());
  auto screen = [](const std::string& text) {
    std::vector<std::string> lines;
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t nl = text.find('\n', pos);
      if (nl == std::string::npos) nl = text.size();
      std::string l = text.substr(pos, nl - pos);
      while (!l.empty() && l.back() == ' ') l.pop_back();
      lines.push_back(l);
      pos = nl + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    while (!lines.empty() && lines.front().empty()) lines.erase(lines.begin());
    return lines;
  };
  auto want = screen(shown);
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(want.back(), "END") << shown;
  EXPECT_EQ(screen(stripTerm(input)), want) << shown;
}

TEST(LastLines, TakesLastNonBlankLinesInOrder) {
  std::string tail;
  for (int i = 0; i < 10; ++i) tail += (i % 2 == 0 ? "text" + std::to_string(i) + " \t" : std::string(" \t")) + "\n";
  // Lines text0, blank, text2, blank, ..., text8, blank.
  auto got = lastLines(tail, 6);
  std::vector<std::string> want = {"text0", "text2", "text4", "text6", "text8"};
  EXPECT_EQ(got, want);
  std::string more;
  for (int i = 0; i < 10; ++i) more += "line" + std::to_string(i) + "\n\n";
  got = lastLines(more, 6);
  want = {"line4", "line5", "line6", "line7", "line8", "line9"};
  EXPECT_EQ(got, want);
  EXPECT_EQ(lastLinesText(more, 2), "line8\nline9");
  EXPECT_TRUE(lastLines("\n \n\t\n", 6).empty());
  EXPECT_TRUE(lastLines("abc", 0).empty());
  // Non-breaking spaces count as blank; trailing ones of a kept line stay (only blanks
  // and tabs are trimmed at the end).
  EXPECT_EQ(lastLines("a\xc2\xa0\n\xc2\xa0\n", 6), std::vector<std::string>{"a\xc2\xa0"});
}

TEST(PromptKind, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"working...\n", ""},
      {"abc?\n", "question"},                   // four characters ending in ?
      {"ab?\n", ""},                            // three is too short
      {"éé?\n", ""},                           // three characters, five bytes
      {"éééé?\n", "question"},
      {"Continue?\n", "question"},
      {"  Press ENTER to go on  \n", "question"},
      {"Password:\n", "question"},
      {"Do you want to run this?\n more\n", "permission"},
      {"\x1b[1m❯ 1. Yes\x1b[0m\n  2. No\n", "permission"},
      {"Apply patch (y/n)\n", "permission"},
      {"Continue?\n\x1b[2mstatus line\x1b[0m\n", ""},  // only the last line is a question
      {"approve\n1\n2\n3\n4\n5\n6\n", ""},           // beyond the last six lines
      {"approve\n1\n2\n3\n4\n5\n", "permission"},
  };
  for (const auto& c : cases) EXPECT_EQ(PromptKind(c.in), c.want) << c.in;
}

TEST(AttnScreen, SignatureIgnoresDigitsBusyAndTips) {
  auto a = attnScreen("Thinking… (12s · 1.2k tokens)\nesc to interrupt\n");
  auto b = attnScreen("Thinking… (47s · 3.9k tokens)\nesc to interrupt\n");
  EXPECT_EQ(a.text, b.text);
  EXPECT_TRUE(a.busy);
  EXPECT_EQ(a.text, "thinking s k tokens \n");

  struct Case {
    std::string in, want;
    bool busy;
  } cases[] = {
      {"Hello, World!\n", "hello world \n", false},
      {"  ⎿ └ • Tip: use /help\nReal line\n", "real line\n", false},
      {"* Reading file.txt\n", "reading file txt\n", false},
      {"42 items\n", "items\n", false},
      {"ÉCOLE 3\n", "école \n", false},
      {"Ctrl+C to interrupt\n", "", true},
      {"", "", false},
  };
  for (const auto& c : cases) {
    auto s = attnScreen(c.in);
    EXPECT_EQ(s.text, c.want) << c.in;
    EXPECT_EQ(s.busy, c.busy) << c.in;
  }
}

TEST(AttnScreenMenu, Table) {
  struct Case {
    std::string in;
    bool menu;
  } cases[] = {
      {"1. First\n2. Second\n", true},      // two numbered lines
      {"1. Only one\n", false},
      {"│ ❯ 1. Yes\n", true},               // pointer after a box bar
      {"┃ > 2) Maybe\n", true},
      {"(1) First\n(2) Second\n", true},    // "(" before the number is allowed
      {"Would you like tea\n", true},       // marker
      {"Select an option:\n", true},
      {"version 1.2 is out\n", false},
      {"10. ten\nplain\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(attnScreenMenu(c.in), c.menu) << c.in;
  EXPECT_TRUE(attnScreenNoKeys("Continue?\n"));
  EXPECT_TRUE(attnScreenNoKeys("1. a\n2. b\n"));
  EXPECT_FALSE(attnScreenNoKeys("Done. Waiting for input\n"));
}

TEST(AttnLimitLine, Table) {
  struct Case {
    std::string line;
    bool want;
  } cases[] = {
      {"you're approaching your usage limit", false},
      {"usage limit reached", true},
      {"you've hit your limit", true},
      {"you\u2019ve hit your limit · resets 5pm", true},
      {"you have hit your weekly limit", true},
      {"you've hit your quota", false},  // no "limit"
      {"limit", false},
      {"rate limited, usage limit reached", false},  // exclusions win
      {"claude pro workspace is out of credits", true},
      {"you've used 90% of your session limit", false},
  };
  for (const auto& c : cases) EXPECT_EQ(attnLimitLine(c.line), c.want) << c.line;
  EXPECT_TRUE(attnLimitSelfResumes("It Continues Automatically after reset"));
  EXPECT_FALSE(attnLimitSelfResumes("resume by hand"));
}

TEST(AttnLimit, EpochMarker) {
  const auto now = at("2025-06-01T12:00:00Z");
  const auto secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  auto text = [&](std::int64_t s) { return "Claude usage limit reached|" + std::to_string(s); };
  auto r = AttnLimit(text(secs + 3600), now, attnLoadZone("UTC"));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(show(r.reset), "2025-06-01T13:00:00Z");
  r = AttnLimit(text(secs + 9 * 86400), now, attnLoadZone("UTC"));
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.reset);
  r = AttnLimit(text(secs - 60), now, attnLoadZone("UTC"));
  EXPECT_TRUE(r.found);
  EXPECT_FALSE(r.reset);
  r = AttnLimit("all good|" + std::to_string(secs + 3600), now, attnLoadZone("UTC"));
  EXPECT_FALSE(r.found);
  EXPECT_FALSE(r.reset);
  // The reset time is read from the whole text, not only the limit line.
  r = AttnLimit("Usage limit reached.\nIt resets in 2h.", now, attnLoadZone("UTC"));
  EXPECT_TRUE(r.found);
  EXPECT_EQ(show(r.reset), "2025-06-01T14:00:00Z");
}

TEST(AttnLimitUntil, RelativeTimes) {
  const auto now = at("2025-06-01T12:00:00Z");
  const auto utc = attnLoadZone("UTC");
  struct Case {
    std::string text;
    std::chrono::nanoseconds after;  // 0: none
  } cases[] = {
      {"resets in 2h 30m", 9000s},
      {"try again in 1.5 hours", 5400s},
      {"Retry in 45 seconds", 45s},
      {"available again in 1 day, 2 hours and 3 minutes", 93780s},
      {"back in 90 mins", 5400s},
      {"resets in 9 days", 0s},          // beyond 8 days
      {"resets in 0s", 0s},              // not positive, no clock either
      {"resets in 0.0000000001s", 0s},   // cut to whole nanoseconds: zero
      {"RESETS IN 2H", 7200s},
  };
  for (const auto& c : cases) {
    auto got = attnLimitUntil(c.text, now, utc);
    if (c.after == 0s) {
      EXPECT_FALSE(got) << c.text << " " << show(got);
    } else {
      EXPECT_EQ(show(got), show(now + c.after)) << c.text;
    }
  }
}

TEST(AttnClock, NotClockTimes) {
  const auto now = at("2025-06-01T12:00:00Z");
  for (const char* text : {"resets 5", "resets 13pm", "resets 0am", "resets 24:00",
                           "resets 7:60", "resets Jan 32 9am", "resets Jan 0 9am"}) {
    EXPECT_FALSE(attnLimitUntil(text, now, attnLoadZone("UTC"))) << text;
  }
  AttnClockGroups g;
  g.hour = "5";
  EXPECT_FALSE(attnClockOf(g, now, attnLoadZone("UTC")));
}

// Reset clock times against GNU date under TZ=.
TEST(AttnClock, AgreesWithGnuDate) {
  struct Case {
    const char* now;     // the current instant
    const char* zone;    // the zone passed in (the local zone of the reader)
    const char* text;
    const char* gnuZone; // the zone GNU date reads wall in
    const char* wall;    // the wall time GNU date should give; "" for none
  } cases[] = {
      {"2024-06-01T12:00:00Z", "UTC", "resets 5pm (America/New_York)", "America/New_York",
       "2024-06-01 17:00"},
      {"2024-06-01T22:00:00Z", "UTC", "resets 5pm (America/New_York)", "America/New_York",
       "2024-06-02 17:00"},  // 6pm in New York: tomorrow
      {"2024-06-01T12:00:00Z", "Europe/Berlin", "resets 5pm PST", "UTC", "2024-06-02 01:00"},
      {"2024-06-01T12:00:00Z", "Europe/Berlin", "resets 5pm pdt", "UTC", "2024-06-02 00:00"},
      {"2024-06-01T16:00:00Z", "UTC", "resets at 17:00", "UTC", "2024-06-01 17:00"},
      {"2024-06-01T18:00:00Z", "UTC", "resets at 17:00", "UTC", "2024-06-02 17:00"},
      // Across the spring-forward change: now is EST, the reset is EDT.
      {"2024-03-09T20:00:00Z", "America/New_York", "resets Mar 10, 9am", "America/New_York",
       "2024-03-10 09:00"},
      // Across the fall-back change, given in parentheses with the month and a year.
      {"2024-11-02T20:00:00Z", "UTC", "limit resets Nov 3rd, 2024 at 10:30 am (America/New_York)",
       "America/New_York", "2024-11-03 10:30"},
      // Seen on 28 December: January of the next year.
      {"2025-12-28T10:00:00Z", "America/New_York", "resets Jan 3, 9am", "America/New_York",
       "2026-01-03 09:00"},
      {"2025-12-30T10:00:00Z", "America/New_York", "resets Jan 3, 9am", "America/New_York",
       "2026-01-03 09:00"},
      {"2025-12-28T10:00:00Z", "Asia/Tokyo", "resets Jan 3, 9am", "Asia/Tokyo",
       "2026-01-03 09:00"},
      // 27 February of a year that is not a leap year: Feb 30 rolls over to 2 March.
      {"2025-02-27T12:00:00Z", "UTC", "resets Feb 30 1pm", "UTC", "2025-03-02 13:00"},
      {"2025-06-01T12:00:00Z", "Europe/London", "Resets Sept. 5 at 3 p.m.", "", ""},  // 96 days: none
      {"2025-06-01T12:00:00Z", "Europe/London", "try again at 3:15pm (Nowhere/Zone)",
       "Europe/London", "2025-06-01 15:15"},  // unknown zone: the reader's
      {"2025-06-01T12:00:00Z", "Asia/Kolkata", "available 9:30", "Asia/Kolkata",
       "2025-06-02 09:30"},
  };
  for (const auto& c : cases) {
    auto now = at(c.now);
    auto got = attnLimitUntil(c.text, now, attnLoadZone(c.zone));
    const std::string wall = c.wall;
    if (wall.empty()) {
      EXPECT_FALSE(got) << c.text << " got " << show(got);
      continue;
    }
    std::int64_t want = gnuDate(c.gnuZone, wall);
    ASSERT_GT(want, 0) << "GNU date failed on " << wall;
    ASSERT_TRUE(got) << c.text << " at " << c.now;
    EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*got).time_since_epoch().count(), want)
        << c.text << " at " << c.now << " got " << show(got);
  }
}

TEST(AttnClock, DayAfterEndOfYearRollsAndPastDatesMoveAYear) {
  // "Jan 3" seen on 28 December (more than a day after, once read in this year) moves to
  // the next year, without an explicit year only.
  const auto now = at("2025-12-28T10:00:00Z");
  AttnClockGroups g{"jan", "3", "", "9", "", "am", "", ""};
  EXPECT_EQ(show(attnClockOf(g, now, attnLoadZone("UTC"))), "2026-01-03T09:00:00Z");
  g.year = "2025";
  EXPECT_EQ(show(attnClockOf(g, now, attnLoadZone("UTC"))), "2025-01-03T09:00:00Z");
  // Yesterday stays (within 24 hours), and then fails the window test.
  AttnClockGroups y{"dec", "27", "", "11", "", "am", "", ""};
  EXPECT_EQ(show(attnClockOf(y, now, attnLoadZone("UTC"))), "2025-12-27T11:00:00Z");
  EXPECT_FALSE(attnLimitUntil("resets Dec 27 11am", now, attnLoadZone("UTC")));
}

TEST(AttnClock, LocalZoneFollowsTZ) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "Asia/Tokyo", 1);
  auto got = attnLimitUntil("resets 9am", at("2025-06-01T12:00:00Z"), nullptr);
  if (old) ::setenv("TZ", saved.c_str(), 1); else ::unsetenv("TZ");
  EXPECT_EQ(show(got), "2025-06-02T00:00:00Z");
}

TEST(AttnLimit, FuzzLikeInputsDoNotCrash) {
  const auto now = at("2025-06-01T12:00:00Z");
  for (std::string s : {std::string("usage limit reached resets Feb 29 9999 9am"),
                        std::string("usage limit reached|99999999999"),
                        std::string("resets in 99999999999999999999 days"),
                        std::string("resets 1 jan 1 0000 12am"),
                        std::string("\xff\xfe usage limit reached \x1b["),
                        std::string(100000, '9')}) {
    (void)AttnLimit(s, now, nullptr);
    (void)PromptKind(s);
    (void)attnScreen(s);
    (void)attnScreenMenu(s);
  }
}

}  // namespace
}  // namespace mossgate::termhost
