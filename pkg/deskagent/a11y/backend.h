// The accessibility interface the agent's probes read: elements with named attributes
// ("AXRole", "AXTitle", "AXFocusedUIElement", "AXParent", …), the element at a point,
// whether an attribute can be set, the owning process, and a messaging time-out per
// element. Calls report the error kinds the probes tell apart (no value, attribute
// unsupported, failure) and never throw.
//
// Two implementations: AtspiBackend (AT-SPI on the session's accessibility bus) and
// FakeAXBackend (a scripted tree for tests).
//
// Thread-safety: every member may be called from any thread; implementations serialise
// what their library needs. An AXElement keeps what it names alive until its last copy
// goes; it must not outlive its backend.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mossgate::deskagent {

// Error codes of accessibility calls (the numbering of the agent's socket peers).
enum class AXError : int {
  success = 0,
  failure = -25200,
  cannotComplete = -25204,
  attributeUnsupported = -25205,
  noValue = -25212,
};

// One element of the accessibility tree, or the system-wide element. Copies share it.
class AXElement {
 public:
  AXElement() = default;
  AXElement(std::shared_ptr<void> ref, std::chrono::milliseconds timeout) : ref_(std::move(ref)), timeout_(timeout) {}

  explicit operator bool() const { return ref_ != nullptr; }
  void* get() const { return ref_.get(); }
  // The longest one call about this element may wait (the backend's default until set).
  std::chrono::milliseconds timeout() const { return timeout_; }
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

 private:
  std::shared_ptr<void> ref_;
  std::chrono::milliseconds timeout_{0};
};

// A value of another type than text or element (a number, a point, a list).
struct AXOther {};

// The outcome of reading an attribute: the call's own error code, and the value when the
// call succeeded (a call may succeed with no value).
struct AXValue {
  AXError error = AXError::success;
  std::variant<std::monostate, AXElement, std::string, AXOther> value;

  static AXValue fail(AXError e) { return {e, std::monostate{}}; }
};

class AXBackend {
 public:
  virtual ~AXBackend() = default;

  // Whether accessibility answers at all (the agent is "trusted for accessibility").
  virtual bool trusted() = 0;
  // The element that stands for the whole desktop: its "AXFocusedUIElement",
  // "AXFocusedApplication" attributes lead into the applications.
  virtual AXElement systemWide() = 0;
  virtual AXValue attribute(const AXElement& element, std::string_view name) = 0;
  // Whether the attribute can be set; an error when the call fails.
  virtual std::variant<bool, AXError> isSettable(const AXElement& element, std::string_view name) = 0;
  // The process that owns the element; nothing when it cannot be read.
  virtual std::optional<pid_t> pid(const AXElement& element) = 0;
  // The element at a position in global display points, asked of the system-wide element
  // (its time-out applies).
  virtual AXValue elementAt(const AXElement& systemWide, float x, float y) = 0;
  // The running application with that process id: its identifier or name; nothing when
  // no such application is known. element is the element that led to the process.
  virtual std::optional<std::string> applicationName(const AXElement& element, pid_t pid) = 0;
};

}  // namespace mossgate::deskagent
