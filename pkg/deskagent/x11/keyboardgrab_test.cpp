#include "pkg/deskagent/x11/keyboardgrab.h"

#include <xcb/xcb.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "test/support/xdisplay.h"

namespace mossgate::deskagent {
namespace {

using testsupport::XDisplay;

// Another X client that takes the keyboard, as a password prompt does.
class OtherClient {
 public:
  explicit OtherClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {}
  ~OtherClient() { xcb_disconnect(c_); }
  bool grab() {
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    auto* r = xcb_grab_keyboard_reply(
        c_, xcb_grab_keyboard(c_, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
    const bool ok = r != nullptr && r->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(r);
    return ok;
  }
  void ungrab() {
    xcb_ungrab_keyboard(c_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
  }

 private:
  xcb_connection_t* c_;
};

TEST(KeyboardGrabProbe, HeldWhileAnotherClientHoldsTheKeyboard) {
  if (!XDisplay::available()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup.sh installs it)";
  auto d = XDisplay::start({.width = 640, .height = 480});
  ASSERT_TRUE(d.has_value()) << d.error();
  auto probe = KeyboardGrabProbe::open((*d)->name());
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_FALSE((*probe)->held());
  // The probe's own grab was released: another client can take the keyboard at once.
  OtherClient other((*d)->name());
  ASSERT_TRUE(other.grab());
  EXPECT_TRUE((*probe)->held());
  EXPECT_TRUE((*probe)->held()) << "a refused probe leaves the other grab in place";
  other.ungrab();
  EXPECT_FALSE((*probe)->held());
  EXPECT_FALSE((*probe)->held());
  ASSERT_TRUE(other.grab()) << "the probe left a grab behind";
  other.ungrab();

  // A display that went away is a doubt: held.
  d->reset();
  EXPECT_TRUE((*probe)->held());
}

TEST(KeyboardGrabProbe, NoDisplayIsAnError) {
  EXPECT_FALSE(KeyboardGrabProbe::open(":4099").has_value());
}

}  // namespace
}  // namespace mossgate::deskagent
