// The security baseline: the seven security settings as one record, its normal form,
// the two orderings between records (strictest combination, looser test), the change
// summary, the canonical text and its hash, the quoting of allow patterns and the text
// the owner's wallet signs to loosen it.
//
// Pure functions over values: no state, no locks, thread-safe. Every function
// normalises the records it is given before it looks at them. The phone builds the
// same sign text from the same values, so every byte of it is part of the format.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"

namespace mossgate::attnbase {

// The fixed ASCII text that opens the sign text (36 bytes, ending with one blank),
// followed directly by the host's device id. The phone uses the same bytes.
inline constexpr std::string_view kSignLabel = "mossgate-change-computer-ruleset-v1 ";
static_assert(kSignLabel.size() == 36);

// Limits of the normal form and the sign text.
inline constexpr std::size_t kMaxPatternBytes = 512;
inline constexpr std::size_t kMaxPatterns = 256;
inline constexpr std::size_t kMaxSignedPatternBytes = 200;
inline constexpr std::size_t kMaxAllowLines = 20;

struct AttnSecSettings {
  bool Security = false;               // "security"
  bool ExecApproval = false;           // "exec_approval"
  std::vector<std::string> ExecAllow;  // "exec_allow"
  bool CliInbox = false;               // "cli_inbox"
  bool CliGui = false;                 // "cli_gui"
  std::string McpMode;                 // "mcp_mode"
  bool CodeTermRO = false;             // "code_term_ro"
  bool operator==(const AttnSecSettings&) const = default;
};

// The record as a JSON object, keys in field order, every empty value left out.
base::Json attnSecToJSON(const AttnSecSettings& s);
// Reads the record from a JSON object (lenient key lookup, unknown keys ignored); a
// member of the wrong type is an error ("json: cannot unmarshal ...").
std::expected<AttnSecSettings, std::string> attnSecFromJSON(const base::Json& obj);

// Security and exec approval on, MCP mode "strict", everything else empty.
AttnSecSettings BaseStrictDefault();

// MCP mode rank of the normal form: "strict" 0, "normal" 1, "trust" 2.
int baseModeRank(std::string_view normalMode);

AttnSecSettings BaseNormal(AttnSecSettings s);
AttnSecSettings BaseTighter(const AttnSecSettings& a, const AttnSecSettings& b);
bool BaseLooser(const AttnSecSettings& next, const AttnSecSettings& base);
std::string BaseChanges(const AttnSecSettings& next, const AttnSecSettings& base);
std::string BaseCanonical(const AttnSecSettings& s);
// SHA-256 of the canonical text, 64 lower-case hexadecimal digits.
std::string BaseHash(const AttnSecSettings& s);
// Printable-ASCII quoting of one pattern: " and \ escaped with a backslash, everything
// outside U+0020..U+007E as \uXXXX per UTF-16 unit, undecodable bytes as \ufffd.
std::string BaseQuote(std::string_view t);
// The "allow +" / "allow -" lines of a change; nullopt when a differing entry is longer
// than 200 bytes or more than 20 lines would be needed.
std::optional<std::vector<std::string>> BaseAllowLines(const AttnSecSettings& next, const AttnSecSettings& base);
// The text the owner signs; empty when the allow lines cannot be built.
std::string BaseSignText(std::string_view deviceID, std::string_view user, std::string_view nonce,
                         std::int64_t time, const AttnSecSettings& next, const AttnSecSettings& base);

}  // namespace mossgate::attnbase
