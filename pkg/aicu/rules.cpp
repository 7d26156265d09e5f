#include "pkg/aicu/rules.h"

#include <re2/re2.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <memory>
#include <span>

#include "pkg/aicu/patterns.h"
#include "pkg/aicu/providers_data.h"
#include "pkg/aicu/rules_data.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/net/url.h"

namespace mossgate::aicu {

namespace rd = rulesdata;

namespace {

// ---- Patterns, compiled once.

enum Pat : std::size_t {
  kHexKey,
  kPrivateKey,
  kAPIKey,
  kCard,
  kRedactKey,
  kPasswordFlag,
  kMysqlLine,
  kCurlUser,
  kPasswordLabel,
  kSeedLabel,
  kListNumber,
  kRedactFlag,
  kRedactDashP,
  kRedactCurlUser,
  kRedactLabel,
  kRedactSeed,
  kRedactHex,
  kPatCount,
};

struct Compiled {
  std::array<std::unique_ptr<re2::RE2>, kPatCount> re;
  std::array<std::string_view, kPatCount> name;
};

const Compiled& compiled() {
  static const Compiled c = [] {
    Compiled c;
    RE2::Options opt;
    opt.set_log_errors(false);
    const std::string prefix = RE2::QuoteMeta(kAnthropicKeyPrefix);
    auto add = [&](Pat p, std::string_view name, const std::string& text) {
      c.re[p] = std::make_unique<re2::RE2>(text, opt);
      c.name[p] = name;
    };
    // The order of the package's start-up: secrets, then redaction.
    add(kHexKey, "secret hex_key", std::string(rd::kPatHexKey));
    add(kPrivateKey, "secret private_key", std::string(rd::kPatPrivateKey));
    add(kAPIKey, "secret api_key", prefix + std::string(rd::kPatAPIKeyTail));
    add(kCard, "card number", std::string(rd::kPatCard));
    add(kRedactKey, "redact api key", prefix + std::string(rd::kPatRedactKeyTail));
    add(kPasswordFlag, "secret password flag", std::string(rd::kPatPasswordFlag));
    add(kMysqlLine, "secret mysql password", std::string(rd::kPatMysqlLine));
    add(kCurlUser, "secret curl user", std::string(rd::kPatCurlUser));
    add(kPasswordLabel, "secret password label", std::string(rd::kPatPasswordLabel));
    add(kSeedLabel, "secret seed label", std::string(rd::kPatSeedLabel));
    add(kListNumber, "list number", std::string(rd::kPatListNumber));
    add(kRedactFlag, "redact password flag", std::string(rd::kPatRedactFlag));
    add(kRedactDashP, "redact mysql -p", std::string(rd::kPatRedactDashP));
    add(kRedactCurlUser, "redact curl user", std::string(rd::kPatRedactCurlUser));
    add(kRedactLabel, "redact password label", std::string(rd::kPatRedactLabel));
    add(kRedactSeed, "redact seed label", std::string(rd::kPatRedactSeed));
    add(kRedactHex, "redact hex", std::string(rd::kPatRedactHex));
    return c;
  }();
  return c;
}

const re2::RE2& re(Pat p) { return *compiled().re[p]; }

bool found(std::string_view text, Pat p) {
  const auto& r = re(p);
  return r.ok() && RE2::PartialMatch(text, r);
}

// Replaces every match of p in s by rewrite ("\1" for the first group).
void replaceAll(std::string& s, Pat p, std::string_view rewrite) {
  const auto& r = re(p);
  if (r.ok()) RE2::GlobalReplace(&s, r, rewrite);
}

// ---- Unicode helpers (Go's strings.ToLower and unicode.IsSpace rules: simple case
// mapping, invalid bytes become U+FFFD when a text is lower-cased).

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      out.push_back(base::asciiLower(s[i]));
      ++i;
      continue;
    }
    const auto d = base::decodeRune(s.substr(i));
    base::appendRune(out, d.rune == base::kRuneError ? d.rune
                                                     : static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.rune))));
    i += d.width;
  }
  return out;
}

// The rune at s[i] and its width, with whether it is white space.
bool spaceAt(std::string_view s, std::size_t i, std::size_t& width) {
  const auto d = base::decodeRune(s.substr(i));
  width = d.width;
  if (d.rune == base::kRuneError && d.width == 1) return false;
  return u_isUWhiteSpace(static_cast<UChar32>(d.rune));
}

std::string_view trimUnicode(std::string_view s) {
  std::size_t w = 0;
  while (!s.empty() && spaceAt(s, 0, w)) s.remove_prefix(w);
  while (!s.empty()) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    if (!spaceAt(s, start, w) || start + w != s.size()) break;
    s.remove_suffix(w);
  }
  return s;
}

template <std::size_t N>
bool inTable(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

bool hasToken(const std::vector<std::string>& tokens, std::string_view word) {
  return std::find(tokens.begin(), tokens.end(), word) != tokens.end();
}

bool hasKey(const Keys& keys, std::string_view k) { return std::find(keys.begin(), keys.end(), k) != keys.end(); }

// Luhn's checksum over a run's digits; false unless it holds 13 to 19 of them.
bool luhnCard(std::string_view run) {
  std::string digits;
  for (char c : run)
    if (base::isDigit(c)) digits.push_back(c);
  if (digits.size() < static_cast<std::size_t>(rd::kCardMinDigits) ||
      digits.size() > static_cast<std::size_t>(rd::kCardMaxDigits))
    return false;
  int sum = 0;
  bool dbl = false;
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    int d = *it - '0';
    if (dbl) {
      d *= 2;
      if (d > 9) d -= 9;
    }
    sum += d;
    dbl = !dbl;
  }
  return sum % 10 == 0;
}

// Calls fn(match) for each non-overlapping match of p, left to right; fn returns false
// to stop. Also hands over the text between matches through gap when given.
template <class Fn, class Gap>
void eachMatch(std::string_view text, Pat p, Fn fn, Gap gap) {
  const auto& r = re(p);
  if (!r.ok()) {
    gap(text);
    return;
  }
  std::size_t pos = 0;
  re2::StringPiece m;
  while (pos <= text.size() && r.Match(text, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const auto start = static_cast<std::size_t>(m.data() - text.data());
    gap(text.substr(pos, start - pos));
    if (!fn(std::string_view(m.data(), m.size()))) return;
    pos = start + m.size();
    if (m.empty()) {  // card runs are never empty; keep the loop finite all the same
      if (pos < text.size()) gap(text.substr(pos, 1));
      ++pos;
    }
  }
  if (pos < text.size()) gap(text.substr(pos));
}

}  // namespace

std::vector<NamedPattern> rulePatterns() {
  const auto& c = compiled();
  std::vector<NamedPattern> out;
  for (std::size_t i = 0; i < kPatCount; ++i) out.push_back({c.name[i], c.re[i].get()});
  return out;
}

// ---- Secrets

bool seedPhrase(std::string_view text) {
  int count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // One token: up to the next white space or comma.
    std::size_t j = i, w = 0;
    while (j < text.size() && text[j] != ',' && !spaceAt(text, j, w)) j += std::max<std::size_t>(w, 1);
    const std::string_view tok = text.substr(i, j - i);
    if (!tok.empty()) {
      if (RE2::FullMatch(tok, re(kListNumber))) {
        // a list number such as "7." or "12)": the count stays
      } else if (tok.size() >= 3 && tok.size() <= 8 &&
                 std::all_of(tok.begin(), tok.end(), [](char c) { return c >= 'a' && c <= 'z'; })) {
        if (++count >= rd::kSeedWords) return true;
      } else {
        count = 0;
      }
    }
    if (j >= text.size()) break;
    spaceAt(text, j, w);
    i = j + (text[j] == ',' ? 1 : std::max<std::size_t>(w, 1));
  }
  return false;
}

bool cardNumber(std::string_view text) {
  bool hit = false;
  eachMatch(
      text, kCard,
      [&](std::string_view run) {
        hit = luhnCard(run);
        return !hit;
      },
      [](std::string_view) {});
  return hit;
}

std::string SecretReason(std::string_view text) {
  if (found(text, kHexKey)) return std::string(rd::kReasonHexKey);
  if (found(text, kPrivateKey)) return std::string(rd::kReasonPrivateKey);
  if (found(text, kAPIKey)) return std::string(rd::kReasonAPIKey);
  if (seedPhrase(text)) return std::string(rd::kReasonSeedPhrase);
  if (cardNumber(text)) return std::string(rd::kReasonCardNumber);
  if (found(text, kPasswordFlag) || found(text, kMysqlLine) || found(text, kCurlUser) ||
      found(text, kPasswordLabel))
    return std::string(rd::kReasonPassword);
  if (found(text, kSeedLabel)) return std::string(rd::kReasonSeedPhrase);
  return "";
}

std::string Redact(std::string_view text) {
  std::string s(text);
  const std::string hidden(rd::kMarkHidden);
  const std::string keep1 = "\\1" + hidden;
  // The key prefix is plain letters and "-", so it needs no escaping in a rewrite.
  replaceAll(s, kRedactKey, std::string(kAnthropicKeyPrefix) + hidden);
  replaceAll(s, kRedactFlag, keep1);
  if (found(s, kMysqlLine)) replaceAll(s, kRedactDashP, keep1);
  if (found(s, kCurlUser)) replaceAll(s, kRedactCurlUser, keep1);
  replaceAll(s, kRedactLabel, keep1);
  replaceAll(s, kRedactSeed, keep1);

  std::string out;
  out.reserve(s.size());
  eachMatch(
      s, kCard,
      [&](std::string_view run) {
        out.append(luhnCard(run) ? rd::kMarkCard : run);
        return true;
      },
      [&](std::string_view gap) { out.append(gap); });
  replaceAll(out, kRedactHex, std::string(rd::kMarkHex));
  return out;
}

// ---- Keys

std::optional<std::string> CanonKey(std::string_view name) {
  if (name.size() == 1 && name[0] >= '!' && name[0] <= '~') return std::string(1, base::asciiLower(name[0]));
  const std::string lower = lowerText(name);
  for (const auto& a : rd::kKeyAliases)
    if (a.alias == lower) return std::string(a.canon);
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    if (base::allDigits(std::string_view(lower).substr(1)) && base::parseInt(std::string_view(lower).substr(1), n) &&
        n >= 1 && n <= 12)
      return "f" + std::to_string(n);  // "f01" names f1
  }
  return std::nullopt;
}

std::expected<Keys, std::string> ParseCombo(std::string_view text) {
  if (text.empty() || text.size() > rd::kComboMaxBytes) return std::unexpected("bad key");
  std::vector<std::string_view> parts;
  if (text == "+") {
    parts = {text};
  } else if (text.ends_with("++")) {
    parts = base::split(text.substr(0, text.size() - 2), '+');
    parts.push_back("+");
  } else {
    parts = base::split(text, '+');
  }
  Keys keys;
  for (const auto part : parts) {
    auto k = CanonKey(trimUnicode(part));
    if (!k) return std::unexpected("unknown key " + std::string(part));
    keys.push_back(std::move(*k));
  }
  if (keys.size() > rd::kComboMaxKeys) return std::unexpected("too many keys");
  return keys;
}

Keys EnterAlias(const Keys& keys) {
  if (!hasKey(keys, "ctrl") || hasKey(keys, "alt") || hasKey(keys, "super")) return keys;
  const std::string* other = nullptr;
  for (const auto& k : keys) {
    if (k == "ctrl" || k == "shift") continue;
    if (other != nullptr) return keys;
    other = &k;
  }
  if (other == nullptr || (*other != "m" && *other != "j")) return keys;
  Keys out;
  for (const auto& k : keys) {
    if (k == "ctrl") continue;
    out.push_back(&k == other ? std::string("enter") : k);
  }
  return out;
}

bool DeleteKey(const Keys& keys) {
  if (hasKey(keys, "delete")) return true;
  if (hasKey(keys, "backspace") && hasKey(keys, "super")) return true;
  return keys.size() == 2 && hasKey(keys, "ctrl") && hasKey(keys, "d");
}

bool IsModifier(std::string_view key) { return inTable(rd::kModifiers, key); }

// ---- Elements

std::string normRole(std::string_view role) {
  std::string kept;
  kept.reserve(role.size());
  for (char c : role)
    if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '_') kept.push_back(c);
  return lowerText(kept);
}

std::vector<std::string> nameTokens(std::string_view name) {
  std::vector<std::string> tokens;
  std::string cur;
  for (std::size_t i = 0; i < name.size();) {
    const auto d = base::decodeRune(name.substr(i));
    const bool invalid = d.rune == base::kRuneError && d.width == 1;
    const auto r = static_cast<UChar32>(d.rune);
    const bool part = !invalid && (r == '_' || u_isalpha(r) || u_charType(r) == U_DECIMAL_DIGIT_NUMBER);
    if (part) {
      cur.append(name.substr(i, d.width));
    } else if (!cur.empty()) {
      tokens.push_back(std::move(cur));
      cur.clear();
    }
    i += d.width;
  }
  if (!cur.empty()) tokens.push_back(std::move(cur));
  return tokens;
}

std::string FoldCase(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto d = base::decodeRune(text.substr(i));
    if (d.rune == 0x130 && d.width == 2) {
      s.push_back('i');
    } else {
      s.append(text.substr(i, d.width));
    }
    i += d.width;
  }
  const std::string lower = lowerText(s);
  std::string out;
  out.reserve(lower.size());
  for (std::size_t i = 0; i < lower.size();) {
    const auto d = base::decodeRune(std::string_view(lower).substr(i));
    if (d.rune == 0x131 && d.width == 2) {
      out.push_back('i');
    } else if (!(d.rune == 0x307 && d.width == 2)) {
      out.append(lower, i, d.width);
    }
    i += d.width;
  }
  return out;
}

RoleEditable EditableRole(std::string_view role) {
  const std::string r = normRole(role);
  return {!r.empty() && inTable(rd::kEditableRoles, r), !r.empty()};
}

bool EnterActsOnFocus(std::string_view role) {
  const std::string r = normRole(role);
  return !r.empty() && inTable(rd::kEnterRoles, r);
}

std::optional<std::string> RiskyName(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto tokens = nameTokens(lowerText(name));
  for (const auto word : rd::kRiskyWords) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (tokens[i] != word) continue;
      if (word == "sign" && i + 1 < tokens.size() && inTable(rd::kHarmlessAfterSign, tokens[i + 1])) continue;
      return std::string(word);
    }
  }
  for (const auto phrase : rd::kRiskyPhrases) {
    const auto words = base::split(phrase, ' ');
    for (std::size_t first = 0; first < tokens.size(); ++first) {
      if (tokens[first] != words[0]) continue;
      std::size_t prev = first;
      bool all = true;
      for (std::size_t w = 1; w < words.size() && all; ++w) {
        all = false;
        for (std::size_t j = prev + 1; j <= prev + 3 && j < tokens.size(); ++j) {
          if (tokens[j] == words[w]) {
            prev = j;
            all = true;
            break;
          }
        }
      }
      if (all) return std::string(phrase);
    }
  }
  for (const auto sub : rd::kRiskySubstrings)
    if (name.find(sub) != std::string_view::npos) return std::string(sub);
  return std::nullopt;
}

bool ConfirmName(std::string_view name) {
  const auto tokens = nameTokens(lowerText(name));
  for (const auto w : rd::kConfirmWords)
    if (hasToken(tokens, w)) return true;
  for (const auto sub : rd::kConfirmSubstrings)
    if (name.find(sub) != std::string_view::npos) return true;
  return false;
}

bool PasteName(std::string_view name) {
  if (name.empty()) return false;
  const auto tokens = nameTokens(FoldCase(name));
  for (const auto w : rd::kPasteWords)
    if (hasToken(tokens, FoldCase(w))) return true;
  for (const auto sub : rd::kPasteSubstrings)
    if (name.find(sub) != std::string_view::npos) return true;
  return false;
}

bool MessagingApp(std::string_view app) {
  std::string s = lowerText(trimUnicode(app));
  if (s.size() > 3 && s.ends_with(".exe")) s.resize(s.size() - 4);
  return !s.empty() && inTable(rd::kMessagingApps, s);
}

// ---- Base address

std::expected<std::string, std::string> NormBaseURL(std::string_view text) {
  const std::string_view t = trimUnicode(text);
  if (t.empty()) return std::string(kAnthropicBaseURL);
  const auto bad = std::unexpected(std::string("bad_base_url"));
  if (t.size() > rd::kBaseURLMaxBytes) return bad;
  // Blanks, tabs, line ends and every other control byte, "?" and "#": none anywhere.
  for (char c : t) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f || c == ' ' || c == '?' || c == '#') return bad;
  }
  const auto u = net::parseURL(t);
  if (!u || u->scheme != "https" || u->host.empty() || u->hasUserinfo || u->hasQuery || !u->fragment.empty())
    return bad;
  std::string_view out = t;
  while (out.ends_with('/')) out.remove_suffix(1);
  return std::string(out);
}

}  // namespace mossgate::aicu
