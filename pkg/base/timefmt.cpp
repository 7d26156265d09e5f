#include "pkg/base/timefmt.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>

namespace mossgate::base {

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::string_view kRFC3339Layout = "2006-01-02T15:04:05Z07:00";

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool leapYear(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

unsigned daysIn(unsigned month, std::int64_t year) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && leapYear(year)) return 29;
  return kDays[month - 1];
}

std::string format(SysTime t, std::chrono::minutes offset, bool nanos) {
  const std::int64_t ns = t.time_since_epoch().count();
  const std::int64_t sec = floorDiv(ns, kNanosPerSecond);
  std::int64_t frac = ns % kNanosPerSecond;  // not ns - sec * 1e9, which can overflow
  if (frac < 0) frac += kNanosPerSecond;
  const std::int64_t local = sec + offset.count() * 60;
  const std::int64_t days = floorDiv(local, 86400);
  const std::int64_t sod = local - days * 86400;
  const Civil c = civilFromDays(days);

  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lld",
                        static_cast<long long>(c.year), c.month, c.day,
                        static_cast<long long>(sod / 3600), static_cast<long long>(sod / 60 % 60),
                        static_cast<long long>(sod % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (nanos && frac != 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", static_cast<long long>(frac));
    std::string_view f(buf, static_cast<std::size_t>(n));
    while (f.back() == '0') f.remove_suffix(1);
    out += f;
  }
  if (offset.count() == 0) {
    out += 'Z';
  } else {
    const long long m = offset.count() < 0 ? -static_cast<long long>(offset.count()) : offset.count();
    n = std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", offset.count() < 0 ? '-' : '+', m / 60, m % 60);
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The time package's own quoting in error texts: ASCII printable characters as they
// are (with \" and \\), every other byte as \xNN.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------------
// RFC 3339 reading

class RFC3339Reader {
 public:
  explicit RFC3339Reader(std::string_view text) : text_(text), rest_(text) {}

  // Reads the text as Go's general parser reads the RFC 3339 layout, then applies the
  // stricter checks Go adds for RFC 3339 (two-digit hour, "." before the fraction,
  // offsets below 24 hours and 60 minutes), each reported as Go reports it.
  std::expected<SysTime, std::string> run() {
    std::optional<int> year, month, day, hour, minute, second;
    if (!(year = digits(4))) return cannotParse("2006");
    if (!literal('-')) return cannotParse("-");
    if (!(month = digits(2))) return cannotParse("01");
    if (*month < 1 || *month > 12) return outOfRange("month");
    if (!literal('-')) return cannotParse("-");
    if (!(day = digits(2))) return cannotParse("02");
    if (*day > 31) return outOfRange("day");
    if (!literal('T')) return cannotParse("T");
    const std::string_view hourText = rest_;
    const bool shortHour = rest_.size() >= 2 && isDigit(rest_[0]) && !isDigit(rest_[1]);
    if (!(hour = digits(shortHour ? 1 : 2))) return cannotParse("15");
    if (*hour > 23) return outOfRange("hour");
    if (!literal(':')) return cannotParse(":");
    if (!(minute = digits(2))) return cannotParse("04");
    if (*minute > 59) return outOfRange("minute");
    if (!literal(':')) return cannotParse(":");
    if (!(second = digits(2))) return cannotParse("05");
    if (*second > 59) return outOfRange("second");

    // An optional fraction of any length; digits past the ninth are ignored.
    std::int64_t nanos = 0;
    bool commaFraction = false;
    if (rest_.size() >= 2 && (rest_[0] == '.' || rest_[0] == ',') && isDigit(rest_[1])) {
      commaFraction = rest_[0] == ',';
      std::size_t i = 1;
      int used = 0;
      for (; i < rest_.size() && isDigit(rest_[i]); ++i) {
        if (used < 9) {
          nanos = nanos * 10 + (rest_[i] - '0');
          ++used;
        }
      }
      for (; used < 9; ++used) nanos *= 10;
      rest_.remove_prefix(i);
    }

    std::int64_t offsetSeconds = 0;
    std::string_view zoneText;
    if (!rest_.empty() && rest_[0] == 'Z') {
      rest_.remove_prefix(1);
    } else {
      if (rest_.size() < 6 || (rest_[0] != '+' && rest_[0] != '-') || !isDigit(rest_[1]) ||
          !isDigit(rest_[2]) || rest_[3] != ':' || !isDigit(rest_[4]) || !isDigit(rest_[5])) {
        return cannotParse("Z07:00");
      }
      const int oh = (rest_[1] - '0') * 10 + (rest_[2] - '0');
      const int om = (rest_[4] - '0') * 10 + (rest_[5] - '0');
      if (om > 60) return outOfRange("time zone offset minute");
      if (oh > 24) return outOfRange("time zone offset hour");
      offsetSeconds = (oh * 60 + om) * 60;
      if (rest_[0] == '-') offsetSeconds = -offsetSeconds;
      zoneText = rest_.substr(0, 6);
      rest_.remove_prefix(6);
    }
    if (!rest_.empty()) return fail(": extra text: " + timeQuote(rest_), false);
    if (*day < 1 || static_cast<unsigned>(*day) > daysIn(static_cast<unsigned>(*month), *year)) {
      return outOfRange("day");
    }

    // The RFC 3339 checks.
    if (shortHour) return cannotParseElem(hourText.substr(0, 1), "15");
    if (commaFraction) return cannotParseElem(",", ".");
    if (!zoneText.empty()) {
      if ((zoneText[1] - '0') * 10 + (zoneText[2] - '0') >= 24) {
        return fail(": timezone hour out of range", false);
      }
      if ((zoneText[4] - '0') * 10 + (zoneText[5] - '0') >= 60) {
        return fail(": timezone minute out of range", false);
      }
    }

    const std::int64_t days = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offsetSeconds;
    const __int128 ns = static_cast<__int128>(secs) * kNanosPerSecond + nanos;
    if (ns < std::numeric_limits<std::int64_t>::min() || ns > std::numeric_limits<std::int64_t>::max()) {
      return fail(": time out of range", false);
    }
    return SysTime(std::chrono::nanoseconds(static_cast<std::int64_t>(ns)));
  }

 private:
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

  std::optional<int> digits(std::size_t n) {
    if (rest_.size() < n) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
      if (!isDigit(rest_[i])) return std::nullopt;
      v = v * 10 + (rest_[i] - '0');
    }
    rest_.remove_prefix(n);
    return v;
  }

  bool literal(char c) {
    if (rest_.empty() || rest_[0] != c) return false;
    rest_.remove_prefix(1);
    return true;
  }

  // "parsing time "<text>" as "<layout>": cannot parse "<rest>" as "<element>"".
  std::unexpected<std::string> cannotParse(std::string_view element) const {
    return cannotParseElem(rest_, element);
  }
  std::unexpected<std::string> cannotParseElem(std::string_view valueElem, std::string_view element) const {
    return std::unexpected("parsing time " + timeQuote(text_) + " as " + timeQuote(kRFC3339Layout) +
                           ": cannot parse " + timeQuote(valueElem) + " as " + timeQuote(element));
  }
  std::unexpected<std::string> outOfRange(std::string_view what) const {
    return fail(": " + std::string(what) + " out of range", false);
  }
  // "parsing time "<text>"<message>", or with the layout when withLayout is set.
  std::unexpected<std::string> fail(std::string message, bool withLayout) const {
    std::string out = "parsing time " + timeQuote(text_);
    if (withLayout) out += " as " + timeQuote(kRFC3339Layout);
    return std::unexpected(out + message);
  }

  std::string_view text_;
  std::string_view rest_;
};

// ---------------------------------------------------------------------------------
// Durations

// Writes the fraction of v with prec digits, trailing zeros dropped, before position w
// of buf, and returns v without those digits.
std::uint64_t fmtFrac(char* buf, std::size_t& w, std::uint64_t v, int prec) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const std::uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void fmtInt(char* buf, std::size_t& w, std::uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

std::unexpected<std::string> invalidDuration(std::string_view orig) {
  return std::unexpected("time: invalid duration " + timeQuote(orig));
}

}  // namespace

std::string formatRFC3339(SysTime t, std::chrono::minutes offset) { return format(t, offset, false); }

std::string formatRFC3339Nano(SysTime t, std::chrono::minutes offset) { return format(t, offset, true); }

std::expected<SysTime, std::string> parseRFC3339(std::string_view text) { return RFC3339Reader(text).run(); }

std::string formatDuration(std::chrono::nanoseconds d) {
  char buf[32];
  std::size_t w = sizeof buf;
  const std::int64_t n = d.count();
  const bool neg = n < 0;
  std::uint64_t u = static_cast<std::uint64_t>(n);
  if (neg) u = 0 - u;

  if (u < static_cast<std::uint64_t>(kNanosPerSecond)) {
    // Below a second: one unit with a fraction, "1.5ms".
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';  // U+00B5 MICRO SIGN in UTF-8
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmtFrac(buf, w, u, prec);
    fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = fmtFrac(buf, w, u, 9);
    fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::expected<std::chrono::nanoseconds, std::string> parseDuration(std::string_view text) {
  // [-+]?([0-9]*(\.[0-9]*)?[a-z]+)+
  const std::string_view orig = text;
  std::string_view s = text;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalidDuration(orig);

  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    std::uint64_t v = 0, f = 0;  // value = v + f/scale
    double scale = 1;
    if (!(s[0] == '.' || isDigit(s[0]))) return invalidDuration(orig);

    // Integer part.
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kLimit / 10) return invalidDuration(orig);
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kLimit) return invalidDuration(orig);
    }
    const bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction: digits beyond what fits are ignored.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      i = 0;
      for (; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        const std::uint64_t y = f * 10 + static_cast<std::uint64_t>(s[i] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalidDuration(orig);

    // Unit.
    i = 0;
    while (i < s.size() && s[i] != '.' && !isDigit(s[i])) ++i;
    if (i == 0) return std::unexpected("time: missing unit in duration " + timeQuote(orig));
    const std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    std::uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;  // µs: micro sign or Greek mu
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000;
    else if (u == "m") unit = 60ull * 1000000000;
    else if (u == "h") unit = 3600ull * 1000000000;
    else return std::unexpected("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig));

    if (v > kLimit / unit) return invalidDuration(orig);
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalidDuration(orig);
    }
    d += v;
    if (d > kLimit) return invalidDuration(orig);
  }
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - d));
  if (d > kLimit - 1) return invalidDuration(orig);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(d));
}

std::int64_t unixMillis(SysTime t) { return floorDiv(t.time_since_epoch().count(), 1'000'000); }

SysTime fromUnixMillis(std::int64_t ms) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min() / 1'000'000;
  if (ms > kMax) ms = kMax;
  if (ms < kMin) ms = kMin;
  return SysTime(std::chrono::nanoseconds(ms * 1'000'000));
}

}  // namespace mossgate::base
