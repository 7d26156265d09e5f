#include "platform/syslayout.h"

namespace mossgate::platform {

std::string sysPath(const SysPath& role) {
  if (role.onLinux.empty()) return {};
  return rootPath(role.onLinux);
}

std::string sysPathMacOS(const SysPath& role) {
  if (role.macOS.empty()) return {};
  return rootPath(role.macOS);
}

}  // namespace mossgate::platform
