#include "pkg/termhost/attn/settings.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "pkg/base/files.h"
#include "pkg/base/strings.h"
#include "pkg/termhost/access/devices_lock_unix.h"
#include "pkg/termhost/attn/monset.h"
#include "pkg/termhost/attn/sections.h"

namespace mossgate::termhost {

using base::Json;

namespace {

bool literalTrue(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// The section readers' lenient decoders: a value of another kind keeps the default.
void readBool(const Json& o, std::string_view key, bool& out) { out = literalTrue(base::member(o, key)); }

void readInt(const Json& o, std::string_view key, std::int64_t& out) {
  const Json* v = base::member(o, key);
  if (v && v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u <= static_cast<std::uint64_t>(INT64_MAX)) out = static_cast<std::int64_t>(u);
    } else {
      out = v->get<std::int64_t>();
    }
  }
}

void readString(const Json& o, std::string_view key, std::string& out) {
  if (const std::string* s = base::stringMember(o, key)) out = *s;
}

void readList(const Json& o, std::string_view key, std::vector<std::string>& out) {
  const Json* v = base::member(o, key);
  if (!v || !v->is_array()) return;
  std::vector<std::string> list;
  for (const Json& e : *v) {
    if (e.is_null()) {
      list.emplace_back();
    } else if (e.is_string()) {
      list.push_back(e.get<std::string>());
    } else {
      return;  // a list with other kinds of elements is refused whole
    }
  }
  out = std::move(list);
}

bool knownMode(std::string_view m) { return m == kAttnModeOn || m == kAttnModeAuto || m == kAttnModeOff; }

std::string settingsPath(const std::string& dir) { return base::joinPath(dir, kAttnSettingsFile); }

std::expected<FileLock, std::string> lockSettings(const std::string& dir) {
  if (auto ok = base::EnsureDir(dir); !ok) return std::unexpected(ok.error());
  return lockFile(base::joinPath(dir, kAttnSettingsLockFile), kStateLockWait);
}

std::expected<void, std::string> writeSettingsLocked(const std::string& dir, const AttnSettings& s) {
  return base::writeFileAtomic(settingsPath(dir), encodeAttnSettings(s), 0600);
}

}  // namespace

// ---- Rules ---------------------------------------------------------------------------------

std::string attnMode(const Json* mode, const Json* enabled) {
  if (mode && mode->is_string()) {
    const auto& m = mode->get_ref<const std::string&>();
    if (knownMode(m)) return m;
  }
  if (enabled && enabled->is_boolean()) {
    return std::string(enabled->get<bool>() ? kAttnModeOn : kAttnModeOff);
  }
  if (enabled && enabled->is_string()) {
    std::string e = enabled->get<std::string>();
    for (char& c : e)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (e == "1" || e == "on" || e == "true") return std::string(kAttnModeOn);
    if (e == "0" || e == "off" || e == "false") return std::string(kAttnModeOff);
  }
  return std::string(kAttnModeAuto);
}

std::optional<std::int64_t> attnNumber(const Json* v, std::int64_t lo, std::int64_t hi) {
  if (!v || !v->is_number()) return std::nullopt;
  const double d = v->get<double>();
  if (std::isnan(d)) return std::nullopt;
  const double r = std::round(d);  // halves away from zero
  if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) return std::nullopt;
  return static_cast<std::int64_t>(r);
}

// ---- Effective values ------------------------------------------------------------------------

std::string AttnSettings::ModeOf() const {
  if (knownMode(Mode)) return Mode;
  return std::string(Enabled ? kAttnModeOn : kAttnModeOff);
}

std::chrono::nanoseconds AttnSettings::ExtIdle() const {
  if (ExtIdleS >= kAttnExtIdleMin && ExtIdleS <= kAttnExtIdleMax) return std::chrono::seconds(ExtIdleS);
  return kAttnExtIdleDefault;
}

std::chrono::nanoseconds AttnSettings::StallAfter() const {
  if (StallMin && *StallMin >= kAttnStallMin && *StallMin <= kAttnStallMax) return std::chrono::minutes(*StallMin);
  return kAttnStallDefault;
}

// ---- Reading -------------------------------------------------------------------------------

std::expected<AttnSettings, std::string> parseAttnSettings(std::string_view text) {
  auto doc = base::parseJSON(text);
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) {
    base::ObjectReader r(*doc);  // the decoder's wording for a value of another kind
    return std::unexpected(r.error());
  }
  const Json& o = *doc;
  AttnSettings s;
  s.Mode = attnMode(base::member(o, "mode"), base::member(o, "enabled"));
  s.Enabled = s.Mode == kAttnModeOn;
  s.ExtIdleS = attnNumber(base::member(o, "ext_idle_s"), kAttnExtIdleMin, kAttnExtIdleMax).value_or(0);
  s.StallMin = attnNumber(base::member(o, "stall_min"), kAttnStallMin, kAttnStallMax);
  readBool(o, "auto_continue", s.AutoContinue);
  readList(o, "workspaces", s.Workspaces);
  readBool(o, "snapshot_on_start", s.SnapshotOnStart);
  readInt(o, "snapshot_max_mb", s.SnapshotMaxMB);
  readBool(o, "git_actions", s.GitActions);
  readBool(o, "git_commit_hooks", s.GitCommitHooks);
  readBool(o, "record", s.Record);
  readBool(o, "phone_actions", s.PhoneActions);
  readBool(o, "security", s.Security);
  readBool(o, "exec_approval", s.ExecApproval);
  readList(o, "exec_allow", s.ExecAllow);
  readBool(o, "cli_inbox", s.CliInbox);
  readBool(o, "cli_gui", s.CliGui);
  readString(o, "mcp_mode", s.McpMode);
  readBool(o, "code_term_ro", s.CodeTermRO);
  // The monitor's keys, each checked on its own.
  {
    AttnMonSettings mon;
    attnMonRaw::from(o).apply(mon);
    attnMonInto(mon, s);
  }
  readBool(o, "changes_view", s.ChangesView);
  readBool(o, "uploads", s.Uploads);
  readBool(o, "login_forward", s.LoginForward);
  readBool(o, "runs", s.Runs);
  readBool(o, "respawn", s.Respawn);
  readBool(o, "share_counts", s.ShareCounts);
  readBool(o, "tasks", s.Tasks);
  readList(o, "tasks_cli_keys", s.TasksCliKeys);
  readBool(o, "ai_assist", s.AiAssist);
  // The workspace, security and task keys have readers of their own.
  applyAttnSections(o, s);
  return s;
}

std::expected<AttnSettings, std::string> ReadAttnSettings(const std::string& dir) {
  const std::string path = settingsPath(dir);
  auto text = base::readFileErrno(path);
  if (!text) {
    if (text.error() == ENOENT) {
      AttnSettings s;
      s.Mode = std::string(kAttnModeAuto);
      return s;
    }
    return std::unexpected(base::fileErrorText("open", path, text.error()));
  }
  return parseAttnSettings(*text);
}

// ---- Writing -------------------------------------------------------------------------------

std::string encodeAttnSettings(AttnSettings s) {
  if (!knownMode(s.Mode)) s.Mode = std::string(s.Enabled ? kAttnModeOn : kAttnModeOff);
  s.Enabled = s.Mode == kAttnModeOn;
  Json o = Json::object();
  o["mode"] = s.Mode;
  o["enabled"] = s.Enabled;
  auto b = [&](std::string_view k, bool v) { base::putTrue(o, k, v); };
  auto i = [&](std::string_view k, std::int64_t v) { base::putNonZero(o, k, v); };
  auto l = [&](std::string_view k, const std::vector<std::string>& v) { base::putNonEmpty(o, k, v); };
  auto str = [&](std::string_view k, const std::string& v) { base::putNonEmpty(o, k, v); };
  i("ext_idle_s", s.ExtIdleS);
  if (s.StallMin) o["stall_min"] = *s.StallMin;
  b("auto_continue", s.AutoContinue);
  l("workspaces", s.Workspaces);
  b("snapshot_on_start", s.SnapshotOnStart);
  i("snapshot_max_mb", s.SnapshotMaxMB);
  b("git_actions", s.GitActions);
  b("git_commit_hooks", s.GitCommitHooks);
  b("record", s.Record);
  b("phone_actions", s.PhoneActions);
  b("security", s.Security);
  b("exec_approval", s.ExecApproval);
  l("exec_allow", s.ExecAllow);
  b("cli_inbox", s.CliInbox);
  b("cli_gui", s.CliGui);
  str("mcp_mode", s.McpMode);
  b("code_term_ro", s.CodeTermRO);
  b("monitor", s.Monitor);
  b("usage", s.Usage);
  if (s.MemFreeMinMB) o["mem_free_min_mb"] = *s.MemFreeMinMB;
  str("mem_alert_pressure", s.MemAlertPressure);
  i("max_agents", s.MaxAgents);
  if (s.DailyCostLimit != 0) o["daily_cost_limit"] = s.DailyCostLimit;
  if (s.Prices.is_object() && !s.Prices.empty()) o["prices"] = s.Prices;
  b("changes_view", s.ChangesView);
  b("uploads", s.Uploads);
  b("login_forward", s.LoginForward);
  b("runs", s.Runs);
  b("respawn", s.Respawn);
  b("share_counts", s.ShareCounts);
  b("tasks", s.Tasks);
  l("tasks_cli_keys", s.TasksCliKeys);
  b("ai_assist", s.AiAssist);
  return base::marshalJSON(o) + "\n";
}

std::expected<void, std::string> WriteAttnSettings(const std::string& dir, const AttnSettings& s) {
  auto lock = lockSettings(dir);
  if (!lock) return std::unexpected(lock.error());
  return writeSettingsLocked(dir, s);
}

std::expected<AttnSettings, std::string> UpdateAttnSettings(const std::string& dir,
                                                            const AttnSettingsChange& change) {
  auto lock = lockSettings(dir);
  if (!lock) return std::unexpected(lock.error());
  auto s = ReadAttnSettings(dir);
  if (!s) return s;
  if (auto ok = change(*s); !ok) return std::unexpected(ok.error());
  if (auto ok = writeSettingsLocked(dir, *s); !ok) return std::unexpected(ok.error());
  return s;
}

// ---- Live readers --------------------------------------------------------------------------

AttnLiveSettings::AttnLiveSettings(std::string dir, std::function<base::SysTime()> now)
    : dir_(std::move(dir)), now_(std::move(now)) {}

void AttnLiveSettings::refreshLocked() {
  const base::SysTime now = now_ ? now_() : std::chrono::system_clock::now();
  if (read_ && now >= last_ && now - last_ < kAttnLiveRead) return;
  auto s = ReadAttnSettings(dir_);
  cur_ = s ? std::move(*s) : AttnSettings{};
  read_ = true;
  last_ = now;
}

namespace {

std::expected<std::string, std::string> userHome() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      *res->pw_dir)
    return std::string(res->pw_dir);
  return std::unexpected(std::string("home directory unknown"));
}

}  // namespace

AttnMoreConfig NewAttnMoreConfig(const std::string& dir, std::function<base::SysTime()> now) {
  auto live = std::make_shared<AttnLiveSettings>(dir, std::move(now));
  AttnMoreConfig c;
  c.Changes = [live] { return live->with([](const AttnSettings& s) { return s.ChangesView; }); };
  c.Uploads = [live] { return live->with([](const AttnSettings& s) { return s.Uploads; }); };
  c.Login = [live] { return live->with([](const AttnSettings& s) { return s.LoginForward; }); };
  c.Home = userHome;
  return c;
}

std::function<bool()> NewAttnShareCounts(const std::string& dir, std::function<base::SysTime()> now) {
  auto live = std::make_shared<AttnLiveSettings>(dir, std::move(now));
  return [live] { return live->with([](const AttnSettings& s) { return s.ShareCounts; }); };
}

std::function<bool()> NewAttnLiveSwitch(std::function<bool()> read,
                                        std::function<base::SysTime()> now) {
  if (!now) now = [] { return base::SysTime(std::chrono::system_clock::now()); };
  struct cache {
    std::mutex mu;
    std::optional<base::SysTime> last;
    bool on = false;
  };
  auto c = std::make_shared<cache>();
  return [read = std::move(read), now = std::move(now), c] {
    std::lock_guard lk(c->mu);
    const base::SysTime t = now();
    if (!c->last || t - *c->last > kAttnLiveRead || t < *c->last) {
      c->on = read();
      c->last = t;
    }
    return c->on;
  };
}

}  // namespace mossgate::termhost
