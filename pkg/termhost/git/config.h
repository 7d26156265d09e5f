// The safety scan of a repository's git configuration, shared by every feature that runs
// git on a repository (the git actions, agent runs and worktrees, and the remote
// commands' read-only git rules).
//
// A listing is the output of git config with "-z", "--show-scope" and "--show-origin":
// records of scope, origin and entry (key, newline, value; or the key alone), each field
// followed by a NUL byte. Two kinds of entry are refused when the repository itself
// controls them (its own files and files included from inside it): keys through which
// git starts a program of the configuration's choosing (unsafe keys), and filter drivers
// other than the standard Git LFS driver. Entries of the global, system and command
// scopes are the owner's and pass.
//
// The scan functions are pure; attnGitFilters runs git and blocks (never call it under
// the session manager's lock). Any thread.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"

namespace mossgate::termhost {

// Refusal words of the scan.
inline constexpr std::string_view kGitFailedWord = "git_failed";
inline constexpr std::string_view kGitFilterWord = "git_filter";
inline constexpr std::string_view kGitUnsafeConfigWord = "git_unsafe_config";

// True when the key starts a program: credential helpers (URL-scoped ones too), askpass,
// the SSH command, the proxy command, every signing program and gpg.ssh.defaultKeyCommand,
// a remote's receive-pack, upload-pack, vcs and mirror settings. Any letter case.
bool attnGitUnsafeKey(std::string_view key);

struct AttnGitConfigScan {
  std::string Filters;              // the "filter.*" records of every scope, listing form
  std::vector<std::string> Unsafe;  // lower-cased unsafe keys the repository sets, once each
  bool Ok = false;                  // false: the listing is malformed
};
// Scans a listing; top is the repository's top directory (files of unknown scope at an
// absolute path outside it are the owner's).
AttnGitConfigScan attnGitConfigScan(std::string_view listing, std::string_view top);

// True when a filter listing must be refused: a malformed listing, or a record outside
// the global, system and command scopes that is not one of the standard LFS entries
// (driver "lfs" in lower case, the variable's table value byte for byte; an unknown
// variable only with an empty value).
bool attnGitFilterBad(std::string_view filters);

struct gitRunner;
// The check of a repository before the git features act on it: lists the effective
// configuration (with included files) through r in r.dir, the repository's top (20
// seconds), and scans it. Reason is empty when the repository passes; "timeout" when
// the listing outlived its time; "git_failed" when git fails (exit status 1, an empty
// configuration, passes), the listing is malformed or was cut at the runner's cap; "git_filter" for a refused filter
// driver; "git_unsafe_config" with the keys in Unsafe.
struct AttnGitRepoCheck {
  std::string Reason;
  std::vector<std::string> Unsafe;
};
AttnGitRepoCheck attnGitRepoCheck(const gitRunner& r);

// The error of a git command whose standard output went past the runner's cap: the
// output is not whole, so nothing may be read from it.
inline constexpr std::string_view kGitOutCut = "output longer than 1048576 bytes";

// Runs git with a context and arguments, giving its standard output, or an error text
// ("exit status 1" when git ended with status 1; kGitOutCut when the output was cut).
using AttnGitOut = std::function<std::expected<std::string, std::string>(
    const base::ContextPtr& ctx, const std::vector<std::string>& args)>;
// The default: "git" through attnGitRunOS with the daemon's environment without "GIT_*"
// entries plus "GIT_TERMINAL_PROMPT=0", standard input from the null device, standard
// error dropped; output past the runner's cap is the error kGitOutCut.
std::expected<std::string, std::string> attnGitOutOS(const base::ContextPtr& ctx,
                                                     const std::vector<std::string>& args);

// The filter-driver check before a worktree is made in dir: lists the filter keys (with
// included files) through gitOut (attnGitOutOS when unset) and gives "git_filter" when
// attnGitFilterBad refuses them, "git_failed" when git fails other than by finding no
// key (a listing cut at the runner's cap is a failure), else the empty word.
std::string attnGitFilters(const AttnGitOut& gitOut, const base::ContextPtr& ctx,
                           const std::string& dir);

}  // namespace mossgate::termhost
