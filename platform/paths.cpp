#include "platform/paths.h"

#include <cstdlib>

namespace mossgate::platform {

std::string rootPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return std::string(p);
  const char* root = std::getenv(std::string(kTestRootEnv).c_str());
  if (!root || root[0] != '/') return std::string(p);
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/") return std::string(p);
  out.append(p);
  return out;
}

std::string rootSupportDir() { return rootPath(kRootSupportDir); }

std::string rootSupportFile(std::string_view name) {
  std::string out = rootSupportDir();
  out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace mossgate::platform
