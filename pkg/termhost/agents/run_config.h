// The configuration of agent runs (one per daemon) and the checks built on it: whether
// runs are available at all, the two live switches "runs" and "respawn" of "attn.json",
// the capability text announced to the phone and the path of the run records.
//
// The switches share one live reader of "attn.json" (at most one read every 2 seconds,
// at once when the clock went back; a failed read turns both off until the next read).
// Everything here is thread-safe; nothing throws.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/timefmt.h"
#include "pkg/termhost/agents/changes.h"
#include "pkg/termhost/git/run.h"

namespace mossgate::termhost {

struct AttnNewConfig;

// The life of a one-time agent token when the configuration gives none.
inline constexpr std::chrono::seconds kRunTokenTTL{120};

struct AttnRunConfig {
  std::function<bool()> On;       // the "runs" switch
  std::function<bool()> Respawn;  // the "respawn" switch
  std::string Dir;                // the state directory; empty: records in memory only
  // The daemon program typed into an agent's shell; unset: the program's own path.
  std::function<std::expected<std::string, std::string>()> Bin;
  // Life of a one-time agent token; zero or less: 120 seconds.
  std::chrono::nanoseconds TokenTTL{0};
  // Runs git for runs; unset: the operating-system runner.
  GitCommandRunner Run;
  // The read-only runner of the diff and size views; unset: the changes view's.
  AttnChgGit ChgGit;
  // Vi-mode check of a normalised shell name; unset: the built-in check.
  std::function<bool(const std::string&)> ViMode;

  std::chrono::nanoseconds tokenTTL() const {
    return TokenTTL > std::chrono::nanoseconds::zero() ? TokenTTL : std::chrono::nanoseconds(kRunTokenTTL);
  }
};

// The daemon's configuration: On, Respawn and Dir set, the rest at their defaults. now
// is the clock of the switch cache (unset: the wall clock).
AttnRunConfig NewAttnRunConfig(const std::string& dir, std::function<base::SysTime()> now = {});

// Runs are available: a configuration exists, the daemon does not run as root
// (unixLike) and the new-session configuration exists with its spawner.
bool runAvailable(const AttnRunConfig* cfg, bool unixLike, const AttnNewConfig* newCfg);
// runAvailable and the "runs" switch is on.
bool runsOn(const AttnRunConfig* cfg, bool unixLike, const AttnNewConfig* newCfg);
// runAvailable and the "respawn" switch is on.
bool runRespawnOn(const AttnRunConfig* cfg, bool unixLike, const AttnNewConfig* newCfg);

// ";attnrun=1" when runs are on, then ";attnrespawn=1" when respawn is on; empty when
// neither is.
std::string runCaps(bool runs, bool respawn);
std::string runCaps(const AttnRunConfig* cfg, bool unixLike, const AttnNewConfig* newCfg);

// The run records' file: empty without a configuration or a state directory.
std::string runFilePath(const AttnRunConfig* cfg);

}  // namespace mossgate::termhost
