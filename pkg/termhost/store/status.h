// "status.json": the owner daemon's liveness and relay state, for other processes.
//
// Only the owner daemon's main task writes the file (every tick and once at stop); any
// number of processes read it. Every write replaces the file atomically (a temporary
// file renamed into place), so readers see the old or the new record, never part of one.
// The record of each tick is not flushed to disk (it is rewritten 2 seconds later and
// its readers want only the latest); the last record, at stop, is. Plain functions, no
// shared state.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

inline constexpr std::string_view kStatusFile = "status.json";

// The record, keys in this order.
struct Status {
  std::int64_t PID = 0;        // "pid": the owner daemon that wrote it
  std::string State;           // "state": connector state word; "stopped" at shutdown
  std::string Reason;          // "reason", omitted when empty
  std::int64_t Sessions = 0;   // "relaySessions"
  std::int64_t Shells = 0;     // "shells"
  std::string Updated;         // "updated": RFC 3339 UTC, whole seconds, set by the writer

  bool operator==(const Status&) const = default;
};

// One compact JSON object and a line feed.
std::string encodeStatus(const Status& s);
// Lenient decoding (unknown keys ignored). On error the second member holds it and the
// first whatever was decoded before it.
std::pair<Status, std::string> decodeStatus(std::string_view text);

// Sets Updated to now (UTC, whole seconds) and writes "status.json" in dir, mode 0600.
std::expected<void, std::string> WriteStatus(const std::string& dir, Status s);
// As WriteStatus with the given time of writing.
std::expected<void, std::string> WriteStatusAt(const std::string& dir, Status s, base::SysTime now);
// As WriteStatus, the running daemon's record of every tick: the same bytes and mode,
// replaced atomically but not flushed to disk (writeFileAtomicNoSync), so the loop does
// not wait on the disk each time. After a power loss the file may be old or missing,
// which readers take as no running daemon, as they would anyway.
std::expected<void, std::string> WriteStatusLive(const std::string& dir, Status s);
// As WriteStatusLive with the given time of writing.
std::expected<void, std::string> WriteStatusLiveAt(const std::string& dir, Status s, base::SysTime now);

// Reads "status.json". A missing or unreadable file gives a zero record and the read
// error; a file that does not decode gives the error with the fields decoded before it.
// The error is empty on success.
std::pair<Status, std::string> ReadStatus(const std::string& dir);

// Whether a record shows a running daemon at now: its state is not "stopped" and its
// "updated" time parses and lies strictly less than 10 seconds before or after now.
bool statusActive(const Status& s, base::SysTime now);
// Whether "status.json" in dir reads, decodes and shows a running daemon at now.
bool DaemonActive(const std::string& dir, base::SysTime now);

}  // namespace mossgate::termhost
