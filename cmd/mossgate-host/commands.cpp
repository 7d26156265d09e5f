#include "cmd/mossgate-host/commands.h"

#include <array>
#include <exception>
#include <vector>

namespace mossgate::cmd {

namespace {

constexpr std::array kCommands = {
    Command{"run", cmdRun, true},
    Command{"keeper", cmdKeeper, true},
    Command{"term-keeper", cmdTermKeeper, false},
    Command{"enable", cmdEnable, true},
    Command{"disable", cmdDisable, true},
    Command{"status", cmdStatus, true},
    Command{"cli", cmdCli, true},
    Command{"install", cmdInstall, true},
    Command{"install-user", cmdInstallUser, false},
    Command{"pair", cmdPair, true},
    Command{"configure", cmdConfigure, true},
    Command{"ai", cmdAI, true},
    Command{"code", cmdCode, true},
    Command{"devices", cmdDevices, true},
    Command{"share", cmdShare, true},
    Command{"takeover", cmdTakeover, true},
    Command{"human-help", cmdHumanHelp, true},
    Command{"mcp", cmdMCP, true},
    Command{"attn", cmdAttn, true},
    Command{"hook", cmdHook, true},
    Command{"agent-run", cmdAgentRun, false},
    Command{"system", cmdSystem, false},
    Command{"update", cmdUpdate, true},
    Command{"migrate-pin", cmdMigratePin, false},
    Command{"pin-info", cmdPinInfo, false},
    Command{"seats", cmdSeats, true},
    Command{"seat", cmdSeat, true},
    Command{"mac", cmdMac, true},
    Command{"screen", cmdScreen, true},
    Command{"version", cmdVersion, true},
    Command{"--version", cmdVersion, false},
};

void printUsage(const Stdio& io) {
  std::fwrite(kUsageLine.data(), 1, kUsageLine.size(), io.err);
  std::fputc('\n', io.err);
}

}  // namespace

std::span<const Command> commandTable() { return kCommands; }

const Command* findCommand(std::string_view word) {
  for (const auto& c : kCommands)
    if (c.word == word) return &c;
  return nullptr;
}

int dispatch(int argc, const char* const* argv, const Stdio& io) {
  if (argc < 2) {
    printUsage(io);
    return 2;
  }
  const Command* c = findCommand(argv[1]);
  if (!c) {
    printUsage(io);
    return 2;
  }
  // A handler's exception is a fault of this program, never of its input: report it as
  // a failed command rather than ending in an abort.
  try {
    std::vector<std::string> args(argv + 2, argv + argc);
    return c->run(args, io);
  } catch (const std::exception& e) {
    std::fprintf(io.err, "mossgate-host: %s: internal error: %s\n", argv[1], e.what());
  } catch (...) {
    std::fprintf(io.err, "mossgate-host: %s: internal error\n", argv[1]);
  }
  return 1;
}

}  // namespace mossgate::cmd
