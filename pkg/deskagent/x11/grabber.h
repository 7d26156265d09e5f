// The screen grabber's interface: what the screen source needs of the X display. A
// grabber describes the display it would capture (the primary RandR monitor, or the
// whole root window when RandR lists none) and opens streams of that display or of one
// window. A stream runs on a thread of its own from open until stop or until the X
// connection breaks; it delivers NV12 frames of the asked size through the handlers,
// only after the screen changed (damage, a pointer move or a cursor change), at most
// one per 1/max(fps, 1) s and with at most 3 buffers in flight.
//
// XcbGrabber (xcbgrabber.h) is the real one; tests of the layers above use a fake.
// Thread-safety: every call may come from any thread; handlers are called on the
// stream's thread, never after stop returns.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include "pkg/deskagent/core/geometry.h"
#include "pkg/deskagent/media/pixelbuffer.h"

namespace mossgate::deskagent {

// The display that is or would be captured: its id (the RandR monitor's name atom, or the
// root window's id when RandR lists no monitor), its pixel size and its rectangle of the
// root window (points are pixels on X11).
struct GrabDisplay {
  std::uint32_t id = 0;
  int pixelWidth = 0;
  int pixelHeight = 0;
  Rect bounds;
};

struct GrabError {
  enum class Kind {
    failed,     // a missing extension, a failed attach or request: reason says which
    noDisplay,  // no X display to open, or no monitor
    windowGone  // the window to capture is not viewable or does not exist
  };
  Kind kind = Kind::failed;
  std::string reason;
};

struct GrabRequest {
  int width = 0;
  int height = 0;
  int fps = 0;
  std::optional<std::uint32_t> windowID;
};

struct GrabHandlers {
  std::function<void(PixelBufferRef, MediaTime)> onFrame;
  // The stream ended by itself (the connection broke); reason is one line. Called once.
  std::function<void(const std::string& reason)> onStopped;
};

class XStream {
 public:
  virtual ~XStream() = default;
  // Ends the stream and waits for its thread; no handler runs once it returns.
  virtual void stop() = 0;
};

class XGrabber {
 public:
  virtual ~XGrabber() = default;
  virtual std::expected<GrabDisplay, GrabError> display() = 0;
  // Reads the display again, checks what the request needs and starts a stream of it.
  // May block for the X round trips; returns early with an error when stop is requested.
  virtual std::expected<std::unique_ptr<XStream>, GrabError> open(const GrabRequest& req, GrabHandlers handlers,
                                                                  std::stop_token stop) = 0;
};

}  // namespace mossgate::deskagent
