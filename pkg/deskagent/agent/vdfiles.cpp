#include "pkg/deskagent/agent/vdfiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/deskagent/core/vdconfig.h"
#include "pkg/deskagent/core/vdstatus.h"

namespace mossgate::deskagent {

namespace {

// What the parser reads as an unreadable request.
const std::string refused = "x";

}  // namespace

bool VDFiles::dirOK(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<std::string> VDFiles::readConfig(const std::string& dir) {
  if (!dirOK(dir)) return std::nullopt;
  const std::string path = base::joinPath(dir, configName);
  // Opened without following a link and without waiting on a pipe; every check below is
  // made on this descriptor, so the file checked is the file read.
  base::OwnedFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    if (err == ELOOP) return refused;
    // Not opened: this user's own regular file that it may not read counts as no file,
    // anything else that is there as a refused one.
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_size <= static_cast<off_t>(VDConfig::maxFileBytes)) {
      return std::nullopt;
    }
    return refused;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > static_cast<off_t>(VDConfig::maxFileBytes)) {
    return refused;
  }
  auto data = base::readFdBounded(fd.get(), VDConfig::maxFileBytes);
  if (!data) return std::nullopt;
  if (data->size() > VDConfig::maxFileBytes) return refused;  // grew while read
  return std::move(*data);
}

void VDFiles::writeStatus(const std::string& dir, std::string_view bytes) {
  if (!dirOK(dir)) return;
  (void)base::writeFileAtomicNoSync(base::joinPath(dir, VDStatusFile::fileName), bytes, 0600);
}

}  // namespace mossgate::deskagent
