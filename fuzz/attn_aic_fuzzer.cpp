// Feeds arbitrary bytes to the computer-use request reader of the phone (0x5c) and the
// op word of its audit lines: decoding never crashes, a body over the limit never
// decodes, the op word is at most 12 bytes of a-z and "_" (or "?"), and a reply that
// echoes what was read always encodes within one frame.
//
// Input: the whole input is the JSON body after the payload byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/termhost/assist/aic.h"

using namespace mossgate;
using namespace mossgate::termhost;
using mossgate::fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  AicReq req;
  const auto dec = decodeAicReq(body, req);
  if (dec) check(size <= kAicReqMax);

  const std::string word = aicOpWord(req.Op);
  check(word == "?" || word.size() <= 12);
  if (word != "?")
    for (char c : word) check((c >= 'a' && c <= 'z') || c == '_');

  AicRes r;
  r.Req = req.Req;
  r.Op = req.Op;
  r.Err = "bad_request";
  const std::string out = aicResBody(r);
  check(out.size() + 1 <= kAicFrameMax);
  check(base::parseJSON(out).has_value());
  return 0;
}
