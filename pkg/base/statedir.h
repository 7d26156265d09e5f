// The owner daemon's state directory, as every program of the host finds it: the daemon,
// its command line and the screen agent (whose socket and host folder live there).
#pragma once

#include <expected>
#include <string>

namespace mossgate::base {

// "MOSSGATE_HOST_DIR" exactly as given when non-empty; else "XDG_CONFIG_HOME"/mossgate-host
// when that is an absolute path; else <home>/.config/mossgate-host, where home is $HOME
// when set and non-empty, else the account database's home of the real uid. Fails only
// when the home directory is unknown. Reads the environment; creates nothing.
std::expected<std::string, std::string> hostStateDir();

}  // namespace mossgate::base
