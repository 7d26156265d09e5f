// The repository configuration scan of the exec git rules: the one scan of every git
// feature (pkg/termhost/git/config.h), under the names the exec rules use. What
// differs on the exec side is not the scan but what follows it (git.h): its own
// hardened "-c" settings, and unsafe keys that only stop a command that is not
// read-only.
#pragma once

#include <string_view>

#include "pkg/termhost/git/config.h"

namespace mossgate::termhost {

using ExecGitConfigScan = AttnGitConfigScan;

inline bool execGitUnsafeKey(std::string_view key) { return attnGitUnsafeKey(key); }
inline ExecGitConfigScan execGitConfigScan(std::string_view listing, std::string_view top) {
  return attnGitConfigScan(listing, top);
}
inline bool execGitFilterBad(std::string_view filters) { return attnGitFilterBad(filters); }

}  // namespace mossgate::termhost
