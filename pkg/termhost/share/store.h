// The share settings file "share.json" in the state directory: the sharing switch, the
// instant before which every invite counts as revoked, and the list of revoked invites.
// The daemon reads it through a ShareStore (cached for 2 seconds); the daemon and the
// share command both rewrite it, each read-modify-write under an exclusive flock on the
// sibling lock file "share.lock", so neither loses the other's revocation.
//
// Format: one JSON object {"enabled": bool, "revoke_before": Unix seconds, "revoked":
// [{"id": 32 lower-case hex, "exp": Unix seconds}, …]}, written with two-space
// indentation, keys in that order, an empty list as [] and a final newline, mode 0600.
//
// Locking: ShareStore has one mutex guarding its cache; it is taken while the session
// manager's lock is held (order: manager lock, store mutex, then the file lock) and never
// takes the manager lock. Nothing here throws.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

inline constexpr std::string_view kShareSettingsFile = "share.json";
inline constexpr std::string_view kShareSettingsLockFile = "share.lock";
// A larger file is corrupt.
inline constexpr std::size_t kShareSettingsMaxBytes = 65536;
// The error of a file that is too large or does not decode.
inline constexpr std::string_view kShareCorrupt = "share.json: corrupt";
// The error of a malformed invite id given to a revocation.
inline constexpr std::string_view kShareBadInviteID = "share: bad invite id";
// At most this many revocations are written (those that expire last).
inline constexpr std::size_t kShareRevokedMax = 512;
// How long a ShareStore keeps what it read.
inline constexpr std::chrono::seconds kShareCacheTTL{2};
// The longest a revocation lasts: an invite's longest life and a minute.
inline constexpr std::chrono::seconds kShareRevokeTTL = std::chrono::hours(24) + std::chrono::minutes(1);

struct ShareRevoked {
  std::string ID;        // invite id
  std::int64_t Exp = 0;  // in force while the time is before this, Unix seconds
  bool operator==(const ShareRevoked&) const = default;
};

struct ShareSettings {
  bool Enabled = false;
  std::int64_t RevokeBefore = 0;  // invites issued before this (Unix seconds) are revoked
  std::vector<ShareRevoked> Revoked;
  bool operator==(const ShareSettings&) const = default;
};

// Exactly 32 characters of 0-9a-f.
bool validInviteID(std::string_view id);

// Decodes the text of share.json: unknown keys ignored, null leaves a value at zero, a
// value of the wrong kind is "share.json: corrupt"; entries with a malformed id dropped.
std::expected<ShareSettings, std::string> parseShareSettings(std::string_view text);
// Reads dir/share.json. No file: zero settings. A file over 65,536 bytes or one that does
// not decode: "share.json: corrupt". Other read errors: "open <path>: <cause>". Entries
// with a malformed id are dropped; expiry is not looked at.
std::expected<ShareSettings, std::string> ReadShareSettings(const std::string& dir);
// The settings as written: revocations expired at now, with a malformed id or with an id
// already kept earlier in the list dropped; the rest ordered by expiry, latest first, and
// cut to the 512 latest.
ShareSettings cleanShareSettings(const ShareSettings& s, base::SysTime now);
// The file's bytes for already cleaned settings.
std::string encodeShareSettings(const ShareSettings& s);
// Cleans s and replaces dir/share.json (creating dir), under the file lock.
std::expected<void, std::string> WriteShareSettings(const std::string& dir, const ShareSettings& s,
                                                    base::SysTime now);
// One read-modify-write under the file lock: reads the file afresh (a read error is
// returned and nothing is written), lets edit change the settings (an error from edit is
// returned and nothing is written), then writes them as WriteShareSettings does. Returns
// the settings as edited (before cleaning).
std::expected<ShareSettings, std::string> UpdateShareSettings(
    const std::string& dir, base::SysTime now,
    const std::function<std::expected<void, std::string>(ShareSettings&)>& edit);

// The daemon's cached view of share.json. Built once with the state directory and
// shared (by pointer) between the session manager and the guest admission hooks; it
// must outlive both. Thread-safe.
class ShareStore {
 public:
  // now: the time source; absent means the system clock.
  explicit ShareStore(std::string dir, std::function<base::SysTime()> now = {});
  ShareStore(const ShareStore&) = delete;
  ShareStore& operator=(const ShareStore&) = delete;

  const std::string& Dir() const { return dir_; }
  base::SysTime Now() const;

  // The sharing switch; false when the last read failed.
  bool Enabled();
  // True when the last read failed, when issued (Unix seconds) is before "revoke_before",
  // or when an entry for inviteID is in force now.
  bool RevokedInvite(std::string_view inviteID, std::int64_t issued);
  // Lists inviteID as revoked until expiry (now + 24 h 1 min when expiry is not within
  // [now, now + 24 h 1 min]); an id still listed keeps its first entry. Errors: "share:
  // bad invite id"; read errors (nothing is written) and write errors. The next check
  // reads the file again.
  std::expected<void, std::string> Revoke(std::string_view inviteID, base::SysTime expiry);

 private:
  struct View {
    const ShareSettings* s;
    bool ok;
  };
  // The settings of the last read, read again when never read, 2 s old or when the clock
  // went back. Caller holds mu_.
  View getLocked(base::SysTime now);

  const std::string dir_;
  const std::function<base::SysTime()> now_;
  std::mutex mu_;
  base::SysTime at_{};  // last read; zero: never
  ShareSettings s_;     // zero when the last read failed
  bool ok_ = false;
};

}  // namespace mossgate::termhost
