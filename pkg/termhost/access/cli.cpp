#include "pkg/termhost/access/cli.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "pkg/base/utf8.h"
#include "pkg/termhost/store/store.h"
#include "pkg/termticket/ticket.h"

namespace mossgate::termhost {
namespace {

using base::Json;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::atomic<std::int64_t> gCliLockWaitMs{kStateLockWait.count()};

std::string joinDir(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

std::string timeText(base::SysTime t) {
  if (t == base::SysTime{}) return std::string(kZeroTime);
  return base::formatRFC3339Nano(t);
}

std::expected<base::SysTime, std::string> parseTime(const Json& v, std::string_view key) {
  if (!v.is_string())
    return std::unexpected("json: cannot unmarshal " + std::string(v.type_name()) +
                           " into field " + std::string(key) + " of type time.Time");
  const auto& s = v.get_ref<const std::string&>();
  if (s == kZeroTime) return base::SysTime{};
  return base::parseRFC3339(s);
}

// A name fit for display: printable ASCII kept, every other character one "_", at most
// 32 characters.
std::string displaySafe(std::string_view name) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < name.size() && chars < 32; ++chars) {
    const base::DecodedRune d = base::decodeRune(name.substr(i));
    i += d.width;
    out.push_back(d.rune >= 0x20 && d.rune <= 0x7E ? static_cast<char>(d.rune) : '_');
  }
  return out;
}

std::expected<CliSettings, std::string> decodeCliSettings(std::string_view text) {
  auto parsed = base::parseJSON(text);
  if (!parsed) return std::unexpected(parsed.error());
  CliSettings s;
  if (parsed->is_null()) return s;
  base::ObjectReader r(*parsed);
  r.get("enabled", s.Enabled).get("blocked", s.Blocked);
  if (!r.ok()) return std::unexpected(r.error());
  if (const Json* a = r.raw("auditCommands"); a && !a->is_null()) {
    if (!a->is_boolean())
      return std::unexpected("json: cannot unmarshal " + std::string(a->type_name()) +
                             " into field auditCommands of type bool");
    s.AuditCommands = a->get<bool>();
  }
  std::erase_if(s.Blocked, [](const std::string& id) { return !termticket::ValidDelegID(id); });
  return s;
}

std::expected<CliSettings, std::string> readCliSettingsFile(const std::string& dir) {
  const std::string path = joinDir(dir, kCliSettingsFile);
  auto text = readFileErrno(path);
  if (!text) {
    if (text.error() == ENOENT) return CliSettings{};
    return std::unexpected(fileErrorText("open", path, text.error()));
  }
  return decodeCliSettings(*text);
}

std::expected<void, std::string> writeCliSettingsFile(const std::string& dir, CliSettings& s) {
  std::sort(s.Blocked.begin(), s.Blocked.end());
  return writeFileAtomic(joinDir(dir, kCliSettingsFile), encodeCliSettings(s), 0600);
}

std::expected<FileLock, std::string> lockCli(const std::string& dir) {
  if (auto ok = EnsureDir(dir); !ok) return std::unexpected(ok.error());
  return lockFile(joinDir(dir, kCliLockFile), std::chrono::milliseconds(gCliLockWaitMs.load()));
}

base::SysTime later(base::SysTime a, base::SysTime b) { return a < b ? b : a; }

}  // namespace

// --- "cli.json" --------------------------------------------------------------------------

std::string encodeCliSettings(const CliSettings& s) {
  Json o = Json::object();
  o["enabled"] = s.Enabled;
  if (s.AuditCommands) o["auditCommands"] = *s.AuditCommands;
  o["blocked"] = s.Blocked;
  return base::marshalIndentJSON(o, "  ") + "\n";
}

std::expected<CliSettings, std::string> ReadCliSettings(const std::string& dir) {
  return readCliSettingsFile(dir);
}

std::expected<void, std::string> WriteCliSettings(const std::string& dir, CliSettings s) {
  auto lock = lockCli(dir);
  if (!lock) return std::unexpected(lock.error());
  return writeCliSettingsFile(dir, s);
}

std::expected<CliSettings, std::string> UpdateCliSettings(const std::string& dir,
                                                          const CliSettingsChange& change) {
  auto lock = lockCli(dir);
  if (!lock) return std::unexpected(lock.error());
  auto s = readCliSettingsFile(dir);
  if (!s) return s;
  if (auto ok = change(*s); !ok) return std::unexpected(ok.error());
  if (auto ok = writeCliSettingsFile(dir, *s); !ok) return std::unexpected(ok.error());
  return s;
}

std::expected<void, std::string> BlockCli(const std::string& dir, std::string_view id) {
  if (!termticket::ValidDelegID(id)) return std::unexpected(std::string(kErrNotDelegID));
  auto r = UpdateCliSettings(dir, [&](CliSettings& s) -> std::expected<void, std::string> {
    if (std::find(s.Blocked.begin(), s.Blocked.end(), id) != s.Blocked.end()) return {};
    if (s.Blocked.size() >= kMaxBlockedIDs) return std::unexpected(std::string(kErrBlockListFull));
    s.Blocked.emplace_back(id);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> UnblockCli(const std::string& dir, std::string_view id) {
  auto r = UpdateCliSettings(dir, [&](CliSettings& s) -> std::expected<void, std::string> {
    std::erase(s.Blocked, id);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

void setCliLockWaitForTesting(std::chrono::milliseconds wait) { gCliLockWaitMs = wait.count(); }

// --- "cli_keys.json" ---------------------------------------------------------------------

base::Json encodeCliKey(const CliKeySeen& k) {
  Json o = Json::object();
  o["id"] = k.ID;
  if (!k.Name.empty()) o["name"] = k.Name;
  if (!k.KeyID.empty()) o["keyId"] = k.KeyID;
  if (!k.Perms.empty()) o["perms"] = k.Perms;
  o["expires"] = timeText(k.Expires);
  o["lastUsed"] = timeText(k.LastUsed);
  o["notified"] = timeText(k.Notified);
  if (k.Revoked) o["revoked"] = true;
  return o;
}

std::string encodeCliKeys(const std::vector<CliKeySeen>& keys) {
  Json a = Json::array();
  for (const auto& k : keys) a.push_back(encodeCliKey(k));
  return base::marshalIndentJSON(a, "  ") + "\n";
}

std::expected<std::vector<CliKeySeen>, std::string> ReadCliKeys(const std::string& dir) {
  const std::string path = joinDir(dir, kCliKeysFile);
  auto text = readFileErrno(path);
  if (!text) {
    if (text.error() == ENOENT) return std::vector<CliKeySeen>{};
    return std::unexpected(fileErrorText("open", path, text.error()));
  }
  auto parsed = base::parseJSON(*text);
  if (!parsed) return std::unexpected(parsed.error());
  std::vector<CliKeySeen> out;
  if (parsed->is_null()) return out;
  if (!parsed->is_array())
    return std::unexpected("json: cannot unmarshal " + std::string(parsed->type_name()) +
                           " into value of type []CliKeySeen");
  for (const Json& e : *parsed) {
    CliKeySeen k;
    if (!e.is_null()) {
      base::ObjectReader r(e);
      r.get("id", k.ID).get("name", k.Name).get("keyId", k.KeyID).get("perms", k.Perms);
      r.get("revoked", k.Revoked);
      if (!r.ok()) return std::unexpected(r.error());
      for (auto [key, field] : {std::pair{"expires", &k.Expires}, std::pair{"lastUsed", &k.LastUsed},
                                std::pair{"notified", &k.Notified}}) {
        const Json* v = r.raw(key);
        if (!v || v->is_null()) continue;
        auto t = parseTime(*v, key);
        if (!t) return std::unexpected(t.error());
        *field = *t;
      }
    }
    out.push_back(std::move(k));
  }
  return out;
}

std::expected<void, std::string> writeCliKeys(const std::string& dir,
                                              const std::vector<CliKeySeen>& keys) {
  return writeFileAtomic(joinDir(dir, kCliKeysFile), encodeCliKeys(keys), 0600);
}

base::Json AttnSecCliKey::toJSON() const {
  Json o = Json::object();
  o["id"] = ID;
  if (!Name.empty()) o["name"] = Name;
  if (!Key.empty()) o["key"] = Key;
  if (!Perms.empty()) o["perms"] = Perms;
  if (Expires != 0) o["expires"] = Expires;
  if (LastUsed != 0) o["last_used"] = LastUsed;
  if (Blocked) o["blocked"] = true;
  if (Revoked) o["revoked"] = true;
  return o;
}

// --- CliState ------------------------------------------------------------------------------

void CliState::setOnFirstUse(std::function<void(const CliKeySeen&)> fn) {
  std::lock_guard lk(mu_);
  onFirstUse_ = std::move(fn);
}

bool CliState::Enabled() const {
  std::lock_guard lk(mu_);
  return settings_.Enabled;
}

bool CliState::AuditCommands() const {
  std::lock_guard lk(mu_);
  return settings_.AuditCommands.value_or(true);
}

bool CliState::Revoked(std::string_view id) const {
  std::lock_guard lk(mu_);
  const std::string key(id);
  return revoked_.contains(key) || blocked_.contains(key);
}

std::string CliState::Denied(base::SysTime now, const Actor& actor) const {
  if (actor.Kind != kActorCli || actor.Code) return {};
  if (!Enabled()) return std::string(kCliDisabled);
  if (Revoked(actor.DelegID)) return std::string(kDelegRevoked);
  if (!(now < actor.Expires)) return std::string(kDelegExpired);
  return {};
}

void CliState::BlockNow(std::string_view id) {
  std::lock_guard lk(mu_);
  blocked_.emplace(id);
  pinned_.emplace(id);
}

void CliState::UnpinBlock(std::string_view id) {
  std::lock_guard lk(mu_);
  pinned_.erase(std::string(id));
}

bool CliState::ApplySettings(const CliSettings& s) {
  std::lock_guard lk(mu_);
  bool stricter = settings_.Enabled && !s.Enabled;
  std::set<std::string> next;
  for (const auto& id : s.Blocked) {
    next.insert(id);
    pinned_.erase(id);
    if (!blocked_.contains(id)) stricter = true;
  }
  next.insert(pinned_.begin(), pinned_.end());
  settings_ = s;
  blocked_ = std::move(next);
  return stricter;
}

std::vector<std::string> CliState::AddRevoked(const std::vector<std::string>& ids,
                                              base::SysTime now) {
  std::lock_guard lk(mu_);
  std::erase_if(revoked_, [&](const auto& e) { return now - e.second > kRevokedKeep; });
  std::vector<std::string> added;
  for (const auto& id : ids) {
    if (!termticket::ValidDelegID(id) || revoked_.contains(id)) continue;
    if (revoked_.size() >= kMaxRevokedIDs) {
      // The earliest learned; the map's order makes the smallest id win ties.
      auto oldest = revoked_.begin();
      for (auto it = revoked_.begin(); it != revoked_.end(); ++it)
        if (it->second < oldest->second) oldest = it;
      revoked_.erase(oldest);
    }
    revoked_[id] = now;
    added.push_back(id);
    if (auto it = seen_.find(id); it != seen_.end() && !it->second.Revoked) {
      it->second.Revoked = true;
      dirty_ = true;
    }
  }
  return added;
}

void CliState::Seen(const CliKeySeen& rec) {
  if (!termticket::ValidDelegID(rec.ID)) return;
  std::optional<CliKeySeen> first;
  std::function<void(const CliKeySeen&)> cb;
  {
    std::lock_guard lk(mu_);
    auto it = seen_.find(rec.ID);
    const bool isFirst = rec.LastUsed != base::SysTime{} &&
                         (it == seen_.end() || it->second.LastUsed == base::SysTime{});
    if (it == seen_.end()) {
      if (seen_.size() >= kMaxSeenKeys) {
        auto victim = seen_.begin();
        for (auto j = seen_.begin(); j != seen_.end(); ++j)
          if (later(j->second.LastUsed, j->second.Notified) <
              later(victim->second.LastUsed, victim->second.Notified))
            victim = j;
        seen_.erase(victim);
      }
      CliKeySeen fresh;
      fresh.ID = rec.ID;
      it = seen_.emplace(rec.ID, std::move(fresh)).first;
    }
    CliKeySeen& k = it->second;
    if (!rec.Name.empty()) k.Name = rec.Name.substr(0, kMaxKeyNameBytes);
    if (!rec.KeyID.empty()) k.KeyID = rec.KeyID;
    if (!rec.Perms.empty()) k.Perms = rec.Perms;
    if (rec.Expires != base::SysTime{}) k.Expires = rec.Expires;
    if (rec.LastUsed > k.LastUsed) k.LastUsed = rec.LastUsed;
    if (rec.Notified > k.Notified) k.Notified = rec.Notified;
    if (revoked_.contains(rec.ID)) k.Revoked = true;
    dirty_ = true;
    if (isFirst) {
      first = k;
      cb = onFirstUse_;
    }
  }
  if (first && cb) cb(*first);
}

std::vector<AttnSecCliKey> CliState::SecKeys() const {
  std::lock_guard lk(mu_);
  std::vector<AttnSecCliKey> out;
  for (const auto& [id, k] : seen_) {
    AttnSecCliKey e;
    e.ID = id;
    e.Name = displaySafe(k.Name);
    e.Key = k.KeyID.substr(0, 8);
    e.Perms = k.Perms;
    if (k.Expires != base::SysTime{}) e.Expires = base::unixMillis(k.Expires);
    if (k.LastUsed != base::SysTime{}) e.LastUsed = base::unixMillis(k.LastUsed);
    e.Blocked = blocked_.contains(id);
    e.Revoked = revoked_.contains(id) || k.Revoked;
    out.push_back(std::move(e));
  }
  for (const auto& id : blocked_)
    if (!seen_.contains(id)) {
      AttnSecCliKey e;
      e.ID = id;
      e.Blocked = true;
      out.push_back(std::move(e));
    }
  std::sort(out.begin(), out.end(),
            [](const AttnSecCliKey& a, const AttnSecCliKey& b) { return a.ID < b.ID; });
  return out;
}

std::expected<void, std::string> CliState::FlushSeen(const std::string& dir) {
  std::vector<CliKeySeen> copy;
  {
    std::lock_guard lk(mu_);
    if (!dirty_) return {};
    for (const auto& [id, k] : seen_) copy.push_back(k);  // in id order already
    dirty_ = false;
  }
  auto ok = writeCliKeys(dir, copy);
  if (!ok) {
    // Keep the mark so that the next flush tries again.
    std::lock_guard lk(mu_);
    dirty_ = true;
  }
  return ok;
}

// --- lockouts --------------------------------------------------------------------------------

bool AuthLockout::Locked(std::int64_t now) const {
  std::lock_guard lk(mu_);
  return now < lockedUntil_;
}

void AuthLockout::FailureOnce(std::string_view key, std::int64_t keyExpiry, std::int64_t now) {
  std::lock_guard lk(mu_);
  std::erase_if(counted_, [now](const auto& e) { return e.second <= now; });
  if (counted_.find(key) != counted_.end()) return;
  if (counted_.size() < kMaxCounted) counted_.emplace(std::string(key), keyExpiry + 60);
  if (now - windowStart_ > kWindow) {
    windowStart_ = now;
    count_ = 0;
  }
  if (++count_ >= kMaxFailures) {
    lockedUntil_ = now + kLockFor;
    count_ = 0;
  }
}

void AuthLockout::Success() {
  std::lock_guard lk(mu_);
  count_ = 0;
}

bool AuthLockout::idle(std::int64_t now) const {
  std::lock_guard lk(mu_);
  return !(now < lockedUntil_) && now - windowStart_ > kWindow;
}

std::shared_ptr<AuthLockout> CliLockout::find(std::string_view id) const {
  std::lock_guard lk(mu_);
  auto it = m_.find(id);
  return it == m_.end() ? nullptr : it->second;
}

std::shared_ptr<AuthLockout> CliLockout::entry(std::string_view id, bool create,
                                               std::int64_t now) {
  std::lock_guard lk(mu_);
  if (auto it = m_.find(id); it != m_.end()) return it->second;
  if (!create) return nullptr;
  if (m_.size() >= kMaxEntries) {
    std::erase_if(m_, [now](const auto& e) { return e.second->idle(now); });
    if (m_.size() >= kMaxEntries) return nullptr;
  }
  auto e = std::make_shared<AuthLockout>();
  m_.emplace(std::string(id), e);
  return e;
}

void CliLockout::FailureOnce(std::string_view id, std::string_view nonce,
                             std::int64_t nonceExpiry, std::int64_t now) {
  if (auto e = entry(id, true, now)) e->FailureOnce(nonce, nonceExpiry, now);
}

bool CliLockout::Locked(std::string_view id, std::int64_t now) const {
  auto e = find(id);
  return e && e->Locked(now);
}

void CliLockout::Success(std::string_view id) {
  if (auto e = find(id)) e->Success();
}

}  // namespace mossgate::termhost
