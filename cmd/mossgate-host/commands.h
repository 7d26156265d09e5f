// The command words of mossgate-host and the handlers they run.
//
// One program plays every role: the first word chooses the owner daemon, the session
// keeper, the root supervisor, a coding agent's hook entry or a command-line front end.
// A handler gets the words after the command word and the process's standard streams,
// and returns the process's exit code. The table is constant data; nothing here runs
// before main.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>

namespace mossgate::cmd {

// The standard streams a handler reads and writes.
struct Stdio {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

using Args = std::span<const std::string>;
using CommandFn = int (*)(Args args, const Stdio& io);

struct Command {
  std::string_view word;
  CommandFn run;
  bool inUsage;  // named in the usage line
};

// Printed on standard error, with a line break, for a missing or unknown command word.
inline constexpr std::string_view kUsageLine =
    "usage: mossgate-host run|keeper|enable|disable|cli|attn|devices|hook|human-help|mcp|"
    "takeover|ai|share|seats|seat|status|mac|screen|code|update|install|pair|configure|"
    "version [flags]";

// Every command word, in the table's order.
std::span<const Command> commandTable();
// The command for word (exact, case-sensitive match), or nullptr.
const Command* findCommand(std::string_view word);

// Chooses the command from argv[1] and runs it; returns the exit code (2 for a missing
// or unknown word, after printing the usage line; 1 when a handler throws).
int dispatch(int argc, const char* const* argv, const Stdio& io);

// Handlers, one per command word.
int cmdRun(Args args, const Stdio& io);
int cmdKeeper(Args args, const Stdio& io);
int cmdTermKeeper(Args args, const Stdio& io);
int cmdEnable(Args args, const Stdio& io);   // cmdSwitch with on = true
int cmdDisable(Args args, const Stdio& io);  // cmdSwitch with on = false
int cmdStatus(Args args, const Stdio& io);
int cmdCli(Args args, const Stdio& io);
int cmdInstall(Args args, const Stdio& io);
int cmdInstallUser(Args args, const Stdio& io);
int cmdPair(Args args, const Stdio& io);
int cmdConfigure(Args args, const Stdio& io);
int cmdAI(Args args, const Stdio& io);
int cmdCode(Args args, const Stdio& io);
int cmdDevices(Args args, const Stdio& io);
int cmdShare(Args args, const Stdio& io);
int cmdTakeover(Args args, const Stdio& io);
int cmdHumanHelp(Args args, const Stdio& io);
int cmdMCP(Args args, const Stdio& io);
int cmdAttn(Args args, const Stdio& io);
int cmdHook(Args args, const Stdio& io);
int cmdAgentRun(Args args, const Stdio& io);
int cmdSystem(Args args, const Stdio& io);
int cmdUpdate(Args args, const Stdio& io);
int cmdMigratePin(Args args, const Stdio& io);
int cmdPinInfo(Args args, const Stdio& io);
int cmdSeats(Args args, const Stdio& io);
int cmdSeat(Args args, const Stdio& io);
int cmdMac(Args args, const Stdio& io);
int cmdScreen(Args args, const Stdio& io);
int cmdVersion(Args args, const Stdio& io);

}  // namespace mossgate::cmd
