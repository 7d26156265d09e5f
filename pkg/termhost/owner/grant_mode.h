// The security mode setter of the owner's security page: "mcp_mode" of "attn.json",
// which decides which grants may exist.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace mossgate::termhost {

// Sets "mcp_mode" of "attn.json" in dir to mode ("strict", "normal" or "trust"; any other
// mode is the error "invalid argument" and writes nothing), under the file's lock, and
// then calls after when given (the runtime passes the re-read of the security settings).
// The caller then moves the grant latch's base and tells the grant table
// (GrantTable::modeChangedLocked).
std::expected<void, std::string> SetAttnMcpMode(const std::string& dir, std::string_view mode,
                                                const std::function<void()>& after);

}  // namespace mossgate::termhost
