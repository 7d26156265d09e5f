#include "pkg/termhost/store/logfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "pkg/termhost/store/store.h"

namespace mossgate::termhost {

std::expected<base::OwnedFd, std::string> OpenLogFile(const std::string& dir, std::int64_t limit) {
  if (auto ok = EnsureDir(dir); !ok) return std::unexpected(ok.error());
  const std::string path = dir + "/" + std::string(kLogFile);
  const std::string notRegular = path + ": not a regular file";
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(notRegular);
    if (static_cast<std::int64_t>(st.st_size) > limit) {
      (void)std::rename(path.c_str(), (path + ".1").c_str());
    }
  } else if (errno != ENOENT) {
    return std::unexpected(fileErrorText("lstat", path, errno));
  }
  // O_NOFOLLOW: a link put in place after the check is refused rather than followed.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return std::unexpected(notRegular);
    return std::unexpected(fileErrorText("open", path, errno));
  }
  base::OwnedFd out(fd);
  // A pipe or device swapped in after the check is refused too.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(notRegular);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return out;
}

}  // namespace mossgate::termhost
