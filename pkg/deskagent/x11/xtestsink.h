// Input posting on the X display. InputSink is what the injector posts through and asks
// about the pointer, the frontmost process, the display and the double-click interval;
// XTestSink is the real one, over XTEST on a connection of its own.
//
// Keys arrive in the desktop protocol's Mac key numbering; kMacKeysyms below is the one
// table that turns them into keysyms (the US layout's letters, digits and punctuation,
// the keypad, F1 to F20, Help as Insert, the volume keys). Keycodes are looked up at run
// time, again after every change of the keyboard mapping. Modifier state is what the
// server derives from held keys, so a key action's flags are not posted. While a key is
// held through the sink the server's own repeat of that key is off (the server repeats
// an XTEST-held key by itself); a remote auto-repeat is one more press. Typing (text, and
// the Return and Tab of a typing plan) binds the keysyms to spare keycodes for a moment,
// so it needs no layout; clients get a short settle time after each change.
//
// Thread-safety: none; one owner (the controller's queue) makes every call. Every
// request that waits for an answer has a deadline; an answer that does not come counts
// as "unknown" and the defaults below apply.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/deskagent/core/geometry.h"
#include "pkg/deskagent/core/keymap.h"

namespace mossgate::deskagent {

class InputSink {
 public:
  virtual ~InputSink() = default;

  // Whether anything is posted at all; fixed when the sink is made.
  virtual bool canPost() const = 0;
  // The pointer's location in display points.
  virtual Point cursor() = 0;
  // The process that owns the active window; none when unknown.
  virtual std::optional<std::int32_t> frontPid() = 0;
  // The rectangle that normalized positions map into.
  virtual Rect displayBounds() = 0;
  // The user's double-click interval in seconds.
  virtual double doubleClickInterval() = 0;

  // One key event (flags are informational where the window system derives them).
  virtual void key(const KeyAction& action) = 0;
  // A press or release of button 0 (left), 1 (right) or 2 (middle) at the pointer.
  virtual void button(int button, bool down, const Point& at, int clickCount, std::uint64_t flags) = 0;
  // A pointer move to `to`; drag is the held button that makes it a drag (none for a
  // plain move); dx, dy are the relative deltas (0 for absolute moves).
  virtual void move(const Point& to, double dx, double dy, std::optional<int> drag, std::uint64_t flags) = 0;
  // A wheel event in lines: axis1 vertical (positive up), axis2 horizontal (positive
  // right).
  virtual void scroll(std::int32_t axis1, std::int32_t axis2) = 0;
  // Typing: one tap of a Mac key (Return, Tab) with no modifiers, and one run of text.
  virtual void typeKey(std::uint16_t macKey) = 0;
  virtual void typeText(std::u16string_view units) = 0;
};

// Mac key code -> keysym; fallback (0 when none) is used when no key carries keysym.
struct MacKeysym {
  std::uint16_t mac;
  std::uint32_t keysym;
  std::uint32_t fallback;
};

// clang-format off
inline constexpr MacKeysym kMacKeysyms[] = {
    // letters (US positions)
    {0, 'a', 0}, {1, 's', 0}, {2, 'd', 0}, {3, 'f', 0}, {4, 'h', 0}, {5, 'g', 0}, {6, 'z', 0}, {7, 'x', 0},
    {8, 'c', 0}, {9, 'v', 0}, {11, 'b', 0}, {12, 'q', 0}, {13, 'w', 0}, {14, 'e', 0}, {15, 'r', 0},
    {16, 'y', 0}, {17, 't', 0}, {31, 'o', 0}, {32, 'u', 0}, {34, 'i', 0}, {35, 'p', 0}, {37, 'l', 0},
    {38, 'j', 0}, {40, 'k', 0}, {45, 'n', 0}, {46, 'm', 0},
    // digits
    {18, '1', 0}, {19, '2', 0}, {20, '3', 0}, {21, '4', 0}, {23, '5', 0}, {22, '6', 0}, {26, '7', 0},
    {28, '8', 0}, {25, '9', 0}, {29, '0', 0},
    // punctuation; 10 is the extra ISO key beside left Shift
    {10, '<', 0}, {24, '=', 0}, {27, '-', 0}, {30, ']', 0}, {33, '[', 0}, {39, '\'', 0}, {41, ';', 0},
    {42, '\\', 0}, {43, ',', 0}, {44, '/', 0}, {47, '.', 0}, {50, '`', 0},
    // editing and navigation
    {36, 0xff0d, 0},  // Return
    {48, 0xff09, 0},  // Tab
    {49, ' ', 0},
    {51, 0xff08, 0},  // BackSpace
    {53, 0xff1b, 0},  // Escape
    {110, 0xff67, 0}, // Menu
    {114, 0xff63, 0}, // Help: Insert
    {115, 0xff50, 0}, // Home
    {116, 0xff55, 0}, // Prior
    {117, 0xffff, 0}, // Delete
    {119, 0xff57, 0}, // End
    {121, 0xff56, 0}, // Next
    {123, 0xff51, 0}, // Left
    {124, 0xff53, 0}, // Right
    {125, 0xff54, 0}, // Down
    {126, 0xff52, 0}, // Up
    {102, 0xff34, 0}, // Hangul_Hanja (Kanji / Hanja)
    {104, 0xff31, 0}, // Hangul (Kana / Hangul)
    // modifiers
    {54, 0xffec, 0},  // right Command: Super_R
    {55, 0xffeb, 0},  // Command: Super_L
    {56, 0xffe1, 0},  // Shift_L
    {57, 0xffe5, 0},  // Caps_Lock
    {58, 0xffe9, 0},  // Option: Alt_L
    {59, 0xffe3, 0},  // Control_L
    {60, 0xffe2, 0},  // Shift_R
    {61, 0xffea, 0xfe03},  // right Option: Alt_R, else ISO_Level3_Shift
    {62, 0xffe4, 0},  // Control_R
    // keypad; 71 (Clear) sits where Num Lock does
    {65, 0xffae, 0}, {67, 0xffaa, 0}, {69, 0xffab, 0}, {71, 0xff7f, 0}, {75, 0xffaf, 0}, {78, 0xffad, 0},
    {95, 0xffac, 0},
    {82, 0xffb0, 0}, {83, 0xffb1, 0}, {84, 0xffb2, 0}, {85, 0xffb3, 0}, {86, 0xffb4, 0}, {87, 0xffb5, 0},
    {88, 0xffb6, 0}, {89, 0xffb7, 0}, {91, 0xffb8, 0}, {92, 0xffb9, 0},
    // volume
    {72, 0x1008ff13, 0}, {73, 0x1008ff11, 0}, {74, 0x1008ff12, 0},
    // F1 to F20
    {122, 0xffbe, 0}, {120, 0xffbf, 0}, {99, 0xffc0, 0}, {118, 0xffc1, 0}, {96, 0xffc2, 0}, {97, 0xffc3, 0},
    {98, 0xffc4, 0}, {100, 0xffc5, 0}, {101, 0xffc6, 0}, {109, 0xffc7, 0}, {103, 0xffc8, 0}, {111, 0xffc9, 0},
    {105, 0xffca, 0}, {107, 0xffcb, 0}, {113, 0xffcc, 0}, {106, 0xffcd, 0}, {64, 0xffce, 0}, {79, 0xffcf, 0},
    {80, 0xffd0, 0}, {90, 0xffd1, 0},
};
// clang-format on

// The table's entry for a Mac key code; none for a code it lacks.
std::optional<MacKeysym> macKeysym(std::uint16_t mac);

// The keysym that types one Unicode scalar value: Latin-1 printable characters are their
// code point, every other character 0x01000000 + its code point.
std::uint32_t unicodeKeysym(char32_t c);

// "Net/DoubleClickTime" (milliseconds) from the XSETTINGS property bytes; none when the
// setting is absent, not an integer, or the bytes are malformed.
std::optional<std::int32_t> xsettingsDoubleClickTime(std::span<const std::uint8_t> bytes);

class XTestSink final : public InputSink {
 public:
  static constexpr std::chrono::milliseconds timeout{500};     // per request answered
  static constexpr std::chrono::milliseconds settleTime{10};   // after a remap and after taps
  static constexpr double defaultDoubleClick = 0.4;            // seconds, without XSETTINGS

  // The sink for a display (DISPLAY when name is empty). It always exists; canPost() is
  // false, with error() saying why, when the display does not open or lacks XTEST.
  static std::unique_ptr<XTestSink> open(const std::string& name = "");
  ~XTestSink() override;
  XTestSink(const XTestSink&) = delete;
  XTestSink& operator=(const XTestSink&) = delete;

  const std::string& error() const { return error_; }

  bool canPost() const override { return error_.empty(); }
  Point cursor() override;
  std::optional<std::int32_t> frontPid() override;
  Rect displayBounds() override;
  double doubleClickInterval() override;
  void key(const KeyAction& action) override;
  void button(int button, bool down, const Point& at, int clickCount, std::uint64_t flags) override;
  void move(const Point& to, double dx, double dy, std::optional<int> drag, std::uint64_t flags) override;
  void scroll(std::int32_t axis1, std::int32_t axis2) override;
  void typeKey(std::uint16_t macKey) override;
  void typeText(std::u16string_view units) override;

  // Spare keycodes (none of their keysyms set) available for typing; for tests.
  std::size_t spareKeycodes();

 private:
  struct Conn;
  XTestSink();
  std::unique_ptr<Conn> x_;
  std::string error_;
};

}  // namespace mossgate::deskagent
