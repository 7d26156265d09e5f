// The controller device store: which phones and browsers (devices, proven by their own
// P-256 key) and which delegated grants (command-line delegations, kind "cli", and
// guest share invites, kind "guest") may use this host's terminal.
//
// The store lives in "controller_devices.json" in the state directory and is shared by
// the daemon and by short-lived "devices" commands. By default every newcomer is
// admitted and recorded on first use; in strict mode it is recorded as pending and
// refused until the owner approves it. The lists belong to one owner wallet; the lists
// of earlier owners are kept aside (at most 16).
//
// Contract of DeviceStore:
// - One object per process and state directory. Every operation takes the store's
//   mutex for its whole run, including file reads and writes, so the object may be
//   used from any number of threads. Not copyable.
// - Across processes, writers take an exclusive flock on "controller_devices.lock"
//   (after the mutex) and re-read the file under it before they change anything, so no
//   process loses another's change. Readers take no file lock: the file is only ever
//   replaced by rename, and a change stamp (size, modification time, inode) makes every
//   operation notice a file rewritten by another process.
// - A file that exists but cannot be used (unreadable, larger than 4 MiB, not JSON, or
//   "v" not 1) makes the store "bad": checks refuse, administrative calls fail with
//   "invalid argument", and the file is never overwritten. The store recovers by itself
//   once the file is fixed or removed, or when Reset moves it aside.
// - Nothing throws; errors are texts or the reason words below.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/session/actor.h"
#include "pkg/termhost/access/devices_lock_unix.h"

namespace mossgate::termhost {

inline constexpr std::string_view kDevicesFile = "controller_devices.json";

// Reason words.
inline constexpr std::string_view kDeviceRevoked = "device_revoked";
inline constexpr std::string_view kDevicePending = "device_pending";
inline constexpr std::string_view kDeviceUnregistered = "device_unregistered";
inline constexpr std::string_view kDeviceCollision = "device_collision";
inline constexpr std::string_view kDeviceFull = "device_full";
inline constexpr std::string_view kDeviceStoreFailed = "device_store";
inline constexpr std::string_view kGrantRevoked = "grant_revoked";
inline constexpr std::string_view kGrantPending = "grant_pending";

// Errors of administrative calls.
inline constexpr std::string_view kErrDevicesUnreadable = "controller device list unreadable";
inline constexpr std::string_view kErrFewDevices = "few_devices";
inline constexpr std::string_view kErrInvalidArgument = "invalid argument";

// Grant kinds.
inline constexpr std::string_view kGrantCli = "cli";
inline constexpr std::string_view kGrantGuest = "guest";

// Limits.
inline constexpr std::size_t kMaxLiveDevices = 64;
inline constexpr std::size_t kMaxLiveGrants = 256;
inline constexpr std::size_t kMaxTombstones = 4096;
inline constexpr std::size_t kMaxOldOwners = 16;
inline constexpr std::int64_t kPendingExpiryMs = 604800000;   // 7 days
inline constexpr std::int64_t kIdleExpiryMs = 7776000000;     // 90 days
inline constexpr std::int64_t kLastUseRefreshMs = 600000;     // 10 minutes
inline constexpr std::size_t kMaxDevicesFileSize = 4194304;   // 4 MiB
inline constexpr std::size_t kMaxDeviceNameChars = 48;

// One device or grant record. Times are Unix milliseconds; a record is live while
// Revoked is 0. A revoked device record (a tombstone) keeps only KID and Revoked.
struct ControllerDevice {
  std::string KID{};    // "kid": DeviceKID of the key, or grantKID of kind and Ref
  std::string Kind{};   // "kind": empty for devices, "cli" or "guest" for grants
  std::string Key{};    // "key": standard base64 of the 65-byte device key (devices)
  std::string Ref{};    // "ref": delegation id or invite id (grants)
  std::string Name{};   // "name": cleaned name, always written
  std::int64_t First = 0;    // "first": creation, always written
  std::int64_t Last = 0;     // "last": last use, omitted when 0
  std::int64_t Revoked = 0;  // "revoked": revocation time, omitted when 0
  bool Pending = false;      // "pending": waits for approval, omitted when false

  bool live() const { return Revoked == 0; }
  bool operator==(const ControllerDevice&) const = default;
};

// The saved lists of an earlier owner.
struct ownerListT {
  bool Strict = false;                    // "strict", omitted when false
  std::vector<ControllerDevice> Devices;  // "devices", omitted when empty
  std::vector<ControllerDevice> Grants;   // "grants", omitted when empty
  bool operator==(const ownerListT&) const = default;
};

// The content of "controller_devices.json".
struct devicesFileT {
  std::int64_t V = 1;                     // "v": only 1 is accepted
  std::string Owner;                      // "owner": lower case, omitted when empty
  bool Strict = false;                    // "strict", omitted when false
  std::vector<ControllerDevice> Devices;  // "devices", always written
  std::vector<ControllerDevice> Grants;   // "grants", omitted when empty
  std::map<std::string, std::vector<std::string>> OldRevoked;  // "old_revoked"
  std::map<std::string, ownerListT> OldOwners;                 // "old_owners"
  bool operator==(const devicesFileT&) const = default;
};

// The file's text: one-space indentation, no trailing newline.
std::string encodeDevicesFile(const devicesFileT& f);
// One record as the file holds it (optional members left out as the file leaves them).
base::Json encodeDeviceRecord(const ControllerDevice& d);
// Lenient decoding (unknown keys ignored, key case ignored). Fails on text that is not
// a JSON object of the right member types, and on "v" other than 1.
std::expected<devicesFileT, std::string> decodeDevicesFile(std::string_view text);

// "mossgate-term-devkey:v1:" + device id + ":" + minute + ":" + lower-case hex of the
// transcript hash: the text a controller device key signs.
std::string DeviceKeyMessage(std::string_view deviceID, std::int64_t minute,
                             base::ByteView transcriptHash);
// The first 8 bytes of SHA-256 of the raw device key, as 16 lower-case hex digits.
std::string DeviceKID(base::ByteView key);
// The first 8 bytes of SHA-256 of "mossgate-term-grant:" + kind + ":" + id, in hex.
std::string grantKID(std::string_view kind, std::string_view id);

// The device key fields of a client authentication record ("dk", "dks", "dn").
struct AuthDeviceKey {
  base::Bytes key;   // 65 bytes, uncompressed P-256 point
  base::Bytes sig;   // 64 bytes, r ‖ s
  std::string name;  // "dn" when a string, else empty
  bool present = false;     // the record has a member "dk"
  bool wellFormed = false;  // all fields in their required form
};
AuthDeviceKey authDeviceKey(std::string_view record);

// A name as it is stored: control, line-separator and format characters (and invalid
// UTF-8) dropped, at most 48 characters kept, surrounding white space removed.
std::string CleanDeviceName(std::string_view name);

class DeviceStore;

// The store's verdict on an admitted actor: the grant check for guests with a share
// grant and for command-line keys, nothing for code clients and guests without a
// grant, the device check for everyone else. Empty when allowed or store is null.
std::string devicesDeny(DeviceStore* store, const Actor& actor);

class DeviceStore {
 public:
  // dir empty: a store held in memory only, with no file and no lock.
  explicit DeviceStore(std::string dir = {}) : Dir(std::move(dir)) {}
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

  // Settings; set them before the store is shared between threads.
  const std::string Dir;
  std::function<base::SysTime()> Now;                // absent: the system clock
  std::chrono::milliseconds LockWait = kStateLockWait;  // longest wait for the file lock

  struct CheckResult {
    std::string kid;     // empty without a key
    std::string reason;  // empty: allowed
  };
  // Decision for an owner device presenting key (empty: no key) with the ticket's
  // owner wallet; enrols a newcomer as pending in strict mode.
  CheckResult Check(std::string_view owner, base::ByteView key, std::string_view name);
  // Records a device after a successful authentication (strict mode off), or refreshes
  // its last use. Errors are not reported.
  void Commit(std::string_view owner, base::ByteView key, std::string_view name);
  // Decision for a delegation ("cli") or guest invite ("guest"); records newcomers.
  std::string CheckGrant(std::string_view owner, std::string_view kind, std::string_view id,
                         std::string_view name);
  // Re-checks without any change.
  std::string GrantAllowed(std::string_view kind, std::string_view id);
  std::string Allowed(std::string_view kid);

  struct Listing {
    std::vector<ControllerDevice> records;  // live devices (no key), pending grants (no ref)
    bool strict = false;                    // strict mode on, or the store is bad
  };
  Listing List();
  std::expected<bool, std::string> Revoke(std::string_view kid);
  std::expected<bool, std::string> Approve(std::string_view kid);
  std::expected<bool, std::string> Rename(std::string_view kid, std::string_view name);
  std::expected<void, std::string> SetStrict(bool on, bool force);
  // Empties the store and moves the file aside to "controller_devices.json.old-<Unix
  // seconds>" (with "-2", "-3", ... appended when an earlier backup holds that name: no
  // backup is ever replaced); returns that path, or empty when there was no file.
  std::expected<std::string, std::string> Reset();
  bool Bad();
  std::size_t Enrolled();
  std::string Name(std::string_view kid);

 private:
  using changeFn = std::function<bool(devicesFileT&)>;

  std::int64_t nowMs() const;
  std::string path() const;
  std::string fileStamp() const;
  void loadLocked();
  void readLocked(const std::string& stamp);
  std::expected<void, std::string> mutateLocked(const changeFn& fn);

  std::mutex mu_;
  bool loaded_ = false;
  bool bad_ = false;
  devicesFileT f_;
  std::string stamp_;
};

}  // namespace mossgate::termhost
