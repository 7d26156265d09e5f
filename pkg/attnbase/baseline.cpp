#include "pkg/attnbase/baseline.h"

#include <openssl/sha.h>

#include <algorithm>
#include <set>

#include "pkg/base/hex.h"
#include "pkg/base/utf8.h"

namespace mossgate::attnbase {

namespace {

bool holds(const std::vector<std::string>& sorted, const std::string& v) {
  return std::binary_search(sorted.begin(), sorted.end(), v);
}

const char* onOff(bool b) { return b ? "on" : "off"; }

void appendU16(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
}

}  // namespace

base::Json attnSecToJSON(const AttnSecSettings& s) {
  base::Json j = base::Json::object();
  if (s.Security) j["security"] = true;
  if (s.ExecApproval) j["exec_approval"] = true;
  if (!s.ExecAllow.empty()) j["exec_allow"] = s.ExecAllow;
  if (s.CliInbox) j["cli_inbox"] = true;
  if (s.CliGui) j["cli_gui"] = true;
  if (!s.McpMode.empty()) j["mcp_mode"] = s.McpMode;
  if (s.CodeTermRO) j["code_term_ro"] = true;
  return j;
}

std::expected<AttnSecSettings, std::string> attnSecFromJSON(const base::Json& obj) {
  AttnSecSettings s;
  base::ObjectReader r(obj);
  r.get("security", s.Security)
      .get("exec_approval", s.ExecApproval)
      .get("exec_allow", s.ExecAllow)
      .get("cli_inbox", s.CliInbox)
      .get("cli_gui", s.CliGui)
      .get("mcp_mode", s.McpMode)
      .get("code_term_ro", s.CodeTermRO);
  if (!r.ok()) return std::unexpected(r.error());
  return s;
}

AttnSecSettings BaseStrictDefault() {
  AttnSecSettings s;
  s.Security = true;
  s.ExecApproval = true;
  s.McpMode = "strict";
  return s;
}

int baseModeRank(std::string_view m) {
  if (m == "trust") return 2;
  if (m == "normal") return 1;
  return 0;
}

AttnSecSettings BaseNormal(AttnSecSettings s) {
  if (s.McpMode.empty()) s.McpMode = "normal";
  else if (s.McpMode != "trust" && s.McpMode != "normal") s.McpMode = "strict";
  std::vector<std::string> kept;
  std::set<std::string_view> seen;
  for (const auto& e : s.ExecAllow) {
    if (e.empty() || e.size() > kMaxPatternBytes || !base::validUTF8(e)) continue;
    if (!seen.insert(e).second) continue;
    kept.push_back(e);
  }
  std::sort(kept.begin(), kept.end());
  if (kept.size() > kMaxPatterns) kept.resize(kMaxPatterns);
  s.ExecAllow = std::move(kept);
  return s;
}

AttnSecSettings BaseTighter(const AttnSecSettings& a0, const AttnSecSettings& b0) {
  const AttnSecSettings a = BaseNormal(a0), b = BaseNormal(b0);
  AttnSecSettings r;
  r.Security = a.Security || b.Security;
  r.ExecApproval = a.ExecApproval || b.ExecApproval;
  for (const auto& e : a.ExecAllow)
    if (holds(b.ExecAllow, e)) r.ExecAllow.push_back(e);
  r.CliInbox = a.CliInbox && b.CliInbox;
  r.CliGui = a.CliGui && b.CliGui;
  r.McpMode = baseModeRank(b.McpMode) < baseModeRank(a.McpMode) ? b.McpMode : a.McpMode;
  r.CodeTermRO = false;
  return BaseNormal(std::move(r));
}

bool BaseLooser(const AttnSecSettings& next0, const AttnSecSettings& base0) {
  const AttnSecSettings n = BaseNormal(next0), b = BaseNormal(base0);
  if (baseModeRank(n.McpMode) > baseModeRank(b.McpMode)) return true;
  if (n.CliGui && !b.CliGui) return true;
  if (n.CliInbox && !b.CliInbox) return true;
  if (!n.Security && b.Security) return true;
  if (!n.ExecApproval && b.ExecApproval) return true;
  for (const auto& e : n.ExecAllow)
    if (!holds(b.ExecAllow, e)) return true;
  return false;
}

std::string BaseChanges(const AttnSecSettings& next0, const AttnSecSettings& base0) {
  const AttnSecSettings n = BaseNormal(next0), b = BaseNormal(base0);
  std::vector<std::string> items;
  if (n.McpMode != b.McpMode) items.push_back("mode " + n.McpMode);
  if (n.CliGui != b.CliGui) items.push_back(std::string("cli_gui ") + onOff(n.CliGui));
  if (n.CliInbox != b.CliInbox) items.push_back(std::string("cli_inbox ") + onOff(n.CliInbox));
  if (n.Security != b.Security) items.push_back(std::string("audit ") + onOff(n.Security));
  if (n.ExecApproval != b.ExecApproval) items.push_back(std::string("exec_approval ") + onOff(n.ExecApproval));
  std::size_t added = 0, removed = 0;
  for (const auto& e : n.ExecAllow) added += !holds(b.ExecAllow, e);
  for (const auto& e : b.ExecAllow) removed += !holds(n.ExecAllow, e);
  if (added > 0 || removed > 0)
    items.push_back("allow +" + std::to_string(added) + " -" + std::to_string(removed));
  if (items.empty()) return "none";
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

std::string BaseCanonical(const AttnSecSettings& s) {
  // The JSON writer already escapes <, >, &, U+2028 and U+2029 and keeps key order.
  return base::marshalJSON(attnSecToJSON(BaseNormal(s)));
}

std::string BaseHash(const AttnSecSettings& s) {
  const std::string text = BaseCanonical(s);
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), md);
  return base::LowerHex(base::ByteView(md, sizeof md));
}

std::string BaseQuote(std::string_view t) {
  std::string out = "\"";
  for (std::size_t i = 0; i < t.size();) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20 || c > 0x7E) {
        appendU16(out, c);
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    const base::DecodedRune d = base::decodeRune(t.substr(i));
    const char32_t r = d.rune;  // an undecodable byte reads as U+FFFD
    if (r > 0xFFFF) {
      const char32_t v = r - 0x10000;
      appendU16(out, 0xD800 + static_cast<unsigned>(v >> 10));
      appendU16(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
    } else {
      appendU16(out, static_cast<unsigned>(r));
    }
    i += d.width;
  }
  out.push_back('"');
  return out;
}

std::optional<std::vector<std::string>> BaseAllowLines(const AttnSecSettings& next0, const AttnSecSettings& base0) {
  const AttnSecSettings n = BaseNormal(next0), b = BaseNormal(base0);
  std::vector<std::string> lines;
  auto add = [&](char sign, const std::string& e) {
    if (e.size() > kMaxSignedPatternBytes || lines.size() >= kMaxAllowLines) return false;
    lines.push_back(std::string("allow ") + sign + " " + BaseQuote(e));
    return true;
  };
  for (const auto& e : n.ExecAllow)
    if (!holds(b.ExecAllow, e) && !add('+', e)) return std::nullopt;
  for (const auto& e : b.ExecAllow)
    if (!holds(n.ExecAllow, e) && !add('-', e)) return std::nullopt;
  return lines;
}

std::string BaseSignText(std::string_view deviceID, std::string_view user, std::string_view nonce,
                         std::int64_t time, const AttnSecSettings& next, const AttnSecSettings& base) {
  auto allow = BaseAllowLines(next, base);
  if (!allow) return {};
  std::string out;
  out.append(kSignLabel).append(deviceID);
  out.append("\nuser ").append(user);
  out.append("\nchanges ").append(BaseChanges(next, base));
  for (const auto& l : *allow) out.append("\n").append(l);
  out.append("\nnonce ").append(nonce);
  out.append("\nbase sha256 ").append(BaseHash(next));
  out.append("\ntime ").append(std::to_string(time));
  return out;
}

}  // namespace mossgate::attnbase
