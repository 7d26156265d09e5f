#include "pkg/aiassist/redact.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <optional>
#include <vector>

namespace mossgate::aiassist {

namespace {

constexpr std::string_view kMarkerStart = "[REDACTED";

// "\b" stands for "not preceded by a word character" in front of a pattern whose first
// character is a word character, and for "not followed by one" behind a word character.
constexpr std::array<RedactRule, 14> kRules{{
    {"private_key", R"((?s)-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----.*?(?:-----END [A-Z0-9 ]*PRIVATE KEY-----|\z))", 0, false},
    {"auth", R"((?i)\b((?:proxy-)?authorization\s*[:=]\s*(?:bearer|basic|token)\s+)[^\s"']+)", 1, false},
    {"auth", R"((?i)\b(bearer\s+)[A-Za-z0-9._~+/\-]{16,}=*)", 1, false},
    {"url_credentials", R"(([A-Za-z][A-Za-z0-9+.\-]*://[^\s:/@"']+:)[^\s@/"']+@)", 1, false},
    {"anthropic_key", R"(\bsk-ant-[A-Za-z0-9_\-]{10,})", 0, false},
    {"api_key", R"(\bsk-[A-Za-z0-9_\-]{20,})", 0, false},
    {"aws_key", R"(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)", 0, false},
    {"github_token", R"(\b(?:gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,}))", 0, false},
    {"slack_token", R"(\bxox[abposr]-[A-Za-z0-9\-]{10,})", 0, false},
    {"google_key", R"(\bAIza[A-Za-z0-9_\-]{35})", 0, false},
    {"jwt", R"(\beyJ[A-Za-z0-9_\-]{8,}\.eyJ[A-Za-z0-9_\-]{8,}\.[A-Za-z0-9_\-]{8,})", 0, false},
    {"secret",
     R"((?i)((?:password|passwd|pwd|secret|token|apikey|(?:api|access|private)[_\-]?key|client[_\-]?secret)["']?\s*[:=]\s*["']?)[^\s"',;]{3,})",
     1, false},
    {"hex64", R"(\b(?:0x)?[0-9a-fA-F]{64}\b)", 0, false},
    {"blob", R"([A-Za-z0-9+/_\-]{40,}={0,2})", 0, true},
}};

struct Compiled {
  std::vector<std::unique_ptr<RE2>> rules;
  std::unique_ptr<RE2> mnemonic;
  bool ok = true;
};

const Compiled& compiled() {
  static const Compiled c = [] {
    Compiled out;
    // Byte-wise matching: every pattern is ASCII, and a byte that is no valid UTF-8 must
    // not stop a match (a private-key block with a stray byte would survive whole). Runs
    // end only at ASCII characters, so a replacement never splits a UTF-8 sequence.
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    o.set_max_mem(64 << 20);
    for (const RedactRule& r : kRules) {
      out.rules.push_back(std::make_unique<RE2>(r.Pattern, o));
      out.ok = out.ok && out.rules.back()->ok();
    }
    out.mnemonic = std::make_unique<RE2>(kMnemonicPattern, o);
    out.ok = out.ok && out.mnemonic->ok();
    return out;
  }();
  return c;
}

// Replaces every non-overlapping match of re in text, left to right; replace gives the
// replacement of a match (its submatches in m) or nothing to leave it unchanged.
template <class F>
std::pair<std::string, std::size_t> replaceAll(const RE2& re, std::string_view text, int groups, F replace) {
  if (!re.ok()) return {std::string(text), 0};
  std::vector<re2::StringPiece> sp(static_cast<std::size_t>(groups) + 1);
  std::vector<std::string_view> m(sp.size());
  std::string out;
  std::size_t count = 0, pos = 0, copied = 0;
  while (pos <= text.size() &&
         re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, sp.data(),
                  static_cast<int>(sp.size()))) {
    for (std::size_t g = 0; g < sp.size(); ++g) m[g] = std::string_view(sp[g].data(), sp[g].size());
    const std::size_t start = static_cast<std::size_t>(m[0].data() - text.data());
    const std::size_t end = start + m[0].size();
    if (auto rep = replace(m)) {
      if (out.empty()) out.reserve(text.size());
      out.append(text.substr(copied, start - copied));
      out += *rep;
      copied = end;
      ++count;
    }
    pos = end > start ? end : end + 1;  // no pattern matches empty text; never loop on one
  }
  if (count == 0) return {std::string(text), 0};
  out.append(text.substr(copied));
  return {std::move(out), count};
}

}  // namespace

const std::string_view kMnemonicPattern = R"((?m)^[ \t]*[a-z]{3,8}(?:[ \t]+[a-z]{3,8}){11,23}[ \t]*$)";

std::span<const RedactRule> redactRules() { return kRules; }

std::string redactMarker(std::string_view kind) {
  std::string m = "[REDACTED:";
  m += kind;
  m += ']';
  return m;
}

bool redactPatternsOK() { return compiled().ok; }

bool mixedBlob(std::string_view match) {
  if (match.size() > 8 && match.starts_with(kMarkerStart)) return false;
  bool upper = false, lower = false, digit = false;
  for (char c : match) {
    upper = upper || (c >= 'A' && c <= 'Z');
    lower = lower || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return upper && lower && digit;
}

std::pair<std::string, std::size_t> redactWordRuns(std::string_view text) {
  const std::string marker = redactMarker("mnemonic");
  return replaceAll(*compiled().mnemonic, text, 0,
                    [&](const std::vector<std::string_view>&) { return std::optional<std::string>(marker); });
}

std::pair<std::string, std::size_t> Redact(std::string_view text) {
  const Compiled& c = compiled();
  std::string cur(text);
  std::size_t total = 0;
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    const RedactRule& rule = kRules[i];
    const std::string marker = redactMarker(rule.Kind);
    auto [next, n] = replaceAll(*c.rules[i], cur, rule.Keep, [&](const std::vector<std::string_view>& m) {
      std::optional<std::string> rep;
      if (rule.Keep > 0) {
        const std::string_view whole = m[0];
        const std::string_view keep = m[static_cast<std::size_t>(rule.Keep)];
        const std::size_t keepEnd = keep.data() == nullptr ? 0 : static_cast<std::size_t>(keep.data() - whole.data()) + keep.size();
        const std::string_view after = whole.substr(keepEnd);
        if (after.size() > 8 && after.starts_with(kMarkerStart)) return rep;
        rep = std::string(keep) + marker;
        return rep;
      }
      if (rule.MixedOnly && !mixedBlob(m[0])) return rep;
      rep = marker;
      return rep;
    });
    cur = std::move(next);
    total += n;
  }
  auto [out, n] = redactWordRuns(cur);
  return {std::move(out), total + n};
}

}  // namespace mossgate::aiassist
