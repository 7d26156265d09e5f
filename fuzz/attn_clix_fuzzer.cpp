// Feeds arbitrary bytes to the command-line extension's request reader (0x64): decoding
// never crashes; a refusal that echoes what was read is cut into chunks that each fit
// one frame, carry the request id or 16 "0" in their header, and put together give the
// reply's JSON; the cleaned client name holds no control character and at most 64
// characters.
//
// Input: the whole input is the JSON body after the payload byte.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/assist/clix.h"

using namespace mossgate;
using namespace mossgate::termhost;
using mossgate::fuzzsupport::check;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  ClixReq req;
  (void)decodeClixReq(body, req);

  ClixRes r;
  r.Req = req.Req;
  r.Err = "bad_request";
  const auto chunks = clixPayloads(r);
  check(!chunks.empty());
  std::string joined;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const base::Bytes& p = chunks[i];
    check(p.size() >= kClixHeader && p.size() <= kClixHeader + kClixPart);
    check(p[0] == kClixRes);
    const std::string head(p.begin() + 1, p.begin() + 17);
    check(head == req.Req || head == std::string(16, '0'));
    check(static_cast<std::size_t>(p[17] | (p[18] << 8)) == i);
    check(static_cast<std::size_t>(p[19] | (p[20] << 8)) == chunks.size());
    joined.append(p.begin() + kClixHeader, p.end());
  }
  check(base::parseJSON(joined).has_value());

  const std::string name = clixClean(req.Client, 64);
  for (char c : name) check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  std::size_t runes = 0;
  for (std::size_t i = 0; i < name.size(); ++runes) {
    const std::size_t w = base::decodeRune(std::string_view(name).substr(i)).width;
    i += w == 0 ? 1 : w;
  }
  check(runes <= 64);
  return 0;
}
