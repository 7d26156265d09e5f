// Feeds arbitrary bytes to the Annex B helpers: as a length-prefixed sample with every
// length size (and the first bytes as parameter sets), and as Annex B bytes to scan.
// Checks: nothing crashes; a converted sample starts with the start code, holds only
// its units behind 4-byte start codes, and scans back to at least one type per set
// and unit.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "pkg/deskagent/core/annexb.h"

namespace {

namespace AnnexB = mossgate::deskagent::AnnexB;
using mossgate::base::ByteView;
using mossgate::base::Bytes;
using mossgate::fuzzsupport::check;

// The number of units of a well-formed sample, counted independently of fromAVCC.
std::size_t unitCount(ByteView s, std::size_t ls) {
  std::size_t off = 0, n = 0;
  while (off < s.size()) {
    std::size_t len = 0;
    for (std::size_t i = 0; i < ls; ++i) len = (len << 8) | s[off + i];
    off += ls + len;
    ++n;
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView in(data, size);
  (void)AnnexB::nalTypes(in);
  for (int ls = 0; ls <= 5; ++ls) {
    auto out = AnnexB::fromAVCC(in, ls);
    if (ls < 1 || ls > 4) {
      check(!out);
      continue;
    }
    if (!out) continue;
    check(out->size() >= 5 && std::equal(AnnexB::startCode.begin(), AnnexB::startCode.end(), out->begin()));
    // Each unit adds its start code and drops its length field.
    const std::size_t units = unitCount(in, static_cast<std::size_t>(ls));
    check(out->size() == size + units * (4 - static_cast<std::size_t>(ls)));
  }
  // The first bytes as two parameter sets in front of the rest as a 4-byte sample: the
  // scan finds at least every start code written (unit bodies may hold more).
  if (size >= 4) {
    const std::vector<Bytes> sets = {Bytes(data, data + 2), Bytes(data + 2, data + 4)};
    if (auto out = AnnexB::fromAVCC(in.subspan(4), 4, sets)) {
      check(AnnexB::nalTypes(*out).size() >= 2 + unitCount(in.subspan(4), 4));
    }
  }
  return 0;
}
