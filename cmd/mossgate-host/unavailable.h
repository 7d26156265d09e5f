// Answers for command words whose front ends are not part of this build yet.
#pragma once

#include <string_view>

#include "cmd/mossgate-host/commands.h"

namespace mossgate::cmd {

// Prints "mossgate-host: <word>: not available in this build" and returns 1.
int notAvailable(std::string_view word, const Stdio& io);
// The same, after the owner commands' refusal to run as root unless --allow-root.
int ownerCommand(std::string_view word, Args args, const Stdio& io);

}  // namespace mossgate::cmd
