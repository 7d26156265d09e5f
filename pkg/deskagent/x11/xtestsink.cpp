#include "pkg/deskagent/x11/xtestsink.h"

#include <poll.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "pkg/base/byteorder.h"
#include "pkg/deskagent/x11/xcbreply.h"

namespace mossgate::deskagent {

namespace {

using SteadyClock = std::chrono::steady_clock;

template <typename T>
using Reply = XcbReply<T>;

constexpr std::uint8_t kXButton[] = {1, 3, 2};  // left, right, middle

std::int16_t coord(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
}

}  // namespace

std::optional<MacKeysym> macKeysym(std::uint16_t mac) {
  for (const MacKeysym& e : kMacKeysyms)
    if (e.mac == mac) return e;
  return std::nullopt;
}

std::uint32_t unicodeKeysym(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<std::uint32_t>(c);
  return 0x01000000u + static_cast<std::uint32_t>(c);
}

std::optional<std::int32_t> xsettingsDoubleClickTime(std::span<const std::uint8_t> b) {
  // Layout: byte order (0 LSB first, 1 MSB first), 3 pad, serial, count, then per setting:
  // type (0 integer, 1 string, 2 colour), pad, name length (16 bits), name padded to 4,
  // last-change serial, value (integer 4 bytes; string: length and bytes padded to 4;
  // colour 8 bytes).
  if (b.size() < 12) return std::nullopt;
  const bool msb = b[0] == 1;
  if (b[0] > 1) return std::nullopt;
  std::size_t at = 0;
  auto u16 = [&](std::size_t i) -> std::uint32_t {
    return msb ? static_cast<std::uint32_t>(b[i] << 8 | b[i + 1]) : base::getLE16(&b[i]);
  };
  auto u32 = [&](std::size_t i) -> std::uint32_t { return msb ? base::getBE32(&b[i]) : base::getLE32(&b[i]); };
  auto pad4 = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  const std::uint32_t count = u32(8);
  at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (b.size() - at < 4) return std::nullopt;
    const std::uint8_t type = b[at];
    const std::size_t nameLen = u16(at + 2);
    at += 4;
    if (b.size() - at < pad4(nameLen) + 4) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(&b[at]), nameLen);
    at += pad4(nameLen) + 4;  // name, last-change serial
    std::size_t valueLen = 0;
    switch (type) {
      case 0:
        valueLen = 4;
        break;
      case 1:
        if (b.size() - at < 4) return std::nullopt;
        valueLen = 4 + pad4(u32(at));
        break;
      case 2:
        valueLen = 8;
        break;
      default:
        return std::nullopt;
    }
    if (b.size() - at < valueLen) return std::nullopt;
    if (type == 0 && name == "Net/DoubleClickTime") return static_cast<std::int32_t>(u32(at));
    at += valueLen;
  }
  return std::nullopt;
}

struct XTestSink::Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  int screenNo = 0;
  std::uint16_t rootWidth = 0, rootHeight = 0;
  std::uint8_t randrEvent = 0;
  bool randr = false;

  // The keyboard mapping, read again after every MappingNotify.
  bool keymapValid = false;
  xcb_keycode_t minKey = 8, maxKey = 255;
  int per = 0;
  std::vector<xcb_keysym_t> syms;

  std::optional<Rect> bounds;  // cleared by RandR screen changes

  xcb_atom_t netActiveWindow = 0, netWmPid = 0, xsettings = 0, xsettingsOwner = 0;

  // Keys held through the sink: the keycode each Mac key was pressed on, and per keycode
  // how often it is held and its repeat setting before we turned it off.
  struct HeldKeycode {
    int count = 0;
    bool repeated = true;
  };
  std::map<std::uint16_t, xcb_keycode_t> heldMac;
  std::map<xcb_keycode_t, HeldKeycode> heldKeycodes;

  ~Conn() {
    if (c == nullptr) return;
    // Keys still held are released and get their repeat back, so that none stays down
    // or without repeat after the sink goes.
    for (const auto& [kc, k] : heldKeycodes) {
      fake(XCB_KEY_RELEASE, kc);
      setRepeat(kc, k.repeated);
    }
    if (!heldKeycodes.empty()) roundTrip();
    xcb_disconnect(c);
  }

  void handle(xcb_generic_event_t* ev) {
    const std::uint8_t type = ev->response_type & 0x7f;
    if (type == XCB_MAPPING_NOTIFY) keymapValid = false;
    if (randr && type == randrEvent + XCB_RANDR_SCREEN_CHANGE_NOTIFY) bounds.reset();
    std::free(ev);
  }

  void drain() {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) handle(ev);
  }

  // The reply to request within the sink's time-out; nothing on a time-out, an error or a
  // broken connection. Events that arrive meanwhile are handled.
  void* reply(unsigned int request) {
    xcb_flush(c);
    return xcbReplyBefore(c, request, SteadyClock::now() + timeout, [this](xcb_generic_event_t* ev) { handle(ev); });
  }
  template <typename T>
  Reply<T> replyTo(unsigned int request) {
    return Reply<T>(static_cast<T*>(reply(request)));
  }

  // True once the server has handled every request sent before.
  bool roundTrip() { return replyTo<xcb_get_input_focus_reply_t>(xcb_get_input_focus(c).sequence) != nullptr; }

  xcb_atom_t atom(std::string_view name) {
    auto r = replyTo<xcb_intern_atom_reply_t>(
        xcb_intern_atom(c, 0, static_cast<std::uint16_t>(name.size()), name.data()).sequence);
    return r ? r->atom : 0;
  }

  bool loadKeymap() {
    if (keymapValid) return true;
    const xcb_setup_t* setup = xcb_get_setup(c);
    minKey = setup->min_keycode;
    maxKey = setup->max_keycode;
    auto r = replyTo<xcb_get_keyboard_mapping_reply_t>(
        xcb_get_keyboard_mapping(c, minKey, static_cast<std::uint8_t>(maxKey - minKey + 1)).sequence);
    if (!r) return false;
    per = r->keysyms_per_keycode;
    const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(r.get());
    syms.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(r.get()));
    keymapValid = per > 0;
    return keymapValid;
  }

  // The keycode that carries keysym, preferring one where it needs no modifier; 0 when
  // no key carries it.
  xcb_keycode_t keycodeFor(xcb_keysym_t keysym) {
    if (keysym == 0 || !loadKeymap()) return 0;
    const std::size_t keys = syms.size() / static_cast<std::size_t>(per);
    for (int col = 0; col < per; ++col)
      for (std::size_t i = 0; i < keys; ++i)
        if (syms[i * per + col] == keysym) return static_cast<xcb_keycode_t>(minKey + i);
    return 0;
  }

  std::vector<xcb_keycode_t> spare() {
    std::vector<xcb_keycode_t> out;
    if (!loadKeymap()) return out;
    const std::size_t keys = syms.size() / static_cast<std::size_t>(per);
    for (std::size_t i = 0; i < keys; ++i) {
      const auto first = syms.begin() + static_cast<std::ptrdiff_t>(i * per);
      if (std::all_of(first, first + per, [](xcb_keysym_t s) { return s == 0; }))
        out.push_back(static_cast<xcb_keycode_t>(minKey + i));
    }
    return out;
  }

  void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(c, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? root : XCB_NONE, x, y,
                        XCB_NONE);
  }

  void setRepeat(xcb_keycode_t key, bool on) {
    const std::uint32_t values[] = {key, on ? XCB_AUTO_REPEAT_MODE_ON : XCB_AUTO_REPEAT_MODE_OFF};
    xcb_change_keyboard_control(c, XCB_KB_KEY | XCB_KB_AUTO_REPEAT_MODE, values);
  }

  // Binds keysyms[i] to keycodes[i] on both levels (an upper-case letter stays upper case).
  void bind(const std::vector<xcb_keycode_t>& keycodes, const std::vector<xcb_keysym_t>& keysyms) {
    for (std::size_t i = 0; i < keycodes.size(); ++i) {
      const xcb_keysym_t pair[2] = {keysyms[i], keysyms[i]};
      xcb_change_keyboard_mapping(c, 1, keycodes[i], 2, pair);
    }
    keymapValid = false;
  }

  // Types keysyms by binding them to spare keycodes: in batches of consecutive keysyms
  // with at most as many distinct ones as there are spare keycodes, bound, given time to
  // reach the clients, tapped, given time to be read, then unbound. Keys a layout has
  // (Return, Tab) are typed the same way: a client then sees one kind of change only.
  void typeKeysyms(const std::vector<xcb_keysym_t>& chars) {
    const std::vector<xcb_keycode_t> keys = spare();
    if (keys.empty()) return;
    std::size_t start = 0;
    while (start < chars.size()) {
      std::vector<xcb_keysym_t> distinct;
      std::vector<xcb_keycode_t> taps;
      std::size_t end = start;
      for (; end < chars.size(); ++end) {
        auto found = std::find(distinct.begin(), distinct.end(), chars[end]);
        if (found == distinct.end()) {
          if (distinct.size() == keys.size()) break;
          distinct.push_back(chars[end]);
          found = distinct.end() - 1;
        }
        taps.push_back(keys[static_cast<std::size_t>(found - distinct.begin())]);
      }
      const std::vector<xcb_keycode_t> used(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(distinct.size()));
      bind(used, distinct);
      roundTrip();
      std::this_thread::sleep_for(settleTime);
      for (xcb_keycode_t kc : taps) {
        fake(XCB_KEY_PRESS, kc);
        fake(XCB_KEY_RELEASE, kc);
      }
      roundTrip();
      std::this_thread::sleep_for(settleTime);
      bind(used, std::vector<xcb_keysym_t>(used.size(), 0));
      roundTrip();
      std::this_thread::sleep_for(settleTime);
      start = end;
    }
  }
};

XTestSink::XTestSink() = default;
XTestSink::~XTestSink() = default;

std::unique_ptr<XTestSink> XTestSink::open(const std::string& name) {
  std::unique_ptr<XTestSink> s(new XTestSink());
  auto x = std::make_unique<Conn>();
  x->c = xcbConnect(name, &x->screenNo);
  if (xcb_connection_has_error(x->c)) {
    s->error_ = "no X display";
    return s;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  for (int i = 0; i < x->screenNo && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    s->error_ = "the X display has no screen";
    return s;
  }
  x->root = it.data->root;
  x->rootWidth = it.data->width_in_pixels;
  x->rootHeight = it.data->height_in_pixels;
  // Extension data is fetched ahead and made safe to read by a round trip with a
  // deadline, so that reading it never blocks without one.
  xcb_prefetch_extension_data(x->c, &xcb_test_id);
  xcb_prefetch_extension_data(x->c, &xcb_randr_id);
  if (!x->roundTrip()) {
    s->error_ = "the X display does not answer";
    return s;
  }
  const xcb_query_extension_reply_t* test = xcb_get_extension_data(x->c, &xcb_test_id);
  if (test == nullptr || !test->present) {
    s->error_ = "the X display has no XTEST";
    return s;
  }
  const xcb_query_extension_reply_t* randr = xcb_get_extension_data(x->c, &xcb_randr_id);
  if (randr != nullptr && randr->present) {
    auto ver = x->replyTo<xcb_randr_query_version_reply_t>(xcb_randr_query_version(x->c, 1, 5).sequence);
    x->randr = ver && (ver->major_version > 1 || ver->minor_version >= 5);
    x->randrEvent = randr->first_event;
    if (x->randr) xcb_randr_select_input(x->c, x->root, XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE);
  }
  x->netActiveWindow = x->atom("_NET_ACTIVE_WINDOW");
  x->netWmPid = x->atom("_NET_WM_PID");
  x->xsettings = x->atom("_XSETTINGS_SETTINGS");
  x->xsettingsOwner = x->atom("_XSETTINGS_S" + std::to_string(x->screenNo));
  x->loadKeymap();
  s->x_ = std::move(x);
  return s;
}

Point XTestSink::cursor() {
  if (!canPost()) return {};
  auto r = x_->replyTo<xcb_query_pointer_reply_t>(xcb_query_pointer(x_->c, x_->root).sequence);
  if (!r) return {};
  return {static_cast<double>(r->root_x), static_cast<double>(r->root_y)};
}

std::optional<std::int32_t> XTestSink::frontPid() {
  if (!canPost() || x_->netActiveWindow == 0 || x_->netWmPid == 0) return std::nullopt;
  auto active = x_->replyTo<xcb_get_property_reply_t>(
      xcb_get_property(x_->c, 0, x_->root, x_->netActiveWindow, XCB_ATOM_WINDOW, 0, 1).sequence);
  if (!active || active->format != 32 || xcb_get_property_value_length(active.get()) < 4) return std::nullopt;
  xcb_window_t w = 0;
  std::memcpy(&w, xcb_get_property_value(active.get()), sizeof w);
  if (w == 0) return std::nullopt;
  auto pid = x_->replyTo<xcb_get_property_reply_t>(
      xcb_get_property(x_->c, 0, w, x_->netWmPid, XCB_ATOM_CARDINAL, 0, 1).sequence);
  if (!pid || pid->format != 32 || xcb_get_property_value_length(pid.get()) < 4) return std::nullopt;
  std::uint32_t v = 0;
  std::memcpy(&v, xcb_get_property_value(pid.get()), sizeof v);
  if (v == 0 || v > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

Rect XTestSink::displayBounds() {
  if (!canPost()) return {};
  x_->drain();
  if (x_->bounds) return *x_->bounds;
  Rect out{0, 0, static_cast<double>(x_->rootWidth), static_cast<double>(x_->rootHeight)};
  if (x_->randr) {
    auto mons = x_->replyTo<xcb_randr_get_monitors_reply_t>(xcb_randr_get_monitors(x_->c, x_->root, 1).sequence);
    if (mons) {
      const xcb_randr_monitor_info_t* chosen = nullptr;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem > 0;
           xcb_randr_monitor_info_next(&it))
        if (chosen == nullptr || (it.data->primary && !chosen->primary)) chosen = it.data;
      if (chosen != nullptr && chosen->width > 0 && chosen->height > 0)
        out = {static_cast<double>(chosen->x), static_cast<double>(chosen->y), static_cast<double>(chosen->width),
               static_cast<double>(chosen->height)};
    }
    // The root's own size may have changed too.
    auto geo = x_->replyTo<xcb_get_geometry_reply_t>(xcb_get_geometry(x_->c, x_->root).sequence);
    if (geo) {
      x_->rootWidth = geo->width;
      x_->rootHeight = geo->height;
      if (!mons) out = {0, 0, static_cast<double>(geo->width), static_cast<double>(geo->height)};
    }
  }
  x_->bounds = out;
  return out;
}

double XTestSink::doubleClickInterval() {
  if (!canPost() || x_->xsettingsOwner == 0 || x_->xsettings == 0) return defaultDoubleClick;
  auto owner = x_->replyTo<xcb_get_selection_owner_reply_t>(xcb_get_selection_owner(x_->c, x_->xsettingsOwner).sequence);
  if (!owner || owner->owner == XCB_NONE) return defaultDoubleClick;
  auto prop = x_->replyTo<xcb_get_property_reply_t>(
      xcb_get_property(x_->c, 0, owner->owner, x_->xsettings, XCB_GET_PROPERTY_TYPE_ANY, 0, 64 * 1024).sequence);
  if (!prop || prop->format != 8) return defaultDoubleClick;
  const auto* bytes = static_cast<const std::uint8_t*>(xcb_get_property_value(prop.get()));
  const auto ms = xsettingsDoubleClickTime(
      {bytes, static_cast<std::size_t>(std::max(0, xcb_get_property_value_length(prop.get())))});
  if (!ms || *ms <= 0) return defaultDoubleClick;
  return *ms / 1000.0;
}

void XTestSink::key(const KeyAction& action) {
  if (!canPost()) return;
  x_->drain();
  const std::optional<MacKeysym> entry = macKeysym(action.keyCode);
  if (!entry) return;
  auto held = x_->heldMac.find(action.keyCode);
  if (!action.down) {
    if (held == x_->heldMac.end()) return;
    const xcb_keycode_t kc = held->second;
    x_->heldMac.erase(held);
    x_->fake(XCB_KEY_RELEASE, kc);
    auto k = x_->heldKeycodes.find(kc);
    if (k != x_->heldKeycodes.end() && --k->second.count <= 0) {
      x_->setRepeat(kc, k->second.repeated);
      x_->heldKeycodes.erase(k);
    }
    xcb_flush(x_->c);
    return;
  }
  if (held != x_->heldMac.end()) {  // an auto-repeat: one more press of the held key
    x_->fake(XCB_KEY_PRESS, held->second);
    xcb_flush(x_->c);
    return;
  }
  xcb_keycode_t kc = x_->keycodeFor(entry->keysym);
  if (kc == 0) kc = x_->keycodeFor(entry->fallback);
  if (kc == 0) return;
  x_->heldMac[action.keyCode] = kc;
  Conn::HeldKeycode& k = x_->heldKeycodes[kc];
  if (k.count++ > 0) {
    x_->fake(XCB_KEY_PRESS, kc);
    xcb_flush(x_->c);
    return;
  }
  // The key's repeat setting is read, then turned off before the press; the answer is
  // awaited only after the press has been sent, so it costs no delay.
  const unsigned int control = xcb_get_keyboard_control(x_->c).sequence;
  x_->setRepeat(kc, false);
  x_->fake(XCB_KEY_PRESS, kc);
  auto r = x_->replyTo<xcb_get_keyboard_control_reply_t>(control);
  k.repeated = !r || ((r->auto_repeats[kc / 8] >> (kc % 8)) & 1) != 0;
}

void XTestSink::button(int button, bool down, const Point&, int, std::uint64_t) {
  if (!canPost() || button < 0 || button > 2) return;
  x_->drain();
  x_->fake(down ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, kXButton[button]);
  xcb_flush(x_->c);
}

void XTestSink::move(const Point& to, double, double, std::optional<int>, std::uint64_t) {
  if (!canPost()) return;
  x_->drain();
  x_->fake(XCB_MOTION_NOTIFY, 0, coord(to.x), coord(to.y));
  xcb_flush(x_->c);
}

void XTestSink::scroll(std::int32_t axis1, std::int32_t axis2) {
  if (!canPost()) return;
  x_->drain();
  auto clicks = [&](std::int64_t n, std::uint8_t positive, std::uint8_t negative) {
    const std::uint8_t b = n > 0 ? positive : negative;
    for (std::int64_t i = 0; i < std::abs(n); ++i) {
      x_->fake(XCB_BUTTON_PRESS, b);
      x_->fake(XCB_BUTTON_RELEASE, b);
    }
  };
  clicks(axis1, 4, 5);
  clicks(axis2, 7, 6);
  xcb_flush(x_->c);
}

void XTestSink::typeKey(std::uint16_t macKey) {
  if (!canPost()) return;
  x_->drain();
  const std::optional<MacKeysym> entry = macKeysym(macKey);
  if (!entry) return;
  x_->typeKeysyms({entry->keysym});
}

void XTestSink::typeText(std::u16string_view units) {
  if (!canPost() || units.empty()) return;
  x_->drain();
  // The run's characters (a lone surrogate types U+FFFD).
  std::vector<xcb_keysym_t> chars;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    chars.push_back(unicodeKeysym(c));
  }
  x_->typeKeysyms(chars);
}

std::size_t XTestSink::spareKeycodes() { return canPost() ? x_->spare().size() : 0; }

}  // namespace mossgate::deskagent
