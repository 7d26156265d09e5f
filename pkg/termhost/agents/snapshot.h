// Workspace snapshots: before a session started from the phone (without a worktree) the
// workspace folder is cloned copy-on-write into "~/.mossgate-host/snapshots", so that
// what the agent changes can later be compared with, or restored from, the state before
// it started. A snapshot is made only when it is cheap: the workspace and the snapshot
// folder lie on the same btrfs or XFS volume (the file systems whose FICLONE shares
// extents), and the workspace is small enough to walk quickly. Otherwise the start goes
// on without one and the result says why ("skipped:" and a reason word).
//
// A snapshot is the clone (a folder named by the session's name, "-" and a UTC stamp
// such as 20250314T091502Z, "-2" to "-99" added when taken) and its record beside it
// (the clone's path with ".json" added, mode 0600). Snapshots are never removed or
// changed here.
//
// Everything here blocks on the file system: never call it under the session manager's
// lock. No shared state; any thread. Nothing throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::termhost {

inline constexpr std::string_view kSnapSkipped = "skipped:";
inline constexpr std::int64_t kSnapMaxEntries = 200000;
inline constexpr std::int64_t kSnapDefaultMaxMB = 2048;
inline constexpr std::chrono::seconds kSnapWalkLimit{10};

// One snapshot record: "v", "dir", "at", "session"; Path (the clone) is filled in when
// listing and never stored.
struct AttnSnapshotInfo {
  std::int64_t V = 1;
  std::string Dir;
  std::string At;
  std::string Session;
  std::string Path;

  std::string json() const;
};

// The snapshot folder of a home folder: home/.mossgate-host/snapshots.
std::string attnSnapshotFolder(const std::string& home);

// The process's home folder: $HOME, else the password database's entry.
std::expected<std::string, std::string> attnProcessHome();

// Whether src can be cloned into folder: empty when it can; "unreadable" (file-system
// information or status unreadable), "not_apfs" (either is not on a file system whose
// clone shares extents: the phone's word for "not cloneable"), "other_volume".
std::string snapCloneable(const std::string& src, const std::string& folder);

// Walks dir without following links: empty when it may be cloned; "unreadable",
// "too_many_files" (more than 200000 entries), "too_slow" (past limit, checked every 256
// entries), "too_big" (regular files above maxMB MiB).
std::string attnSnapSize(const std::string& dir, std::int64_t maxMB, std::chrono::nanoseconds limit);

// Takes a snapshot of dir for the session name: the clone's path, or "skipped:" and a
// reason ("no_home", "no_dir", the reasons above, "clone_failed"). home unset means the
// process's home; maxMB below 1 means 2048. now gives the stamp (unset: the clock).
std::string attnSnapshot(const std::function<std::expected<std::string, std::string>()>& home,
                         const std::string& dir, const std::string& name, std::int64_t maxMB,
                         const std::function<std::chrono::system_clock::time_point()>& now = {});

// Clones the folder src to the new folder dst (which must not exist) with FICLONE for
// every regular file; folders and links are recreated, other special files left out.
// src itself is not followed when it is a link. On failure nothing of dst is left.
std::expected<void, std::string> attnCloneTree(const std::string& src, const std::string& dst);

// The snapshots of a home folder, newest "at" first: records with "v" 1 whose clone
// exists as a folder (not a link). Empty when the folder cannot be read.
std::vector<AttnSnapshotInfo> ListAttnSnapshots(const std::string& home);

}  // namespace mossgate::termhost
