// The controller device store: the rules that change a working copy of the device file
// (owner switch, expiry, eviction, tombstones) and the locked store that reads, checks
// and rewrites "controller_devices.json". The file format itself is devices_file.cpp.
#include "pkg/termhost/access/devices.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>

#include "pkg/base/base64.h"
#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/store/store.h"

namespace mossgate::termhost {
namespace {

using base::Json;

// Milliseconds from then to now, held at the limits of the type: the times come from
// the device file, which may hold any integer.
std::int64_t elapsedMs(std::int64_t now, std::int64_t then) {
  std::int64_t d = 0;
  if (__builtin_sub_overflow(now, then, &d))
    return then < 0 ? std::numeric_limits<std::int64_t>::max()
                    : std::numeric_limits<std::int64_t>::min();
  return d;
}

// --- changes on a working copy -------------------------------------------------------

ControllerDevice* findKID(std::vector<ControllerDevice>& list, std::string_view kid) {
  for (auto& d : list)
    if (d.KID == kid) return &d;
  return nullptr;
}

std::size_t liveCount(const std::vector<ControllerDevice>& list) {
  return static_cast<std::size_t>(
      std::count_if(list.begin(), list.end(), [](const auto& d) { return d.live(); }));
}

std::size_t liveApproved(const std::vector<ControllerDevice>& list) {
  return static_cast<std::size_t>(std::count_if(
      list.begin(), list.end(), [](const auto& d) { return d.live() && !d.Pending; }));
}

// Removes the live record with the smallest Last (the first on ties) among those that
// pass keep; false when there is none.
template <typename Pred>
bool evictOldest(std::vector<ControllerDevice>& list, Pred eligible) {
  auto best = list.end();
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (!it->live() || !eligible(*it)) continue;
    if (best == list.end() || it->Last < best->Last) best = it;
  }
  if (best == list.end()) return false;
  list.erase(best);
  return true;
}

bool ownerSwitch(devicesFileT& f, std::string_view wallet) {
  const std::string w = base::lowerASCII(wallet);
  if (w.empty() || w == f.Owner) return false;
  if (!f.Owner.empty() && (!f.Devices.empty() || !f.Grants.empty() || f.Strict)) {
    f.OldOwners[f.Owner] = ownerListT{f.Strict, f.Devices, f.Grants};
    f.OldRevoked.erase(f.Owner);
    while (f.OldOwners.size() > kMaxOldOwners) {
      auto victim = f.OldOwners.begin();
      if (victim->first == f.Owner) ++victim;
      f.OldOwners.erase(victim);
    }
  }
  f.Devices.clear();
  f.Grants.clear();
  f.Strict = false;
  if (auto it = f.OldOwners.find(w); it != f.OldOwners.end()) {
    f.Strict = it->second.Strict;
    f.Devices = std::move(it->second.Devices);
    f.Grants = std::move(it->second.Grants);
  } else if (auto rv = f.OldRevoked.find(w); rv != f.OldRevoked.end()) {
    for (const auto& kid : rv->second) f.Devices.push_back(ControllerDevice{.KID = kid, .Revoked = 1});
  }
  f.OldOwners.erase(w);
  f.OldRevoked.erase(w);
  f.Owner = w;
  return true;
}

bool expireList(std::vector<ControllerDevice>& list, std::int64_t now) {
  const auto before = list.size();
  std::erase_if(list, [now](const ControllerDevice& d) {
    if (!d.live()) return false;
    if (d.Pending) return elapsedMs(now, d.First) > kPendingExpiryMs;
    return d.Last != 0 && elapsedMs(now, d.Last) > kIdleExpiryMs;
  });
  return list.size() != before;
}

bool expire(devicesFileT& f, std::int64_t now) {
  const bool a = expireList(f.Devices, now);
  const bool b = expireList(f.Grants, now);
  return a || b;
}

void pruneTombstones(std::vector<ControllerDevice>& list) {
  std::vector<std::size_t> dead;
  for (std::size_t i = 0; i < list.size(); ++i)
    if (!list[i].live()) dead.push_back(i);
  if (dead.size() <= kMaxTombstones) return;
  std::stable_sort(dead.begin(), dead.end(),
                   [&](std::size_t a, std::size_t b) { return list[a].Revoked < list[b].Revoked; });
  std::vector<bool> drop(list.size(), false);
  for (std::size_t i = 0; i < dead.size() - kMaxTombstones; ++i) drop[dead[i]] = true;
  std::size_t i = 0;
  std::erase_if(list, [&](const ControllerDevice&) { return drop[i++]; });
}
}  // namespace

std::string devicesDeny(DeviceStore* store, const Actor& actor) {
  if (!store) return {};
  if (actor.Kind == kActorGuest) {
    if (!actor.Share) return {};
    return store->GrantAllowed(kGrantGuest, actor.Share->InviteID);
  }
  if (actor.Kind == kActorCli) {
    if (actor.Code) return {};
    return store->GrantAllowed(kGrantCli, actor.DelegID);
  }
  return store->Allowed(actor.DeviceKID);
}

// --- the store -------------------------------------------------------------------------

std::int64_t DeviceStore::nowMs() const {
  return base::unixMillis(Now ? Now() : base::SysTime(std::chrono::system_clock::now()));
}

std::string DeviceStore::path() const { return base::joinPath(Dir, kDevicesFile); }

// Size, modification time and inode: a rewrite by rename always gets a new inode while
// the old file exists, so equal sizes within one tick of a coarse file-system clock
// still tell two contents apart.
std::string DeviceStore::fileStamp() const {
  if (Dir.empty()) return {};
  struct stat st{};
  if (::stat(path().c_str(), &st) != 0) return "none";
  const std::int64_t mtime =
      static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return std::to_string(st.st_size) + ":" + std::to_string(mtime) + ":" +
         std::to_string(st.st_ino);
}

void DeviceStore::loadLocked() {
  std::string stamp = fileStamp();
  if (loaded_ && !bad_ && stamp == stamp_) return;
  readLocked(stamp);
}

void DeviceStore::readLocked(const std::string& stamp) {
  loaded_ = true;
  bad_ = false;
  stamp_ = stamp;
  f_ = devicesFileT{};
  if (Dir.empty()) return;
  auto text = base::readFileBounded(path(), kMaxDevicesFileSize);
  if (!text) {
    if (text.error() != ENOENT) bad_ = true;
    return;
  }
  if (text->size() > kMaxDevicesFileSize) {
    bad_ = true;
    return;
  }
  auto f = decodeDevicesFile(*text);
  if (!f) {
    bad_ = true;
    return;
  }
  f_ = std::move(*f);
}

std::expected<void, std::string> DeviceStore::mutateLocked(const changeFn& fn) {
  if (Dir.empty()) {
    devicesFileT copy = f_;
    if (fn(copy)) f_ = std::move(copy);
    return {};
  }
  auto lock = lockDevicesFile(Dir, LockWait);
  if (!lock) return std::unexpected(lock.error());
  // Always re-read under the lock: comparing stamps alone can miss a rewrite by another
  // process that kept the size within one tick of the file-system clock.
  readLocked(fileStamp());
  if (bad_) return std::unexpected(std::string(kErrDevicesUnreadable));
  devicesFileT copy = f_;
  if (!fn(copy)) return {};
  if (auto ok = writeFileAtomic(path(), encodeDevicesFile(copy), 0600); !ok)
    return std::unexpected(ok.error());
  f_ = std::move(copy);
  stamp_ = fileStamp();
  return {};
}

DeviceStore::CheckResult DeviceStore::Check(std::string_view owner, base::ByteView key,
                                            std::string_view name) {
  std::lock_guard lk(mu_);
  loadLocked();
  CheckResult res;
  if (!key.empty()) res.kid = DeviceKID(key);
  if (bad_) {
    res.reason = key.empty() ? kDeviceUnregistered : kDeviceRevoked;
    return res;
  }
  const std::int64_t now = nowMs();
  auto house = mutateLocked([&](devicesFileT& f) {
    const bool a = ownerSwitch(f, owner);
    const bool b = expire(f, now);
    return a || b;
  });
  if (!house) {
    res.reason = kDeviceStoreFailed;
    return res;
  }
  if (key.empty()) {
    if (f_.Strict) res.reason = kDeviceUnregistered;
    return res;
  }
  const std::string keyText = base::encodeBase64(key, base::Base64::Std);
  if (const ControllerDevice* d = findKID(f_.Devices, res.kid)) {
    if (!d->live()) res.reason = kDeviceRevoked;
    else if (d->Key == keyText) res.reason = d->Pending ? std::string(kDevicePending) : "";
    else res.reason = kDeviceCollision;
    return res;
  }
  if (!f_.Strict) return res;

  const std::string clean = CleanDeviceName(name);
  auto enrol = mutateLocked([&](devicesFileT& f) {
    if (findKID(f.Devices, res.kid)) return false;  // enrolled meanwhile by another process
    while (liveCount(f.Devices) >= kMaxLiveDevices)
      if (!evictOldest(f.Devices, [](const ControllerDevice& d) { return d.Pending; })) return false;
    f.Devices.push_back(ControllerDevice{.KID = res.kid, .Key = keyText, .Name = clean,
                                         .First = now, .Last = now, .Pending = true});
    return true;
  });
  if (!enrol) {
    res.reason = kDeviceStoreFailed;
    return res;
  }
  res.reason = findKID(f_.Devices, res.kid) ? kDevicePending : kDeviceFull;
  return res;
}

void DeviceStore::Commit(std::string_view owner, base::ByteView key, std::string_view name) {
  if (key.empty()) return;
  std::lock_guard lk(mu_);
  loadLocked();
  if (bad_) return;
  const std::string kid = DeviceKID(key);
  const std::string keyText = base::encodeBase64(key, base::Base64::Std);
  const std::string clean = CleanDeviceName(name);
  const std::int64_t now = nowMs();
  (void)mutateLocked([&](devicesFileT& f) {
    ownerSwitch(f, owner);  // written only together with a change below
    if (ControllerDevice* d = findKID(f.Devices, kid)) {
      if (d->live() && !d->Pending && d->Key == keyText && elapsedMs(now, d->Last) >= kLastUseRefreshMs) {
        d->Last = now;
        return true;
      }
      return false;
    }
    if (f.Strict) return false;
    while (liveCount(f.Devices) >= kMaxLiveDevices)
      evictOldest(f.Devices, [](const ControllerDevice&) { return true; });
    f.Devices.push_back(
        ControllerDevice{.KID = kid, .Key = keyText, .Name = clean, .First = now, .Last = now});
    return true;
  });
}

std::string DeviceStore::CheckGrant(std::string_view owner, std::string_view kind,
                                    std::string_view id, std::string_view name) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (bad_) return std::string(kGrantPending);
  const std::string kid = grantKID(kind, id);
  const std::string clean = CleanDeviceName(name);
  const std::int64_t now = nowMs();
  std::string reason;
  auto ok = mutateLocked([&](devicesFileT& f) {
    const bool a = ownerSwitch(f, owner);
    const bool b = expire(f, now);
    bool changed = a || b;
    if (ControllerDevice* g = findKID(f.Grants, kid)) {
      if (!g->live()) {
        reason = kGrantRevoked;
      } else if (g->Pending) {
        reason = kGrantPending;
      } else {
        reason.clear();
        if (elapsedMs(now, g->Last) >= kLastUseRefreshMs) {
          g->Last = now;
          changed = true;
        }
      }
      return changed;
    }
    while (liveCount(f.Grants) >= kMaxLiveGrants)
      evictOldest(f.Grants, [](const ControllerDevice&) { return true; });
    f.Grants.push_back(ControllerDevice{.KID = kid, .Kind = std::string(kind), .Ref = std::string(id),
                                        .Name = clean, .First = now, .Last = now,
                                        .Pending = f.Strict});
    reason = f.Strict ? std::string(kGrantPending) : "";
    return true;
  });
  if (!ok) return std::string(kDeviceStoreFailed);
  return reason;
}

std::string DeviceStore::GrantAllowed(std::string_view kind, std::string_view id) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (bad_) return std::string(kGrantPending);
  if (const ControllerDevice* g = findKID(f_.Grants, grantKID(kind, id))) {
    if (!g->live()) return std::string(kGrantRevoked);
    if (g->Pending) return std::string(kGrantPending);
    return {};
  }
  return f_.Strict ? std::string(kGrantPending) : "";
}

std::string DeviceStore::Allowed(std::string_view kid) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (bad_) return std::string(kid.empty() ? kDeviceUnregistered : kDeviceRevoked);
  if (kid.empty()) return f_.Strict ? std::string(kDeviceUnregistered) : "";
  const ControllerDevice* d = findKID(f_.Devices, kid);
  if (!d) return f_.Strict ? std::string(kDeviceRevoked) : "";
  if (!d->live()) return std::string(kDeviceRevoked);
  if (d->Pending) return std::string(kDevicePending);
  return {};
}

DeviceStore::Listing DeviceStore::List() {
  std::lock_guard lk(mu_);
  loadLocked();
  Listing out;
  out.strict = f_.Strict || bad_;
  for (const auto& d : f_.Devices) {
    if (!d.live()) continue;
    out.records.push_back(d);
    out.records.back().Key.clear();
  }
  for (const auto& g : f_.Grants) {
    if (!g.live() || !g.Pending) continue;
    out.records.push_back(g);
    out.records.back().Ref.clear();
  }
  std::stable_sort(out.records.begin(), out.records.end(),
                   [](const ControllerDevice& a, const ControllerDevice& b) { return a.Last > b.Last; });
  return out;
}

std::expected<bool, std::string> DeviceStore::Revoke(std::string_view kid) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (bad_) return std::unexpected(std::string(kErrInvalidArgument));
  const std::int64_t now = nowMs();
  bool done = false;
  auto ok = mutateLocked([&](devicesFileT& f) {
    done = false;
    if (ControllerDevice* d = findKID(f.Devices, kid); d && d->live()) {
      *d = ControllerDevice{.KID = d->KID, .Revoked = now};
      pruneTombstones(f.Devices);
      done = true;
      return true;
    }
    if (ControllerDevice* g = findKID(f.Grants, kid); g && g->live()) {
      g->Revoked = now;
      g->Pending = false;
      done = true;
      return true;
    }
    return false;
  });
  if (!ok) return std::unexpected(ok.error());
  return done;
}

std::expected<bool, std::string> DeviceStore::Approve(std::string_view kid) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (bad_) return std::unexpected(std::string(kErrInvalidArgument));
  bool done = false;
  auto ok = mutateLocked([&](devicesFileT& f) {
    done = false;
    for (auto* list : {&f.Devices, &f.Grants}) {
      if (ControllerDevice* d = findKID(*list, kid); d && d->live() && d->Pending) {
        d->Pending = false;
        done = true;
      }
    }
    return done;
  });
  if (!ok) return std::unexpected(ok.error());
  return done;
}

std::expected<bool, std::string> DeviceStore::Rename(std::string_view kid, std::string_view name) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (bad_) return std::unexpected(std::string(kErrInvalidArgument));
  const std::string clean = CleanDeviceName(name);
  bool done = false;
  auto ok = mutateLocked([&](devicesFileT& f) {
    done = false;
    if (ControllerDevice* d = findKID(f.Devices, kid); d && d->live()) {
      d->Name = clean;
      done = true;
    }
    return done;
  });
  if (!ok) return std::unexpected(ok.error());
  return done;
}

std::expected<void, std::string> DeviceStore::SetStrict(bool on, bool force) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (bad_) return std::unexpected(std::string(kErrInvalidArgument));
  bool few = false;
  auto ok = mutateLocked([&](devicesFileT& f) {
    few = false;
    if (f.Strict == on) return false;
    if (on && !force && liveApproved(f.Devices) < 2) {
      few = true;
      return false;
    }
    f.Strict = on;
    return true;
  });
  if (!ok) return std::unexpected(ok.error());
  if (few) return std::unexpected(std::string(kErrFewDevices));
  return {};
}

std::expected<std::string, std::string> DeviceStore::Reset() {
  std::lock_guard lk(mu_);
  loaded_ = true;
  bad_ = false;
  stamp_ = "none";
  f_ = devicesFileT{};
  if (Dir.empty()) return std::string();
  auto lock = lockDevicesFile(Dir, LockWait);  // a lock failure does not stop a reset
  const std::string from = path();
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0) return std::string();
  // The backup is named by the second; a second reset within the same second must not
  // replace the first backup, so a taken name gets "-2", "-3", ... appended.
  const std::string stem = from + ".old-" + std::to_string(nowMs() / 1000);
  for (int n = 1;; ++n) {
    const std::string to = n == 1 ? stem : stem + "-" + std::to_string(n);
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && errno == EINVAL) {  // a file system without no-replace renames
      struct stat taken{};
      if (::lstat(to.c_str(), &taken) == 0) errno = EEXIST;
      else rc = ::rename(from.c_str(), to.c_str());
    }
    if (rc == 0) return to;
    if (errno != EEXIST || n >= 1000) return std::unexpected(fileErrorText("rename", from, errno));
  }
}

bool DeviceStore::Bad() {
  std::lock_guard lk(mu_);
  loadLocked();
  return bad_;
}

std::size_t DeviceStore::Enrolled() {
  std::lock_guard lk(mu_);
  loadLocked();
  return liveApproved(f_.Devices);
}

std::string DeviceStore::Name(std::string_view kid) {
  std::lock_guard lk(mu_);
  loadLocked();
  if (const ControllerDevice* d = findKID(f_.Devices, kid)) return d->Name;
  return {};
}

}  // namespace mossgate::termhost
