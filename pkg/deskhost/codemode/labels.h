// Labels of code mode's hashed and confirmed texts: each is the fixed prefix of the text
// it names, and its byte length is part of the format.
#pragma once

#include <string_view>

namespace mossgate::deskhost::codemode {

// Prefix of the hashed text in "code.generated" (the code follows it).
inline constexpr std::string_view kGeneratedLabel = "mossgate-code-generated:";
// The confirmations of the code-terminal key exchange, by the side that sends them.
inline constexpr std::string_view kTermConfirmHost = "mossgate-term-code-confirm:host";
inline constexpr std::string_view kTermConfirmController = "mossgate-term-code-confirm:controller";

static_assert(kGeneratedLabel.size() == 24);
static_assert(kTermConfirmHost.size() == 31);
static_assert(kTermConfirmController.size() == 37);

}  // namespace mossgate::deskhost::codemode
