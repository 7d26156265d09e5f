#include "pkg/deskagent/x11/windowlist.h"

#include <xcb/xcb.h>
#include <xcb/xcb_ewmh.h>
#include <xcb/xcb_icccm.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/base/files.h"
#include "pkg/base/utf8.h"
#include "pkg/deskagent/core/windowinfo.h"
#include "pkg/deskagent/x11/xcbreply.h"

namespace mossgate::deskagent {

namespace {

using SteadyClock = std::chrono::steady_clock;
// One list (every request pipelined) or one activation gets this long in all.
constexpr auto kDeadline = std::chrono::seconds(2);
// A property is read up to this many 32-bit units (titles: 4 KiB).
constexpr std::uint32_t kMaxUnits = 1024;

// The atoms the list needs, interned together.
enum Atom : std::size_t {
  kClientListStacking,
  kActiveWindow,
  kWmPid,
  kWmName,
  kUtf8String,
  kWindowType,
  kTypeDesktop,
  kTypeDock,
  kTypeNotification,
  kTypeMenu,
  kTypeDropdownMenu,
  kTypePopupMenu,
  kTypeTooltip,
  kTypeCombo,
  kTypeDnd,
  kState,
  kStateHidden,
  kStateAbove,
  kOpacity,
  kAtomCount
};
constexpr std::array<std::string_view, kAtomCount> kAtomNames = {
    "_NET_CLIENT_LIST_STACKING",
    "_NET_ACTIVE_WINDOW",
    "_NET_WM_PID",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_DESKTOP",
    "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU",
    "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",
    "_NET_WM_WINDOW_TYPE_COMBO",
    "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_ABOVE",
    "_NET_WM_WINDOW_OPACITY",
};

using Property = XcbReply<xcb_get_property_reply_t>;

std::optional<std::uint32_t> cardinal(const Property& p) {
  std::uint32_t v = 0;
  if (!p || !xcb_ewmh_get_cardinal_from_reply(&v, p.get())) return std::nullopt;
  return v;
}

// The atoms of an ATOM-typed list property (the EWMH reader, which keeps the reply).
std::vector<xcb_atom_t> atomList(Property p) {
  if (!p) return {};
  xcb_ewmh_get_atoms_reply_t atoms{};
  if (!xcb_ewmh_get_atoms_from_reply(&atoms, p.get())) return {};
  p.release();  // the EWMH reply owns it now; its wipe frees it
  std::vector<xcb_atom_t> out(atoms.atoms, atoms.atoms + atoms.atoms_len);
  xcb_ewmh_get_atoms_reply_wipe(&atoms);
  return out;
}

// The text of a property: UTF-8 as it is (invalid bytes replaced), ISO Latin-1 (type
// STRING) converted; empty for any other format.
std::string text(const Property& p) {
  if (!p || p->format != 8) return {};
  const int n = xcb_get_property_value_length(p.get());
  std::string_view raw(static_cast<const char*>(xcb_get_property_value(p.get())), static_cast<std::size_t>(std::max(n, 0)));
  if (p->type == XCB_ATOM_STRING) {
    std::string out;
    for (unsigned char c : raw) base::appendRune(out, c);
    return out;
  }
  // UTF8_STRING; also COMPOUND_TEXT and the like, whose ASCII part reads right.
  return base::replaceInvalidUTF8(raw);
}

bool contains(const std::vector<xcb_atom_t>& list, xcb_atom_t a) {
  return a != XCB_ATOM_NONE && std::find(list.begin(), list.end(), a) != list.end();
}

std::string processName(std::uint32_t pid) {
  if (pid == 0) return {};
  auto comm = base::readFileBounded("/proc/" + std::to_string(pid) + "/comm", 64);
  if (!comm) return {};
  std::string name = std::move(*comm);
  while (!name.empty() && name.back() == '\n') name.pop_back();
  return base::replaceInvalidUTF8(name);
}

}  // namespace

struct X11WindowList::Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  std::array<xcb_atom_t, kAtomCount> atom{};

  ~Conn() {
    if (c != nullptr) xcb_disconnect(c);
  }

  template <typename T>
  XcbReply<T> reply(unsigned int sequence, SteadyClock::time_point limit) {
    return xcbReplyBefore<T>(c, sequence, limit);
  }
  xcb_get_property_cookie_t property(xcb_window_t w, Atom name, xcb_atom_t type) {
    return xcb_get_property(c, 0, w, atom[name], type, 0, kMaxUnits);
  }
};

X11WindowList::X11WindowList(const std::string& display) {
  auto x = std::make_unique<Conn>();
  int screenNo = 0;
  x->c = xcbConnect(display, &screenNo);
  if (xcb_connection_has_error(x->c)) {
    xcb_disconnect(x->c);
    return;
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(x->c));
  for (int i = 0; i < screenNo && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return;
  x->root = it.data->root;
  std::array<xcb_intern_atom_cookie_t, kAtomCount> cookies{};
  for (std::size_t i = 0; i < kAtomCount; ++i)
    cookies[i] = xcb_intern_atom(x->c, 0, static_cast<std::uint16_t>(kAtomNames[i].size()), kAtomNames[i].data());
  xcb_flush(x->c);
  const auto limit = SteadyClock::now() + kDeadline;
  for (std::size_t i = 0; i < kAtomCount; ++i) {
    auto r = x->reply<xcb_intern_atom_reply_t>(cookies[i].sequence, limit);
    if (!r) return;  // a server that does not answer gives no list
    x->atom[i] = r->atom;
  }
  x_ = std::move(x);
}

X11WindowList::~X11WindowList() = default;

bool X11WindowList::connected() const { return x_ != nullptr && !xcb_connection_has_error(x_->c); }

base::Json X11WindowList::list() {
  base::Json out = base::Json::array();
  if (!connected()) return out;
  Conn& x = *x_;
  const auto limit = SteadyClock::now() + kDeadline;
  // Bottom to top as the window manager stacks them.
  xcb_get_property_cookie_t stackCookie =
      xcb_get_property(x.c, 0, x.root, x.atom[kClientListStacking], XCB_ATOM_WINDOW, 0, 1u << 16);
  xcb_flush(x.c);
  Property stacking = x.reply<xcb_get_property_reply_t>(stackCookie.sequence, limit);
  if (!stacking || stacking->type != XCB_ATOM_WINDOW) return out;
  xcb_ewmh_get_windows_reply_t clients{};
  if (!xcb_ewmh_get_windows_from_reply(&clients, stacking.get())) return out;
  stacking.release();  // owned by clients now
  std::vector<xcb_window_t> windows(clients.windows, clients.windows + clients.windows_len);
  xcb_ewmh_get_windows_reply_wipe(&clients);

  struct Pending {
    xcb_window_t w;
    xcb_get_window_attributes_cookie_t attrs;
    xcb_get_geometry_cookie_t geometry;
    xcb_translate_coordinates_cookie_t origin;
    xcb_get_property_cookie_t pid, netName, name, type, state, opacity;
  };
  std::vector<Pending> pending;
  pending.reserve(windows.size());
  for (auto it = windows.rbegin(); it != windows.rend(); ++it) {  // front to back
    const xcb_window_t w = *it;
    pending.push_back(Pending{
        w,
        xcb_get_window_attributes(x.c, w),
        xcb_get_geometry(x.c, w),
        xcb_translate_coordinates(x.c, w, x.root, 0, 0),
        x.property(w, kWmPid, XCB_ATOM_CARDINAL),
        x.property(w, kWmName, x.atom[kUtf8String]),
        xcb_icccm_get_wm_name(x.c, w),
        x.property(w, kWindowType, XCB_ATOM_ATOM),
        x.property(w, kState, XCB_ATOM_ATOM),
        x.property(w, kOpacity, XCB_ATOM_CARDINAL),
    });
  }
  xcb_flush(x.c);
  // Every reply is collected, also of windows left out, so none stays queued.
  for (const Pending& p : pending) {
    auto attrs = x.reply<xcb_get_window_attributes_reply_t>(p.attrs.sequence, limit);
    auto geometry = x.reply<xcb_get_geometry_reply_t>(p.geometry.sequence, limit);
    auto origin = x.reply<xcb_translate_coordinates_reply_t>(p.origin.sequence, limit);
    Property pid = x.reply<xcb_get_property_reply_t>(p.pid.sequence, limit);
    Property netName = x.reply<xcb_get_property_reply_t>(p.netName.sequence, limit);
    Property name = x.reply<xcb_get_property_reply_t>(p.name.sequence, limit);
    std::vector<xcb_atom_t> types = atomList(x.reply<xcb_get_property_reply_t>(p.type.sequence, limit));
    std::vector<xcb_atom_t> states = atomList(x.reply<xcb_get_property_reply_t>(p.state.sequence, limit));
    Property opacity = x.reply<xcb_get_property_reply_t>(p.opacity.sequence, limit);
    if (!attrs || !geometry || !origin) continue;  // gone meanwhile
    if (attrs->map_state != XCB_MAP_STATE_VIEWABLE || contains(states, x.atom[kStateHidden])) continue;

    // The first type the window manager knows decides (EWMH lists them by preference);
    // none means normal.
    std::int64_t layer = 0;
    bool desktop = false;
    for (xcb_atom_t t : types) {
      if (t == x.atom[kTypeDesktop]) {
        desktop = true;
      } else if (t == x.atom[kTypeDock]) {
        layer = dockLayer;
      } else if (t == x.atom[kTypeNotification]) {
        layer = notificationLayer;
      } else if (t == x.atom[kTypeMenu] || t == x.atom[kTypeDropdownMenu] || t == x.atom[kTypePopupMenu] ||
                 t == x.atom[kTypeTooltip] || t == x.atom[kTypeCombo] || t == x.atom[kTypeDnd]) {
        layer = popupLayer;
      } else {
        continue;  // normal, dialog, utility, toolbar, splash, or one unknown here: look on
      }
      break;
    }
    if (desktop) continue;
    if (layer == 0 && contains(states, x.atom[kStateAbove])) layer = floatingLayer;

    const std::uint32_t ownerPid = cardinal(pid).value_or(0);
    const std::uint32_t pidValue = ownerPid > static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max()) ? 0 : ownerPid;
    std::string title = text(netName);
    if (title.empty()) title = text(name);
    double alpha = 1.0;
    if (auto o = cardinal(opacity)) alpha = static_cast<double>(*o) / 0xffffffffu;

    out.push_back(base::Json{
        {std::string(WindowKeys::number), p.w},
        {std::string(WindowKeys::ownerPID), pidValue},
        {std::string(WindowKeys::ownerName), processName(pidValue)},
        {std::string(WindowKeys::name), std::move(title)},
        {std::string(WindowKeys::bounds),
         {{std::string(WindowKeys::x), origin->dst_x},
          {std::string(WindowKeys::y), origin->dst_y},
          {std::string(WindowKeys::width), geometry->width},
          {std::string(WindowKeys::height), geometry->height}}},
        {std::string(WindowKeys::layer), layer},
        {std::string(WindowKeys::alpha), alpha},
    });
  }
  return out;
}

bool X11WindowList::activate(std::uint32_t window) {
  if (!connected() || window == 0) return false;
  Conn& x = *x_;
  // Source indication 2 (a pager), the current time, no window of ours active.
  const std::uint32_t data[] = {2, XCB_CURRENT_TIME, 0};
  xcb_ewmh_send_client_message(x.c, window, x.root, x.atom[kActiveWindow], 3, data);
  xcb_flush(x.c);
  const auto until = SteadyClock::now() + activationWait;
  while (true) {
    const auto cookie = xcb_get_property(x.c, 0, x.root, x.atom[kActiveWindow], XCB_ATOM_WINDOW, 0, 1);
    xcb_flush(x.c);
    Property active = x.reply<xcb_get_property_reply_t>(cookie.sequence, SteadyClock::now() + kDeadline);
    if (!active) return false;
    xcb_window_t now = XCB_NONE;
    if (xcb_ewmh_get_window_from_reply(&now, active.get()) && now == window) return true;
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace mossgate::deskagent
