// The screen a computer-use task drives, and the optional parts a screen may offer.
//
// Positions between the engine and a screen are fractions of the display: x from 0 at
// the left to 1 at the right, y from 0 at the top to 1 at the bottom. A Shot reports its
// own size in pixels, which may differ from the display's. Every operation takes the
// cancellation context of its call. A screen is used by one task at a time.
//
// The optional interfaces (Inspector, DefaultButtonReader, ClipboardReader, MiddlePaster)
// are found on a screen at the moment of use, through the as* functions below; a screen
// that lacks one is treated as not offering that service (no element checks, no
// default-button check, an empty clipboard, a middle click that never pastes).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/context.h"
#include "pkg/base/json.h"

namespace mossgate::aicu {

// A region of the display in fractions: top-left and bottom-right corner.
struct Rect {
  double X0 = 0;
  double Y0 = 0;
  double X1 = 0;
  double Y1 = 0;
};

// A screenshot: JPEG bytes and the image's size in pixels (the executor converts the
// model's pixel coordinates with them).
struct Shot {
  std::vector<std::uint8_t> JPEG;
  int W = 0;
  int H = 0;
};

enum class Button : int { ButtonLeft = 0, ButtonRight = 1, ButtonMiddle = 2 };

// What kind of element has the keyboard focus.
enum class FocusState : int {
  FocusNormal = 0,    // no secure text field has the focus
  FocusPassword = 1,  // a secure text field has it
  FocusUnclear = 2,   // it cannot be told
};

// Whether an element takes text.
enum class EditFlag : int {
  EditUnset = 0,  // decide by the role
  EditYes = 1,
  EditNo = 2,
};

// The line kind of a text field.
enum class LineFlag : int {
  LinesUnset = 0,  // no text field, or undetermined
  LinesSingle = 1,
  LinesMulti = 2,
};

// An element of the accessibility tree. Only "role" and "name" appear in JSON.
struct Element {
  std::string Role;  // the accessibility role, such as "AXButton"
  std::string Name;  // its title or label
  std::optional<Rect> Bounds;
  std::string App;  // the owning application's name
  EditFlag Edit = EditFlag::EditUnset;
  LineFlag Lines = LineFlag::LinesUnset;

  // {"role": Role, "name": Name}.
  base::Json toJson() const { return base::Json::object({{"role", Role}, {"name", Name}}); }
};

// The pointer's position in display fractions.
struct Point {
  double X = 0;
  double Y = 0;
};

// Errors of a screen are short texts for the model ("screen agent not connected").
using ScreenResult = std::expected<void, std::string>;

class Screen {
 public:
  virtual ~Screen() = default;

  // Presses (down) or releases a mouse button where the pointer is.
  virtual ScreenResult Button(const base::ContextPtr& ctx, aicu::Button button, bool down) = 0;
  // The pointer's position.
  virtual std::expected<Point, std::string> Cursor(const base::ContextPtr& ctx) = 0;
  // What kind of element has the keyboard focus.
  virtual FocusState Focus(const base::ContextPtr& ctx) = 0;
  // Presses or releases one named key (canonical key names).
  virtual ScreenResult Key(const base::ContextPtr& ctx, std::string_view key, bool down) = 0;
  // Moves the pointer.
  virtual ScreenResult Move(const base::ContextPtr& ctx, double x, double y) = 0;
  // Turns the wheel: direction "up", "down", "left" or "right", by notches.
  virtual ScreenResult Scroll(const base::ContextPtr& ctx, std::string_view direction, int notches) = 0;
  // A JPEG of the whole display, or of region when given.
  virtual std::expected<aicu::Shot, std::string> Shot(const base::ContextPtr& ctx,
                                                      const std::optional<Rect>& region) = 0;
  // Types text into the focused element.
  virtual ScreenResult Type(const base::ContextPtr& ctx, std::string_view text) = 0;
  // Whether the owner must approve every typing.
  virtual bool TypeNeedsApproval(const base::ContextPtr& ctx) = 0;
};

// Element inspection.
class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual std::expected<Element, std::string> ElementAt(const base::ContextPtr& ctx, double x, double y) = 0;
  virtual std::expected<Element, std::string> FocusedElement(const base::ContextPtr& ctx) = 0;
  // Whether inspection works right now (an inspector may be present but cut off).
  virtual bool InspectorAvailable() = 0;
};

// The default button of the frontmost dialog: nullopt when there is none.
class DefaultButtonReader {
 public:
  virtual ~DefaultButtonReader() = default;
  virtual std::expected<std::optional<Element>, std::string> DefaultButton(const base::ContextPtr& ctx) = 0;
};

// The clipboard's text.
class ClipboardReader {
 public:
  virtual ~ClipboardReader() = default;
  virtual std::expected<std::string, std::string> ClipboardText(const base::ContextPtr& ctx) = 0;
};

// Whether a middle click pastes the selected text (it does on X11).
class MiddlePaster {
 public:
  virtual ~MiddlePaster() = default;
  virtual bool MiddleClickPastes() = 0;
};

// The optional parts of a screen, looked up when needed; nullptr when it has none.
inline Inspector* asInspector(Screen& s) { return dynamic_cast<Inspector*>(&s); }
inline DefaultButtonReader* asDefaultButtonReader(Screen& s) { return dynamic_cast<DefaultButtonReader*>(&s); }
inline ClipboardReader* asClipboardReader(Screen& s) { return dynamic_cast<ClipboardReader*>(&s); }
inline MiddlePaster* asMiddlePaster(Screen& s) { return dynamic_cast<MiddlePaster*>(&s); }

}  // namespace mossgate::aicu
