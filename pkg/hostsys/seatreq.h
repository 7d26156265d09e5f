// Team-seat requests of the app (Server::SeatOp in seatreq.cpp): "seats-add", "-list",
// "-remove", "-admin" and "-upgrade", from any regular account of this computer, each
// only after an administrator approved it in the system dialog. The seat operation then
// runs on a task of the Server that owns the seat lock (Server's seatsLock, only ever
// tried) until the operation has returned, so that one seat change runs at a time even
// when the request that started it has given up (its client left, or kSeatOpLimit
// passed). Here: the limit and the replies that only seat requests give.
#pragma once

#include <chrono>

#include "pkg/hostsys/replies.h"

namespace mossgate::hostsys {

// How long a seat request waits for its operation (SeatDeps::OpLimit overrides it).
inline constexpr std::chrono::seconds kSeatOpLimit{90};

namespace replies {

inline constexpr Refusal kSeatsRoot{"bad_peer", "root uses `mossgate-host seats` directly"};
inline constexpr Refusal kSeatOpTimeout{
    "timeout", "the seat change did not finish in time (it is stopped; see `sudo mossgate-host seats list`)"};

}  // namespace replies
}  // namespace mossgate::hostsys
