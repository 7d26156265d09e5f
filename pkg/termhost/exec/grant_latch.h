// The grant latch: a base copy of the security settings that the host accepted. Reads of
// the effective settings pass through apply, which caps every field of "attn.json" that
// asks for looser settings than the base. The owner moves the base only through the
// host's own security page (set), and with a root-held baseline store a loosening also
// needs the owner's signature (sign).
//
// Two modes: without a store serving this user the base lives in "attn.base.json" in the
// state directory and the latch turns on when that file exists or at the first grant;
// with a store the first load turns it on, and a failing store gives the strict default
// with a new load after 30 seconds.
//
// Locking: the latch's mutex guards every field and is only held briefly: apply, start
// and set are called with the manager's lock held (manager lock first, then the latch's
// mutex) and never wait on the store. Every call of the store (a socket round trip to the
// root keeper) runs in refresh or sign, without the manager's lock, serialised by a
// second mutex and without the latch's mutex, so a store that hangs holds up no reader:
// until the store has answered, the strict default is the base. refresh is due at once
// when the latch is configured with a store (the daemon runs it as it starts), after
// start, after set, and on every tick (it also carries the 30-second retry); at most one
// runs at a time. The latch never takes the manager's lock.
//
// Until the store has answered (settled), the strict default only stands in for the
// base: callers refuse what it refuses but end nothing that already runs, and the
// owner's moves of the base made meanwhile (set) are kept and laid over the base that
// the store then gives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/attnbase/baseline.h"
#include "pkg/attnbase/client.h"
#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

inline constexpr std::string_view kLatchFile = "attn.base.json";
inline constexpr std::chrono::seconds kLatchRetry{30};

// A base that the store refused for want of the owner's signature.
struct latchPending {
  attnbase::AttnSecSettings base;    // the wanted base, normalised
  attnbase::AttnSecSettings stored;  // what the store holds, normalised (strict default)
  std::string hash;                  // BaseHash of base
  std::string nonce, user;           // from the store's answer
};

// The result of apply.
struct latchApplied {
  attnbase::AttnSecSettings settings;
  bool capped = false;
};

class grantLatch {
 public:
  using Settings = attnbase::AttnSecSettings;

  // Where the base lives: the state directory and the store (may be null). Takes effect
  // only while the latch is not loaded (the settings accessor calls it before apply).
  void configure(const std::string& dir, std::shared_ptr<attnbase::BaseStore> store);
  // The effective settings for the settings read from "attn.json".
  latchApplied apply(const Settings& in);
  // The first grant: latches cur when no base is in force yet.
  void start(const Settings& cur);
  // The security page moves the base (nothing while the latch is off).
  void set(const std::function<void(Settings&)>& edit);
  // Completes a pending loosening with the owner's signature: "" on success, else
  // "gone", "bad_request", the store's word or "failed".
  std::string sign(std::string_view hash, std::string_view sig, std::int64_t time);
  // Does the store work that is due: the load (first, or the retry), the merge of a fresh
  // store, and the storing of a base that start or set moved. Without the manager's lock.
  // current gives the settings of "attn.json" for a merge that no apply has fed yet.
  void refresh(const std::function<Settings()>& current = {});
  // True while a store is in use and work is due (the caller then runs refresh in a task).
  bool refreshDue();
  // No store is in use (none configured, or none serves this user): refresh never falls
  // due, so nothing needs the tick.
  bool storeless() const;
  // False while a store is in use that has not answered a load yet (a failing store has
  // not answered; a fresh base not merged yet counts as unanswered): the base in force is
  // then the stand-in strict default.
  bool settled() const;

  // For the security page, under the latch's mutex.
  std::optional<latchPending> pending() const;
  bool noticed() const;
  void setNoticed();
  // Sets noticed; true only for the call that set it (the accessor's one audit line).
  bool markNoticed();
  bool on() const;
  std::optional<Settings> base() const;

  // The clock of the retry (tests); absent: the system clock.
  void setClock(std::function<base::SysTime()> now);

 private:
  base::SysTime now() const;
  void loadLocked();
  Settings fileBaseLocked(bool& exists) const;
  void saveLocked();
  void answerLocked(const attnbase::BaseAnswer& a, const Settings& sent);
  // The store has given the base: the owner's moves made while waiting are laid over it.
  void settleLocked();
  // The store call of refresh: the base as it is, without the latch's mutex.
  attnbase::BaseAnswer storeUnlocked(std::unique_lock<std::mutex>& lk,
                                     const std::shared_ptr<attnbase::BaseStore>& st,
                                     const Settings& b);

  std::mutex storeMu_;  // serialises the store's calls (taken before mu_)
  mutable std::mutex mu_;
  bool on_ = false;
  Settings base_;
  bool noticed_ = false;
  std::string dir_;
  bool loaded_ = false;
  std::shared_ptr<attnbase::BaseStore> store_;
  std::optional<latchPending> pending_;
  bool fresh_ = false;
  base::SysTime retryAt_{};
  bool loadDue_ = false;   // store mode: the store has not been loaded yet
  bool saveDue_ = false;   // store mode: the base moved and is not stored yet
  bool waiting_ = false;   // store mode: no load has answered yet (settled() is false)
  // The owner's moves of the base (set) while waiting, laid over the loaded base.
  std::vector<std::function<void(Settings&)>> edits_;
  std::optional<Settings> lastIn_;  // the settings of the last apply (the merge's input)
  std::function<base::SysTime()> now_;
};

// The latch file's text of s: compact JSON, no line end.
std::string latchFileText(const attnbase::AttnSecSettings& s);

}  // namespace mossgate::termhost
