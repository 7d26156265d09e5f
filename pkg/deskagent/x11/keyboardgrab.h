// Whether another X client holds the keyboard, the X11 stand-in for "secure event input"
// (password, polkit and pinentry dialogs grab the keyboard while they are up). The probe
// asks for a keyboard grab on the agent's own connection: refused because another client
// holds (or froze) the keyboard means secure; a grab that succeeds is released at once and
// the release confirmed by a round trip before held() returns, so input sent afterwards
// reaches the focused window. Every wait has a deadline; a lost connection, a late
// answer or any other doubt counts as held.
//
// Thread-safety: held() may be called from any thread; probes are serialised.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

namespace mossgate::deskagent {

class KeyboardGrabProbe {
 public:
  static constexpr std::chrono::milliseconds timeout{500};  // per request

  // A connection to the display (DISPLAY when name is empty); an error text without one.
  static std::expected<std::unique_ptr<KeyboardGrabProbe>, std::string> open(const std::string& name = "");
  ~KeyboardGrabProbe();
  KeyboardGrabProbe(const KeyboardGrabProbe&) = delete;
  KeyboardGrabProbe& operator=(const KeyboardGrabProbe&) = delete;

  // True when another client holds the keyboard, or when that cannot be told.
  bool held();

 private:
  struct Conn;
  explicit KeyboardGrabProbe(std::unique_ptr<Conn> conn);
  std::mutex mu_;
  std::unique_ptr<Conn> conn_;
};

}  // namespace mossgate::deskagent
