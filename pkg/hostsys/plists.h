// The launchd property list of the root copy: runs it with "system --installed" at
// load, kept alive, logging to the supervisor log, and (with a team identifier) only
// when launchd finds it signed by that team. Pure and thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mossgate::hostsys {

// The property list in Apple's XML format (one element per line, tab-indented, ending
// with a newline); "SpawnConstraint" only with a non-empty team, which must match
// ^[A-Z0-9]{10}$ ("hostsys: bad Team ID").
std::expected<std::string, std::string> ClassicPlist(std::string_view team);

}  // namespace mossgate::hostsys
