// The virtual display's files in the host folder (the owner daemon's state directory):
// the request "vdisplay.json", read, and the status "vdisplay_status.json", written.
// A folder that is not a directory of this user, or that is open to group or others, is
// not trusted: the request reads as absent and no status is written. The request is
// opened without following a link and checked on its descriptor; a link, another owner's
// file, anything but a regular file or a file over 1024 bytes reads as the one byte "x",
// which the parser reports as an unreadable file. The status is written through a
// temporary file (created exclusively, mode 0600) renamed into place, and the temporary
// file is removed on every failure.
//
// Free functions; no shared state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mossgate::deskagent {

struct VDFiles {
  static constexpr std::string_view configName = "vdisplay.json";

  static bool dirOK(const std::string& dir);
  // The request's bytes; none when there is no usable file (or the folder is not trusted).
  static std::optional<std::string> readConfig(const std::string& dir);
  // Replaces the status file with bytes; failures are not reported.
  static void writeStatus(const std::string& dir, std::string_view bytes);
};

}  // namespace mossgate::deskagent
