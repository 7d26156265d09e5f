// The session keeper: a long-lived process of the owner's user that owns the master side
// of every shell's pseudo-terminal, so that the shells outlive restarts and hand-overs of
// the owner daemon.
//
// It serves the keeper link (keep.h) on "keeper.sock" in the state directory to one host
// connection at a time (a newer host replaces the older one), starts shells on request,
// hands the host duplicates of their masters, stores one opaque state record per shell,
// reports shell exits to the host, ends its shells when no host has come back for an
// hour, and exits by itself after a minute without shells and without a host.
//
// One keeper runs per directory: an exclusive flock on "keeper.lock" decides.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/termhost/keeper/keep.h"

namespace mossgate::termhost {

// Settings of RunKeeper. Durations of zero or less take their defaults.
struct KeeperOptions {
  std::string Dir;      // the state directory (absolute)
  std::string Version;  // reported in the hello
  KeepPeerCheck PeerOK;  // run on every accepted connection; required
  KeepLogf Logf;         // log lines; may be empty
  std::chrono::nanoseconds OrphanAfter{0};  // without a host: shells ended (1 hour)
  std::chrono::nanoseconds IdleExit{0};     // without a host and shells: exit (60 seconds)
  std::chrono::nanoseconds Tick{0};         // period of the lifetime check (5 seconds)
};

// The error of a keeper that finds another one serving the directory; the command
// treats it as a normal end.
inline constexpr std::string_view kKeeperAnotherRuns =
    "keeper: another keeper runs for this directory";

// Runs the keeper in the calling thread until it decides to exit; nothing on a normal
// exit. Errors: "keeper: no peer check", "keeper: refuses to run as root", the
// directory check's error (keepDirOK), the lock file's open error, kKeeperAnotherRuns,
// the listen error. Every thread it starts has ended when it returns; shells still
// running then (forgotten ones) are left to run.
//
// The process must not ignore SIGCHLD (shells are reaped by the keeper) and should
// ignore SIGPIPE.
std::expected<void, std::string> RunKeeper(KeeperOptions opts);

// dir must be a directory itself (not a symbolic link), owned by the effective user,
// with no permission bit for group or others; else the lstat error or "keeper: <dir>
// must be this user's directory with mode 0700".
std::expected<void, std::string> keepDirOK(const std::string& dir);

// Test seam: how long an accepted connection may take to send its first message (10
// seconds unless set). Not for production use.
void setKeeperFirstMessageWaitForTesting(std::chrono::milliseconds d);

}  // namespace mossgate::termhost
