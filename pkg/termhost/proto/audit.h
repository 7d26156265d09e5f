// Words that audit lines use for terminal frames.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/termhost/proto/proto.h"

namespace mossgate::termhost {

// The operation word of a frame type: "open", "attach", "data", "resize", "close",
// "list", "file", "exec", "attn" for types 1 to 6 and 10 to 12, otherwise "type_"
// followed by the type in decimal.
std::string frameOpName(std::uint8_t type);
inline std::string frameOpName(const Frame& f) { return frameOpName(f.Type); }

}  // namespace mossgate::termhost
