#include "pkg/base/labels.h"

namespace mossgate::base::labels {

std::string releaseBuildLabel() {
  std::string out;
  for (std::string_view w : build::ReleaseBuildLabelWords) {
    if (!out.empty()) out.push_back('-');
    out.append(w);
  }
  return out;
}

}  // namespace mossgate::base::labels
