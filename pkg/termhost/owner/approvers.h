// The store of enrolled approver keys, "attn_approvers.json" in the state directory: the
// phone keys that may sign decisions, bound to one owner wallet. Keys enrolled under
// another wallet are never handed out, and a change of owner clears them.
//
// File: {"v":1,"wallet":W,"approvers":[{"kid","pub","name","platform","added",
// "last_used","attest"}...]} and a line feed, mode 0600, replaced atomically. At most 4
// keys for the wallet.
//
// Locking: the daemon and the command line both change the file, so every change runs
// under the lock directory "attn_approvers.lock" beside it as well as under the
// in-process mutex. Lock order: the mutex, then the lock directory, then whatever the
// change or use function takes (the session manager's lock); no caller may hold the
// session manager's lock when it calls the store. Lookup and List read without the lock
// directory (every write is an atomic rename). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/attnact/verify.h"
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

inline constexpr std::string_view kApproversFile = "attn_approvers.json";
inline constexpr std::string_view kApproversLockDir = "attn_approvers.lock";
inline constexpr std::size_t kApproversMax = 4;
inline constexpr std::size_t kApprAttestMax = 8;
inline constexpr std::size_t kApprAttestBytes = 8192;
inline constexpr std::chrono::seconds kApproversLockWait{3};
inline constexpr std::chrono::seconds kApproversLockStale{30};
inline constexpr std::chrono::milliseconds kApproversLockPoll{20};
inline constexpr std::int64_t kApproverTouchEvery = 60;  // seconds between "last_used" writes

// Store errors.
inline constexpr std::string_view kErrApprNoOwner = "no owner";
inline constexpr std::string_view kErrApprBadKey = "bad key";
inline constexpr std::string_view kErrApprOwnerChanged = "owner_changed";
inline constexpr std::string_view kErrApprFull = "full";
inline constexpr std::string_view kErrApprUnreadable = "attn_approvers.json: unreadable";
inline constexpr std::string_view kErrApprLocked = "attn_approvers.json is locked";

// The listing form of one key; also an element of the "approvers" reply.
struct ApprInfo {
  std::string Kid;
  std::string Name;
  std::string Platform;
  std::int64_t Added = 0;     // Unix seconds
  std::int64_t LastUsed = 0;  // Unix seconds; 0: never
  // "kid", "name", "platform", "added" and "last_used" (left out while 0).
  base::Json toJson() const;
};

// Key id -> approver.
using ApproverMap = std::map<std::string, attnact::Approver>;

// A wallet trimmed; a well-formed wallet ("0x" and 40 hex digits) in lower case.
std::string normWallet(std::string_view w);

class AttnApprovers {
 public:
  explicit AttnApprovers(std::string dir) : dir_(std::move(dir)) {}
  AttnApprovers(const AttnApprovers&) = delete;
  AttnApprovers& operator=(const AttnApprovers&) = delete;

  // The time source; absent: the system clock. Set before first use.
  std::function<base::SysTime()> Now;

  const std::string& dir() const { return dir_; }

  // Runs fn with the owner's usable keys under the mutex and the lock directory; an
  // error (and fn not run) only when the directory or the lock could not be made.
  std::expected<void, std::string> Use(std::string_view owner, const std::function<void(const ApproverMap&)>& fn);
  // The owner's usable keys under the mutex alone.
  ApproverMap Lookup(std::string_view owner);
  // Every key of the file, oldest first; none when the file is unreadable or, for a
  // non-empty wallet, belongs to another wallet.
  std::vector<ApprInfo> List(std::string_view wallet);
  // The file's wallet ("" when missing or unreadable).
  std::string Owner();
  // Enrols a key for owner (Kid, Pub, Name and Platform of a are used) when cond (if
  // given) still holds under the locks. Errors: kErrApprNoOwner, kErrApprBadKey,
  // kErrApprOwnerChanged, kErrApprFull, a lock or file error.
  std::expected<void, std::string> AddIf(std::string_view owner, const std::vector<std::string>& attest,
                                         const std::function<bool()>& cond, const attnact::Approver& a);
  std::expected<void, std::string> Add(std::string_view owner, const std::vector<std::string>& attest,
                                       const attnact::Approver& a) {
    return AddIf(owner, attest, nullptr, a);
  }
  // Drops the key; true when one was dropped.
  std::expected<bool, std::string> Revoke(std::string_view kid);
  // Empties the store (no wallet); the number of keys removed.
  std::expected<int, std::string> Clear();
  // Clears the store unless it belongs to wallet (or holds no keys).
  std::expected<int, std::string> ClearUnless(std::string_view wallet);
  // Records a use of the key: "last_used" written at most once a minute.
  std::expected<void, std::string> Touch(std::string_view kid, base::SysTime now);

  // Tests: the wait for the lock directory (default 3 seconds).
  std::chrono::milliseconds lockWait{kApproversLockWait};

 private:
  struct entry {
    std::string kid, pub, name, platform;
    std::int64_t added = 0, lastUsed = 0;
    std::vector<std::string> attest;
  };
  struct store {
    std::string wallet;
    std::vector<entry> approvers;
  };
  using changeFn = std::function<std::expected<bool, std::string>(store&)>;

  std::string path() const;
  std::string lockPath() const;
  base::SysTime now() const;
  std::expected<store, std::string> read() const;
  std::expected<void, std::string> write(const store& s) const;
  std::expected<void, std::string> lock() const;
  void unlock() const;
  std::expected<void, std::string> change(const changeFn& fn);
  ApproverMap usable(const std::string& owner) const;

  std::string dir_;
  std::mutex mu_;
};

}  // namespace mossgate::termhost
