// The root-held version record "app_state.json" and its two version floors, which keep
// an older app (the app floor, "highest_version") or an older root copy (the host floor,
// "highest_host_version") from replacing a newer one. Floors only rise; only an
// administrator's reset moves the record aside.
//
// The record is one JSON object of string members (empty ones left out) and a newline,
// at most 4096 bytes, root-owned, mode 0644. Reading is strict: an unknown member, data
// after the object, a version that is not one, or a bundle outside /Applications makes
// the record unreadable. Every write replaces the whole file by a rename, so readers in
// any process see the old or the new record. No locks: the root supervisor serialises
// the writers. Errors are texts.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>
#include <string_view>

#include "pkg/base/timefmt.h"

namespace mossgate::hostsys {

// The most bytes of the record.
inline constexpr std::size_t kMaxAppStateBytes = 4096;
// The error of a record that cannot be read or is damaged.
inline constexpr std::string_view kErrAppStateUnreadable = "hostsys: app_state.json unreadable";

struct AppState {
  std::string highest_version;         // the app floor
  std::string installed_version;       // app version the root copy was installed from
  std::string bundle;                  // that app's bundle, directly in /Applications
  std::string installed_host_version;  // the installed root copy's own version
  std::string highest_host_version;    // the host floor
};

// The record at path: the zero record for a missing file; otherwise the record, or
// "hostsys: app_state.json unreadable" for any read error or damage.
std::expected<AppState, std::string> ReadState(const std::string& path);
// Writes the record (empty members left out, then a newline) with writeSynced, mode 0644.
std::expected<void, std::string> WriteState(const std::string& path, const AppState& state);

// The app floor (empty without a file). A file that records neither floor counts as
// damaged: "hostsys: app_state.json unreadable".
std::expected<std::string, std::string> ReadFloor(const std::string& path);
// Refuses an app version that is not a version ("hostsys: app version unreadable") or is
// below the app floor ("hostsys: app version below the floor"); ReadFloor's error too.
std::expected<void, std::string> CheckFloor(const std::string& path, std::string_view version);
// CheckFloor, then raises the app floor to version when it is higher (writes nothing
// otherwise).
std::expected<void, std::string> RaiseFloor(const std::string& path, std::string_view version);
// Moves the record to path + ".reset-" + stamp and returns that path.
std::expected<std::string, std::string> ResetFloor(const std::string& path, std::string_view stamp);
// The stamp of a reset: the UTC time as "YYYYMMDDTHHMMSSZ" (16 characters).
std::string ResetStamp(base::SysTime t);

// Replaces path with bytes: refuses when path exists and is not a regular file (path +
// ": not a regular file, refusing"); otherwise a temporary ".app_state-<random>" beside
// it is written, set to mode, flushed, closed and renamed onto path, then the directory is
// flushed. A failure before the rename removes the temporary file.
std::expected<void, std::string> writeSynced(const std::string& path, std::string_view bytes, mode_t mode);

}  // namespace mossgate::hostsys
