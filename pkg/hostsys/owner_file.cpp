#include "pkg/hostsys/owner_file.h"

#include <cstdint>
#include <string>

#include "pkg/base/strings.h"
#include "pkg/deskhost/ownerpin/pin.h"
#include "platform/paths.h"

namespace mossgate::hostsys {

std::string ownerFilePath() { return platform::rootSupportFile("owner"); }

std::expected<uid_t, std::string> parseOwnerUID(std::string_view text) {
  text = base::trimSpace(text);
  // Shortest form: formatting the number again must give the same text, so digits only
  // and no leading zero (which also rules out "0").
  if (text.empty() || text.size() > 10 || text.front() == '0') return std::unexpected(std::string(kErrOwnerMalformed));
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(std::string(kErrOwnerMalformed));
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > 0x7fffffffULL) return std::unexpected(std::string(kErrOwnerMalformed));
  return static_cast<uid_t>(v);
}

std::expected<uid_t, std::string> readOwnerFileAt(const std::string& path) {
  auto data = deskhost::ownerpin::ReadRootFile(path, kMaxOwnerFileBytes);
  if (!data) {
    if (data.error() == deskhost::ownerpin::kErrNoPin) return std::unexpected(std::string(kErrNoOwner));
    return std::unexpected(data.error());
  }
  return parseOwnerUID(*data);
}

std::expected<uid_t, std::string> readOwnerFile() { return readOwnerFileAt(ownerFilePath()); }

}  // namespace mossgate::hostsys
