#include "pkg/termhost/attn/sections.h"

#include <algorithm>
#include <string>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/hex.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/exec/allow.h"

namespace mossgate::termhost {

using base::Json;

namespace {

bool literalTrue(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// The text elements of an array that pass ok, without repeats, at most max of them.
template <typename Ok>
std::vector<std::string> takeTexts(const Json* v, std::size_t max, Ok ok) {
  std::vector<std::string> out;
  if (!v || !v->is_array()) return out;
  for (const Json& e : *v) {
    if (out.size() >= max) break;
    if (!e.is_string()) continue;
    const auto& t = e.get_ref<const std::string&>();
    if (!ok(t) || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  return out;
}

}  // namespace

bool attnDirTextOK(std::string_view t) {
  if (t.empty() || t.size() > kAttnDirTextMax || !base::validUTF8(t)) return false;
  for (std::size_t i = 0; i < t.size();) {
    const auto d = base::decodeRune(t.substr(i));
    const char32_t r = d.rune;
    if (r < 32 || r == 127 || (r >= 128 && r <= 159)) return false;
    i += d.width;
  }
  return true;
}

bool attnWorkspaceOK(std::string_view t) {
  return attnDirTextOK(t) && t.front() == '/' && t != "/" && base::cleanPath(t) == t;
}

void attnNewRaw::apply(AttnSettings& s) const {
  s.Workspaces = takeTexts(Workspaces, kAttnWorkspacesMax, [](const std::string& t) { return attnWorkspaceOK(t); });
  s.SnapshotOnStart = literalTrue(SnapshotOnStart);
  s.SnapshotMaxMB = 0;
  // Only an integer written in base 10: 5.0 and 1e3 are numbers of another form.
  if (SnapshotMaxMB && SnapshotMaxMB->is_number_integer()) {
    if (SnapshotMaxMB->is_number_unsigned()) {
      const auto u = SnapshotMaxMB->get<std::uint64_t>();
      if (u >= 1 && u <= static_cast<std::uint64_t>(kAttnSnapshotMaxMBMax)) s.SnapshotMaxMB = static_cast<std::int64_t>(u);
    } else {
      const auto n = SnapshotMaxMB->get<std::int64_t>();
      if (n >= 1 && n <= kAttnSnapshotMaxMBMax) s.SnapshotMaxMB = n;
    }
  }
}

void attnSecRaw::apply(AttnSettings& s) const {
  s.Security = literalTrue(Security);
  s.ExecApproval = literalTrue(ExecApproval);
  s.CliInbox = literalTrue(CliInbox);
  s.CliGui = literalTrue(CliGui);
  s.CodeTermRO = literalTrue(CodeTermRO);
  if (!McpMode || McpMode->is_null()) {
    s.McpMode.clear();
  } else if (McpMode->is_string() && (McpMode->get_ref<const std::string&>() == "strict" ||
                                      McpMode->get_ref<const std::string&>() == "normal" ||
                                      McpMode->get_ref<const std::string&>() == "trust")) {
    s.McpMode = McpMode->get<std::string>();
  } else {
    s.McpMode = "strict";  // an unknown mode is read as the strictest one
  }
  s.ExecAllow = takeTexts(ExecAllow, kAttnExecAllowMax, [](const std::string& t) { return ValidExecPattern(t); });
}

void attnTaskRaw::apply(AttnSettings& s) const {
  s.Tasks = literalTrue(Tasks);
  s.TasksCliKeys = takeTexts(TasksCliKeys, kAttnTaskCliKeysMax, [](const std::string& t) { return t.size() == 16 && base::allLowerHex(t); });
}

void applyAttnSections(const Json& o, AttnSettings& s) {
  attnNewRaw{base::member(o, "workspaces"), base::member(o, "snapshot_on_start"), base::member(o, "snapshot_max_mb")}
      .apply(s);
  attnSecRaw{base::member(o, "security"),     base::member(o, "exec_approval"), base::member(o, "cli_inbox"),
             base::member(o, "cli_gui"),      base::member(o, "code_term_ro"),  base::member(o, "mcp_mode"),
             base::member(o, "exec_allow")}
      .apply(s);
  attnTaskRaw{base::member(o, "tasks"), base::member(o, "tasks_cli_keys")}.apply(s);
}

}  // namespace mossgate::termhost
