#include "pkg/attnact/offer.h"

#include <algorithm>

#include "pkg/attnact/deny.h"
#include "pkg/attnact/reasons.h"
#include "pkg/base/utf8.h"

namespace mossgate::attnact {
namespace {

// "^[A-Za-z0-9_.-]{1,40}$" and not an MCP tool ("mcp__" prefix).
bool plainTool(std::string_view tool) {
  if (tool.empty() || tool.size() > 40 || tool.starts_with("mcp__")) return false;
  return std::all_of(tool.begin(), tool.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

bool inToolList(const Policy& p, std::string_view tool) {
  if (p.Tools.empty()) {
    return std::find(kDefaultOfferTools.begin(), kDefaultOfferTools.end(), tool) != kDefaultOfferTools.end();
  }
  return std::find(p.Tools.begin(), p.Tools.end(), tool) != p.Tools.end();
}

}  // namespace

OfferResult Offer(const Policy& p, const Item& it) {
  if (!p.On) return {false, false, kOfferOff};
  const bool permission = it.Kind == kKindPermission, exec = it.Kind == kKindExec;
  if ((!permission && !exec) || !it.Answerable || (exec && it.Tool != kExecTool)) {
    return {false, false, kNotAnswerable};
  }
  if (it.Cut) return {false, true, kOfferCut};
  const std::size_t maxChars = p.MaxChars >= 1 && p.MaxChars <= kMaxOfferChars ? p.MaxChars : kMaxOfferChars;
  const std::size_t maxLines = p.MaxLines >= 1 && p.MaxLines <= kMaxOfferLines ? p.MaxLines : kMaxOfferLines;
  const std::size_t lines = static_cast<std::size_t>(std::count(it.Detail.begin(), it.Detail.end(), '\n')) + 1;
  if (it.Detail.empty() || it.Detail.size() > maxChars || lines > maxLines || !base::validUTF8(it.Detail)) {
    return {false, true, kOfferSize};
  }
  if (!plainTool(it.Tool)) return {false, true, kOfferTool};
  if (permission && !inToolList(p, it.Tool)) return {false, true, kOfferTool};
  if (denyMatch(it.Detail)) return {false, true, kOfferPattern};
  return {true, true, ""};
}

std::string_view apprAct(const ActItem& a) {
  Policy policy;
  policy.On = true;
  const OfferResult r =
      Offer(policy, Item{a.Kind, a.Tool, a.Detail, a.DetailCut || a.NonASCII, a.Answerable});
  if (!r.Deny || a.Attn.empty() || a.Detail.empty() || a.Detail.size() > kMaxOfferChars ||
      !plainTool(a.Tool)) {
    return "";
  }
  return r.Approve ? kActApproveDeny : kActDeny;
}

std::optional<std::size_t> apprOfferPick(std::span<const ActItem> items) {
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (apprAct(items[i]).empty()) continue;
    if (!best || items[i].Since > items[*best].Since) best = i;
  }
  return best;
}

}  // namespace mossgate::attnact
