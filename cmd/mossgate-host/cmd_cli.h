// "cli": the owner's control of delegated command-line keys on this machine (list the
// keys seen, block or unblock one, record their command lines in the audit log or not),
// and the feature switch that "enable --cli" and "disable --cli" operate.
//
// Everything here reads and rewrites "cli.json" (through the locked update of the
// state directory's command-line settings) and reads "cli_keys.json"; a running daemon
// applies a change within seconds. Plain functions; output goes to the given streams;
// nothing throws.
#pragma once

#include <string>

#include "cmd/mossgate-host/commands.h"

namespace mossgate::cmd {

// Switches command-line keys on or off in the state directory dir and prints what that
// means; 0, or 1 after an error line when "cli.json" cannot be read or written.
int cliSwitch(const Stdio& io, const std::string& dir, bool on);

// Prints the keys seen and the blocked ids (one JSON line with json); 0, or 1 when
// "cli.json" cannot be read.
int cliList(const Stdio& io, const std::string& dir, bool json);

}  // namespace mossgate::cmd
