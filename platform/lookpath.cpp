#include "platform/lookpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace mossgate::platform {
namespace {

// A file (not a folder) with an execute bit that this process may execute.
bool executable(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || (st.st_mode & 0111) == 0) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

}  // namespace

std::expected<std::string, std::string> LookPathIn(std::string_view name, std::string_view searchPath) {
  const std::string quoted = "exec: \"" + std::string(name) + "\": ";
  if (name.find('/') != std::string_view::npos) return std::string(name);
  if (!name.empty()) {
    for (std::string_view rest = searchPath;;) {
      const std::size_t colon = rest.find(':');
      std::string_view entry = rest.substr(0, colon);
      if (entry.empty()) entry = ".";
      std::string candidate(entry);
      candidate += '/';
      candidate += name;
      if (executable(candidate)) {
        if (entry.front() != '/') return std::unexpected(quoted + "cannot run executable found relative to current directory");
        return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return std::unexpected(quoted + "executable file not found in $PATH");
}

std::expected<std::string, std::string> LookPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  return LookPathIn(name, path ? std::string_view(path) : kDefaultSearchPath);
}

}  // namespace mossgate::platform
