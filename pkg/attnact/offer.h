// Decision offers: for one inbox item, whether an enrolled approver may approve it, only
// deny it, or not answer it at all, and the action code the attention report carries
// for it ("ad", "d" or none).
//
// Pure functions over the values given; safe from any thread; nothing throws.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/timefmt.h"

namespace mossgate::attnact {

inline constexpr int kMaxOfferChars = 600;  // bytes of detail, the default and the ceiling
inline constexpr int kMaxOfferLines = 12;   // lines of detail, the default and the ceiling

// The tools an agent's permission request may be approved for when the policy names none.
inline constexpr std::array<std::string_view, 9> kDefaultOfferTools = {
    "Bash", "Edit", "Write", "MultiEdit", "shell", "apply_patch", "run_shell_command", "replace", "write_file"};

// Request kinds of an item.
inline constexpr std::string_view kKindPermission = "permission";  // an agent's permission request
inline constexpr std::string_view kKindExec = "exec";              // the host's own command approval
inline constexpr std::string_view kExecTool = "Exec";

// Action codes of an item.
inline constexpr std::string_view kActApproveDeny = "ad";
inline constexpr std::string_view kActDeny = "d";

// The offer switch and limits.
struct Policy {
  bool On = false;
  std::vector<std::string> Tools;  // empty: kDefaultOfferTools
  int MaxChars = 0;                // outside 1 … 600: 600
  int MaxLines = 0;                // outside 1 … 12: 12
};

// What the rule looks at.
struct Item {
  std::string Kind;    // kKindPermission or kKindExec
  std::string Tool;    // the agent's tool name (kExecTool for host commands)
  std::string Detail;  // the full detail text (the command or the edit)
  bool Cut = false;    // the detail is not shown whole
  bool Answerable = false;  // an agent is blocked waiting for this answer
};

struct OfferResult {
  bool Approve = false;
  bool Deny = false;
  std::string_view Reason;  // "" when both are offered
};

// The first matching rule: "off"; "not_answerable" (wrong kind, nobody waits, an exec item
// whose tool is not "Exec"); then deny only for "cut", "size" (empty, too long, too many
// lines, not UTF-8), "tool" (malformed, an MCP tool, a permission tool outside the list)
// and "pattern" (denyMatch); otherwise both.
OfferResult Offer(const Policy& policy, const Item& item);

// The fields of an inbox item that the action code and the report offer read.
struct ActItem {
  std::string Attn;  // attention id; empty when the item has no open episode
  std::string Kind;
  std::string Tool;
  std::string Detail;
  bool Answerable = false;
  bool DetailCut = false;
  bool NonASCII = false;   // the detail holds characters outside ASCII
  base::SysTime Since{};  // start of the item
};

// The item's action code: kActApproveDeny, kActDeny or "" (no signed decision). A detail
// with characters outside ASCII may be denied, never approved.
std::string_view apprAct(const ActItem& item);

// Which item the report offers for a signed decision: among those with an action code,
// the one that started last (the first of equal times); nullopt when none has a code.
std::optional<std::size_t> apprOfferPick(std::span<const ActItem> items);

}  // namespace mossgate::attnact
