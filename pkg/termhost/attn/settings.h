// The owner's attention settings, "attn.json" in the state directory: one JSON object
// that holds the attention core's keys and one group of keys for each further feature,
// all at the top level. Every writer (the settings commands and the setters of a few
// features) reads the file, changes its own fields and writes the whole record back;
// the daemon never gets a signal and re-reads the file on its attention tick, while the
// live readers re-read it at most every 2 seconds.
//
// Reading is lenient per key: a value of the wrong kind or out of bounds takes its
// default and never fails the read; only an unreadable file or text that is not a JSON
// object fails it. Keys that the record does not name are ignored and disappear when a
// writer rewrites the file.
//
// Writers in different processes (the command line and the daemon) serialise on an
// exclusive flock on "attn.lock" beside the file: WriteAttnSettings writes under it and
// UpdateAttnSettings runs its whole read-change-write under it, so concurrent updates
// are all kept. Reading takes no lock (the file is always replaced whole).
//
// Functions are thread-safe; a live reader serialises its callers on its own lock.
// Nothing here throws; file errors are texts in the daemon's file-error form.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

inline constexpr std::string_view kAttnSettingsFile = "attn.json";
inline constexpr std::string_view kAttnSettingsLockFile = "attn.lock";

// The three attention modes.
inline constexpr std::string_view kAttnModeOn = "on";
inline constexpr std::string_view kAttnModeAuto = "auto";
inline constexpr std::string_view kAttnModeOff = "off";

// Defaults and bounds of the core's number keys.
inline constexpr std::chrono::seconds kAttnExtIdleDefault{120};
inline constexpr std::chrono::minutes kAttnStallDefault{15};
inline constexpr std::int64_t kAttnExtIdleMin = 10, kAttnExtIdleMax = 86400;
inline constexpr std::int64_t kAttnStallMin = 0, kAttnStallMax = 1440;

// How often a live reader re-reads the file at most.
inline constexpr std::chrono::seconds kAttnLiveRead{2};

// A switch whose value read() gives, called at most once every kAttnLiveRead of now's
// clock (and again when that clock goes back); the value is kept between reads.
// Thread-safe. now absent: the system clock.
std::function<bool()> NewAttnLiveSwitch(std::function<bool()> read,
                                        std::function<base::SysTime()> now);

// The record of "attn.json", fields in the file's key order. Every key but "mode" and
// "enabled" is left out of the written file when its value is empty; a set StallMin is
// written even when it is 0.
struct AttnSettings {
  std::string Mode{};                     // "mode": "on", "auto" or "off"
  bool Enabled = false;                 // "enabled": true exactly when Mode is "on"
  std::int64_t ExtIdleS = 0;            // "ext_idle_s"
  std::optional<std::int64_t> StallMin{};  // "stall_min"
  bool AutoContinue = false;            // "auto_continue"
  std::vector<std::string> Workspaces{};  // "workspaces"
  bool SnapshotOnStart = false;         // "snapshot_on_start"
  std::int64_t SnapshotMaxMB = 0;       // "snapshot_max_mb"
  // Changes view and recordings.
  bool GitActions = false;      // "git_actions"
  bool GitCommitHooks = false;  // "git_commit_hooks"
  bool Record = false;          // "record"
  bool PhoneActions = false;    // "phone_actions"
  // Owner security.
  bool Security = false;               // "security"
  bool ExecApproval = false;           // "exec_approval"
  std::vector<std::string> ExecAllow{};  // "exec_allow"
  bool CliInbox = false;               // "cli_inbox"
  bool CliGui = false;                 // "cli_gui"
  std::string McpMode{};                 // "mcp_mode"
  bool CodeTermRO = false;             // "code_term_ro"
  // Monitoring.
  bool Monitor = false;                      // "monitor"
  bool Usage = false;                        // "usage"
  std::optional<std::int64_t> MemFreeMinMB{};  // "mem_free_min_mb"
  std::string MemAlertPressure{};              // "mem_alert_pressure"
  std::int64_t MaxAgents = 0;                // "max_agents"
  double DailyCostLimit = 0;                 // "daily_cost_limit"
  base::Json Prices = base::Json::object();  // "prices": model prefix to price record
  // More attention features.
  bool ChangesView = false;   // "changes_view"
  bool Uploads = false;       // "uploads"
  bool LoginForward = false;  // "login_forward"
  // Agent runs.
  bool Runs = false;     // "runs"
  bool Respawn = false;  // "respawn"
  bool ShareCounts = false;  // "share_counts"
  // Tasks.
  bool Tasks = false;                     // "tasks"
  std::vector<std::string> TasksCliKeys{};  // "tasks_cli_keys"
  bool AiAssist = false;                  // "ai_assist"

  // The effective mode: Mode when it is one of the three words, else "on" when Enabled,
  // else "off".
  std::string ModeOf() const;
  // Whether the effective mode is "off".
  bool TurnedOff() const { return ModeOf() == kAttnModeOff; }
  // Idle time of external agent sessions: ExtIdleS seconds within 10..86400, else 120 s.
  std::chrono::nanoseconds ExtIdle() const;
  // Stall time: StallMin minutes when set and within 0..1440, else 15 minutes.
  std::chrono::nanoseconds StallAfter() const;
};

// The record of "attn.json" in dir. A missing file is the zero record with Mode "auto";
// any other read failure or a text that is not a JSON object returns the error (the
// caller then has the zero record with an empty Mode, AttnSettings{}).
std::expected<AttnSettings, std::string> ReadAttnSettings(const std::string& dir);
// As ReadAttnSettings, from the file's text.
std::expected<AttnSettings, std::string> parseAttnSettings(std::string_view text);

// The normalised file text of s: compact JSON in field order and one line feed. Mode is
// set from Enabled when it is none of the three words; Enabled then follows Mode.
std::string encodeAttnSettings(AttnSettings s);

// Normalises s and replaces "attn.json" in dir (mode 0600, atomically) under the lock.
std::expected<void, std::string> WriteAttnSettings(const std::string& dir, const AttnSettings& s);

// Reads, changes and writes "attn.json" under the lock; a read failure or an error of
// change writes nothing and is returned. Returns the record written.
using AttnSettingsChange = std::function<std::expected<void, std::string>(AttnSettings&)>;
std::expected<AttnSettings, std::string> UpdateAttnSettings(const std::string& dir,
                                                            const AttnSettingsChange& change);

// The mode rule from the decoded values of "mode" and "enabled" (nullptr when absent).
std::string attnMode(const base::Json* mode, const base::Json* enabled);

// The number rule: the value must be a JSON number that is not NaN; it is rounded to
// the nearest integer (halves away from zero) and accepted within [lo, hi].
std::optional<std::int64_t> attnNumber(const base::Json* v, std::int64_t lo, std::int64_t hi);

// A live view of "attn.json": at most one read every 2 seconds (or at once when the
// clock reads earlier than the last read). A failed read gives the zero record, whose
// switches are all false. Thread-safe; its callers serialise on its lock.
class AttnLiveSettings {
 public:
  explicit AttnLiveSettings(std::string dir, std::function<base::SysTime()> now = {});
  AttnLiveSettings(const AttnLiveSettings&) = delete;
  AttnLiveSettings& operator=(const AttnLiveSettings&) = delete;

  // Applies f to the current record under the lock.
  template <typename F>
  auto with(F&& f) {
    std::lock_guard lk(mu_);
    refreshLocked();
    return f(static_cast<const AttnSettings&>(cur_));
  }

 private:
  void refreshLocked();

  const std::string dir_;
  const std::function<base::SysTime()> now_;
  std::mutex mu_;
  bool read_ = false;
  base::SysTime last_{};
  AttnSettings cur_;
};

// The configuration of the extra attention features that the session manager holds.
// Changes, Uploads and Login read "changes_view", "uploads" and "login_forward" live
// (one shared reader); Home returns the user's home directory. The other hooks belong to
// their features and stay unset here (their users then take their own defaults).
struct AttnMoreConfig {
  std::function<bool()> Changes;
  std::function<bool()> Uploads;
  std::function<bool()> Login;
  std::function<std::expected<std::string, std::string>()> Home;
  std::function<std::expected<std::string, std::string>(const std::string& dir)> Git;
  std::function<std::expected<std::string, std::string>(std::int64_t pid)> Cwd;
  std::function<std::expected<std::uint64_t, std::string>(const std::string& dir)> FreeBytes;
  std::function<std::expected<std::string, std::string>(const std::string& service)> Keychain;
};

AttnMoreConfig NewAttnMoreConfig(const std::string& dir, std::function<base::SysTime()> now = {});

// A live reader of "share_counts".
std::function<bool()> NewAttnShareCounts(const std::string& dir,
                                         std::function<base::SysTime()> now = {});

}  // namespace mossgate::termhost
