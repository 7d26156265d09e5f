// Live switches of "attn.json" for the agent-run and git features: each set shares one
// live reader (at most one read every 2 seconds, at once when the clock went back; a
// failed read turns every switch of the set off until the next read). Also the
// takeover switch, a file of its own ("attn_takeover.json").
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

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

// The takeover switch: "attn_takeover.json" in the state directory, {"enabled":true} or
// {"enabled":false}. It also decides whether setup adds the MCP server entry.
inline constexpr std::string_view kAttnTkoFile = "attn_takeover.json";
inline constexpr std::size_t kAttnTkoFileMax = 256;
// On only when the file is a regular file (a link is not followed) of at most 256 bytes
// holding a JSON object whose "enabled" is the literal true; off in every other case.
bool ReadAttnTkoSwitch(const std::string& dir);
// Creates dir (mode 0700) and replaces the file atomically (mode 0600).
std::expected<void, std::string> WriteAttnTkoSwitch(const std::string& dir, bool on);
// A cached reader: reads the file on the first call and again when the last read is more
// than 2 seconds old (or the clock went back). Thread-safe.
std::function<bool()> NewAttnTkoSwitch(const std::string& dir, std::function<base::SysTime()> now = {});

}  // namespace mossgate::termhost
