// Unsigned LEB128 lengths: 7 bits per byte, least significant group first, the high bit
// set on every byte but the last (0 to 127 take one byte). Pure; thread-safe.
#pragma once

#include <cstdint>

#include "pkg/base/bytes.h"

namespace mossgate::base {

// Appends n as unsigned LEB128.
void appendULEB128(Bytes& out, std::uint64_t n);
// Appends item's length as unsigned LEB128, then item.
void appendLengthPrefixed(Bytes& out, ByteView item);

}  // namespace mossgate::base
