// The accessibility interface over AT-SPI (libatspi) on the session's accessibility bus.
//
// The desktop's attributes: "AXFocusedApplication" is the application of the active
// window, "AXFocusedUIElement" the element with the focused state inside that window
// (found by a Collection match, repeated inside subtrees that another process owns, as
// Collections stop at process boundaries). An application's "AXFocusedWindow" is its
// active window; a window's "AXDefaultButton" the push button with the is-default state
// inside it. "AXValue" is an element's text (never read from a password field), or a
// number for elements that carry a value; it is settable when the element is editable or
// carries a value. The element at a point is asked of the window under it, level by
// level, falling back to the children's extents where a node refuses.
//
// Opened once per process (libatspi is process-wide): the session bus must be named by
// DBUS_SESSION_BUS_ADDRESS then, and nothing is launched without it. Opening sets
// org.a11y.Status IsEnabled, as assistive tools do, so toolkits that wait for it expose
// their elements. Without a bus every call fails and trusted() is false.
//
// Thread-safety: libatspi is not thread-safe: every call into it, including the release
// of an element, runs under one process-wide lock, with the calling element's time-out
// set for it.
#pragma once

#include "pkg/deskagent/a11y/backend.h"

namespace mossgate::deskagent {

class AtspiBackend final : public AXBackend {
 public:
  // The process's one backend, opened on first use and kept for the life of the process.
  static AtspiBackend& shared();

  // Whether the accessibility bus was reached when the backend was opened.
  bool opened() const { return opened_; }

  // True when the registry answers within half a second.
  bool trusted() override;
  AXElement systemWide() override;
  AXValue attribute(const AXElement& element, std::string_view name) override;
  std::variant<bool, AXError> isSettable(const AXElement& element, std::string_view name) override;
  std::optional<pid_t> pid(const AXElement& element) override;
  AXValue elementAt(const AXElement& systemWide, float x, float y) override;
  // The application's accessible name, else the process's command name.
  std::optional<std::string> applicationName(const AXElement& element, pid_t pid) override;

 private:
  AtspiBackend();
  bool opened_ = false;
};

}  // namespace mossgate::deskagent
