#include "platform/paths.h"

#include <cstdlib>

#include "build_config.h"

namespace mossgate::platform {

std::optional<std::string> testRoot() {
  if constexpr (build::isReleaseBuild()) return std::nullopt;
  const char* root = std::getenv(std::string(kTestRootEnv).c_str());
  if (!root || root[0] != '/') return std::nullopt;
  std::string out(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (out == "/") return std::nullopt;
  return out;
}

std::string rootPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return std::string(p);
  auto root = testRoot();
  if (!root) return std::string(p);
  root->append(p);
  return *root;
}

std::string unrootPath(std::string_view p) {
  if (p.empty() || p.front() != '/') return std::string(p);
  auto root = testRoot();
  if (!root || !p.starts_with(*root)) return std::string(p);
  std::string_view rest = p.substr(root->size());
  if (rest.empty()) return "/";
  if (rest.front() != '/') return std::string(p);  // a sibling such as "/tmp/t1x"
  return std::string(rest);
}

std::string rootSupportDir() { return rootPath(kRootSupportDir); }

std::string rootSupportFile(std::string_view name) {
  std::string out = rootSupportDir();
  out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace mossgate::platform
