#include "pkg/hostupdate/peer.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace mossgate::hostupdate {

std::expected<uid_t, std::string> PeerUID(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return std::unexpected(std::string("getsockopt SO_PEERCRED: ") + std::strerror(errno));
  if (len != sizeof cred) return std::unexpected(std::string("getsockopt SO_PEERCRED: short answer"));
  return cred.uid;
}

}  // namespace mossgate::hostupdate
