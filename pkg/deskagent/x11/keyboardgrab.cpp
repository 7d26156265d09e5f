#include "pkg/deskagent/x11/keyboardgrab.h"

#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>

#include "pkg/deskagent/x11/xcbreply.h"

namespace mossgate::deskagent {

struct KeyboardGrabProbe::Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  ~Conn() {
    if (c != nullptr) xcb_disconnect(c);
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// A round trip: when it returns true the server has handled every request sent before.
bool roundTrip(xcb_connection_t* c, std::chrono::milliseconds wait) {
  const xcb_get_input_focus_cookie_t cookie = xcb_get_input_focus(c);
  xcb_flush(c);
  void* reply = xcbReplyBefore(c, cookie.sequence, Clock::now() + wait);
  std::free(reply);
  return reply != nullptr;
}

}  // namespace

std::expected<std::unique_ptr<KeyboardGrabProbe>, std::string> KeyboardGrabProbe::open(const std::string& name) {
  auto conn = std::make_unique<Conn>();
  int screenNo = 0;
  conn->c = xcbConnect(name, &screenNo);
  if (xcb_connection_has_error(conn->c)) return std::unexpected("no X display");
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn->c));
  for (int i = 0; i < screenNo && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return std::unexpected("the X display has no screen");
  conn->root = it.data->root;
  return std::unique_ptr<KeyboardGrabProbe>(new KeyboardGrabProbe(std::move(conn)));
}

KeyboardGrabProbe::KeyboardGrabProbe(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
KeyboardGrabProbe::~KeyboardGrabProbe() = default;

bool KeyboardGrabProbe::held() {
  std::lock_guard lock(mu_);
  xcb_connection_t* c = conn_->c;
  if (xcb_connection_has_error(c)) return true;
  const xcb_grab_keyboard_cookie_t cookie =
      xcb_grab_keyboard(c, 0, conn_->root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  xcb_flush(c);
  auto* reply = static_cast<xcb_grab_keyboard_reply_t*>(xcbReplyBefore(c, cookie.sequence, Clock::now() + timeout));
  const bool ours = reply != nullptr && reply->status == XCB_GRAB_STATUS_SUCCESS;
  std::free(reply);
  // Released whenever it may have been taken (a late answer too); releasing a grab that
  // is not ours does nothing. The round trip makes sure the release took effect.
  if (reply == nullptr || ours) {
    xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    if (!roundTrip(c, timeout)) return true;
  }
  return !ours;
}

}  // namespace mossgate::deskagent
