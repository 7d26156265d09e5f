#include "pkg/deskagent/x11/permissions.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "pkg/deskagent/x11/xcbreply.h"

namespace mossgate::deskagent {
namespace {

struct ConnCloser {
  void operator()(xcb_connection_t* c) const { xcb_disconnect(c); }
};

bool hasExtension(xcb_connection_t* c, std::string_view name) {
  auto cookie = xcb_query_extension(c, static_cast<std::uint16_t>(name.size()), name.data());
  std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> r(xcb_query_extension_reply(c, cookie, nullptr),
                                                                       &std::free);
  return r && r->present;
}

}  // namespace

bool displayOpens(const std::string& display) {
  int screenNo = 0;
  std::unique_ptr<xcb_connection_t, ConnCloser> c(xcbConnect(display, &screenNo));
  return c && !xcb_connection_has_error(c.get());
}

TCCState readTCCState(const std::string& display, const std::function<bool()>& atspiAnswers) {
  TCCState st;
  int screenNo = 0;
  std::unique_ptr<xcb_connection_t, ConnCloser> c(xcbConnect(display, &screenNo));
  if (!c || xcb_connection_has_error(c.get())) return st;
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c.get()));
  for (int i = 0; i < screenNo && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return st;
  const xcb_window_t root = it.data->root;

  auto img = xcb_get_image(c.get(), XCB_IMAGE_FORMAT_Z_PIXMAP, root, 0, 0, 1, 1, ~0u);
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> ir(xcb_get_image_reply(c.get(), img, nullptr),
                                                                  &std::free);
  st.screenRecording = ir != nullptr && xcb_get_image_data_length(ir.get()) > 0;

  st.accessibility = hasExtension(c.get(), "XTEST") || (atspiAnswers && atspiAnswers());

  bool counted = false;
  if (hasExtension(c.get(), "RANDR")) {
    auto ver = xcb_randr_query_version(c.get(), 1, 5);
    std::unique_ptr<xcb_randr_query_version_reply_t, decltype(&std::free)> vr(
        xcb_randr_query_version_reply(c.get(), ver, nullptr), &std::free);
    if (vr && (vr->major_version > 1 || vr->minor_version >= 5)) {
      auto mon = xcb_randr_get_monitors(c.get(), root, 1);
      std::unique_ptr<xcb_randr_get_monitors_reply_t, decltype(&std::free)> mr(
          xcb_randr_get_monitors_reply(c.get(), mon, nullptr), &std::free);
      if (mr) {
        st.displays = xcb_randr_get_monitors_monitors_length(mr.get());
        counted = true;
      }
    }
  }
  // A server without RandR 1.5 still shows its one screen.
  if (!counted) st.displays = 1;
  return st;
}

}  // namespace mossgate::deskagent
