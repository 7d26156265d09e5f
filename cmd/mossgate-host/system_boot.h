// The root supervisor's hooks into the system for the power settings and the
// authenticated restart: the tools run by absolute path (moved below the test root in
// tests) with exactly the environment "PATH=/usr/bin:/bin:/usr/sbin:/sbin" and "LANG=C".
//
// This platform has no pmset, systemsetup or fdesetup, so the supervisor leaves both
// features unset here (the app then hears "unavailable"); the hooks are whole and are
// tested against fakes of the tools.
//
// The hooks are thread-safe; each run blocks until the tool ends or its limit passes.
#pragma once

#include "pkg/hostsys/authrestart.h"
#include "pkg/hostsys/power.h"

namespace mossgate::cmd {

// fdesetup: Run gives the list on standard input (the only copy the runner makes is
// wiped when the run returns) and reads no output, limit kAuthRestartLimit; FileVault
// and Supported ask "isactive" and "supportsauthrestart" (limit kFdesetupAskLimit) and
// are true exactly when the trimmed output is "true".
hostsys::AuthRestartDeps systemAuthRestartDeps();

// pmset and systemsetup, and the record "power_prev.json" in the root support directory.
hostsys::PowerDeps systemPowerDeps();

}  // namespace mossgate::cmd
