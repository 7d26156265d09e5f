// The device store's lock file. The lock itself (FileLock, lockFile, kStateLockWait)
// lives in pkg/base/filelock.h; the names are kept here for the store's callers.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/base/filelock.h"

namespace mossgate::termhost {

using base::FileLock;
using base::kStateLockWait;
using base::lockFile;

// The lock file of "controller_devices.json".
inline constexpr std::string_view kDevicesLockFile = "controller_devices.lock";

// The device store's lock: "controller_devices.lock" in dir.
std::expected<FileLock, std::string> lockDevicesFile(const std::string& dir,
                                                     std::chrono::milliseconds wait);

}  // namespace mossgate::termhost
