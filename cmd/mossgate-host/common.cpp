#include "cmd/mossgate-host/common.h"

#include <array>
#include <unistd.h>
#include <utility>

#include "pkg/termhost/store/store.h"

namespace mossgate::cmd {

void common::bind(base::FlagSet& fs) {
  dir.clear();
  allowRoot = false;
  fs.stringVar(&dir, "dir", "", "config directory (default ~/.config/mossgate-host)");
  fs.boolVar(&allowRoot, "allow-root", false, "allow running as root (not recommended)");
}

std::expected<std::string, std::string> common::resolve() const {
  if (!allowRoot && isRoot()) return std::unexpected(std::string(kRootRefusal));
  if (!dir.empty()) return dir;
  return termhost::DefaultDir();
}

bool isRoot() { return ::geteuid() == 0; }

void printError(std::FILE* err, std::string_view text) {
  std::string line = "mossgate-host: ";
  line += text;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), err);
}

int fail(std::FILE* err, std::string_view text) {
  printError(err, text);
  return 1;
}

std::optional<std::string_view> attnMoreNotes(std::string_view feature) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kNotes = {{
      {"changes",
       "changes view (the phone can read git status / diff of an agent's folder, read-only)"},
      {"uploads", "files from the phone (saved in ~/.mossgate-host/uploads, kept 7 days)"},
      {"login", "sign-in links (a login URL / device code or a locked Keychain shown on the phone)"},
  }};
  for (const auto& [name, note] : kNotes)
    if (name == feature) return note;
  return std::nullopt;
}

}  // namespace mossgate::cmd
