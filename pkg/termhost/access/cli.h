// What the host keeps about delegated command-line keys: the owner's settings in
// "cli.json" (access switch, auditing of command lines, ids blocked on this machine),
// the keys seen so far in "cli_keys.json", the daemon's in-memory state with the
// refusal rule for command-line actors, and the per-delegation failure lockouts of
// command-line key authentication.
//
// "cli.json" is rewritten both by the daemon and by the "cli" command; every
// read-change-write of it (UpdateCliSettings, BlockCli, UnblockCli) and every plain
// write (WriteCliSettings) runs under an exclusive flock on "cli.lock" in the state
// directory, so concurrent changes from several processes are all kept.
// "cli_keys.json" is written by the daemon only.
//
// Nothing here throws; file errors are texts in the daemon's file-error form.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/session/actor.h"
#include "pkg/termhost/access/devices_lock_unix.h"

namespace mossgate::termhost {

inline constexpr std::string_view kCliSettingsFile = "cli.json";
inline constexpr std::string_view kCliKeysFile = "cli_keys.json";
inline constexpr std::string_view kCliLockFile = "cli.lock";

inline constexpr std::string_view kErrNotDelegID = "not a delegation id (22 characters, base64url)";
inline constexpr std::string_view kErrBlockListFull = "block list full";

// Refusal words of Denied.
inline constexpr std::string_view kCliDisabled = "cli_disabled";
inline constexpr std::string_view kDelegRevoked = "deleg_revoked";
inline constexpr std::string_view kDelegExpired = "deleg_expired";

inline constexpr std::size_t kMaxBlockedIDs = 256;
inline constexpr std::size_t kMaxRevokedIDs = 4096;
inline constexpr std::chrono::seconds kRevokedKeep{7862400};  // 91 days
inline constexpr std::size_t kMaxSeenKeys = 64;
inline constexpr std::size_t kMaxKeyNameBytes = 32;

// The content of "cli.json".
struct CliSettings {
  bool Enabled = false;                // "enabled"
  std::optional<bool> AuditCommands{};   // "auditCommands", omitted when unset (= true)
  std::vector<std::string> Blocked{};  // "blocked", always written, sorted
  bool operator==(const CliSettings&) const = default;
};

// One key of "cli_keys.json". An unset time is the zero SysTime, written as
// "0001-01-01T00:00:00Z".
struct CliKeySeen {
  std::string ID;                  // "id"
  std::string Name;                // "name", omitted when empty; at most 32 bytes
  std::string KeyID;               // "keyId", omitted when empty
  std::vector<std::string> Perms;  // "perms", omitted when empty
  base::SysTime Expires{};         // "expires"
  base::SysTime LastUsed{};        // "lastUsed"
  base::SysTime Notified{};        // "notified"
  bool Revoked = false;            // "revoked", omitted when false
  bool operator==(const CliKeySeen&) const = default;
};

// One command-line key as the phone's security page shows it.
struct AttnSecCliKey {
  std::string ID;                  // "id"
  std::string Name;                // "name": display-safe, omitted when empty
  std::string Key;                 // "key": first 8 characters of the key id
  std::vector<std::string> Perms;  // "perms"
  std::int64_t Expires = 0;        // "expires": Unix ms, omitted when 0
  std::int64_t LastUsed = 0;       // "last_used": Unix ms, omitted when 0
  bool Blocked = false;            // "blocked"
  bool Revoked = false;            // "revoked"
  base::Json toJSON() const;
  bool operator==(const AttnSecCliKey&) const = default;
};

// --- "cli.json" --------------------------------------------------------------------------

// A missing file gives the defaults; other read and JSON errors are returned. Entries of
// "blocked" that are not delegation ids are dropped.
std::expected<CliSettings, std::string> ReadCliSettings(const std::string& dir);
// Ensures dir, sorts the block list and writes "cli.json" (two-space indentation, final
// line feed, mode 0600) under the file lock.
std::expected<void, std::string> WriteCliSettings(const std::string& dir, CliSettings s);
// Under the file lock: reads "cli.json", lets change alter it (an error from change, or
// a read error, is returned without writing) and writes it. Returns what was written.
using CliSettingsChange = std::function<std::expected<void, std::string>(CliSettings&)>;
std::expected<CliSettings, std::string> UpdateCliSettings(const std::string& dir,
                                                          const CliSettingsChange& change);
// Adds id to the block list (once); refuses an invalid id and a list of 256 ids.
std::expected<void, std::string> BlockCli(const std::string& dir, std::string_view id);
// Removes every entry equal to id.
std::expected<void, std::string> UnblockCli(const std::string& dir, std::string_view id);

// How long a writer of "cli.json" waits for another process's lock. For tests.
void setCliLockWaitForTesting(std::chrono::milliseconds wait);

// --- "cli_keys.json" ---------------------------------------------------------------------

// A missing file gives an empty list.
std::expected<std::vector<CliKeySeen>, std::string> ReadCliKeys(const std::string& dir);
// Writes the list as given (callers sort it by id): two-space indentation, final line
// feed, mode 0600.
std::expected<void, std::string> writeCliKeys(const std::string& dir,
                                              const std::vector<CliKeySeen>& keys);

std::string encodeCliSettings(const CliSettings& s);
std::string encodeCliKeys(const std::vector<CliKeySeen>& keys);
// One record as "cli_keys.json" holds it.
base::Json encodeCliKey(const CliKeySeen& k);

// --- the daemon's state ------------------------------------------------------------------

// One per daemon. Thread-safe: one lock guards everything and is held for each whole
// call, except that Seen calls the first-use callback and FlushSeen writes the file
// after releasing it. Not copyable.
class CliState {
 public:
  CliState() = default;
  CliState(const CliState&) = delete;
  CliState& operator=(const CliState&) = delete;

  // Called with a copy of a key's record when the key is used for the first time;
  // called without the state's lock held.
  void setOnFirstUse(std::function<void(const CliKeySeen&)> fn);

  bool Enabled() const;
  bool AuditCommands() const;                // true when unset
  bool Revoked(std::string_view id) const;   // revoked by the service, or blocked here
  // "cli_disabled", "deleg_revoked", "deleg_expired" or empty; only command-line actors
  // that are not code clients are judged.
  std::string Denied(base::SysTime now, const Actor& actor) const;

  void BlockNow(std::string_view id);    // blocked at once, until the file lists it
  void UnpinBlock(std::string_view id);  // forgets an at-once block
  // Installs settings read from "cli.json"; true when access became stricter (switched
  // off, or an id newly blocked).
  bool ApplySettings(const CliSettings& s);
  // Records revocations learned at now; returns the new ones in input order.
  std::vector<std::string> AddRevoked(const std::vector<std::string>& ids, base::SysTime now);
  // Merges a key record (last use and notified time only move forward).
  void Seen(const CliKeySeen& rec);
  std::vector<AttnSecCliKey> SecKeys() const;
  // Writes "cli_keys.json" when a record changed since the last successful write.
  std::expected<void, std::string> FlushSeen(const std::string& dir);

 private:
  mutable std::mutex mu_;
  CliSettings settings_;
  std::set<std::string> blocked_;
  std::set<std::string> pinned_;
  std::map<std::string, base::SysTime> revoked_;
  std::map<std::string, CliKeySeen> seen_;
  bool dirty_ = false;
  std::function<void(const CliKeySeen&)> onFirstUse_;
};

// --- failure lockouts --------------------------------------------------------------------

// A failure lockout: failures are counted once per key (a ticket nonce) inside a window
// of 600 seconds; the fifth counted failure locks for 600 seconds. Times are Unix
// seconds. Thread-safe (one mutex per lockout). Not copyable.
class AuthLockout {
 public:
  static constexpr std::int64_t kNever = -(std::int64_t{1} << 62);
  static constexpr std::int64_t kWindow = 600;
  static constexpr std::int64_t kLockFor = 600;
  static constexpr int kMaxFailures = 5;
  static constexpr std::size_t kMaxCounted = 4096;

  AuthLockout() = default;
  AuthLockout(const AuthLockout&) = delete;
  AuthLockout& operator=(const AuthLockout&) = delete;

  bool Locked(std::int64_t now) const;
  void FailureOnce(std::string_view key, std::int64_t keyExpiry, std::int64_t now);
  void Success();
  // Not locked at now and its window started more than 600 seconds before now.
  bool idle(std::int64_t now) const;

 private:
  mutable std::mutex mu_;
  std::int64_t windowStart_ = kNever;
  std::int64_t lockedUntil_ = kNever;
  int count_ = 0;
  std::map<std::string, std::int64_t, std::less<>> counted_;
};

// Lockouts per delegation id, at most 1024. Thread-safe; the map lock is taken before
// an entry's lock. Not copyable.
class CliLockout {
 public:
  static constexpr std::size_t kMaxEntries = 1024;

  CliLockout() = default;
  CliLockout(const CliLockout&) = delete;
  CliLockout& operator=(const CliLockout&) = delete;

  void FailureOnce(std::string_view id, std::string_view nonce, std::int64_t nonceExpiry,
                   std::int64_t now);
  bool Locked(std::string_view id, std::int64_t now) const;
  void Success(std::string_view id);

 private:
  std::shared_ptr<AuthLockout> entry(std::string_view id, bool create, std::int64_t now);
  std::shared_ptr<AuthLockout> find(std::string_view id) const;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<AuthLockout>, std::less<>> m_;
};

}  // namespace mossgate::termhost
