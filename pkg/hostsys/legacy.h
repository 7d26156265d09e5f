// Removal of an installation made by the older package installer: whether one is
// present, what must be undone (a plan that the root supervisor executes), and which
// users still run its agent.
//
// The older installer existed only on macOS, so on Linux no such installation is ever
// present (its paths have no value in the path map). The plan keeps the macOS layout,
// moved below a test root like every root path. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace mossgate::hostsys {

// What must be undone, in the order the executor handles the fields.
struct LegacyPlan {
  std::vector<std::vector<std::string>> Bootouts;  // launchctl bootout commands
  std::vector<std::string> Files;                  // removed when present
  std::vector<std::string> Dirs;                   // removed with their contents
  std::string LinkPath;                            // removed only when a link to LinkTarget
  std::string LinkTarget;
  std::vector<std::string> Forget;                 // the package receipt's removal
  std::vector<std::string> Labels;                 // launchd labels that must be gone
};

// Whether the older installation's daemon property list (or its older name) exists, as
// exists tells; never true on a platform without such an installation.
bool LegacyPresent(const std::function<bool(const std::string&)>& exists);
// The same over explicit candidate paths, tried in order; empty paths are skipped.
bool LegacyPresentAmong(const std::vector<std::string>& candidates,
                        const std::function<bool(const std::string&)>& exists);

// The fixed plan, with one agent bootout ("gui/<uid>/com.mossgate.host.agent") appended
// per distinct uid above 0, in the order given.
LegacyPlan LegacyRemovalPlan(const std::vector<std::int64_t>& uids);

// The uids of processes whose line of the process list ("ps -axo uid=,command=") holds
// needle, merged after the distinct positive entries of known: a line needs at least two
// white-space separated fields and its first must be a positive decimal uid.
std::vector<std::int64_t> UIDsRunning(std::string_view psText, std::string_view needle,
                                      const std::vector<std::int64_t>& known);

}  // namespace mossgate::hostsys
