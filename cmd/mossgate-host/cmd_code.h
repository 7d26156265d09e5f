// "code": the access code of code mode (user sub-commands on "code.json" in the state
// directory) and the root-owned code-mode switch (root sub-commands).
#pragma once

#include <string>
#include <string_view>

#include "cmd/mossgate-host/commands.h"

namespace mossgate::cmd {

// The two-line usage text, with its final line feed.
inline constexpr std::string_view kCodeUsage =
    "usage: mossgate-host code status [--json] | show | rotate | set - | resume | rotate-each on|off |\n"
    "       code on [--no-prompt] | off | prompt on|off   (on / off / prompt: root only)   [--dir D]\n";

// "on", "off" or "prompt" with its value: writes the switch beside the owner pin at
// pinPath. Needs root (checked before the value). Returns the exit code.
int cmdCodeRoot(std::string_view sub, std::string_view value, bool noPrompt, const std::string& pinPath,
                const Stdio& io);
// "terminal on|off": allows or forbids code terminals in the switch. Needs root.
int cmdCodeTerminal(std::string_view value, const std::string& pinPath, const Stdio& io);

}  // namespace mossgate::cmd
