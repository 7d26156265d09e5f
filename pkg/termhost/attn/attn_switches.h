// Live switches of "attn.json" for the agent-run and git features: each set shares one
// live reader (at most one read every 2 seconds, at once when the clock went back; a
// failed read turns every switch of the set off until the next read).
#pragma once

#include <functional>
#include <string>

#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

// "runs" and "respawn", sharing one reader.
struct AttnRunSwitches {
  std::function<bool()> On;
  std::function<bool()> Respawn;
};
AttnRunSwitches NewAttnRunSwitches(const std::string& dir, std::function<base::SysTime()> now = {});

// "git_actions" and "git_commit_hooks", sharing one reader.
struct AttnGitSwitches {
  std::function<bool()> On;
  std::function<bool()> Hooks;
};
AttnGitSwitches NewAttnGitSwitches(const std::string& dir, std::function<base::SysTime()> now = {});

// "record", with a reader of its own.
std::function<bool()> NewAttnRecordSwitch(const std::string& dir, std::function<base::SysTime()> now = {});

}  // namespace mossgate::termhost
