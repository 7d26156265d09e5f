// Folder agents/: agent sessions started for the phone in a workspace, agent runs and
// their git actions and changes view, boot resume. Uses every folder up to exec, the
// attention core (attn) and supervise; tasks and the runtime build on it.
//
// Workspaces of agent sessions: folders at or below the workspace roots of "attn.json".
// The configuration of new agent sessions, the rules that confine a folder to the roots,
// the rule that names a new session, and the list of recently used workspaces
// ("attn_recent.json" in the state directory, newest first, at most 10).
//
// Everything here is pure or only reads the file system, except attnNoteRecent, which
// rewrites the recent file. That file has no lock of its own: of two updates at once,
// one may be lost. Nothing throws.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/termhost/attn/sections.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/pty/process.h"

namespace mossgate::termhost {

inline constexpr std::string_view kAttnRecentFile = "attn_recent.json";
inline constexpr std::size_t kAttnRecentMax = 10;
inline constexpr std::size_t kAttnSessionNameCut = 29;
inline constexpr int kAttnSessionNameSuffixEnd = 100;

// The configuration of new agent sessions. Without it (or without Spawn) new sessions,
// boot resumes and agent runs are unavailable.
struct AttnNewConfig {
  AtSpawner Spawn;                                  // shells in a working directory
  std::function<AttnSettings()> Settings;           // "attn.json" as it is now
  std::string Dir;                                  // state directory; empty: no recent file
  std::function<std::expected<std::string, std::string>()> Home;  // unset: the process's home
  // git with a context and arguments; unset: the default runner.
  std::function<std::expected<void, std::string>(const base::ContextPtr&, const std::vector<std::string>&)> Git;
  // As Git, giving standard output; unset: the default runner, or Git without output
  // when only Git is set.
  std::function<std::expected<std::string, std::string>(const base::ContextPtr&, const std::vector<std::string>&)> GitOut;
};

// The configuration the daemon uses: Spawn, and Settings reading "attn.json" in dir on
// every call (the zero record when it cannot be read).
AttnNewConfig NewAttnNewConfig(AtSpawner spawn, const std::string& dir);

// p equals r, or lies below it. A plain comparison of texts: "/a/bc" is not under "/a/b".
bool attnUnder(std::string_view p, std::string_view r);

// The usable roots: each configured root that is a workspace text, resolves through its
// symbolic links to an existing directory other than "/", resolved. Order and duplicates
// are kept; the result may be empty.
std::vector<std::string> attnResolvedRoots(const std::vector<std::string>& roots);

// The folder d, resolved, when it is a directory under one of the resolved roots; else
// the reason: "bad_request" (not an absolute folder text), "not_dir" (cannot be
// resolved or not a directory) or "outside_roots".
struct AttnDirResult {
  std::string Dir;
  std::string Reason;  // empty on success
};
AttnDirResult attnResolveDir(std::string_view d, const std::vector<std::string>& roots);

// A folder the owner adds as a workspace root: made absolute against the current
// directory and resolved; an error when it is not a usable directory.
std::expected<std::string, std::string> AttnWorkspaceResolve(std::string_view p);

// The name of a new session of agent in dir: the agent, "-" and the folder's last
// element reduced to [A-Za-z0-9_-] (other characters become "_", ends trimmed of "_"),
// cut to 29 bytes; then "-2" up to "-99" appended while exists(name) says it is taken.
std::string attnSessionName(std::string_view agent, std::string_view dir,
                            const std::function<bool(const std::string&)>& exists);

// The recent file of a state directory, or empty when dir is empty.
std::string attnRecentPath(const std::string& dir);
// The "dirs" of the recent file as stored; empty for an empty path, a missing or
// unreadable file or bad JSON.
std::vector<std::string> readAttnRecent(const std::string& path);
// The stored entries still offered: each folder text that resolves under the roots
// (already resolved, attnResolvedRoots) to exactly its own text; at most 10.
std::vector<std::string> attnRecent(const std::string& path, const std::vector<std::string>& roots);
// Puts dir first in the recent file, keeping up to 9 older entries. Nothing when path is
// empty. A failed write is handed to audit as one line and otherwise ignored.
void attnNoteRecent(const std::string& path, const std::string& dir,
                    const std::function<void(std::string_view line)>& audit = {});

}  // namespace mossgate::termhost
