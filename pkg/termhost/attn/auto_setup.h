// Automatic agent setup in attention mode "auto": the daemon installs its hook entries
// into the coding agents' configurations itself, once for all agents, then again every
// 600 seconds for the agents it had to defer, until every agent is done. The outcome
// and a notice flag (the owner is told once) are kept in "attn_auto.json".
//
// AttnAuto::Tick runs on the daemon's main loop only, and the setup function runs inside
// it. AckAttnNotice runs in a command-line process. Both replace the whole file; the
// last writer wins. Nothing here throws.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/settings.h"

namespace mossgate::termhost {

inline constexpr std::string_view kAttnAutoFile = "attn_auto.json";
inline constexpr std::chrono::seconds kAttnAutoRetry{600};
inline constexpr std::size_t kAttnAutoErrMax = 120;  // bytes of a whole-setup failure

// The record of "attn_auto.json", keys in this order.
struct AttnAutoState {
  int V = 1;                                  // "v"
  std::string Setup{};                        // "setup": "", "partial" or "done"
  std::map<std::string, std::string> Deferred{};  // "deferred": agent to reason; "*" the whole setup
  std::string Notice{};                       // "notice": "", "pending" or "shown"
  std::int64_t At = 0;                        // "at": last attempt, Unix milliseconds

  bool NoticePending() const { return Notice == "pending"; }
};

// The state in dir, and whether a valid one (readable, decodable, "v" 1) was read.
std::pair<AttnAutoState, bool> ReadAttnAuto(const std::string& dir);
std::expected<void, std::string> WriteAttnAuto(const std::string& dir, AttnAutoState s);
// Turns a pending notice into "shown"; nothing (and no error) otherwise.
std::expected<void, std::string> AckAttnNotice(const std::string& dir);

// The setup step: agents (empty: every agent) to a map of agent to reason (empty: set
// up; otherwise deferred), or an error for the whole setup.
using AttnAutoSetupFunc =
    std::function<std::expected<std::map<std::string, std::string>, std::string>(const std::vector<std::string>&)>;

// The driver. Fields are set before the first Tick; not shared between threads.
struct AttnAuto {
  std::string Dir;
  AttnAutoSetupFunc Setup;                       // unset: no automatic setup
  std::function<base::SysTime()> Now;            // unset: the wall clock
  std::function<void(std::string_view)> Audit;   // may be unset

  // One step with the settings just read.
  void Tick(const AttnSettings& s);

 private:
  std::optional<base::SysTime> last_;  // the last attempt of this process
};

}  // namespace mossgate::termhost
