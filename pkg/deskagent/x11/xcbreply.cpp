#include "pkg/deskagent/x11/xcbreply.h"

#include <poll.h>
#include <xcb/xcbext.h>

namespace mossgate::deskagent {

std::mutex& x11OpeningMutex() {
  static std::mutex opening;
  return opening;
}

xcb_connection_t* xcbConnect(const std::string& display, int* screen) {
  std::lock_guard lk(x11OpeningMutex());
  return xcb_connect(display.empty() ? nullptr : display.c_str(), screen);
}

void* xcbReplyBefore(xcb_connection_t* c, unsigned int request, std::chrono::steady_clock::time_point limit,
                     const std::function<void(xcb_generic_event_t*)>& onEvent) {
  while (true) {
    void* reply = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (xcb_poll_for_reply(c, request, &reply, &error) != 0) {
      std::free(error);
      return reply;
    }
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      if (onEvent)
        onEvent(ev);
      else
        std::free(ev);
    }
    if (xcb_connection_has_error(c)) return nullptr;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now()).count();
    if (left <= 0) return nullptr;
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(left));
  }
}

}  // namespace mossgate::deskagent
