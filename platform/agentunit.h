// The screen agent's systemd user unit: the one name that the agent's
// "--start-user-service" starts and that the daemon restarts when the agent failed the
// agent socket's peer check, with the service tool that both use.
#pragma once

#include <string_view>

namespace mossgate::platform {

// The user unit that runs the screen agent in the owner's graphical session.
inline constexpr std::string_view kDeskAgentUserUnit = "mossgate-desk-agent.service";

// The service tool, by absolute path (never looked up in PATH).
inline constexpr std::string_view kUserServiceTool = "/usr/bin/systemctl";

}  // namespace mossgate::platform
