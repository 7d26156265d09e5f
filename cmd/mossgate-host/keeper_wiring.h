// The owner daemon's start and stop around the session keeper: reaching (or starting)
// the keeper at start with the shells it still holds, and asking it to end every shell
// when the daemon stops for good.
//
// Free functions; thread-safe; never throw. Every failure is logged through logf and
// leaves the daemon running without a keeper link.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/termhost/keeper/keep.h"
#include "pkg/termhost/keeper/keep_client.h"

namespace mossgate::cmd {

// What startKeep found: the link (null when the keeper is off or unavailable) and the
// shells the keeper offers for adoption.
struct KeepStart {
  termhost::KeepLinkPtr link;
  std::vector<termhost::KeptSession> shells;
};

// When running as root or with "keeper_off" in dir: "event=keeper_off", no link.
// Otherwise the keeper settings (keeperOptions), the private program copy (keeperExe)
// and EnsureKeeper; a failure is "event=keeper_unavailable err=<quoted>" and no link.
// On success "event=keeper_connected pid=%d version=%s shells=%d", the clean-up of old
// program copies, and, when the keeper holds shells, their list ("event=
// keeper_list_failed err=<quoted>" when that fails, and no shells).
KeepStart startKeep(const std::string& dir, termhost::KeepLogf logf);

// Asks the keeper to end all its shells: through the link's client, or, without a link
// (and unless the keeper is off or the process runs as root), through a connection made
// for this call to a keeper that already runs. A failure is logged as
// "event=keeper_killall_failed err=<quoted>".
void keeperKillAll(const std::string& dir, const termhost::KeepLinkPtr& link,
                   const termhost::KeepLogf& logf);

// The base environment of shells started for the daemon: one entry, "LANG=" and $LANG,
// or "LANG=C.UTF-8" when it is empty.
std::vector<std::string> keeperShellBaseEnv();

}  // namespace mossgate::cmd
