// The accept loop of the root services' unix sockets. Transient accept failures (out of
// descriptors or memory, a connection aborted before it was taken, an interrupted call)
// never end a service: they are retried after a back-off that doubles from 5 ms up to
// 1 s, during which only the stop descriptor is watched.
//
// Runs on the caller's thread; onConn runs there too, once per accepted connection
// (close-on-exec from birth). Never throws by itself.
#pragma once

#include <functional>

#include "pkg/base/fd.h"

namespace mossgate::base {

// Accepts on listener until stopFd (-1: none) becomes readable, which returns 0, or until
// an error that is not transient (a closed or shut-down listener gives EINVAL or EBADF),
// whose errno is returned. onRetry (may be empty) hears each transient error, first
// telling whether it begins a run of failures.
int acceptLoop(int listener, int stopFd, const std::function<void(OwnedFd conn)>& onConn,
               const std::function<void(int err, bool first)>& onRetry);

// Whether err is an accept failure that acceptLoop retries.
bool acceptRetryable(int err);

}  // namespace mossgate::base
