// Feeds arbitrary bytes through the file channel's offer readers (the offer payload, the
// SDP shape check, the candidate filter and the address rule): nothing crashes, an
// accepted offer has the accepted shape, and filtering never makes the text longer nor
// keeps a candidate line whose address the host refuses.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pkg/p2pfile/offer.h"

namespace pf = mossgate::p2pfile;

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// The fifth space-separated field of a candidate line (its address), or empty.
std::string_view addressOf(std::string_view line) {
  for (int i = 0; i < 4; ++i) {
    const auto sp = line.find(' ');
    if (sp == std::string_view::npos) return {};
    line.remove_prefix(sp + 1);
  }
  return line.substr(0, line.find(' '));
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto sdp = pf::ParseOffer(mossgate::base::ByteView(data, size))) check(pf::p2pOfferShape(*sdp));
  const std::string out = pf::p2pFilterCandidates(in);
  check(out.size() <= in.size());
  std::string_view rest = out;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    if (line.starts_with("a=candidate:")) check(pf::p2pIPAllowed(addressOf(line)));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  pf::p2pIPAllowed(in);
  return 0;
}
