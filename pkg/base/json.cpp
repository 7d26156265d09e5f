#include "pkg/base/json.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <memory>
#include <unordered_map>

#include <unicode/uchar.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pkg/base/base64.h"
#include "pkg/base/utf8.h"

namespace mossgate::base {

std::optional<char> jsonShortEscape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return std::nullopt;
  }
}

namespace {

// Deeper nesting is refused rather than risking the stack of any later recursive user
// of the value; the same limit as Go's decoder.
constexpr std::size_t kMaxDepth = 10000;

// ---------------------------------------------------------------------------------
// Reading

// The offset of the first byte at or after from that is not plain string text (a
// control character, a byte of 0x80 or above, '"' or '\\'), or s.size(). Sixteen bytes
// at a time where the machine allows: strings of megabytes (base64 payloads) are common.
std::size_t plainRunEnd(std::string_view s, std::size_t from) {
  std::size_t i = from;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    // As signed bytes, both the control characters and the bytes from 0x80 are below 0x20.
    const __m128i stop = _mm_or_si128(_mm_cmplt_epi8(v, space),
                                      _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (const int mask = _mm_movemask_epi8(stop)) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  for (; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
  }
  return i;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::expected<Json, std::string> run() {
    // Containers under construction, innermost last. For objects, key holds the name of
    // the member whose value is being read.
    struct Frame {
      Json value;
      std::string key;
      // Positions of the members by name, built once an object grows large, so that
      // reading an object with many members stays linear.
      std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
    };
    std::vector<Frame> stack;

    for (;;) {
      // A value starts here.
      skipSpace();
      if (atEnd()) return unexpectedEnd();
      Json done;
      const char c = s_[pos_];
      if (c == '{' || c == '[') {
        if (stack.size() >= kMaxDepth) return fail("json: exceeded max depth");
        ++pos_;
        stack.push_back({c == '{' ? Json::object() : Json::array(), {}, nullptr});
        skipSpace();
        if (atEnd()) return unexpectedEnd();
        const char close = c == '{' ? '}' : ']';
        if (s_[pos_] == close) {
          ++pos_;
          done = std::move(stack.back().value);
          stack.pop_back();
        } else if (c == '{') {
          if (auto err = readKey(stack.back().key)) return std::unexpected(*err);
          continue;
        } else {
          continue;
        }
      } else if (c == '"') {
        std::string str;
        if (auto err = readString(str)) return std::unexpected(*err);
        done = std::move(str);
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        auto num = readNumber();
        if (!num) return std::unexpected(num.error());
        done = std::move(*num);
      } else if (c == 't') {
        if (auto err = readLiteral("true")) return std::unexpected(*err);
        done = true;
      } else if (c == 'f') {
        if (auto err = readLiteral("false")) return std::unexpected(*err);
        done = false;
      } else if (c == 'n') {
        if (auto err = readLiteral("null")) return std::unexpected(*err);
        done = nullptr;
      } else {
        return syntaxError();
      }

      // Hand the finished value to its container, closing containers as they end.
      for (;;) {
        if (stack.empty()) {
          skipSpace();
          if (!atEnd()) return syntaxError();
          return done;
        }
        Frame& top = stack.back();
        const bool isObject = top.value.is_object();
        if (isObject) {
          addMember(top.value.get_ref<Json::object_t&>(), top.index, std::move(top.key), std::move(done));
          top.key.clear();
        } else {
          top.value.push_back(std::move(done));
        }
        skipSpace();
        if (atEnd()) return unexpectedEnd();
        const char next = s_[pos_];
        if (next == ',') {
          ++pos_;
          if (isObject) {
            skipSpace();
            if (auto err = readKey(top.key)) return std::unexpected(*err);
          }
          break;  // read the next value
        }
        if (next == (isObject ? '}' : ']')) {
          ++pos_;
          done = std::move(top.value);
          stack.pop_back();
          continue;
        }
        return syntaxError();
      }
    }
  }

 private:
  using Index = std::unordered_map<std::string, std::size_t>;

  // A repeated name keeps its first position and takes the last value.
  static void addMember(Json::object_t& members, std::unique_ptr<Index>& index, std::string key, Json value) {
    constexpr std::size_t kIndexFrom = 32;
    if (index) {
      auto [it, added] = index->try_emplace(key, members.size());
      if (!added) {
        (members.begin() + static_cast<std::ptrdiff_t>(it->second))->second = std::move(value);
        return;
      }
    } else {
      for (auto& m : members) {
        if (m.first == key) {
          m.second = std::move(value);
          return;
        }
      }
      if (members.size() + 1 >= kIndexFrom) {
        index = std::make_unique<Index>();
        for (std::size_t i = 0; i < members.size(); ++i) {
          index->emplace((members.begin() + static_cast<std::ptrdiff_t>(i))->first, i);
        }
        index->emplace(key, members.size());
      }
    }
    // Appended directly: the map's own insertion would search the members again.
    members.Json::object_t::Container::emplace_back(std::move(key), std::move(value));
  }

  bool atEnd() const { return pos_ >= s_.size(); }

  void skipSpace() {
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  static std::unexpected<std::string> fail(std::string msg) { return std::unexpected(std::move(msg)); }
  static std::unexpected<std::string> unexpectedEnd() {
    return std::unexpected(std::string("json: unexpected end of input"));
  }
  // The offset counts the bytes read up to and including the offending one.
  std::unexpected<std::string> syntaxError() const {
    return std::unexpected("json: syntax error at offset " + std::to_string(pos_ + 1));
  }

  std::optional<std::string> readLiteral(std::string_view word) {
    for (char want : word) {
      if (atEnd()) return unexpectedEnd().error();
      if (s_[pos_] != want) return syntaxError().error();
      ++pos_;
    }
    return std::nullopt;
  }

  // An object member name and its colon; leaves pos_ before the value.
  std::optional<std::string> readKey(std::string& key) {
    if (atEnd()) return unexpectedEnd().error();
    if (s_[pos_] != '"') return syntaxError().error();
    key.clear();
    if (auto err = readString(key)) return err;
    skipSpace();
    if (atEnd()) return unexpectedEnd().error();
    if (s_[pos_] != ':') return syntaxError().error();
    ++pos_;
    return std::nullopt;
  }

  // Four hex digits at p, or -1.
  int hex4(std::size_t p) const {
    if (p + 4 > s_.size()) return -1;
    int v = 0;
    for (std::size_t i = p; i < p + 4; ++i) {
      const char c = s_[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return -1;
      v = v * 16 + d;
    }
    return v;
  }

  // A string starting at the opening quote. Invalid UTF-8 bytes become U+FFFD, one per
  // byte; escaped surrogates that do not form a pair become U+FFFD.
  std::optional<std::string> readString(std::string& out) {
    ++pos_;  // opening quote
    for (;;) {
      if (atEnd()) return unexpectedEnd().error();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') {
        ++pos_;
        return std::nullopt;
      }
      if (c < 0x20) return syntaxError().error();
      if (c < 0x80 && c != '\\') {
        // Copy a run of plain ASCII at once.
        const std::size_t end = plainRunEnd(s_, pos_ + 1);
        out.append(s_.substr(pos_, end - pos_));
        pos_ = end;
        continue;
      }
      if (c >= 0x80) {
        const DecodedRune d = decodeRune(s_.substr(pos_));
        if (d.rune == kRuneError && d.width == 1) appendRune(out, kRuneError);
        else out.append(s_.substr(pos_, d.width));
        pos_ += d.width;
        continue;
      }
      // Escape.
      ++pos_;
      if (atEnd()) return unexpectedEnd().error();
      const char e = s_[pos_];
      switch (e) {
        case 'u': {
          const int r = hex4(pos_ + 1);
          if (r < 0) {
            // Point at the first byte that is not a hex digit.
            std::size_t p = pos_ + 1;
            while (p < s_.size() && p < pos_ + 5 && std::isxdigit(static_cast<unsigned char>(s_[p]))) ++p;
            pos_ = p;
            return atEnd() ? unexpectedEnd().error() : syntaxError().error();
          }
          pos_ += 4;
          char32_t rune = static_cast<char32_t>(r);
          if (rune >= 0xD800 && rune <= 0xDFFF) {
            rune = kRuneError;
            if (r <= 0xDBFF && pos_ + 2 < s_.size() && s_[pos_ + 1] == '\\' && s_[pos_ + 2] == 'u') {
              const int low = hex4(pos_ + 3);
              if (low >= 0xDC00 && low <= 0xDFFF) {
                rune = 0x10000 + ((static_cast<char32_t>(r) - 0xD800) << 10) +
                       (static_cast<char32_t>(low) - 0xDC00);
                pos_ += 6;
              }
            }
          }
          appendRune(out, rune);
          break;
        }
        default:
          if (const auto c = jsonShortEscape(e)) {
            out.push_back(*c);
            break;
          }
          return syntaxError().error();
      }
      ++pos_;
    }
  }

  std::expected<Json, std::string> readNumber() {
    const std::size_t start = pos_;
    auto digit = [&] { return !atEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    bool negative = false;
    if (s_[pos_] == '-') {
      negative = true;
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!digit()) return syntaxError();
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    bool integer = true;
    if (!atEnd() && s_[pos_] == '.') {
      integer = false;
      ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!digit()) return syntaxError();
      while (digit()) ++pos_;
    }
    if (!atEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integer = false;
      ++pos_;
      if (!atEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (atEnd()) return unexpectedEnd();
      if (!digit()) return syntaxError();
      while (digit()) ++pos_;
    }
    const std::string_view text = s_.substr(start, pos_ - start);
    const char* first = text.data();
    const char* last = text.data() + text.size();
    if (integer) {
      if (negative) {
        std::int64_t v = 0;
        if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) {
          // "-0" stays a negative zero, which only a double can hold, so that it is
          // written back as "-0".
          return v == 0 ? Json(-0.0) : Json(v);
        }
      } else {
        std::uint64_t v = 0;
        if (auto [p, ec] = std::from_chars(first, last, v); ec == std::errc() && p == last) return Json(v);
      }
    }
    double d = 0;
    auto [p, ec] = std::from_chars(first, last, d);
    if (ec == std::errc::result_out_of_range) {
      // Underflow rounds to zero or a subnormal, overflow is an error: let strtod in the
      // C locale tell them apart.
      static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
      const std::string copy(text);
      d = strtod_l(copy.c_str(), nullptr, cLocale);
    } else if (ec != std::errc() || p != last) {
      return syntaxError();
    }
    if (!std::isfinite(d)) return fail("json: number " + std::string(text) + " out of range");
    return Json(d);
  }

  std::string_view s_;
  std::size_t pos_ = 0;
};

// ---------------------------------------------------------------------------------
// Writing

constexpr char kHex[] = "0123456789abcdef";

// Go's encoder: \" \\ \b \f \n \r \t as short escapes (current Go writes \b and \f
// short as well), other control bytes as \u00XX, < > & as \u00XX too unless html is
// false, U+2028 and U+2029 always escaped, each invalid UTF-8 byte as \ufffd; DEL and
// everything else verbatim.
void appendJSONString(std::string& out, std::string_view s, bool html = true) {
  out.push_back('"');
  std::size_t start = 0;
  auto flush = [&](std::size_t i) { out.append(s.substr(start, i - start)); };
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && (!html || (b != '<' && b != '>' && b != '&'))) {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out.push_back(kHex[b >> 4]);
          out.push_back(kHex[b & 0xF]);
      }
      start = ++i;
      continue;
    }
    const DecodedRune d = decodeRune(s.substr(i));
    if (d.rune == kRuneError && d.width == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += "\\u202";
      out.push_back(kHex[d.rune & 0xF]);
      i += d.width;
      start = i;
      continue;
    }
    i += d.width;
  }
  flush(s.size());
  out.push_back('"');
}

// Go's float formatting: the shortest text that reads back as the same double, plain
// decimal unless |f| < 1e-6 or |f| >= 1e21, where the exponent form drops a leading
// zero of a negative exponent ("1e-7", "1e+21"). NaN and infinities, which JSON cannot
// hold, are written as null.
void appendFloat(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  // The shortest digits come from the scientific form: "-d.ddde+XX".
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  if (ec != std::errc()) {
    out += "null";
    return;
  }
  const std::string_view sci(buf, static_cast<std::size_t>(p - buf));
  const std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  const bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  int exp10 = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp10);

  const double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // Exponent form with at least two exponent digits, then "e-07" shortened to "e-7".
    out.append(sci.substr(0, e));
    char ebuf[8];
    const int n = std::snprintf(ebuf, sizeof ebuf, "e%c%02d", exp10 < 0 ? '-' : '+', exp10 < 0 ? -exp10 : exp10);
    std::string_view es(ebuf, static_cast<std::size_t>(n));
    if (es.size() == 4 && es[1] == '-' && es[2] == '0') {
      out.append("e-");
      out.push_back(es[3]);
    } else {
      out.append(es);
    }
    return;
  }
  // Plain decimal form from the same digits, padded with zeros.
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (negative) out.push_back('-');
  if (exp10 >= 0) {
    const auto intDigits = static_cast<std::size_t>(exp10) + 1;
    if (digits.size() <= intDigits) {
      out.append(digits);
      out.append(intDigits - digits.size(), '0');
    } else {
      out.append(digits, 0, intDigits);
      out.push_back('.');
      out.append(digits, intDigits);
    }
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-exp10 - 1), '0');
    out.append(digits);
  }
}

void appendScalar(std::string& out, const Json& v, bool html) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      break;
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      break;
    case Json::value_t::number_float:
      appendFloat(out, v.get<double>());
      break;
    case Json::value_t::string:
      appendJSONString(out, v.get_ref<const std::string&>(), html);
      break;
    case Json::value_t::binary: {
      const auto& bin = v.get_binary();
      if (bin.has_subtype() && bin.subtype() == kRawJSONSubtype) {
        // A raw value is spliced as it stands; an empty one is null, as Go writes an
        // empty json.RawMessage.
        if (bin.empty()) {
          out += "null";
        } else {
          out.append(reinterpret_cast<const char*>(bin.data()), bin.size());
        }
        break;
      }
      // Byte strings travel as standard base64 text, as Go writes []byte.
      appendJSONString(out, encodeBase64(ByteView(bin.data(), bin.size()), Base64::Std));
      break;
    }
    default:
      out += "null";
  }
}

// Writes without recursion so that deeply nested values cannot exhaust the stack.
std::string marshal(const Json& root, std::string_view indent, bool pretty, const MarshalOptions& opts) {
  std::string out;
  struct Frame {
    const Json* container;
    std::size_t next;
    std::vector<std::size_t> order;  // member positions in key order (sortKeys only)
  };
  std::vector<Frame> stack;
  auto newline = [&](std::size_t depth) {
    if (!pretty) return;
    out.push_back('\n');
    for (std::size_t i = 0; i < depth; ++i) out.append(indent);
  };
  auto begin = [&](const Json& v) {
    if (v.is_object() || v.is_array()) {
      if (v.empty()) {
        out += v.is_object() ? "{}" : "[]";
      } else {
        out.push_back(v.is_object() ? '{' : '[');
        Frame f{&v, 0, {}};
        if (opts.sortKeys && v.is_object()) {
          const auto members = v.get_ref<const Json::object_t&>().begin();
          f.order.resize(v.size());
          for (std::size_t i = 0; i < f.order.size(); ++i) f.order[i] = i;
          // std::string compares char by char as unsigned bytes: ascending byte order.
          auto key = [&](std::size_t i) -> const std::string& {
            return (members + static_cast<std::ptrdiff_t>(i))->first;
          };
          std::sort(f.order.begin(), f.order.end(), [&](std::size_t a, std::size_t b) { return key(a) < key(b); });
        }
        stack.push_back(std::move(f));
      }
    } else {
      appendScalar(out, v, opts.escapeHTML);
    }
  };
  begin(root);
  while (!stack.empty()) {
    Frame& top = stack.back();
    const Json& c = *top.container;
    if (top.next == c.size()) {
      const bool isObject = c.is_object();
      stack.pop_back();
      newline(stack.size());
      out.push_back(isObject ? '}' : ']');
      continue;
    }
    if (top.next > 0) out.push_back(',');
    newline(stack.size());
    std::size_t index = top.next++;
    if (c.is_object()) {
      if (!top.order.empty()) index = top.order[index];
      const auto& member = *(c.get_ref<const Json::object_t&>().begin() + static_cast<std::ptrdiff_t>(index));
      appendJSONString(out, member.first, opts.escapeHTML);
      out.push_back(':');
      if (pretty) out.push_back(' ');
      begin(member.second);  // may grow the stack: top is not used afterwards
    } else {
      begin(c[index]);
    }
  }
  return out;
}

// Simple case folding of one character, the equivalence Go's EqualFold uses.
char32_t foldRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + ('a' - 'A') : r;
  return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(r), U_FOLD_CASE_DEFAULT));
}

bool equalFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const DecodedRune ra = decodeRune(a.substr(i));
    const DecodedRune rb = decodeRune(b.substr(j));
    if (ra.rune != rb.rune && foldRune(ra.rune) != foldRune(rb.rune)) return false;
    i += ra.width;
    j += rb.width;
  }
  return i == a.size() && j == b.size();
}

}  // namespace

const char* jsonTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

std::expected<Json, std::string> parseJSON(std::string_view text) { return Parser(text).run(); }

const Json* member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const auto& members = obj.get_ref<const Json::object_t&>();
  for (const auto& m : members) {
    if (m.first == key) return &m.second;
  }
  for (const auto& m : members) {
    if (equalFold(m.first, key)) return &m.second;
  }
  return nullptr;
}

const std::string* stringMember(const Json& obj, std::string_view key) {
  const Json* m = member(obj, key);
  return m && m->is_string() ? m->get_ptr<const std::string*>() : nullptr;
}

std::optional<RawMembers> rawMembers(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  RawMembers out;
  for (auto it = j->begin(); it != j->end(); ++it)
    out[it.key()] = it.value().dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

std::string_view rawMember(const RawMembers& members, std::string_view key) {
  auto it = members.find(std::string(key));
  return it == members.end() ? std::string_view{} : std::string_view(it->second);
}

std::optional<std::int64_t> jsonInt(std::string_view raw) {
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.back()))) raw.remove_suffix(1);
  if (raw.empty() || raw.find_first_of(".eE\"") != std::string_view::npos) return std::nullopt;
  if (raw.front() == '+') return std::nullopt;
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(raw.data(), raw.data() + raw.size(), v, 10);
  if (ec != std::errc() || p != raw.data() + raw.size()) return std::nullopt;
  return v;
}

std::optional<std::string> jsonString(std::string_view raw) {
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  auto j = parseJSON(raw);
  if (!j || !j->is_string()) return std::nullopt;
  return j->get<std::string>();
}

std::string marshalJSON(const Json& value) { return marshal(value, {}, false, {}); }

std::string marshalJSON(const Json& value, const MarshalOptions& opts) { return marshal(value, {}, false, opts); }

std::string jsonNoEscape(const Json& value) { return marshal(value, {}, false, {.escapeHTML = false}); }

void appendJSONText(std::string& out, std::string_view s, bool escapeHTML) { appendJSONString(out, s, escapeHTML); }

std::string marshalIndentJSON(const Json& value, std::string_view indent) {
  return marshal(value, indent, true, {});
}

Json rawJSON(std::string_view text) {
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawJSONSubtype);
}

static const Json::binary_t* rawJSONOf(const Json& v) {
  if (!v.is_binary()) return nullptr;
  const auto& bin = v.get_binary();
  return bin.has_subtype() && bin.subtype() == kRawJSONSubtype ? &bin : nullptr;
}

std::string_view rawJSONText(const Json& v) {
  const Json::binary_t* bin = rawJSONOf(v);
  if (bin == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(bin->data()), bin->size());
}

bool isRawJSON(const Json& v) { return rawJSONOf(v) != nullptr; }

// ---------------------------------------------------------------------------------
// ObjectReader

namespace {

// numericTarget: a number that does not fit a numeric field is named with its text, as
// Go does ("number 1.5").
std::string typeError(const Json& v, std::string_view key, std::string_view type,
                      bool numericTarget = false) {
  std::string what = jsonTypeName(v);
  if (numericTarget && v.is_number()) what += " " + marshalJSON(v);
  return "json: cannot unmarshal " + what + " into field " + std::string(key) + " of type " +
         std::string(type);
}

template <typename T>
std::optional<T> integerOf(const Json& v) {
  // "-0" is read as a negative zero double; as an integer it is 0.
  if (v.is_number_float() && v.get<double>() == 0 && std::signbit(v.get<double>())) return T{0};
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return static_cast<T>(u);
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if constexpr (std::is_signed_v<T>) {
      if (i >= std::numeric_limits<T>::min() && i <= std::numeric_limits<T>::max()) return static_cast<T>(i);
    } else {
      if (i >= 0 && static_cast<std::uint64_t>(i) <= std::numeric_limits<T>::max()) return static_cast<T>(i);
    }
  }
  return std::nullopt;
}

}  // namespace

ObjectReader::ObjectReader(const Json& obj) : obj_(&obj) {
  if (!obj.is_object()) error_ = std::string("json: cannot unmarshal ") + jsonTypeName(obj) + " into object";
}

const Json* ObjectReader::raw(std::string_view key) const { return member(*obj_, key); }

#define MG_READER_PRELUDE(key)              \
  const Json* v = raw(key);                 \
  if (v == nullptr || v->is_null()) return *this

ObjectReader& ObjectReader::get(std::string_view key, std::string& out) {
  MG_READER_PRELUDE(key);
  if (v->is_string()) out = v->get<std::string>();
  else if (error_.empty()) error_ = typeError(*v, key, "string");
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, bool& out) {
  MG_READER_PRELUDE(key);
  if (v->is_boolean()) out = v->get<bool>();
  else if (error_.empty()) error_ = typeError(*v, key, "bool");
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, std::int64_t& out) {
  MG_READER_PRELUDE(key);
  if (auto i = integerOf<std::int64_t>(*v)) out = *i;
  else if (error_.empty()) error_ = typeError(*v, key, "int64", true);
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, std::uint64_t& out) {
  MG_READER_PRELUDE(key);
  if (auto i = integerOf<std::uint64_t>(*v)) out = *i;
  else if (error_.empty()) error_ = typeError(*v, key, "uint64", true);
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, int& out) {
  MG_READER_PRELUDE(key);
  if (auto i = integerOf<int>(*v)) out = *i;
  else if (error_.empty()) error_ = typeError(*v, key, "int", true);
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, std::uint32_t& out) {
  MG_READER_PRELUDE(key);
  if (auto i = integerOf<std::uint32_t>(*v)) out = *i;
  else if (error_.empty()) error_ = typeError(*v, key, "uint32", true);
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, double& out) {
  MG_READER_PRELUDE(key);
  if (v->is_number()) out = v->get<double>();
  else if (error_.empty()) error_ = typeError(*v, key, "float64");
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, std::vector<std::string>& out) {
  MG_READER_PRELUDE(key);
  if (!v->is_array()) {
    if (error_.empty()) error_ = typeError(*v, key, "[]string");
    return *this;
  }
  std::vector<std::string> items;
  items.reserve(v->size());
  for (const Json& e : *v) {
    if (e.is_string()) {
      items.push_back(e.get<std::string>());
    } else if (e.is_null()) {
      items.emplace_back();  // null leaves the element at its zero value
    } else {
      if (error_.empty()) error_ = typeError(e, key, "string");
      return *this;
    }
  }
  out = std::move(items);
  return *this;
}

ObjectReader& ObjectReader::get(std::string_view key, std::optional<Json>& out) {
  MG_READER_PRELUDE(key);
  out = *v;
  return *this;
}

#undef MG_READER_PRELUDE

bool onlyKnownMembers(const Json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return false;
  for (const auto& item : obj.items()) {
    bool known = false;
    for (std::string_view k : keys) known = known || equalFold(item.key(), k);
    if (!known) return false;
  }
  return true;
}

namespace {

// Events of the parser for exactKeys: only one flat object passes; the first event that
// breaks the rules stops the parse.
class ExactKeysSax {
 public:
  explicit ExactKeysSax(std::span<const JsonKey> keys) : keys_(keys), seen_(keys.size(), false) {}

  bool null() { return false; }
  bool boolean(bool) { return value(JsonKind::Bool); }
  bool number_integer(Json::number_integer_t) { return value(JsonKind::Number); }
  bool number_unsigned(Json::number_unsigned_t) { return value(JsonKind::Number); }
  bool number_float(Json::number_float_t, const std::string&) { return value(JsonKind::Number); }
  bool string(std::string&) { return value(JsonKind::String); }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (opened_) return false;  // a nested object, or a second top-level value
    opened_ = true;
    return true;
  }
  bool key(std::string& name) {
    current_ = keys_.size();
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i].name == name) current_ = i;
    if (current_ == keys_.size() || seen_[current_]) return false;
    seen_[current_] = true;
    ++distinct_;
    return true;
  }
  bool end_object() {
    closed_ = true;
    return true;
  }
  bool start_array(std::size_t) { return false; }
  bool end_array() { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  bool closed() const { return closed_; }
  std::size_t distinct() const { return distinct_; }

 private:
  // A value: only as the value of a member just named, of that member's kind.
  bool value(JsonKind kind) {
    if (!opened_ || closed_ || current_ >= keys_.size() || keys_[current_].kind != kind) return false;
    current_ = keys_.size();
    return true;
  }

  std::span<const JsonKey> keys_;
  std::vector<bool> seen_;
  std::size_t current_ = 0;
  std::size_t distinct_ = 0;
  bool opened_ = false;
  bool closed_ = false;
};

}  // namespace

bool exactKeys(std::string_view text, std::span<const JsonKey> keys, bool allRequired) {
  ExactKeysSax sax(keys);
  bool ok = false;
  try {
    // Strict: after the object only white space may follow.
    ok = Json::sax_parse(text, &sax, Json::input_format_t::json, true);
  } catch (...) {
    return false;
  }
  if (!ok || !sax.closed()) return false;
  return !allRequired || sax.distinct() == keys.size();
}

}  // namespace mossgate::base
