// The window manager's windows on the X display: the on-screen client windows front to
// back as window-list entries (the dictionaries WindowInfo reads), and the activation
// of one window as a pager asks for it. It needs an EWMH window manager: without one
// (no _NET_CLIENT_LIST_STACKING on the root window) the list is empty.
//
// An entry holds, for one managed client window that is viewable, not hidden and not a
// desktop window: the client's XID as the number, _NET_WM_PID as the owner's pid (0
// when unset) with /proc/<pid>/comm as its name, _NET_WM_NAME (else WM_NAME) as the
// name, the client area in root coordinates as the bounds, the layer (below) and
// _NET_WM_WINDOW_OPACITY as the alpha (1.0 when unset).
//
// Thread-safety: none; one owner (the controller's queue) makes every call. It has a
// connection of its own; every answer it waits for has a deadline, and a window that
// vanishes while it is read is left out.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "pkg/base/json.h"

namespace mossgate::deskagent {

class X11WindowList {
 public:
  // Layers: normal, dialog, utility (and other managed windows) 0; keep-above windows
  // floatingLayer; docks dockLayer; notifications notificationLayer; menus and other
  // pop-ups popupLayer.
  static constexpr std::int64_t floatingLayer = 3;
  static constexpr std::int64_t dockLayer = 20;
  static constexpr std::int64_t notificationLayer = 23;
  static constexpr std::int64_t popupLayer = 101;

  // Connects to display (empty: $DISPLAY). Never fails: without a connection the list
  // is empty and nothing is activated.
  explicit X11WindowList(const std::string& display);
  ~X11WindowList();
  X11WindowList(const X11WindowList&) = delete;
  X11WindowList& operator=(const X11WindowList&) = delete;

  bool connected() const;
  // The window-list entries, front to back (an array, maybe empty).
  base::Json list();
  // Sends the window manager the _NET_ACTIVE_WINDOW request for window, with source
  // indication 2 (a pager), which window managers honour without focus-stealing checks,
  // and waits up to activationWait until the window manager names it active, so that
  // what follows sees the new front. False when it was not sent or did not take effect
  // in that time.
  static constexpr std::chrono::milliseconds activationWait{300};
  bool activate(std::uint32_t window);

 private:
  struct Conn;
  std::unique_ptr<Conn> x_;
};

}  // namespace mossgate::deskagent
