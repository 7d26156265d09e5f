#include "pkg/termhost/owner/grant_mode.h"

#include "pkg/termhost/attn/settings.h"

namespace mossgate::termhost {

std::expected<void, std::string> SetAttnMcpMode(const std::string& dir, std::string_view mode,
                                                const std::function<void()>& after) {
  if (mode != "strict" && mode != "normal" && mode != "trust")
    return std::unexpected(std::string("invalid argument"));
  auto r = UpdateAttnSettings(dir, [&](AttnSettings& s) -> std::expected<void, std::string> {
    s.McpMode = std::string(mode);
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (after) after();
  return {};
}

}  // namespace mossgate::termhost
