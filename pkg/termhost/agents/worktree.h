// Worktrees for new agent sessions: a session started from the phone may ask for a new
// branch; the agent then works in a new git worktree of the workspace's repository on
// that branch. The worktree goes beside the workspace folder when that place lies under
// a workspace root, else into the hidden folder ".mossgate-worktrees" of the root (which
// git is told to ignore through the repository's "info/exclude").
//
// Every git command runs with "-c core.hooksPath=/dev/null -c core.fsmonitor=false"
// first: no hook of the repository runs and no file-system monitor starts.
//
// attnNewWorktree runs git and blocks: never call it under the session manager's lock.
// No shared state; any thread. Nothing throws.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/termhost/agents/workspace.h"
#include "pkg/termhost/git/config.h"

namespace mossgate::termhost {

inline constexpr std::size_t kAttnBranchMax = 64;
inline constexpr std::chrono::seconds kAttnWorktreeTimeout{60};

// A branch name a new session may ask for: 1 to 64 bytes of elements matching
// [A-Za-z0-9][A-Za-z0-9._-]* separated by single "/", no "..", no element ending in
// ".lock" or ".".
bool attnValidBranch(std::string_view b);

// The sibling of dir named by dir's last element, "-" and the branch with "/" made "-"
// (/w/app and feature/x give /w/app-feature-x).
std::string attnWorktreePath(std::string_view dir, std::string_view branch);
// The sibling when it lies under a root; else the first root containing dir, joined with
// ".mossgate-worktrees" and the sibling's name; else empty.
std::string attnWorktreeTarget(std::string_view dir, std::string_view branch,
                               const std::vector<std::string>& roots);

// The runners of cfg: Git and GitOut as the configuration sets them, the defaults
// (attnGitOutOS, output discarded for Git) when unset, GitOut running Git without output
// when only Git is set.
AttnGitOut attnGitRunner(const AttnNewConfig& cfg);
AttnGitOut attnGitOutRunner(const AttnNewConfig& cfg);

// Makes a worktree of the repository of dir (the resolved workspace folder) on the new
// branch: its resolved folder, or a refusal word: "bad_branch", "not_git", "git_filter",
// "git_failed", "outside_roots", "worktree_exists".
std::expected<std::string, std::string> attnNewWorktree(const AttnNewConfig& cfg, const std::string& dir,
                                                        const std::string& branch,
                                                        const std::vector<std::string>& roots);

}  // namespace mossgate::termhost
