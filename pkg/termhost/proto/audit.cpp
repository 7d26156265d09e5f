#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

std::string frameOpName(std::uint8_t type) {
  switch (type) {
    case kFrameOpen: return "open";
    case kFrameAttach: return "attach";
    case kFrameData: return "data";
    case kFrameResize: return "resize";
    case kFrameClose: return "close";
    case kFrameList: return "list";
    case kFrameFile: return "file";
    case kFrameExec: return "exec";
    case kFrameAttn: return "attn";
    default: return "type_" + std::to_string(type);
  }
}

}  // namespace mossgate::termhost
