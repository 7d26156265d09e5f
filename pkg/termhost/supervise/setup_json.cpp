#include "pkg/termhost/supervise/setup_json.h"

#include <algorithm>

#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"

namespace mossgate::termhost {

// ---- values ---------------------------------------------------------------------------

const ojVal* ojObj::get(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &vals[i];
  }
  return nullptr;
}

ojVal* ojObj::get(std::string_view key) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return &vals[i];
  }
  return nullptr;
}

void ojObj::set(std::string_view key, ojVal v) {
  if (ojVal* old = get(key)) {
    *old = std::move(v);
    return;
  }
  keys.emplace_back(key);
  vals.push_back(std::move(v));
}

void ojObj::del(std::string_view key) {
  auto it = std::find(keys.begin(), keys.end(), key);
  if (it == keys.end()) return;
  vals.erase(vals.begin() + (it - keys.begin()));
  keys.erase(it);
}

bool ojObj::operator==(const ojObj& o) const { return keys == o.keys && vals == o.vals; }

// ---- parsing --------------------------------------------------------------------------

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
using base::hexValue;
using base::isDigit;

// The four hexadecimal digits at s[0..4) as a number, or -1.
int hex4(std::string_view s) {
  if (s.size() < 4) return -1;
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    int h = hexValue(s[static_cast<std::size_t>(i)]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A character of the text for an error message: 'x', or the quoted character when it is
// not printable ASCII.
std::string quoteChar(std::string_view rest) {
  const char c = rest.front();
  if (c == '\'') return "'\\''";
  if (c >= 0x20 && c < 0x7f) return std::string("'") + c + "'";
  const auto r = base::decodeRune(rest);
  std::string q = base::quote(rest.substr(0, r.width));
  q.front() = '\'';
  q.back() = '\'';
  return q;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::expected<ojVal, std::string> parseDocument() {
    ojVal v;
    skipSpace();
    if (!value(v, 0)) return std::unexpected(std::move(err_));
    skipSpace();
    if (pos_ != s_.size()) return std::unexpected(std::string("trailing data"));
    return v;
  }

 private:
  void skipSpace() {
    while (pos_ < s_.size() && isSpace(s_[pos_])) ++pos_;
  }

  bool fail(std::string msg) {
    err_ = std::move(msg);
    return false;
  }
  bool eof() { return fail("unexpected end of JSON input"); }
  bool invalid(std::string_view context) {
    return fail("invalid character " + quoteChar(s_.substr(pos_)) + " " + std::string(context));
  }

  bool value(ojVal& out, int depth) {
    if (pos_ >= s_.size()) return eof();
    switch (s_[pos_]) {
      case '{': return object(out, depth + 1);
      case '[': return array(out, depth + 1);
      case '"': {
        std::string str;
        if (!string(str)) return false;
        out = ojVal(std::move(str));
        return true;
      }
      case '}':
      case ']': return fail("unexpected delimiter");
      case 't': return literal(out, "true", ojVal(true));
      case 'f': return literal(out, "false", ojVal(false));
      case 'n': return literal(out, "null", ojVal());
      default:
        if (s_[pos_] == '-' || isDigit(s_[pos_])) return number(out);
        return invalid("looking for beginning of value");
    }
  }

  bool literal(ojVal& out, std::string_view word, ojVal v) {
    for (std::size_t i = 0; i < word.size(); ++i) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != word[i]) {
        if (i == 0) return invalid("looking for beginning of value");
        return invalid("in literal " + std::string(word) + " (expecting '" + word[i] + "')");
      }
      ++pos_;
    }
    out = std::move(v);
    return true;
  }

  bool number(ojVal& out) {
    const std::size_t start = pos_;
    if (s_[pos_] == '-') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return invalid("in numeric literal");
    }
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return invalid("after decimal point in numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (pos_ >= s_.size()) return eof();
      if (!isDigit(s_[pos_])) return invalid("in exponent of numeric literal");
      while (pos_ < s_.size() && isDigit(s_[pos_])) ++pos_;
    }
    out = ojVal(ojNum{std::string(s_.substr(start, pos_ - start))});
    return true;
  }

  // Reads a string literal starting at its opening quote into out (decoded, valid UTF-8).
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    for (;;) {
      // Copy the run of bytes that need no decoding in one go.
      std::size_t run = pos_;
      while (run < s_.size()) {
        const auto b = static_cast<unsigned char>(s_[run]);
        if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
        ++run;
      }
      out.append(s_.data() + pos_, run - pos_);
      pos_ = run;
      if (pos_ >= s_.size()) return eof();
      const auto b = static_cast<unsigned char>(s_[pos_]);
      if (b == '"') {
        ++pos_;
        return true;
      }
      if (b < 0x20) return invalid("in string literal");
      if (b >= 0x80) {
        const auto r = base::decodeRune(s_.substr(pos_));
        if (r.rune == base::kRuneError && r.width == 1) {
          base::appendRune(out, base::kRuneError);
        } else {
          out.append(s_.data() + pos_, r.width);
        }
        pos_ += r.width;
        continue;
      }
      // A backslash escape.
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      const char e = s_[pos_];
      switch (e) {
        case 'u': {
          int cp = 0;
          if (!hexEscape(cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 7 <= s_.size() && s_.substr(pos_ + 1, 2) == "\\u") {
            const int lo = hex4(s_.substr(pos_ + 3));
            if (lo >= 0xDC00 && lo <= 0xDFFF) {
              pos_ += 6;
              appendCodePoint(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
          }
          appendCodePoint(out, cp);  // a lone surrogate becomes U+FFFD
          break;
        }
        default:
          if (const auto c = base::jsonShortEscape(e)) {
            out.push_back(*c);
            break;
          }
          return invalid("in string escape code");
      }
      ++pos_;
    }
  }

  // Reads the four digits after "\u" (pos_ is at the 'u'), leaving pos_ on the last one.
  bool hexEscape(int& cp) {
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      ++pos_;
      if (pos_ >= s_.size()) return eof();
      const int h = hexValue(s_[pos_]);
      if (h < 0) return invalid("in \\u hexadecimal character escape");
      cp = cp * 16 + h;
    }
    return true;
  }

  static void appendCodePoint(std::string& out, int cp) {
    base::appendRune(out, static_cast<char32_t>(cp));
  }

  bool object(ojVal& out, int depth) {
    if (depth > kOjMaxDepth) return fail("exceeded max depth");
    ++pos_;  // '{'
    ojObj obj;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      out = ojVal(std::move(obj));
      return true;
    }
    for (;;) {
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != '"') return invalid("looking for beginning of object key string");
      std::string key;
      if (!string(key)) return false;
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] != ':') return invalid("after object key");
      ++pos_;
      skipSpace();
      ojVal v;
      if (!value(v, depth)) return false;
      obj.keys.push_back(std::move(key));
      obj.vals.push_back(std::move(v));
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == '}') {
        ++pos_;
        if (const std::string* dup = repeatedKey(obj)) {
          return fail("the key " + base::quote(*dup) + " appears twice in one object");
        }
        out = ojVal(std::move(obj));
        return true;
      }
      if (s_[pos_] != ',') return invalid("after object key:value pair");
      ++pos_;
      skipSpace();
    }
  }

  // The key whose second appearance comes first in the object, or nullptr. Small
  // objects are compared pairwise, wide ones through a sorted index.
  static const std::string* repeatedKey(const ojObj& obj) {
    const auto& mem = obj.keys;
    const std::size_t n = mem.size();
    if (n < 2) return nullptr;
    if (n <= 16) {
      for (std::size_t j = 1; j < n; ++j) {
        for (std::size_t i = 0; i < j; ++i) {
          if (mem[i] == mem[j]) return &mem[j];
        }
      }
      return nullptr;
    }
    std::vector<std::uint32_t> idx(n);
    for (std::size_t i = 0; i < n; ++i) idx[i] = static_cast<std::uint32_t>(i);
    std::sort(idx.begin(), idx.end(), [&](std::uint32_t a, std::uint32_t b) {
      const int c = mem[a].compare(mem[b]);
      return c != 0 ? c < 0 : a < b;
    });
    std::size_t first = n;
    for (std::size_t t = 1; t < n; ++t) {
      if (mem[idx[t]] == mem[idx[t - 1]]) first = std::min<std::size_t>(first, idx[t]);
    }
    return first < n ? &mem[first] : nullptr;
  }

  bool array(ojVal& out, int depth) {
    if (depth > kOjMaxDepth) return fail("exceeded max depth");
    ++pos_;  // '['
    ojVal::List list;
    skipSpace();
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      out = ojVal(std::move(list));
      return true;
    }
    for (;;) {
      ojVal v;
      if (!value(v, depth)) return false;
      list.push_back(std::move(v));
      skipSpace();
      if (pos_ >= s_.size()) return eof();
      if (s_[pos_] == ']') {
        ++pos_;
        out = ojVal(std::move(list));
        return true;
      }
      if (s_[pos_] != ',') return invalid("after array element");
      ++pos_;
      skipSpace();
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::string err_;
};

}  // namespace

std::expected<ojVal, std::string> ojParse(std::string_view text) { return Parser(text).parseDocument(); }

// ---- the lossless check ---------------------------------------------------------------

std::expected<void, std::string> ojLossless(std::string_view text) {
  if (!base::validUTF8(text)) return std::unexpected(std::string("it is not valid UTF-8"));
  bool inString = false;
  const std::size_t n = text.size();
  for (std::size_t i = 0; i < n; ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    if (i + 1 >= n) break;
    if (text[i + 1] != 'u' || i + 6 > n) {
      ++i;  // the escaped byte
      continue;
    }
    const int cp = hex4(text.substr(i + 2));
    if (cp < 0xD800 || cp > 0xDFFF) {  // also not hexadecimal (-1): the parser judges it
      i += 5;
      continue;
    }
    if (cp <= 0xDBFF && i + 12 <= n && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const int lo = hex4(text.substr(i + 8));
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        i += 11;
        continue;
      }
    }
    return std::unexpected("it has a lone UTF-16 surrogate escape (\\u" + std::string(text.substr(i + 2, 4)) +
                           ")");
  }
  return {};
}

// ---- encoding -------------------------------------------------------------------------

namespace {

void writeString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size()) {
      const auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b == '"' || b == '\\' || b >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      const auto r = base::decodeRune(s.substr(i));
      if (r.rune == base::kRuneError && r.width == 1) {
        out.append("\\ufffd");
      } else if (r.rune == 0x2028 || r.rune == 0x2029) {
        // Line and paragraph separators end a line in JavaScript: write them escaped.
        out.append(r.rune == 0x2028 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.data() + i, r.width);
      }
      i += r.width;
      continue;
    }
    switch (b) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default:
        out.append("\\u00");
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

}  // namespace

namespace {

// Writes v at the indentation indent, which grows by two spaces per level and is put
// back on the way out.
void writeValue(std::string& out, const ojVal& v, std::string& indent) {
  switch (v.kind()) {
    case ojVal::Kind::Null: out.append("null"); return;
    case ojVal::Kind::Bool: out.append(v.boolean() ? "true" : "false"); return;
    case ojVal::Kind::Number: out.append(v.numberText()); return;
    case ojVal::Kind::String: writeString(out, v.str()); return;
    case ojVal::Kind::List: {
      const auto& list = v.list();
      if (list.empty()) {
        out.append("[]");
        return;
      }
      out.append("[\n");
      indent.append("  ");
      for (std::size_t i = 0; i < list.size(); ++i) {
        out.append(indent);
        writeValue(out, list[i], indent);
        if (i + 1 < list.size()) out.push_back(',');
        out.push_back('\n');
      }
      indent.resize(indent.size() - 2);
      out.append(indent);
      out.push_back(']');
      return;
    }
    case ojVal::Kind::Object: {
      const auto& obj = v.obj();
      if (obj.keys.empty()) {
        out.append("{}");
        return;
      }
      out.append("{\n");
      indent.append("  ");
      for (std::size_t i = 0; i < obj.keys.size(); ++i) {
        out.append(indent);
        writeString(out, obj.keys[i]);
        out.append(": ");
        writeValue(out, obj.vals[i], indent);
        if (i + 1 < obj.keys.size()) out.push_back(',');
        out.push_back('\n');
      }
      indent.resize(indent.size() - 2);
      out.append(indent);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void ojWrite(std::string& out, const ojVal& v, const std::string& indent) {
  std::string grow = indent;
  writeValue(out, v, grow);
}

std::string ojEncode(const ojVal& v) {
  std::string out;
  ojWrite(out, v, "");
  out.push_back('\n');
  return out;
}

// ---- the file edit --------------------------------------------------------------------

FileEdit attnJSONEdit(ojObjEdit edit) {
  return [edit = std::move(edit)](const std::string& path, const std::string& bytes,
                                  bool exists) -> std::expected<FileEditResult, std::string> {
    ojObj root;
    const bool blank = std::all_of(bytes.begin(), bytes.end(), [](char c) {
      return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
    if (exists && !blank) {
      if (auto ok = ojLossless(bytes); !ok) {
        return std::unexpected(path + ": " + ok.error() +
                               "; Mossgate would change it when writing it back (left as it is; add the "
                               "entries by hand, see mossgate-host attn hooks)");
      }
      auto parsed = ojParse(bytes);
      if (!parsed) return std::unexpected(path + " is not plain JSON (left as it is): " + parsed.error());
      if (!parsed->isObject()) return std::unexpected(path + " is not a JSON object (left as it is)");
      root = std::move(parsed->obj());
    }
    auto changed = edit(root);
    if (!changed) return std::unexpected(path + ": " + changed.error() + " (left as it is)");
    if (!*changed) return FileEditResult{};
    return FileEditResult{ojEncode(ojVal(std::move(root))), true};
  };
}

}  // namespace mossgate::termhost
