// Column padding for the command front ends' text listings: the shared helper, under the
// name the front ends use.
#pragma once

#include "pkg/base/strings.h"

namespace mossgate::cmd {

using base::padRight;

}  // namespace mossgate::cmd
