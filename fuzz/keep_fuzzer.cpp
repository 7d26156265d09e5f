// Feeds arbitrary bytes to the keeper link's frame parser, the way the keeper and the
// daemon read their socket. Checks: nothing crashes; a parse either needs more bytes,
// fails with the framing error, or takes exactly one frame off the front; a parsed
// message re-encodes to a frame that parses back to the same message; the spawn rules
// answer one of their words for any message.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/keeper/keep.h"

namespace {

namespace th = mossgate::termhost;
using mossgate::base::ByteView;

using mossgate::fuzzsupport::check;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ByteView rest(data, size);
  for (int frames = 0; frames < 64 && !rest.empty(); ++frames) {
    auto p = th::keepParse(rest);
    if (!p) {
      check(p.error() == th::kKeepBadFrame);
      break;
    }
    if (!p->complete) {
      check(p->used == 0);
      break;
    }
    check(p->used >= 5 && p->used <= rest.size());
    const th::keepMsg& m = p->msg;
    check(!m.T.empty() && (m.NFD == 0 || m.NFD == 1));
    auto again = th::keepEncode(m);
    check(again.has_value());
    auto back = th::keepParse(*again);
    check(back && back->complete && back->used == again->size());
    check(back->msg == m);
    std::string word = th::keepSpawnOK(m);
    check(word.empty() || word == "name" || word == "size" || word == "argv" || word == "dir" ||
          word == "env");
    rest = rest.subspan(p->used);
  }
  return 0;
}
