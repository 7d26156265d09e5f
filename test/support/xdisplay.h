// A private X display for tests of the screen agent's X11, accessibility and prompt
// layers: Xvfb at a chosen size, started with -displayfd (the server picks a free display
// number and reports it, so no number is guessed) and -nolisten tcp, optionally with the
// openbox window manager and a private session bus (started with DISPLAY already set, so
// the accessibility bus that it activates binds to this display).
//
// Every process is started in a process group of its own and ended by its pid (and that
// group) when the object goes away: terminated, then killed after a grace period, and
// reaped, so none outlives the fixture. Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace mossgate::testsupport {

class XDisplay {
 public:
  struct Options {
    int width = 1280;
    int height = 800;
    int depth = 24;
    bool windowManager = false;  // openbox, running once start returns
    bool sessionBus = false;     // a private dbus-daemon for the session bus
  };

  // The display, started and ready for clients; an error text when a program is missing
  // or does not start in time.
  static std::expected<std::unique_ptr<XDisplay>, std::string> start(const Options& opts);
  static std::expected<std::unique_ptr<XDisplay>, std::string> start() { return start(Options{}); }
  // Whether Xvfb is installed (tests skip without it only where the set-up script was not
  // run).
  static bool available();

  ~XDisplay();
  XDisplay(const XDisplay&) = delete;
  XDisplay& operator=(const XDisplay&) = delete;

  // ":N".
  const std::string& name() const { return name_; }
  // The session bus address; empty without a bus.
  const std::string& busAddress() const { return bus_; }
  // The environment for programs on this display: this process's, with DISPLAY set,
  // DBUS_SESSION_BUS_ADDRESS set to the private bus (or removed without one, so no test
  // reaches a real session bus) and WAYLAND_DISPLAY removed.
  std::vector<std::string> env() const;
  // The processes started, in start order (all ended by the destructor).
  const std::vector<pid_t>& pids() const { return pids_; }

 private:
  XDisplay() = default;
  std::expected<pid_t, std::string> spawn(const std::vector<std::string>& argv, int reportFd);
  void stopAll();

  std::string name_;
  std::string bus_;
  std::vector<pid_t> pids_;
};

}  // namespace mossgate::testsupport
