// The safe edit of a coding agent's configuration file: examine, read, edit in memory,
// show a diff in a dry run, otherwise back up and replace atomically, keeping the file's
// mode, owner and group.
//
// The agents and the user may rewrite their files at any moment, and the command line and
// the daemon's automatic setup may edit the same file at once; no lock is taken. Safety
// comes from the order of the steps: the file is opened without following links and
// checked on its descriptor, read from that descriptor, edited, backed up, compared with
// what was read, written to a temporary file, compared once more just before the rename
// and renamed. A change found by either comparison costs the attempt its backup and leads
// to one fresh attempt; a second change gives up and leaves the file alone. A symbolic
// link is followed on purpose (once, completely): the link stays a link and its target is
// edited, with the backups beside the target.
//
// Backups are "<file>.mossgate-bak-YYYYMMDD-HHMMSS" (local time; "-1" to "-99" on a
// collision), mode 0600; at most three of a file's own backups remain.
//
// Free functions; no shared state. Nothing throws on outside input.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

#include "pkg/termhost/supervise/setup_json.h"

namespace mossgate::termhost {

// The options of one setup run that the safe edit reads.
struct AttnSetupOpts {
  bool DryRun = false;  // show the diff, change nothing
  bool Undo = false;    // the edit takes this system's entries out
  // The clock of the backup stamps; the system clock when absent.
  std::function<std::chrono::system_clock::time_point()> Now;
  // Receives the dry-run diff; discarded when absent.
  std::ostream* Out = nullptr;

  // The installer's options (installer.h).
  std::string Home;                 // the user's home directory
  std::string Bin;                  // absolute path of mossgate-host, written into hook commands
  std::string Dir;                  // the daemon's state directory ("--dir"); empty for none
  std::vector<std::string> Agents;  // empty: claude, codex and gemini
  bool MCP = false;                 // also add the MCP server entry
  bool Force = false;               // edit ~/.claude.json even while Claude Code runs
  // Finds an agent's program on the search path; no lookup when absent.
  std::function<std::expected<std::string, std::string>(const std::string&)> LookPath;
  // Whether Claude Code runs for this user; absent: not asked.
  std::function<bool()> ClaudeRunning;
};

// The result for one file. The attempt reads File and fills Status ("updated",
// "removed", "unchanged", "would_update", "would_remove", "error"), Backup (the backup
// this run made; empty for an "error") and Message (the reason of an "error").
struct AttnSetupResult {
  std::string Agent{};
  std::string Part{};
  std::string File{};
  std::string Status{};
  std::string Backup{};
  std::string Message{};
};

// One attempt at editing r.File with edit. Returns true when the file changed while it was
// being edited and the caller must run the attempt once more with second = true; a second
// attempt never asks again. attnSetupEdit runs both.
bool attnSetupTry(AttnSetupResult& r, const FileEdit& edit, bool second, const AttnSetupOpts& opts);
// Both attempts of the rule above.
void attnSetupEdit(AttnSetupResult& r, const FileEdit& edit, const AttnSetupOpts& opts);

// Whether path is still the file that was read: absent when it was absent (existed
// false); otherwise, looked at without following links, the same device and inode with
// the same size, modification time and mode.
bool attnSameAsRead(const std::string& path, bool existed, const struct stat& before);

// Writes bytes to a new backup of path stamped with t (mode 0600, created exclusively)
// and prunes older backups; returns the backup's path, or "too many backups with the
// same time stamp" or the system's error text.
std::expected<std::string, std::string> attnWriteBackup(const std::string& path, std::string_view bytes,
                                                        std::chrono::system_clock::time_point t);
// Removes all but the two newest of path's own backups besides keep (the one just
// written). Only regular files of the effective user that carry path's backup name count;
// errors are ignored.
void attnPruneBackups(const std::string& path, const std::string& keep);
// The stamp text and collision counter of a backup name ("", 0 without the marker).
std::pair<std::string, int> attnBackupStamp(std::string_view name);
// Whether backup name a is newer than b when both have the same modification time.
bool attnBackupNewer(std::string_view a, std::string_view b);

// Replaces path with bytes atomically (a ".mossgate-tmp-" file beside it, renamed over
// it) with permission perm; with old, the new file gets old's owner and group first
// ("could not keep the owner / group of <path>: <reason> (nothing changed)"). lastCheck,
// when given, runs just before the rename and its error is returned unchanged. The
// directory is flushed after the rename (base::replaceFileChecked).
std::expected<void, std::string> attnReplaceFile(const std::string& path, std::string_view bytes, mode_t perm,
                                                 const struct stat* old,
                                                 const std::function<std::expected<void, std::string>()>& lastCheck);

// The dry-run diff of two texts, line by line: ' ' for a line of both, '-' for a line only
// in old, '+' for a line only in new; changed lines and their direct neighbours are shown,
// without hunk headers. The common first and last lines are set aside before the
// comparison, and a comparison larger than kLineDiffMaxCells is not made: the diff then
// says that the whole file is replaced. So the work stays within a few MiB whatever the
// size of the texts. heldBytes, when given, receives the most memory the diff held.
inline constexpr std::size_t kLineDiffMaxCells = std::size_t{1} << 20;
std::string lineDiff(std::string_view oldText, std::string_view newText, std::size_t* heldBytes = nullptr);

}  // namespace mossgate::termhost
