// The two doors of a coding agent to a browser takeover: RunHumanHelp sends one takeover
// ask on the attention socket with the hook token and waits for the owner's outcome
// (the "human-help" command); ServeHumanHelpMCP is a Model Context Protocol server
// (JSON-RPC 2.0, one message per line) on standard input and output that offers the
// same ask as its one tool, "request_human" (the "mcp" command).
//
// Threads: RunHumanHelp blocks its caller; a context that ends shuts its connection
// down. ServeHumanHelpMCP reads on the caller's thread and runs each tool call (at most
// 4 at once) on a thread of its own, joined before it returns. Nothing here throws on
// outside input.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/base/fd.h"
#include "pkg/base/json.h"

namespace mossgate::termhost {

inline constexpr std::chrono::seconds kHelpDialWait{3};
inline constexpr std::size_t kHelpReplyMax = 4096;
inline constexpr std::size_t kMCPReaderSize = 65536;
inline constexpr std::size_t kMCPLineMax = 1048576;
inline constexpr int kMCPMaxCalls = 4;
inline constexpr std::string_view kMCPNewest = "2025-11-25";

struct HumanHelpOptions {
  std::string Dir;
  std::string Reason;
  std::string Window;
  std::int64_t Pid = 0;
  std::string URL;
  std::string Note;
  std::chrono::nanoseconds Timeout{0};
  // How to reach the socket; absent: a unix-domain connection within 3 s.
  std::function<std::expected<base::OwnedFd, std::string>(const std::string& path)> Dial;
};

struct HumanHelpResult {
  std::string Result;  // "done", "cancel", "timeout" or "unavailable"
  std::string Err;     // why, for "unavailable"
  base::Json toJson() const;
  std::string json() const;  // one compact line, without the newline
};

// The exit code of the "human-help" command for a result: 0 done, 2 cancel, 3 timeout,
// 4 anything else.
int humanHelpExit(const HumanHelpResult& r);

// The ask line (without the newline) of opts with the token.
std::string humanHelpAskLine(const HumanHelpOptions& opts, std::string_view token);

// One ask; ends with ("unavailable", "gone") when ctx ends first.
HumanHelpResult RunHumanHelp(const base::ContextPtr& ctx, const HumanHelpOptions& opts);

using HumanHelpAsk = std::function<HumanHelpResult(const base::ContextPtr&, const HumanHelpOptions&)>;

// The tool list of "tools/list".
base::Json mcpToolList();

// Serves JSON-RPC lines from in (a readable descriptor) to out until in ends: the end
// returns nothing, a read failure (or a line over 1 MiB: "line too long") its text.
// version is the server's version in "initialize". ctx ending cancels every call.
std::expected<void, std::string> ServeHumanHelpMCP(const base::ContextPtr& ctx, int in, int out,
                                                   const HumanHelpAsk& ask,
                                                   std::string_view version);

}  // namespace mossgate::termhost
