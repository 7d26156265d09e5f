#include "pkg/termhost/agents/run_bin.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include "pkg/base/utf8.h"

namespace mossgate::termhost {

bool runBinOK(std::string_view path) {
  if (path.empty() || path.front() != '/' || path.size() > kRunBinMax) return false;
  if (!base::validUTF8(path)) return false;
  std::size_t i = 0;
  while (i < path.size()) {
    const base::DecodedRune d = base::decodeRune(path.substr(i));
    const char32_t r = d.rune;
    if (r == '\'' || r == '\\') return false;
    if (r < 32 || r == 127 || (r >= 128 && r <= 159)) return false;
    i += d.width;
  }
  return true;
}

namespace {

std::expected<std::string, std::string> ownPath() {
  char buf[PATH_MAX + 1];
  const ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return std::unexpected(std::string("termhost: executable path unknown"));
  std::string p(buf, static_cast<std::size_t>(n));
  if (p.ends_with(" (deleted)")) p.resize(p.size() - 10);  // replaced while running
  if (!p.starts_with('/')) return std::unexpected(std::string("termhost: executable path unknown"));
  if (char* real = ::realpath(p.c_str(), nullptr)) {
    p = real;
    ::free(real);
  }
  return p;
}

}  // namespace

std::expected<std::string, std::string> runBin(
    const std::function<std::expected<std::string, std::string>()>& hook) {
  auto p = hook ? hook() : ownPath();
  if (!p) return p;
  if (!runBinOK(*p)) return std::unexpected(std::string("termhost: binary path not typeable"));
  return p;
}

std::string runWrapperLine(std::string_view bin, std::string_view token) {
  std::string line("\x15 '");
  line += bin;
  line += "' agent-run ";
  line += token;
  line += '\r';
  return line;
}

}  // namespace mossgate::termhost
