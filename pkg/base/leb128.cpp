#include "pkg/base/leb128.h"

namespace mossgate::base {

void appendULEB128(Bytes& out, std::uint64_t n) {
  do {
    std::uint8_t b = n & 0x7f;
    n >>= 7;
    if (n) b |= 0x80;
    out.push_back(b);
  } while (n);
}

void appendLengthPrefixed(Bytes& out, ByteView item) {
  appendULEB128(out, item.size());
  out.insert(out.end(), item.begin(), item.end());
}

}  // namespace mossgate::base
