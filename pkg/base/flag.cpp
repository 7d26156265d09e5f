#include "pkg/base/flag.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "pkg/base/quote.h"
#include "pkg/base/timefmt.h"

namespace mossgate::base {

namespace {

constexpr std::string_view kParseError = "parse error";
constexpr std::string_view kRangeError = "value out of range";

// Go's underscoreOK: an underscore only between digits, or between a base prefix and a
// digit.
bool underscoreOK(std::string_view s) {
  char saw = '^';  // '^' start, '0' digit or prefix, '_' underscore, '!' other
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x' || c == 'o' || c == 'b') {
      hex = c == 'x';
      i = 2;
      saw = '0';
    }
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    char lower = static_cast<char>(c | 0x20);
    if ((c >= '0' && c <= '9') || (hex && lower >= 'a' && lower <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// Digits of s in the given base (underscores skipped) into v; false on a bad digit or
// on overflow of 64 bits (overflow sets *overflow).
bool readDigits(std::string_view s, int base, std::uint64_t* v, bool* overflow) {
  if (s.empty()) return false;
  std::uint64_t acc = 0;
  bool any = false;
  for (char c : s) {
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return false;
    if (d >= base) return false;
    any = true;
    if (acc > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                  static_cast<std::uint64_t>(base)) {
      *overflow = true;
      acc = std::numeric_limits<std::uint64_t>::max();
      continue;  // keep checking the syntax, as Go does
    }
    acc = acc * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  *v = acc;
  return any;
}

// Unsigned magnitude of a base-0 literal without sign: "" or an error word.
std::string_view parseMagnitude(std::string_view s, std::uint64_t* v, bool* overflow) {
  if (s.empty()) return kParseError;
  int base = 10;
  std::string_view digits = s;
  if (s[0] == '0') {
    if (s.size() >= 3 && (s[1] | 0x20) == 'x') {
      base = 16, digits = s.substr(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'o') {
      base = 8, digits = s.substr(2);
    } else if (s.size() >= 3 && (s[1] | 0x20) == 'b') {
      base = 2, digits = s.substr(2);
    } else if (s.size() >= 2) {
      base = 8, digits = s.substr(1);
    }
  }
  if (s.find('_') != std::string_view::npos && !underscoreOK(s)) return kParseError;
  if (!readDigits(digits, base, v, overflow)) return kParseError;
  return {};
}

// Go's strconv.FormatFloat(f, 'g', -1, 64).
std::string formatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "-1.2345e+06" (shortest round trip)
  std::string sign;
  if (sci[0] == '-') {
    sign = "-";
    sci.erase(0, 1);
  }
  auto e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::atoi(sci.c_str() + e + 1);
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  int nd = static_cast<int>(digits.size());
  int dp = exp + 1;
  std::string out;
  // The shortest form uses %e when the exponent is below -4 or at least 6.
  const int eprec = 6;
  if (exp < -4 || exp >= eprec) {
    out = digits.substr(0, 1);
    if (nd > 1) out += "." + digits.substr(1);
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    out += eb;
  } else if (dp <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-dp), '0') + digits;
  } else if (dp >= nd) {
    out = digits + std::string(static_cast<std::size_t>(dp - nd), '0');
  } else {
    out = digits.substr(0, static_cast<std::size_t>(dp)) + "." + digits.substr(static_cast<std::size_t>(dp));
  }
  return sign + out;
}

std::string parseFloat(std::string_view s, double* out) {
  if (s.empty()) return std::string(kParseError);
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') body.remove_prefix(1);
  std::string lower;
  for (char c : body) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lower == "inf" || lower == "infinity") {
    *out = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    return {};
  }
  if (lower == "nan") {
    *out = std::numeric_limits<double>::quiet_NaN();
    return {};
  }
  if (lower.empty()) return std::string(kParseError);
  // Go syntax: decimal with optional fraction and exponent, or hexadecimal with a
  // mandatory p exponent; underscores only between digits.
  bool hex = lower.size() > 2 && lower[0] == '0' && lower[1] == 'x';
  if (s.find('_') != std::string_view::npos && !underscoreOK(s)) return std::string(kParseError);
  std::string clean;
  for (char c : s)
    if (c != '_') clean += c;
  for (char c : clean) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-' ||
              (hex ? ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') || (c | 0x20) == 'x' || (c | 0x20) == 'p'
                   : (c | 0x20) == 'e');
    if (!ok) return std::string(kParseError);
  }
  if (hex && lower.find('p') == std::string::npos) return std::string(kParseError);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::string(kParseError);
  if (errno == ERANGE && std::isinf(v)) {
    *out = v;
    return std::string(kRangeError);
  }
  *out = v;
  return {};
}

void writeStderr(std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); }

}  // namespace

std::optional<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

std::string parseInt(std::string_view s, int bits, std::int64_t* out) {
  if (s.empty()) return std::string(kParseError);
  bool neg = false;
  std::string_view body = s;
  if (body[0] == '+' || body[0] == '-') {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  std::uint64_t mag = 0;
  bool overflow = false;
  if (auto err = parseMagnitude(body, &mag, &overflow); !err.empty()) return std::string(err);
  std::uint64_t limit = std::uint64_t{1} << (bits - 1);  // magnitude of the minimum
  if (overflow || (!neg && mag >= limit) || (neg && mag > limit)) {
    *out = neg ? -static_cast<std::int64_t>(limit - 1) - 1 : static_cast<std::int64_t>(limit - 1);
    return std::string(kRangeError);
  }
  *out = neg ? static_cast<std::int64_t>(0 - mag) : static_cast<std::int64_t>(mag);
  return {};
}

std::string parseUint(std::string_view s, int bits, std::uint64_t* out) {
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::string(kParseError);
  std::uint64_t mag = 0;
  bool overflow = false;
  if (auto err = parseMagnitude(s, &mag, &overflow); !err.empty()) return std::string(err);
  std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max()
                                 : (std::uint64_t{1} << bits) - 1;
  if (overflow || mag > max) {
    *out = max;
    return std::string(kRangeError);
  }
  *out = mag;
  return {};
}

FlagSet::FlagSet(std::string name, ErrorHandling handling)
    : name_(std::move(name)), handling_(handling), out_(writeStderr) {}

FlagSet::~FlagSet() = default;

void FlagSet::print(std::string_view text) const { out_(text); }

void FlagSet::define(Flag f) {
  if (formal_.count(f.name)) {
    std::string msg = name_.empty() ? "flag redefined: " + f.name
                                    : name_ + " flag redefined: " + f.name;
    writeStderr(msg + "\n");
    std::abort();
  }
  std::string key = f.name;
  formal_.emplace(std::move(key), std::move(f));
}

void FlagSet::boolVar(bool* p, std::string name, bool def, std::string usage) {
  *p = def;
  define({std::move(name), std::move(usage), def ? "true" : "false", Kind::Bool,
          [p](std::string_view v) -> std::string {
            auto b = parseBool(v);
            if (!b) return std::string(kParseError);
            *p = *b;
            return {};
          },
          [p] { return std::string(*p ? "true" : "false"); }});
}

void FlagSet::stringVar(std::string* p, std::string name, std::string def, std::string usage) {
  *p = def;
  define({std::move(name), std::move(usage), std::move(def), Kind::String,
          [p](std::string_view v) -> std::string {
            *p = std::string(v);
            return {};
          },
          [p] { return *p; }});
}

void FlagSet::intVar(int* p, std::string name, int def, std::string usage) {
  *p = def;
  define({std::move(name), std::move(usage), std::to_string(def), Kind::Int,
          [p](std::string_view v) -> std::string {
            std::int64_t x = 0;
            auto err = parseInt(v, 8 * sizeof(int), &x);
            if (!err.empty()) return err;
            *p = static_cast<int>(x);
            return {};
          },
          [p] { return std::to_string(*p); }});
}

void FlagSet::int64Var(std::int64_t* p, std::string name, std::int64_t def, std::string usage) {
  *p = def;
  define({std::move(name), std::move(usage), std::to_string(def), Kind::Int64,
          [p](std::string_view v) -> std::string {
            std::int64_t x = 0;
            auto err = parseInt(v, 64, &x);
            if (!err.empty()) return err;
            *p = x;
            return {};
          },
          [p] { return std::to_string(*p); }});
}

void FlagSet::uint64Var(std::uint64_t* p, std::string name, std::uint64_t def, std::string usage) {
  *p = def;
  define({std::move(name), std::move(usage), std::to_string(def), Kind::Uint64,
          [p](std::string_view v) -> std::string {
            std::uint64_t x = 0;
            auto err = parseUint(v, 64, &x);
            if (!err.empty()) return err;
            *p = x;
            return {};
          },
          [p] { return std::to_string(*p); }});
}

void FlagSet::floatVar(double* p, std::string name, double def, std::string usage) {
  *p = def;
  define({std::move(name), std::move(usage), formatFloat(def), Kind::Float,
          [p](std::string_view v) -> std::string {
            double x = 0;
            auto err = parseFloat(v, &x);
            if (!err.empty()) return err;
            *p = x;
            return {};
          },
          [p] { return formatFloat(*p); }});
}

void FlagSet::durationVar(std::chrono::nanoseconds* p, std::string name,
                          std::chrono::nanoseconds def, std::string usage) {
  *p = def;
  define({std::move(name), std::move(usage), formatDuration(def), Kind::Duration,
          [p](std::string_view v) -> std::string {
            auto d = parseDuration(v);
            if (!d) return std::string(kParseError);
            *p = *d;
            return {};
          },
          [p] { return formatDuration(*p); }});
}

void FlagSet::func(std::string name, std::string usage, SetFn fn) {
  define({std::move(name), std::move(usage), "", Kind::Func, std::move(fn), [] { return std::string(); }});
}

void FlagSet::boolFunc(std::string name, std::string usage, SetFn fn) {
  define({std::move(name), std::move(usage), "", Kind::BoolFunc, std::move(fn),
          [] { return std::string(); }});
}

std::string FlagSet::set(std::string_view name, std::string_view value) {
  auto it = formal_.find(std::string(name));
  if (it == formal_.end()) return "no such flag -" + std::string(name);
  std::string err = it->second.set(value);
  if (!err.empty()) return err;
  actual_[it->first] = true;
  return {};
}

FlagSet::Error FlagSet::fail(std::string message) {
  out_(message + "\n");
  usage();
  return Error{false, std::move(message)};
}

std::expected<bool, FlagSet::Error> FlagSet::parseOne() {
  if (args_.empty()) return false;
  const std::string s = args_.front();
  if (s.size() < 2 || s[0] != '-') return false;
  std::size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {  // "--" ends the flags
      args_.erase(args_.begin());
      return false;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=')
    return std::unexpected(fail("bad flag syntax: " + s));

  args_.erase(args_.begin());
  bool hasValue = false;
  std::string value;
  if (auto eq = name.find('=', 1); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    hasValue = true;
  }
  auto it = formal_.find(name);
  if (it == formal_.end()) {
    if (name == "help" || name == "h") {
      usage();
      return std::unexpected(Error{true, "flag: help requested"});
    }
    return std::unexpected(fail("flag provided but not defined: -" + name));
  }
  Flag& flag = it->second;
  if (flag.kind == Kind::Bool || flag.kind == Kind::BoolFunc) {
    if (hasValue) {
      if (auto err = flag.set(value); !err.empty())
        return std::unexpected(
            fail("invalid boolean value " + quote(value) + " for -" + name + ": " + err));
    } else {
      if (auto err = flag.set("true"); !err.empty())
        return std::unexpected(fail("invalid boolean flag " + name + ": " + err));
    }
  } else {
    if (!hasValue && !args_.empty()) {
      value = args_.front();
      args_.erase(args_.begin());
      hasValue = true;
    }
    if (!hasValue) return std::unexpected(fail("flag needs an argument: -" + name));
    if (auto err = flag.set(value); !err.empty())
      return std::unexpected(
          fail("invalid value " + quote(value) + " for flag -" + name + ": " + err));
  }
  actual_[name] = true;
  return true;
}

std::expected<void, FlagSet::Error> FlagSet::parse(std::span<const std::string> args) {
  parsed_ = true;
  args_.assign(args.begin(), args.end());
  for (;;) {
    auto r = parseOne();
    if (r && *r) continue;
    if (r) return {};
    if (handling_ == ErrorHandling::ExitOnError) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::exit(r.error().help ? 0 : 2);
    }
    return std::unexpected(std::move(r.error()));
  }
}

std::string FlagSet::defaults() const {
  std::string out;
  for (const auto& [name, flag] : formal_) {
    std::string b = "  -" + name;
    // The value's name: a back-quoted word of the usage, else the type's name.
    std::string usage = flag.usage;
    std::string valueName;
    bool found = false;
    if (auto i = usage.find('`'); i != std::string::npos) {
      if (auto j = usage.find('`', i + 1); j != std::string::npos) {
        valueName = usage.substr(i + 1, j - i - 1);
        usage = usage.substr(0, i) + valueName + usage.substr(j + 1);
        found = true;
      }
    }
    if (!found) {
      switch (flag.kind) {
        case Kind::Bool:
        case Kind::BoolFunc: valueName = ""; break;
        case Kind::Duration: valueName = "duration"; break;
        case Kind::Float: valueName = "float"; break;
        case Kind::Int:
        case Kind::Int64: valueName = "int"; break;
        case Kind::String: valueName = "string"; break;
        case Kind::Uint64: valueName = "uint"; break;
        case Kind::Func: valueName = "value"; break;
      }
    }
    if (!valueName.empty()) b += " " + valueName;
    // One-letter flags without a value name keep their usage on the same line.
    if (b.size() <= 4) b += "\t";
    else b += "\n    \t";
    for (char c : usage) {
      if (c == '\n') b += "\n    \t";
      else b += c;
    }
    std::string zero;
    switch (flag.kind) {
      case Kind::Bool: zero = "false"; break;
      case Kind::Duration: zero = "0s"; break;
      case Kind::Int:
      case Kind::Int64:
      case Kind::Uint64:
      case Kind::Float: zero = "0"; break;
      default: zero = ""; break;
    }
    if (flag.defValue != zero) {
      if (flag.kind == Kind::String) b += " (default " + quote(flag.defValue) + ")";
      else b += " (default " + flag.defValue + ")";
    }
    out += b + "\n";
  }
  return out;
}

void FlagSet::printDefaults() const { out_(defaults()); }

void FlagSet::usage() const {
  if (usage_) {
    usage_();
    return;
  }
  out_(name_.empty() ? std::string("Usage:\n") : "Usage of " + name_ + ":\n");
  printDefaults();
}

}  // namespace mossgate::base
