// Command words whose front ends are not part of this build yet. Each is registered so
// that callers get a clear answer rather than the usage text: an error line
// "mossgate-host: <word>: not available in this build" and exit code 1, after the same
// refusal to run as root (before any file is touched) that the finished command makes.
// Where a caller relies on a fixed reply (the user step, human-help), that reply form is
// kept.
#include <string>

#include "build_config.h"
#include "cmd/mossgate-host/commands.h"
#include "cmd/mossgate-host/common.h"
#include "cmd/mossgate-host/unavailable.h"

namespace mossgate::cmd {

int notAvailable(std::string_view word, const Stdio& io) {
  std::string text(word);
  text += ": not available in this build";
  return fail(io.err, text);
}

// Whether the words switch --allow-root on, in any form the flag parser accepts
// ("-allow-root", "--allow-root", "--allow-root=true", …). The words before "--" are
// searched, since a command's own flags are not known here.
bool allowRootGiven(Args args) {
  bool allowed = false;
  for (const auto& w : args) {
    if (w == "--") break;
    std::string_view s = w;
    if (s.size() < 2 || s[0] != '-') continue;
    s.remove_prefix(s[1] == '-' ? 2 : 1);
    if (s == "allow-root") {
      allowed = true;
    } else if (s.starts_with("allow-root=")) {
      auto v = base::parseBool(s.substr(11));
      if (v) allowed = *v;
    }
  }
  return allowed;
}

// A command of the owner's terminal family, which refuses root unless allowed.
int ownerCommand(std::string_view word, Args args, const Stdio& io) {
  if (isRoot() && !allowRootGiven(args)) return fail(io.err, kRootRefusal);
  return notAvailable(word, io);
}


int cmdMac(Args args, const Stdio& io) { return ownerCommand("mac", args, io); }
int cmdScreen(Args args, const Stdio& io) { return ownerCommand("screen", args, io); }

int cmdSeats(Args, const Stdio& io) { return notAvailable("seats", io); }
int cmdSeat(Args, const Stdio& io) { return notAvailable("seat", io); }

}  // namespace mossgate::cmd
