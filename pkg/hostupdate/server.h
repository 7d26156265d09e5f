// The client of the root updater's socket: one JSON request line, one JSON reply line
// per connection.
//
// The updater is a root process outside this system; the update checker hands packages
// over to it and the "update" command asks it for its state. Ask checks, before writing
// anything, that the socket is served by root (when given a peer check), bounds the
// exchange by the context's deadline and reads a reply line of at most 1 MiB.
// Thread-safe; never throws.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "pkg/base/context.h"
#include "pkg/base/json.h"

namespace mossgate::hostupdate {

// The longest reply line read (1 MiB).
inline constexpr std::size_t kMaxReplyLine = 1048576;

inline constexpr std::string_view kErrNotRoot = "hostupdate: updater socket is not served by root";

// One request: "op" is "apply" or "status"; the rest are left out when empty.
struct wireReq {
  std::string op;
  std::string pkg;           // absolute path of the package to install
  std::string manifest;      // the manifest's exact bytes, standard base64 with padding
  std::string sig;           // the manifest signature text
  std::string rollback_pkg;  // absolute path of a package of the running version

  base::Json toJSON() const;
};

// The updater's record, decoded and shown, never interpreted here.
struct State {
  std::string state;
  std::string version, error, current_version, current_sha256, previous_version, previous_sha256,
      highest_version, bad_version;
  std::int64_t highest_seq = 0;
  std::string prior, pending_sha256;
  std::int64_t pending_seq = 0;
  std::string updated;  // RFC 3339, as the updater wrote it

  base::Json toJSON() const;
};

// One reply.
struct Reply {
  bool ok = false;
  std::string error;
  std::string state;
  std::string version;
  std::optional<State> detail;

  // The reply with its empty optional keys left out.
  base::Json toJSON() const;
};

// Decodes a reply line (lenient JSON reading): a decoding error as its text.
std::expected<Reply, std::string> parseReply(std::string_view line);

// The peer's user id of a connection, or why it is unknown.
using PeerCheck = std::function<std::expected<uid_t, std::string>(int fd)>;

// Connects to the unix socket at path, checks the peer (when peerCheck is set: uid 0
// and no error, else kErrNotRoot, before a byte is written), writes the request as one
// JSON line and reads one reply line of at most kMaxReplyLine bytes ("too long"
// beyond). The context's deadline bounds the whole exchange and its cancellation ends
// it. The connection is closed on every way out.
std::expected<Reply, std::string> Ask(const base::ContextPtr& ctx, const std::string& path, const wireReq& req,
                                      const PeerCheck& peerCheck);

}  // namespace mossgate::hostupdate
