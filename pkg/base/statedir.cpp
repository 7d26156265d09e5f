#include "pkg/base/statedir.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "pkg/base/files.h"

namespace mossgate::base {

std::expected<std::string, std::string> hostStateDir() {
  if (const char* d = std::getenv("MOSSGATE_HOST_DIR"); d && *d) return std::string(d);
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return joinPath(x, "mossgate-host");
  std::string home;
  if (const char* h = std::getenv("HOME"); h && *h) {
    home = h;
  } else {
    // No HOME: the account database still names the home directory.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    struct passwd pw{};
    struct passwd* result = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result && result->pw_dir &&
        result->pw_dir[0])
      home = result->pw_dir;
  }
  if (home.empty()) return std::unexpected(std::string("$HOME is not defined"));
  return joinPath(joinPath(home, ".config"), "mossgate-host");
}

}  // namespace mossgate::base
