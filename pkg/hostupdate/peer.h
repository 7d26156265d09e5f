// The user id of the process at the other end of a unix-socket connection.
//
// The update client checks with it that the updater socket is served by root; the root
// supervisor, the keeper link and the attention-baseline socket check their peers with
// it. Thread-safe; never throws.
#pragma once

#include <sys/types.h>

#include <expected>
#include <string>

namespace mossgate::hostupdate {

// The peer's user id of a connected unix socket (SO_PEERCRED), or
// "getsockopt SO_PEERCRED: <reason>".
std::expected<uid_t, std::string> PeerUID(int fd);

}  // namespace mossgate::hostupdate
