#include "pkg/hostsys/rule.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/hostsys/xmltok.h"

namespace mossgate::hostsys {

bool PlistValue::operator==(const PlistValue& o) const { return v == o.v; }

namespace {

std::string plainFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  // The shortest digits that read back exactly; the exponent decides the form.
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  const auto e = s.find('e');
  const int exp = std::stoi(s.substr(e + 1));
  if (exp < -4 || exp >= 21) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

}  // namespace

std::string plainValue(const PlistValue& value) {
  struct Visitor {
    std::string operator()(const PlistDict& d) const {
      std::string s = "map[";
      bool first = true;
      for (const auto& [k, v] : d) {
        if (!first) s += ' ';
        first = false;
        s += k + ":" + plainValue(v);
      }
      return s + "]";
    }
    std::string operator()(const PlistArray& a) const {
      std::string s = "[";
      for (std::size_t i = 0; i < a.size(); ++i) s += (i ? " " : "") + plainValue(a[i]);
      return s + "]";
    }
    std::string operator()(const std::string& t) const { return t; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(double f) const { return plainFloat(f); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, value.v);
}

namespace {

using Err = std::unexpected<std::string>;
using Value = std::expected<PlistValue, std::string>;

class PlistReader {
 public:
  explicit PlistReader(std::string_view data) : tok_(data, true) {}

  std::expected<PlistDict, std::string> root() {
    // Everything before the first start element is skipped.
    while (true) {
      auto t = tok_.next();
      if (!t) return Err("plist: " + t.error());
      if (!*t) return Err(std::string("plist: EOF"));
      if ((*t)->kind != XMLTokenKind::StartElement) continue;
      if ((*t)->name != "plist") return Err(std::string("plist: no <plist>"));
      break;
    }
    auto v = value(0);
    if (!v) return Err(v.error());
    if (auto* d = std::get_if<PlistDict>(&v->v)) return std::move(*d);
    return Err(std::string("plist: root is not a dict"));
  }

 private:
  // The next start element, or nullopt for an end element. Comments, processing
  // instructions, directives and white space are passed over; other text is refused.
  std::expected<std::optional<std::string>, std::string> nextStart() {
    while (true) {
      auto t = tok_.next();
      if (!t) return Err("plist: " + t.error());
      if (!*t) return Err(std::string("plist: EOF"));
      const XMLToken& tk = **t;
      switch (tk.kind) {
        case XMLTokenKind::StartElement:
          return std::optional<std::string>(tk.name);
        case XMLTokenKind::EndElement:
          return std::optional<std::string>();
        case XMLTokenKind::CharData:
          if (!base::trimSpace(tk.text).empty()) return Err(std::string("plist: stray text"));
          break;
        default:
          break;
      }
    }
  }

  // The text of the element just opened, up to its end; the text of nested elements is
  // passed over with them.
  std::expected<std::string, std::string> text() {
    std::string out;
    int depth = 0;
    while (true) {
      auto t = tok_.next();
      if (!t) return Err("plist: " + t.error());
      if (!*t) return Err(std::string("plist: EOF"));
      const XMLToken& tk = **t;
      if (tk.kind == XMLTokenKind::StartElement) {
        ++depth;
      } else if (tk.kind == XMLTokenKind::EndElement) {
        if (depth-- == 0) return out;
      } else if (tk.kind == XMLTokenKind::CharData && depth == 0) {
        out += tk.text;
      }
    }
  }

  std::expected<PlistValue, std::string> value(int depth) {
    if (depth > kMaxPlistDepth) return Err(std::string("plist: too deep"));
    auto s = nextStart();
    if (!s) {
      if (s.error() == "plist: stray text") return Err(s.error());
      return Err(std::string("plist: value expected"));
    }
    if (!*s) return Err(std::string("plist: value expected"));
    return convert(**s, depth);
  }

  std::expected<PlistValue, std::string> convert(const std::string& name, int depth) {
    if (depth > kMaxPlistDepth) return Err(std::string("plist: too deep"));
    if (name == "dict") {
      PlistDict d;
      while (true) {
        auto s = nextStart();
        if (!s) return Err(s.error());
        if (!*s) return Value(std::in_place, std::move(d));
        if (**s != "key") return Err(std::string("plist: key expected"));
        auto key = text();
        if (!key) return Err(key.error());
        if (d.contains(*key)) return Err("plist: duplicate key " + base::quote(*key));
        auto v = value(depth + 1);
        if (!v) return Err(v.error());
        d.emplace(std::move(*key), std::move(*v));
      }
    }
    if (name == "array") {
      PlistArray a;
      while (true) {
        auto s = nextStart();
        if (!s) return Err(s.error());
        if (!*s) return Value(std::in_place, std::move(a));
        auto v = convert(**s, depth + 1);
        if (!v) return Err(v.error());
        a.push_back(std::move(*v));
      }
    }
    if (name == "string" || name == "data" || name == "date") {
      auto t = text();
      if (!t) return Err(t.error());
      return Value(std::in_place, std::move(*t));
    }
    if (name == "integer") {
      auto t = text();
      if (!t) return Err(t.error());
      std::string_view s = base::trimSpace(*t);
      // A sign is allowed ("+5", "-5"), but only one.
      const bool plus = !s.empty() && s.front() == '+';
      if (plus) s.remove_prefix(1);
      std::int64_t i = 0;
      if ((plus && !s.empty() && s.front() == '-') || !base::parseInt(s, i))
        return Err(std::string("plist: bad integer"));
      return Value(std::in_place, i);
    }
    if (name == "real") {
      auto t = text();
      if (!t) return Err(t.error());
      std::string_view s = base::trimSpace(*t);
      const bool plus = !s.empty() && s.front() == '+';
      if (plus) s.remove_prefix(1);
      double f = 0;
      auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
      if (s.empty() || (plus && s.front() == '-') || ec != std::errc() || p != s.data() + s.size())
        return Err(std::string("plist: bad real"));
      return Value(std::in_place, f);
    }
    if (name == "true" || name == "false") {
      auto t = text();
      if (!t) return Err(t.error());
      return Value(std::in_place, name == "true");
    }
    return Err("plist: unsupported <" + name + ">");
  }

  XMLTokenizer tok_;
};

}  // namespace

std::expected<PlistDict, std::string> ParsePlistDict(std::string_view data) {
  if (data.empty() || data.size() > kMaxPlistBytes) return Err(std::string("plist: size"));
  return PlistReader(data).root();
}

// Linux has no "Mac": the dialog names the computer.
const std::string_view rightPrompt = "Mossgate: confirm with this computer's login password.";

const std::vector<std::pair<std::string, PlistValue>>& expectedRule() {
  static const std::vector<std::pair<std::string, PlistValue>> rule{
      {"class", "user"},
      {"group", "admin"},
      {"shared", false},
      {"timeout", 0},
      {"allow-root", false},
      {"authenticate-user", true},
      {"session-owner", false},
      {"comment", std::string(rightPrompt)},
  };
  return rule;
}

const std::set<std::string, std::less<>>& ruleExtraKeys() {
  static const std::set<std::string, std::less<>> keys{
      "created", "modified", "version", "requirement", "identifier", "tries", "default-prompt"};
  return keys;
}

std::expected<void, std::string> RuleMatches(const PlistDict* d) {
  if (!d) return Err(std::string("no rule"));
  for (const auto& [key, want] : expectedRule()) {
    auto it = d->find(key);
    if (it == d->end()) return Err("rule: " + base::quote(key) + " missing");
    if (!(it->second == want))
      return Err("rule: " + base::quote(key) + " = " + plainValue(it->second) + ", want " + plainValue(want));
  }
  const auto& rule = expectedRule();
  for (const auto& [key, value] : *d) {  // std::map: sorted byte order
    if (std::any_of(rule.begin(), rule.end(), [&](const auto& e) { return e.first == key; })) continue;
    if (key == "default-prompt") {
      const auto* dp = std::get_if<PlistDict>(&value.v);
      bool ok = dp && !dp->empty() && dp->size() <= 64;
      if (ok) {
        for (const auto& [lang, text] : *dp) {
          const auto* s = std::get_if<std::string>(&text.v);
          if (lang.size() > 32 || !s || *s != rightPrompt) ok = false;
        }
      }
      if (!ok) return Err(std::string("rule: unexpected default-prompt"));
      continue;
    }
    if (key == "tries") {
      if (!std::holds_alternative<std::int64_t>(value.v)) return Err(std::string("rule: tries not a number"));
      continue;
    }
    if (!ruleExtraKeys().contains(key)) return Err("rule: unexpected key " + base::quote(key));
  }
  return {};
}

}  // namespace mossgate::hostsys
