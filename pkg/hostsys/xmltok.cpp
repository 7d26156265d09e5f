#include "pkg/hostsys/xmltok.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/hostsys/htmlentities.h"

namespace mossgate::hostsys {

std::optional<char32_t> lookupHTMLEntity(std::string_view name) {
  auto it = std::lower_bound(kHTMLEntities.begin(), kHTMLEntities.end(), name,
                             [](const HTMLEntity& e, std::string_view n) { return e.name < n; });
  if (it == kHTMLEntities.end() || it->name != name) return std::nullopt;
  return it->rune;
}

namespace {

bool inCharacterRange(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

bool nameStart(char c) {
  return base::isLetter(c) || c == '_' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}
bool nameByte(char c) { return nameStart(c) || base::isDigit(c) || c == '-' || c == '.'; }

std::optional<char32_t> xmlEntity(std::string_view name) {
  if (name == "lt") return U'<';
  if (name == "gt") return U'>';
  if (name == "amp") return U'&';
  if (name == "apos") return U'\'';
  if (name == "quot") return U'"';
  return std::nullopt;
}

// The value of name="value" (or 'value') inside a processing instruction's text.
std::string procInstParam(std::string_view text, std::string_view param) {
  for (std::size_t at = text.find(param); at != std::string_view::npos; at = text.find(param, at + 1)) {
    if (at > 0 && !base::isSpace(text[at - 1])) continue;
    std::string_view rest = base::trimSpace(text.substr(at + param.size()));
    if (rest.empty() || rest.front() != '=') continue;
    rest = base::trimSpace(rest.substr(1));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\'')) return {};
    const auto end = rest.find(rest.front(), 1);
    if (end == std::string_view::npos) return {};
    return std::string(rest.substr(1, end - 1));
  }
  return {};
}

}  // namespace

std::string XMLTokenizer::syntaxError(std::string_view what) {
  return "XML syntax error on line " + std::to_string(line_) + ": " + std::string(what);
}

std::expected<std::optional<XMLToken>, std::string> XMLTokenizer::fail(std::string_view what) {
  if (err_.empty()) err_ = syntaxError(what);
  return std::unexpected(err_);
}

// Reads one byte. Each character is checked when its first byte is read: invalid UTF-8
// and characters outside XML's range end the reading with their own error.
bool XMLTokenizer::getc(char& c) {
  if (!err_.empty() || pos_ >= in_.size()) return false;
  const auto b = static_cast<unsigned char>(in_[pos_]);
  if ((b < 0x20 || b >= 0x80) && pos_ >= checkedTo_) {
    const auto d = base::decodeRune(in_.substr(pos_));
    if (d.rune == base::kRuneError && d.width <= 1) {
      err_ = syntaxError("invalid UTF-8");
      return false;
    }
    if (!inCharacterRange(d.rune)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "illegal character code U+%04X", static_cast<unsigned>(d.rune));
      err_ = syntaxError(buf);
      return false;
    }
    checkedTo_ = pos_ + d.width;
  }
  c = in_[pos_++];
  if (c == '\n') ++line_;
  return true;
}

void XMLTokenizer::ungetc(char c) {
  --pos_;
  if (c == '\n') --line_;
}

bool XMLTokenizer::space() {
  char c;
  while (getc(c)) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      ungetc(c);
      return true;
    }
  }
  return false;
}

bool XMLTokenizer::readName(std::string& out) {
  out.clear();
  char c;
  if (!getc(c)) return false;
  if (!nameStart(c)) {
    ungetc(c);
    return false;
  }
  out += c;
  while (getc(c)) {
    if (!nameByte(c)) {
      ungetc(c);
      return true;
    }
    out += c;
  }
  return err_.empty();
}

// Character data up to "<" (quote < 0), an attribute value up to its quote, or a CDATA
// section's text up to "]]>". Entities are resolved outside CDATA; line ends become "\n".
bool XMLTokenizer::readText(std::string& out, int quote, bool cdata) {
  out.clear();
  char c;
  while (true) {
    if (!getc(c)) {
      if (quote < 0 && !cdata && err_.empty()) return true;  // text runs to the end
      if (err_.empty()) err_ = syntaxError("unexpected EOF");
      return false;
    }
    if (cdata) {
      if (c == '>' && out.size() >= 2 && out.ends_with("]]")) {
        out.resize(out.size() - 2);
        return true;
      }
    } else if (quote >= 0 && c == quote) {
      return true;
    } else if (c == '<') {
      if (quote >= 0) {
        err_ = syntaxError("unescaped < inside quoted string");
        return false;
      }
      ungetc(c);
      return true;
    } else if (quote < 0 && c == '>' && out.ends_with("]]")) {
      err_ = syntaxError("unescaped ]]> not in CDATA section");
      return false;
    } else if (c == '&') {
      std::string name;
      char d;
      if (!getc(d)) {
        if (err_.empty()) err_ = syntaxError("unexpected EOF");
        return false;
      }
      std::optional<char32_t> rune;
      std::string shown;
      if (d == '#') {
        bool hex = false;
        std::string digits;
        if (getc(d)) {
          if (d == 'x') hex = true;
          else ungetc(d);
        }
        while (getc(d) && (hex ? std::isxdigit(static_cast<unsigned char>(d)) : base::isDigit(d))) digits += d;
        shown = std::string("#") + (hex ? "x" : "") + digits;
        std::uint32_t v = 0;
        if (d == ';' && !digits.empty() && digits.size() <= 8 && base::parseInt(digits, v, hex ? 16 : 10) &&
            base::validRune(v) && inCharacterRange(v))
          rune = static_cast<char32_t>(v);
        if (!err_.empty()) return false;
        if (d != ';') {
          err_ = syntaxError("invalid character entity &" + shown + " (no semicolon)");
          return false;
        }
      } else {
        ungetc(d);
        if (!readName(name)) {
          if (err_.empty()) err_ = syntaxError("invalid character entity &" + name + " (no semicolon)");
          return false;
        }
        shown = name;
        if (!getc(d) || d != ';') {
          if (err_.empty()) err_ = syntaxError("invalid character entity &" + name + " (no semicolon)");
          return false;
        }
        rune = xmlEntity(name);
        if (!rune && html_) rune = lookupHTMLEntity(name);
      }
      if (!rune) {
        err_ = syntaxError("invalid character entity &" + shown + ";");
        return false;
      }
      base::appendRune(out, *rune);
      continue;
    }
    if (c == '\r') {
      char n;
      if (getc(n) && n != '\n') ungetc(n);
      if (!err_.empty()) return false;
      c = '\n';
    }
    out += c;
  }
}

std::expected<std::optional<XMLToken>, std::string> XMLTokenizer::next() {
  if (!err_.empty()) return std::unexpected(err_);
  XMLToken tok;
  if (pendingEnd_) {
    pendingEnd_ = false;
    tok.kind = XMLTokenKind::EndElement;
    tok.name = std::move(stack_.back());
    stack_.pop_back();
    return tok;
  }
  if (pos_ >= in_.size()) {
    if (!stack_.empty()) return fail("unexpected EOF");
    return std::nullopt;
  }
  char c;
  if (in_[pos_] != '<') {
    tok.kind = XMLTokenKind::CharData;
    if (!readText(tok.text, -1, false)) return std::unexpected(err_);
    return tok;
  }
  getc(c);  // "<"
  if (!getc(c)) return fail("unexpected EOF");

  if (c == '/') {
    tok.kind = XMLTokenKind::EndElement;
    if (!readName(tok.name)) return fail("expected element name after </");
    space();
    if (!getc(c)) return fail("unexpected EOF");
    if (c != '>') return fail("invalid characters between </" + tok.name + " and >");
    if (stack_.empty()) return fail("unexpected end element </" + tok.name + ">");
    if (stack_.back() != tok.name)
      return fail("element <" + stack_.back() + "> closed by </" + tok.name + ">");
    stack_.pop_back();
    return tok;
  }

  if (c == '?') {
    tok.kind = XMLTokenKind::ProcInst;
    if (!readName(tok.name)) return fail("expected target name after <?");
    std::string body;
    while (true) {
      if (!getc(c)) return fail("unexpected EOF");
      if (c == '>' && body.ends_with("?")) break;
      body += c;
    }
    body.pop_back();
    tok.text = std::string(base::trimSpace(body));
    if (tok.name == "xml") {
      const std::string ver = procInstParam(tok.text, "version");
      if (!ver.empty() && ver != "1.0")
        return fail("xml: unsupported version \"" + ver + "\"; only version 1.0 is supported");
      const std::string enc = procInstParam(tok.text, "encoding");
      if (!enc.empty() && !base::equalFold(enc, "utf-8") && !base::equalFold(enc, "utf8"))
        return fail("xml: encoding \"" + enc + "\" declared but Decoder.CharsetReader is nil");
    }
    return tok;
  }

  if (c == '!') {
    if (!getc(c)) return fail("unexpected EOF");
    if (c == '-') {
      if (!getc(c)) return fail("unexpected EOF");
      if (c != '-') return fail("invalid sequence <!- not part of <!--");
      tok.kind = XMLTokenKind::Comment;
      while (true) {
        if (!getc(c)) return fail("unexpected EOF");
        if (tok.text.ends_with("--")) {
          if (c != '>') return fail("invalid sequence \"--\" not allowed in comments");
          tok.text.resize(tok.text.size() - 2);
          return tok;
        }
        tok.text += c;
      }
    }
    if (c == '[') {
      for (char want : std::string_view("CDATA[")) {
        if (!getc(c)) return fail("unexpected EOF");
        if (c != want) return fail("invalid <![ sequence");
      }
      tok.kind = XMLTokenKind::CharData;
      if (!readText(tok.text, -1, true)) return std::unexpected(err_);
      return tok;
    }
    // A directive (<!DOCTYPE ...>): up to the ">" outside quotes and nested brackets.
    tok.kind = XMLTokenKind::Directive;
    tok.text += c;
    int depth = c == '<' ? 1 : 0;
    char inQuote = c == '"' || c == '\'' ? c : 0;
    while (true) {
      if (!getc(c)) return fail("unexpected EOF");
      if (inQuote) {
        if (c == inQuote) inQuote = 0;
      } else if (c == '"' || c == '\'') {
        inQuote = c;
      } else if (c == '<') {
        ++depth;
      } else if (c == '>') {
        if (depth == 0) return tok;
        --depth;
      }
      tok.text += c;
    }
  }

  // A start element.
  ungetc(c);
  tok.kind = XMLTokenKind::StartElement;
  if (!readName(tok.name)) return fail("expected element name after <");
  while (true) {
    space();
    if (!getc(c)) return fail("unexpected EOF");
    if (c == '/') {
      if (!getc(c)) return fail("unexpected EOF");
      if (c != '>') return fail("expected /> in element");
      stack_.push_back(tok.name);
      pendingEnd_ = true;
      return tok;
    }
    if (c == '>') break;
    ungetc(c);
    XMLAttr attr;
    if (!readName(attr.name)) return fail("expected attribute name in element");
    space();
    if (!getc(c)) return fail("unexpected EOF");
    if (c != '=') return fail("attribute name without = in element");
    space();
    if (!getc(c)) return fail("unexpected EOF");
    if (c != '"' && c != '\'') return fail("unquoted or missing attribute value in element");
    if (!readText(attr.value, c, false)) return std::unexpected(err_);
    tok.attrs.push_back(std::move(attr));
  }
  stack_.push_back(tok.name);
  return tok;
}

}  // namespace mossgate::hostsys
