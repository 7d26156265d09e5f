#include "pkg/aicu/settings.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/aicu/providers.h"
#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/base/strings.h"

namespace mossgate::aicu {

namespace {

constexpr std::string_view kLegacyKeyFile = "ai_key";

// A raw member that is exactly the JSON literal true.
bool rawTrue(const base::RawMembers& m, std::string_view key) {
  return base::trimSpace(base::rawMember(m, key)) == "true";
}

std::optional<std::string> rawText(const base::RawMembers& m, std::string_view key) {
  const std::string_view raw = base::trimSpace(base::rawMember(m, key));
  if (raw.empty()) return std::nullopt;
  return base::jsonString(raw);
}

}  // namespace

Settings Effective(Settings s) {
  const Provider row = ProviderByID(s.Provider).value_or(kAnthropicRow);
  s.Provider = std::string(row.ID);
  if (s.Model.empty()) s.Model = std::string(row.Model);
  if (s.BaseURL.empty()) s.BaseURL = std::string(row.BaseURL);
  if (s.Effort.empty()) s.Effort = std::string(kDefaultEffort);
  return s;
}

Settings ReadSettings(const std::string& dir) {
  Settings s;
  // Opened without following a link and checked on the descriptor: a link, a directory,
  // a pipe or a file over the limit reads as empty settings.
  const auto text = base::readRegularBounded(base::joinPath(dir, kSettingsFile), kSettingsMaxBytes);
  if (!text || text->size() > kSettingsMaxBytes) return s;
  const auto members = base::rawMembers(*text);
  if (!members) return s;

  s.Enabled = rawTrue(*members, "enabled");
  s.AllowPrivateBaseURL = rawTrue(*members, "allow_private_base_url");
  if (auto p = rawText(*members, "provider"); p && *p != kAnthropicRow.ID && ProviderByID(*p)) s.Provider = *p;
  const Provider row = ProviderByID(s.Provider).value_or(kAnthropicRow);
  if (auto m = rawText(*members, "model"); m && ValidModelFor(*m, row)) s.Model = *m;
  if (auto b = rawText(*members, "base_url"); b && !b->empty()) {
    if (auto norm = NormBaseURLFor(*b, row)) s.BaseURL = std::move(*norm);
  }
  if (auto e = rawText(*members, "effort"); e && validEffort(*e)) s.Effort = *e;
  return s;
}

base::Json SettingsJSON(const Settings& s) {
  base::Json o = base::Json::object();
  o["enabled"] = s.Enabled;
  base::putNonEmpty(o, "provider", s.Provider);
  base::putNonEmpty(o, "model", s.Model);
  base::putNonEmpty(o, "base_url", s.BaseURL);
  base::putNonEmpty(o, "effort", s.Effort);
  base::putTrue(o, "allow_private_base_url", s.AllowPrivateBaseURL);
  return o;
}

std::expected<void, std::string> WriteSettings(const std::string& dir, Settings s) {
  const auto row = ProviderByID(s.Provider);
  if (!row) return std::unexpected(std::string("bad provider"));
  if (s.Provider == kAnthropicRow.ID) s.Provider.clear();
  if (!s.Model.empty() && !ValidModelFor(s.Model, *row)) return std::unexpected(std::string("bad model"));
  if (!s.BaseURL.empty()) {
    auto norm = NormBaseURLFor(s.BaseURL, *row);
    if (!norm) return std::unexpected(norm.error());
    s.BaseURL = std::move(*norm);
  }
  if (!s.Effort.empty() && !validEffort(s.Effort)) return std::unexpected(std::string("bad effort"));

  return writeAtomic(dir, kSettingsFile, base::marshalJSON(SettingsJSON(s)) + "\n");
}

std::expected<void, std::string> writeAtomic(const std::string& dir, std::string_view name, std::string_view data) {
  if (auto ok = base::EnsureDir(dir); !ok) return ok;
  const std::string path = base::joinPath(dir, name);
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(std::string("refusing a symlink"));
  // The replacement is a rename of a new file over the path: a link placed there after
  // the check is replaced, never written through.
  return base::writeFileAtomic(path, data, 0600);
}

std::function<bool()> NewSwitch(const std::string& dir) {
  return NewSwitch(dir, [] { return std::chrono::steady_clock::now(); });
}

std::function<bool()> NewSwitch(const std::string& dir, std::function<std::chrono::steady_clock::time_point()> now) {
  struct state {
    std::mutex mu;
    std::optional<std::chrono::steady_clock::time_point> last;
    bool value = false;
  };
  auto st = std::make_shared<state>();
  return [dir, now = std::move(now), st] {
    std::lock_guard lk(st->mu);
    const auto t = now();
    if (!st->last || t - *st->last > kSwitchCache) {
      st->value = ReadSettings(dir).Enabled;
      st->last = t;
    }
    return st->value;
  };
}

std::expected<void, std::string> FileKeyStore::Clear() const {
  const std::string path = base::joinPath(Dir, File.empty() ? kLegacyKeyFile : std::string_view(File));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(base::fileErrorText("remove", path, errno));
  return {};
}

}  // namespace mossgate::aicu
