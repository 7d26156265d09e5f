#include "pkg/termhost/access/devices_lock_unix.h"

namespace mossgate::termhost {

std::expected<FileLock, std::string> lockDevicesFile(const std::string& dir,
                                                     std::chrono::milliseconds wait) {
  std::string path = dir;
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(kDevicesLockFile);
  return lockFile(path, wait);
}

}  // namespace mossgate::termhost
