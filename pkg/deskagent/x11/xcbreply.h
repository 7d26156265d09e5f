// XCB connections and replies: connections opened one at a time, replies owned (freed
// with the pointer) and awaited with a deadline. xcb's own *_reply calls wait without
// one; a stuck X server must not hold an agent queue.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace mossgate::deskagent {

// xcb_connect for display (empty: $DISPLAY), screen as xcb_connect gives it. The
// authority lookup inside (libXau) writes static buffers, so the agent's threads open
// their connections one at a time. Never null; check xcb_connection_has_error.
xcb_connection_t* xcbConnect(const std::string& display, int* screen);

// Held while any X connection is opened (Xlib's XOpenDisplay included).
std::mutex& x11OpeningMutex();

struct XcbFree {
  void operator()(void* p) const { std::free(p); }
};
// An owned reply (or event, or error) of type T.
template <class T>
using XcbReply = std::unique_ptr<T, XcbFree>;

// The reply to request, waiting at most until limit; nothing on a time-out, an error or
// a broken connection. Events that arrive meanwhile go to onEvent, which then owns
// them, or are dropped when there is none. The caller flushes first.
void* xcbReplyBefore(xcb_connection_t* c, unsigned int request, std::chrono::steady_clock::time_point limit,
                     const std::function<void(xcb_generic_event_t*)>& onEvent = {});

// The same, typed.
template <class T>
XcbReply<T> xcbReplyBefore(xcb_connection_t* c, unsigned int request, std::chrono::steady_clock::time_point limit,
                           const std::function<void(xcb_generic_event_t*)>& onEvent = {}) {
  return XcbReply<T>(static_cast<T*>(xcbReplyBefore(c, request, limit, onEvent)));
}

}  // namespace mossgate::deskagent
