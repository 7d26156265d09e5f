// Folder git/: the hardened git runner, the repository's git config readers and the
// repository scan. Uses no other folder; every feature that runs git builds on it.
//
// The hardened runner of git and gh for the features that act on a repository for the
// phone (git actions, agent runs and their worktrees).
//
// A command runs without a terminal, under a deadline (killed with everything it started
// when the deadline passes), with prompts, pagers, editors, colour and file-system
// monitors off, the repository's hooks off unless the caller allows them, only the HTTPS
// and SSH transports allowed (and the file transport in tests), every "GIT_*" setting of
// the daemon's environment removed, and each output stream capped at 1 MiB.
//
// Nothing here keeps shared state: the functions and a gitRunner may be used from any
// thread, several at once. Every run blocks its caller until the program has ended, so
// never run one under the session manager's lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/base/context.h"

namespace mossgate::termhost {

// The most bytes kept of each output stream of a command.
inline constexpr std::size_t kGitCaptureMax = std::size_t{1} << 20;

// What a command gave. Code is the program's own exit status, or -1 when it was killed
// by a signal, could not start, or the context had ended by the time it returned.
// Error is empty after exit status 0; otherwise the context's error
// (base::Context::kDeadlineExceeded or kCanceled) when the context had ended, else the
// wait error as Go's exec package words it ("exit status 1", "signal: killed") or the
// start error ("chdir <dir>: ...", "exec: \"git\": executable file not found in $PATH").
struct GitRunResult {
  std::string Out;
  std::string Err;
  int Code = -1;
  std::string Error;
  // Standard output went past the runner's cap: Out holds its first cap bytes.
  bool Cut = false;
  // The deadline passed: callers report "timeout".
  bool timedOut() const { return Error == base::Context::kDeadlineExceeded; }
};

// A command runner: runs program (looked up on the daemon's search path when it has no
// "/") in dir with exactly env ("NAME=value" entries) and args (without the program),
// standard input from input when given, else the null device; the program is killed when
// ctx is done.
using GitCommandRunner = std::function<GitRunResult(
    const base::ContextPtr& ctx, const std::string& program, const std::string& dir,
    const std::vector<std::string>& env, const std::vector<std::string>& args,
    const std::optional<std::string>& input)>;

// The operating-system runner: spawns through platform::Run in a process group of its
// own and keeps the first cap bytes of each stream (Cut tells that standard output had
// more); the rest is read and dropped, so the program runs to its end (or to the
// context's deadline) and its exit code stands.
GitRunResult attnGitRunOS(const base::ContextPtr& ctx, const std::string& program,
                          const std::string& dir, const std::vector<std::string>& env,
                          const std::vector<std::string>& args,
                          const std::optional<std::string>& input,
                          std::size_t cap = kGitCaptureMax);

// The daemon's environment as "NAME=value" entries, read at the call.
std::vector<std::string> attnDaemonEnv();
// env without the entries whose upper-cased text begins with "GIT_".
std::vector<std::string> attnGitStripEnv(const std::vector<std::string>& env);
// env without the entries whose upper-cased text begins with "GIT_", then
// "GIT_TERMINAL_PROMPT=0", "GIT_EDITOR=true", "GIT_SEQUENCE_EDITOR=true", "GIT_PAGER=cat".
std::vector<std::string> attnGitEnv(const std::vector<std::string>& env);
// env without "GIT_*", "GH_PROMPT*" and "GH_PAGER=" entries (upper-cased), then the
// hardening settings of git inside gh and gh's own no-prompt, no-pager, no-colour ones.
std::vector<std::string> attnGhEnv(const std::vector<std::string>& env);

// The configuration of the git features, one per daemon. On and Hooks are the
// "git_actions" and "git_commit_hooks" switches of "attn.json"; Run unset means
// attnGitRunOS; GH unset means attnGhPath searches; fileRemote (tests only) lets local
// paths and "file://" remotes count as the host "localhost" and allows the file
// transport.
struct AttnGitConfig {
  std::function<bool()> On;
  std::function<bool()> Hooks;
  GitCommandRunner Run;
  std::function<std::string()> GH;
  bool fileRemote = false;
};

// The absolute path of gh, or empty when it is missing: cfg's GH when set; else
// lookPath("gh") when that gives an absolute path; else the first of
// "/opt/homebrew/bin/gh", "/usr/local/bin/gh", "/usr/bin/gh" that is a regular file (not
// a link) with an execute bit. lookPath gives "" when the name is not found.
std::string attnGhPath(const AttnGitConfig* cfg,
                       const std::function<std::string(std::string_view)>& lookPath);

// The per-request handle on one repository: it owns nothing and lives for one request.
// dir is the working directory, replaced by the repository's top directory once
// "rev-parse --show-toplevel" has given it. run unset means attnGitRunOS.
struct gitRunner {
  explicit gitRunner(std::string d, GitCommandRunner r = {}, bool file = false)
      : dir(std::move(d)), run(std::move(r)), fileRemote(file) {}

  std::string dir;
  GitCommandRunner run;
  bool fileRemote = false;

  // git with the hardening "-c" settings (the hooks path only when !allowHooks),
  // "--no-pager", "--literal-pathspecs", "-C" dir, then args; in dir, with attnGitEnv of
  // the daemon's environment, under a fresh context of the given time-out (not tied to
  // the phone's request).
  GitRunResult git(std::chrono::nanoseconds timeout, bool allowHooks,
                   const std::optional<std::string>& input,
                   const std::vector<std::string>& args) const;
  // The arguments git() passes before the caller's.
  std::vector<std::string> gitArgs(bool allowHooks) const;
  // The gh program at ghPath with args as they are, in dir, with attnGhEnv, under a
  // fresh context of the given time-out.
  GitRunResult gh(const std::string& ghPath, std::chrono::nanoseconds timeout,
                  const std::optional<std::string>& input,
                  const std::vector<std::string>& args) const;
};

}  // namespace mossgate::termhost
