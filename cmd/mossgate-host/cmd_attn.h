// What the "attn" front end shares with the owner daemon (the automatic setup step) and
// between its own files: the host lookups and the sub-command handlers.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "cmd/mossgate-host/commands.h"
#include "pkg/aicu/keystore.h"
#include "pkg/termhost/attn/auto_setup.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/supervise/installer.h"

namespace mossgate::cmd {

// The automatic agent setup for the state directory dir: installs the hook entries of the
// given agents (empty: claude, codex and gemini), and the MCP server entry while the
// takeover switch is on, leaving claude for later while Claude Code runs
// ("claude_running"); an agent whose file could not be edited answers "error: " and the
// first 160 bytes of the reason. Never prints.
termhost::AttnAutoSetupFunc attnAutoSetup(std::string dir);

// Whether Claude Code runs for the current user, from the process table (/proc).
bool claudeCodeRunning();

// The host lookups of the attn commands and the automatic setup. They are read on every
// call and replaced as a whole (tests point them at a fixture); the defaults are the real
// ones.
struct AttnHostOps {
  std::function<std::expected<std::string, std::string>()> Home;        // the user's home
  std::function<std::expected<std::string, std::string>()> HookBinary;  // program in hook commands
  termhost::AttnLookPath LookPath;                                      // search on PATH
  // Absolute, with links resolved when that works; an error only when it cannot be made
  // absolute.
  std::function<std::expected<std::string, std::string>(const std::string&)> RealPath;
  std::function<bool()> ClaudeRunning;
};
AttnHostOps& attnHostOps();
AttnHostOps attnDefaultHostOps();

// The state directory when it may be written into a hook command: resolved, and a plain
// absolute path.
std::expected<std::string, std::string> attnHookDirSafe(const std::string& dir);

// Changes "attn.json" in one read-change-write under its lock, so that a switch the
// daemon writes meanwhile is kept: edit runs on the record as it is now (returning
// nothing, or an error that writes nothing). On success s becomes the record written.
template <class Edit>
std::expected<void, std::string> attnChange(const std::string& dir, termhost::AttnSettings& s, Edit&& edit) {
  auto r = termhost::UpdateAttnSettings(dir, [&](termhost::AttnSettings& now) -> std::expected<void, std::string> {
    if constexpr (std::is_void_v<std::invoke_result_t<Edit&, termhost::AttnSettings&>>) {
      edit(now);
      return {};
    } else {
      return edit(now);
    }
  });
  if (!r) return std::unexpected(r.error());
  s = std::move(*r);
  return {};
}

// The feature switches and workspaces ("share-counts", "git", "record", "changes",
// "uploads", "login", "runs", "respawn", "workspace", "snapshot"), the monitor settings
// ("monitor", "usage", "max-agents", "cost-limit") and the snapshot list. Each takes the
// resolved state directory and the positional words; returns the exit code.
int cmdAttnShareCounts(const std::string& dir, const std::vector<std::string>& words, const Stdio& io);
int cmdAttnGitRec(const std::string& dir, const std::string& sub, const std::vector<std::string>& words,
                  const Stdio& io);
int cmdAttnMore(const std::string& dir, const std::string& sub, const std::vector<std::string>& words,
                const Stdio& io);
int cmdAttnRuns(const std::string& dir, const std::string& sub, const std::vector<std::string>& words,
                const Stdio& io);
int cmdAttnWorkspace(const std::string& dir, const std::vector<std::string>& words, const Stdio& io);
int cmdAttnSnapshot(const std::string& dir, const std::vector<std::string>& words, const Stdio& io);
int cmdAttnSnapshots(const Stdio& io);
int cmdAttnMon(const std::string& dir, const std::string& sub, const std::vector<std::string>& words,
               const Stdio& io);
// "attn ai on|off|status": AI assistance for the phone, with the line of the default
// provider's key from keys.
int cmdAttnAIWith(const std::string& dir, const std::vector<std::string>& words, const Stdio& io,
                  const aicu::KeyStore& keys);
// "usage" with Gemini CLI's telemetry switched around the monitor command.
int cmdAttnUsage(const std::string& dir, const std::vector<std::string>& words, bool geminiTelemetry,
                 const Stdio& io);

// The security sub-commands ("security", "audit", "exec-approval", "exec-allow",
// "cli-inbox", "cli-gui", "mcp-mode", "code-term-ro") on the resolved state directory;
// json is the "--json" flag. Returns the exit code.
int cmdAttnSec(const std::string& dir, const std::string& sub, const std::vector<std::string>& words, bool json,
               const Stdio& io);
// One stored row of the session audit log as the "audit" sub-command prints it.
std::string auditRowText(std::string_view row);
// Owner approvals and scheduled tasks: the phone-actions switch, the enrolled phone
// approvers, and the tasks switch with its command-line keys and the task list ("list").
int cmdAttnPhoneActions(const std::string& dir, const std::vector<std::string>& words, const Stdio& io);
int cmdAttnApprovers(const std::string& dir, const std::vector<std::string>& words, const Stdio& io);
int cmdAttnTasks(const std::string& dir, const std::vector<std::string>& words, const Stdio& io);
int cmdAttnTasksList(const std::string& dir, const Stdio& io);

// Recordings in a folder: the count of regular "*.cast" files and their total size.
struct RecCount {
  long long n = 0;
  long long bytes = 0;
};
RecCount recCount(const std::string& folder);

// A text as one shell word that pastes safely into bash or zsh: single-quoted, or $'...'
// with escapes when it holds control characters.
std::string shellQuote(std::string_view s);

// The shortest plain decimal form of v that reads back to v (no exponent).
std::string plainDecimal(double v);

}  // namespace mossgate::cmd
