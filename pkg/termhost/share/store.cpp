#include "pkg/termhost/share/store.h"

#include <cerrno>
#include <algorithm>
#include <unordered_set>

#include "pkg/base/filelock.h"
#include "pkg/base/files.h"
#include "pkg/base/hex.h"
#include "pkg/base/json.h"

namespace mossgate::termhost {

using base::Json;

namespace {

std::string settingsPath(const std::string& dir) { return base::joinPath(dir, kShareSettingsFile); }

std::int64_t unixSeconds(base::SysTime t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

base::SysTime fromUnixSeconds(std::int64_t s) {
  // Clamp to what a SysTime holds, so a hostile "exp" cannot overflow the conversion.
  constexpr std::int64_t kMax = 9'000'000'000LL;
  return base::SysTime(std::chrono::seconds(std::clamp<std::int64_t>(s, -kMax, kMax)));
}

std::expected<ShareSettings, std::string> readLocked(const std::string& dir) {
  const std::string path = settingsPath(dir);
  auto data = base::readFileBounded(path, kShareSettingsMaxBytes);
  if (!data) {
    if (data.error() == ENOENT) return ShareSettings{};
    return std::unexpected(base::fileErrorText("open", path, data.error()));
  }
  if (data->size() > kShareSettingsMaxBytes) return std::unexpected(std::string(kShareCorrupt));
  return parseShareSettings(*data);
}

std::expected<base::FileLock, std::string> lockSettings(const std::string& dir) {
  if (auto ok = base::EnsureDir(dir); !ok) return std::unexpected(ok.error());
  return base::lockFile(base::joinPath(dir, kShareSettingsLockFile), base::kStateLockWait);
}

std::expected<void, std::string> writeLocked(const std::string& dir, const ShareSettings& s,
                                             base::SysTime now) {
  return base::writeFileAtomic(settingsPath(dir), encodeShareSettings(cleanShareSettings(s, now)), 0600);
}

}  // namespace

bool validInviteID(std::string_view id) { return id.size() == 32 && base::allLowerHex(id); }

std::expected<ShareSettings, std::string> parseShareSettings(std::string_view text) {
  auto corrupt = std::unexpected(std::string(kShareCorrupt));
  auto v = base::parseJSON(text);
  if (!v) return corrupt;
  ShareSettings s;
  if (v->is_null()) return s;
  base::ObjectReader r(*v);
  r.get("enabled", s.Enabled).get("revoke_before", s.RevokeBefore);
  if (!r.ok()) return corrupt;
  const Json* list = r.raw("revoked");
  if (list && !list->is_null()) {
    if (!list->is_array()) return corrupt;
    for (const Json& e : *list) {
      if (e.is_null()) continue;  // a zero entry, whose empty id is dropped below
      ShareRevoked x;
      base::ObjectReader er(e);
      er.get("id", x.ID).get("exp", x.Exp);
      if (!er.ok()) return corrupt;
      if (validInviteID(x.ID)) s.Revoked.push_back(std::move(x));
    }
  }
  return s;
}

std::expected<ShareSettings, std::string> ReadShareSettings(const std::string& dir) {
  return readLocked(dir);
}

ShareSettings cleanShareSettings(const ShareSettings& s, base::SysTime now) {
  const std::int64_t nowS = unixSeconds(now);
  ShareSettings out{s.Enabled, s.RevokeBefore, {}};
  std::unordered_set<std::string_view> seen;
  for (const ShareRevoked& e : s.Revoked) {
    if (e.Exp <= nowS || !validInviteID(e.ID) || seen.contains(e.ID)) continue;
    seen.insert(e.ID);
    out.Revoked.push_back(e);
  }
  std::stable_sort(out.Revoked.begin(), out.Revoked.end(),
                   [](const ShareRevoked& a, const ShareRevoked& b) { return a.Exp > b.Exp; });
  if (out.Revoked.size() > kShareRevokedMax) out.Revoked.resize(kShareRevokedMax);
  return out;
}

std::string encodeShareSettings(const ShareSettings& s) {
  Json o = Json::object();
  o["enabled"] = s.Enabled;
  o["revoke_before"] = s.RevokeBefore;
  Json list = Json::array();
  for (const ShareRevoked& e : s.Revoked) {
    Json x = Json::object();
    x["id"] = e.ID;
    x["exp"] = e.Exp;
    list.push_back(std::move(x));
  }
  o["revoked"] = std::move(list);
  return base::marshalIndentJSON(o, "  ") + "\n";
}

std::expected<void, std::string> WriteShareSettings(const std::string& dir, const ShareSettings& s,
                                                    base::SysTime now) {
  auto lock = lockSettings(dir);
  if (!lock) return std::unexpected(lock.error());
  return writeLocked(dir, s, now);
}

std::expected<ShareSettings, std::string> UpdateShareSettings(
    const std::string& dir, base::SysTime now,
    const std::function<std::expected<void, std::string>(ShareSettings&)>& edit) {
  auto lock = lockSettings(dir);
  if (!lock) return std::unexpected(lock.error());
  auto s = readLocked(dir);
  if (!s) return std::unexpected(s.error());
  if (auto ok = edit(*s); !ok) return std::unexpected(ok.error());
  if (auto ok = writeLocked(dir, *s, now); !ok) return std::unexpected(ok.error());
  return s;
}

// ---- ShareStore ------------------------------------------------------------------------------

ShareStore::ShareStore(std::string dir, std::function<base::SysTime()> now)
    : dir_(std::move(dir)), now_(std::move(now)) {}

base::SysTime ShareStore::Now() const {
  return now_ ? now_() : base::SysTime(std::chrono::system_clock::now());
}

ShareStore::View ShareStore::getLocked(base::SysTime now) {
  if (at_ == base::SysTime{} || now - at_ >= kShareCacheTTL || now < at_) {
    auto s = readLocked(dir_);
    ok_ = s.has_value();
    s_ = ok_ ? std::move(*s) : ShareSettings{};
    at_ = now;
  }
  return {&s_, ok_};
}

bool ShareStore::Enabled() {
  const base::SysTime now = Now();
  std::lock_guard lk(mu_);
  const View v = getLocked(now);
  return v.ok && v.s->Enabled;
}

bool ShareStore::RevokedInvite(std::string_view inviteID, std::int64_t issued) {
  const base::SysTime now = Now();
  std::lock_guard lk(mu_);
  const View v = getLocked(now);
  if (!v.ok || issued < v.s->RevokeBefore) return true;
  return std::any_of(v.s->Revoked.begin(), v.s->Revoked.end(), [&](const ShareRevoked& e) {
    return e.ID == inviteID && now < fromUnixSeconds(e.Exp);
  });
}

std::expected<void, std::string> ShareStore::Revoke(std::string_view inviteID, base::SysTime expiry) {
  if (!validInviteID(inviteID)) return std::unexpected(std::string(kShareBadInviteID));
  const base::SysTime now = Now();
  if (expiry < now || expiry > now + kShareRevokeTTL) expiry = now + kShareRevokeTTL;
  std::lock_guard lk(mu_);
  auto done = UpdateShareSettings(dir_, now, [&](ShareSettings& s) -> std::expected<void, std::string> {
    s.Revoked.push_back({std::string(inviteID), unixSeconds(expiry)});
    return {};
  });
  at_ = base::SysTime{};
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace mossgate::termhost
