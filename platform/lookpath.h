// Finding a program named without a "/" on this process's search path, before a child is
// spawned.
//
// A child may start in another folder (a repository, a user's project). Had the child
// looked the name up itself after changing folder, an empty or relative entry of PATH
// would find a file of that folder (a repository's own "git"). So spawners resolve the
// name here, in the parent, with the parent's PATH, and a result that is relative to
// the current folder is refused rather than run.
//
// Reads the environment at each call; thread-safe as long as nobody changes PATH
// meanwhile. Never throws.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mossgate::platform {

// The search path used when PATH is unset, as the C library's exec functions use it.
inline constexpr std::string_view kDefaultSearchPath = "/bin:/usr/bin";

// The absolute path of the first executable file called name in the folders of PATH, in
// order; an empty entry stands for the current folder. Errors, as Go's exec package
// words them: "exec: \"<name>\": executable file not found in $PATH" when no entry has
// it, and "exec: \"<name>\": cannot run executable found relative to current directory"
// when the first match lies under an empty or relative entry. A name with a "/" is
// given back unchanged; an empty name is not found.
std::expected<std::string, std::string> LookPath(std::string_view name);
// The same over the given search path (for tests and for callers that hold a copy).
std::expected<std::string, std::string> LookPathIn(std::string_view name, std::string_view searchPath);

}  // namespace mossgate::platform
