// The owner daemon's log file "host.log" in the state directory.
//
// A free function; no shared state. The returned descriptor is owned by the caller,
// opened for appending and close-on-exec. Errors are texts; nothing throws.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/base/fd.h"

namespace mossgate::termhost {

inline constexpr std::string_view kLogFile = "host.log";
// The size above which the daemon moves "host.log" aside at start (10 MiB).
inline constexpr std::int64_t kLogFileLimit = 10485760;

// Ensures dir (mode 0700). When "host.log" exists and is not a regular file (a symbolic
// link, directory, device, pipe or socket), fails with "<path>: not a regular file".
// When it is larger than limit bytes, renames it to "host.log.1" (replacing an older
// one; a failed rename is ignored). Then opens it for appending, created with mode 0600.
// The path is never followed through a symbolic link, also when one appears between the
// check and the open.
std::expected<base::OwnedFd, std::string> OpenLogFile(const std::string& dir, std::int64_t limit);

}  // namespace mossgate::termhost
