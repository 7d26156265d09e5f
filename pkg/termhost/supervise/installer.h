// The agent installer: writes this system's hook entries (and, when asked, its MCP server
// entry) into the coding agents' own configuration files, and takes them out again.
//
// Four agents are served: claude (~/.claude/settings.json), codex ($CODEX_HOME or
// ~/.codex, hooks.json and config.toml), gemini (~/.gemini/settings.json) and aider
// (~/.aider.conf.yml). Entries are recognised as this system's by their command line
// alone, so an entry of another copy, version, state directory or agent is replaced or
// removed, while every entry the user or another tool wrote stays. Every file goes
// through the safe edit of setup.h; JSON files through the order-preserving editor.
//
// Free functions; no shared state. Nothing throws on outside input.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/termhost/supervise/setup.h"
#include "pkg/termhost/supervise/setup_json.h"

namespace mossgate::termhost {

// Adds or removes the entries of every agent in opts.Agents; one result per file looked
// at. An error with no results: nothing was touched; after results: the agents before the
// failing name were handled.
std::pair<std::vector<AttnSetupResult>, std::optional<std::string>> AttnSetup(const AttnSetupOpts& opts);

// Path checks: no error when the path is absolute, plain and (for the program) named
// mossgate-host.
std::expected<void, std::string> AttnSafeBinPath(std::string_view path);
std::expected<void, std::string> AttnSafeDirPath(std::string_view path);

using AttnLookPath = std::function<std::expected<std::string, std::string>(const std::string&)>;
// Whether the agent is present for the user: its directory (aider: its file), or its
// program on the search path when lookPath is given.
bool AttnAgentInstalled(const std::string& home, std::string_view agent, const AttnLookPath& lookPath);
// Whether the agent's hook file holds every event's hook with exactly the hook command.
bool AttnHooksInstalled(const std::string& home, std::string_view agent, std::string_view bin,
                        std::string_view dir);
// Whether any hook of this system in the agent's hook file names another "--dir".
bool AttnHooksDirMismatch(const std::string& home, std::string_view agent, std::string_view dir);
// The hook file of an agent; empty for an unknown agent.
std::string AttnSetupFile(const std::string& home, std::string_view agent);
// Whether a process listing ("uid args" per line) shows Claude Code running for uid.
bool AttnClaudeRunningIn(std::string_view listing, unsigned uid);

// The Codex directory: CODEX_HOME when it begins with "/", else home/.codex.
std::string attnCodexDir(const std::string& home);
// Bin " hook --agent " agent [" --dir " dir].
std::string attnHookCommand(std::string_view bin, std::string_view agent, std::string_view dir);
// The "--dir" of a hook command of this system (empty when absent), or nothing when the
// command is not one of this system's.
std::optional<std::string> attnOurHookDir(std::string_view command);

// The object edits of the hook entries.
std::expected<bool, std::string> attnHooksAdd(ojObj& root, std::string_view agent, std::string_view bin,
                                              std::string_view dir);
std::expected<bool, std::string> attnHooksRemove(ojObj& root);

// The tool time-out of the agents' MCP entries: above the longest takeover ask, so that
// an agent never gives up on a call that the owner may still answer (Codex's own default
// is 60 s). Codex takes it in seconds ("tool_timeout_sec" of its block), Claude Code and
// Gemini CLI in milliseconds ("timeout" of the entry). Entries and blocks written
// without it still count as ours, so undo and upgrades find them.
inline constexpr std::int64_t kAttnMCPToolTimeoutS = 1860;

// MCP entries and the other agent edits.
std::string attnMCPFile(const std::string& home, std::string_view agent);
ojVal attnMCPJSONEntry(std::string_view agent, std::string_view bin, std::string_view dir);
bool attnMCPJSONOurs(const ojVal& v);
ojObjEdit attnMCPEdit(const AttnSetupOpts& opts, std::string_view agent);
FileEdit attnCodexMCPEdit(const AttnSetupOpts& opts);
FileEdit attnAiderEdit(const AttnSetupOpts& opts);
std::vector<std::string> attnAiderLines(std::string_view bin, std::string_view dir);
AttnSetupResult attnClaudeMCP(const AttnSetupOpts& opts);
AttnSetupResult attnGeminiTelemetryEdit(bool on, AttnSetupOpts opts);
// Gemini CLI's local telemetry file on or off, for the "usage" command: the edit above
// with options that hold only the home directory, the dry run and the clock (the system
// clock when absent); output is discarded.
AttnSetupResult AttnGeminiTelemetry(const std::string& home, bool on, bool dryRun,
                                    std::function<std::chrono::system_clock::time_point()> now = {});
// The file Gemini CLI writes its telemetry to once it is on.
std::string attnGeminiTelemetryFile(const std::string& home);

// The Codex block text and its split.
std::string attnCodexBlockSep(std::string_view bin, std::string_view dir, std::optional<int> sep);
struct AttnTOMLSplit {
  std::string rest;
  std::optional<std::string> body;  // our table's lines; absent without a block
  std::string extra;                // tables another tool wrote inside the block (kept)
};
std::expected<AttnTOMLSplit, std::string> attnTOMLSplit(std::string_view content);
bool attnTOMLHasMossgate(std::string_view rest);

}  // namespace mossgate::termhost
