// The exclude line that keeps git from listing the hidden worktree folder
// ".mossgate-worktrees": "/.mossgate-worktrees/", one line in "info/exclude" of the
// repository's common git directory.
//
// attnExcludeWorktrees runs git and writes a file: never call it under the session
// manager's lock. Two calls at once on one repository may both append the line.
#pragma once

#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/termhost/git/config.h"

namespace mossgate::termhost {

inline constexpr std::string_view kAttnWorktreesFolder = ".mossgate-worktrees";
inline constexpr std::string_view kAttnWorktreesExclude = "/.mossgate-worktrees/";

// Best effort: asks git (through gitOut, attnGitOutOS when unset) for the common git
// directory of dir and appends the exclude line to its "info/exclude" unless a line
// equal to it (white space trimmed) is there; creates "info" (0755) and the file (0644)
// when missing. Links are not followed; anything other than a directory or a regular
// file there, and every failure, ends it silently.
void attnExcludeWorktrees(const AttnGitOut& gitOut, const base::ContextPtr& ctx,
                          const std::string& dir);

}  // namespace mossgate::termhost
