// The path rules of grants: every file name that a command under a grant reads or
// writes is resolved to an absolute path and judged by a short reason word.
//
// Reason words: "secret" (keys, credentials, keychains), "mossgate" (the daemon's state
// and the installed product), "tamper" (the home directory's dot files, system
// directories), "agent_config" (configuration that steers coding agents, editors, hooks
// and repositories), "outside_folder"; empty means acceptable under the grant.
//
// A grantCtx is built for one command by the grant gate and used on one thread; its
// functions read the file system (links, existence, directory listings) but change
// nothing. Nothing here fails as an error: a path that cannot be judged is a failed
// resolveAt, and a directory walk that fails or grows too large counts as a finding.
// Nothing throws (apart from allocation).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::termhost {

inline constexpr std::string_view kGrantSecret = "secret";
inline constexpr std::string_view kGrantTamper = "tamper";
inline constexpr std::string_view kGrantMossgate = "mossgate";
inline constexpr std::string_view kGrantAgentConfig = "agent_config";
inline constexpr std::string_view kGrantOutsideFolder = "outside_folder";

// Names of configuration that steers coding agents, editors, hooks and repositories,
// compared with a lower-cased path element.
inline constexpr std::array<std::string_view, 22> grantTamperNames = {
    ".git",      ".claude",   ".codex",      ".gemini",
    ".cursor",   ".vscode",   ".idea",       ".husky",
    ".github",   ".gitlab-ci.yml", ".mossgate", ".mcp.json",
    ".pre-commit-config.yaml", ".envrc",   "claude.md",   "agents.md",
    ".cursorrules", ".clinerules", ".windsurfrules", ".gitmodules",
    ".gitattributes", ".gitconfig"};

// The most entries dirHasTamper visits before it gives up and reports a finding.
inline constexpr int kGrantWalkLimit = 5000;

// The classification context of one command.
struct grantCtx {
  std::string home;    // the owner's home directory
  std::string folder;  // the grant's folder, resolved; empty for "trust" without a folder
  std::string mode;    // "normal" or "trust"
  std::string cwd;     // the command's resolved working directory (set by the classifier)
  std::string stateDir;  // the daemon's state directory; may be empty
  std::vector<std::string> pathDirs;  // the daemon's PATH split on ":" (empty entries kept)
  // The product's root-owned support directory (the Linux form of the product location
  // under "/Library/Application Support"); empty leaves it out.
  std::string rootDir;

  // The absolute path of the word p, with every existing symbolic link along it
  // resolved: relative words start at base (which must be absolute). Fails (nullopt) on
  // an empty word, one beginning with "~", holding a NUL or a ".." element, and when a
  // link along the existing part cannot be resolved. A missing tail is appended as is.
  std::optional<std::string> resolveAt(std::string_view base, std::string_view p) const;

  // The reason a resolved path may not be read (write false) or written under the
  // grant; empty when it may.
  std::string_view pathWhy(std::string_view p, bool write) const;
  // "secret" for keys and credentials (by location below home, by system path, by file
  // name); else empty.
  std::string_view secretPath(std::string_view p) const;
  // "mossgate", "tamper", "agent_config" or empty.
  std::string_view tamperPath(std::string_view p, bool write) const;
};

// path equals dir or lies below it, compared without regard to ASCII case. For the
// directory "/" that is "/" itself and paths beginning with "//".
bool under(std::string_view path, std::string_view dir);

// True when the tree at dir (dir itself included, links not followed) has an entry
// named like grantTamperNames, cannot be walked, or has more than kGrantWalkLimit
// entries.
bool dirHasTamper(const std::string& dir);

// The file name looks like a key, credential, wallet or keychain (case-insensitive).
bool secretFileName(std::string_view name);

}  // namespace mossgate::termhost
