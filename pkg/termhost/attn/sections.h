// Section readers of "attn.json": how the keys of the workspace, security and task
// features are read from their raw JSON values into the attention settings record. The
// container (settings.h) hands each reader the decoded values of its keys, nullptr
// for an absent key. Reading is lenient: a value of the wrong kind or out of bounds keeps
// the field's default, and bad list elements are skipped while the good ones are kept.
//
// Also the folder-text rules that the "workspaces" key and the workspace features share.
// Everything here is pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/settings.h"

namespace mossgate::termhost {

inline constexpr std::size_t kAttnDirTextMax = 1024;
inline constexpr std::size_t kAttnWorkspacesMax = 32;
inline constexpr std::int64_t kAttnSnapshotMaxMBMax = 1048576;
inline constexpr std::size_t kAttnExecAllowMax = 64;
inline constexpr std::size_t kAttnTaskCliKeysMax = 16;

// 1 to 1024 bytes of valid UTF-8 without a code point below 32, equal to 127 or from
// 128 to 159.
bool attnDirTextOK(std::string_view t);
// attnDirTextOK, absolute, equal to its lexically cleaned form (no "." or "..", no
// doubled or trailing "/") and not the filesystem root.
bool attnWorkspaceOK(std::string_view t);

// "workspaces", "snapshot_on_start" and "snapshot_max_mb".
struct attnNewRaw {
  const base::Json* Workspaces = nullptr;
  const base::Json* SnapshotOnStart = nullptr;
  const base::Json* SnapshotMaxMB = nullptr;
  void apply(AttnSettings& s) const;
};

// The seven security keys.
struct attnSecRaw {
  const base::Json* Security = nullptr;
  const base::Json* ExecApproval = nullptr;
  const base::Json* CliInbox = nullptr;
  const base::Json* CliGui = nullptr;
  const base::Json* CodeTermRO = nullptr;
  const base::Json* McpMode = nullptr;
  const base::Json* ExecAllow = nullptr;
  void apply(AttnSettings& s) const;
};

// "tasks" and "tasks_cli_keys".
struct attnTaskRaw {
  const base::Json* Tasks = nullptr;
  const base::Json* TasksCliKeys = nullptr;
  void apply(AttnSettings& s) const;
};

// Runs the three readers above on the members of a decoded "attn.json" object.
void applyAttnSections(const base::Json& o, AttnSettings& s);

}  // namespace mossgate::termhost
