// Serving "attn.sock": the accept loop and one connection (first line routed by its "t",
// else a hook event applied to the attention state and answered), with the hold of a
// hook that waits for the owner's decision: a decision, an "abandon" line, a hang-up or
// the hold time ends it, then the connection lingers up to 1 s for the hook to close.
//
// Threads: ServeAttn runs in the caller's thread until the listener fails (shut it down
// from another thread to end it); each connection is a task of the manager named
// "attn_hook" (guarded, counted by WaitTasks), and a held hook has a second such task that
// reads its later lines. No lock of its own; the attention feature takes the manager's
// lock itself and the hold waits with no lock held.
#pragma once

#include <memory>

#include "pkg/base/fd.h"
#include "pkg/termhost/attn/feature.h"

namespace mossgate::termhost {

// Hold and linger of the socket.
inline constexpr std::chrono::seconds kAttnLinger{1};

// Accepts connections on listener until accept fails. A peer that runs as another user
// is closed at once with the audit line "event=attn_peer_refused".
void ServeAttn(const std::shared_ptr<Manager>& m, const std::shared_ptr<AttnFeature>& f,
               int listener);

// Serves one connection to its end and closes it.
void serveHook(Manager& m, AttnFeature& f, base::OwnedFd conn);

}  // namespace mossgate::termhost
