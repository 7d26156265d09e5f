// A "snap" object from arbitrary bytes, taken from a small picture: nothing may crash or
// read outside the picture; a success is a payload below the frame limit whose sizes fit
// the request's box (snap answers a bad region before encoding; encode alone takes the
// whole picture then), and a failure always carries a word.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pkg/base/json.h"
#include "pkg/deskagent/agent/snapshotter.h"

using namespace mossgate;
using namespace mossgate::deskagent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto obj = base::parseJSON(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!obj || !obj->is_object()) return 0;
  auto req = SnapRequest::parse(*obj);
  if (!req) return 0;
  static const StillImage image = Snapshotter::syntheticImage(53, 31, {0.3, 0.6});
  const Snapshotter::Result r = Snapshotter::encode(*req, image, 53, 31);
  if (!r) {
    if (r.error().reason.empty()) std::abort();
    return 0;
  }
  if (r->size() >= Snapshotter::maxPayload) std::abort();
  const std::size_t n = (*r)[0];
  const int w = (*r)[1 + n] << 8 | (*r)[2 + n], h = (*r)[3 + n] << 8 | (*r)[4 + n];
  if (w < 1 || h < 1 || w > 53 || h > 31 || w > req->maxWidth || h > req->maxHeight) std::abort();
  return 0;
}
