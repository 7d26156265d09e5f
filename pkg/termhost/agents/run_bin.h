// The line that starts a wrapped agent: the daemon's own program with the command
// "agent-run" and a one-time token, typed into the session's shell. The program path
// must be safe to type between single quotes.
//
// Pure functions except runBin, which may ask the system for the program's path.
// Thread-safe; nothing throws.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace mossgate::termhost {

inline constexpr std::size_t kRunBinMax = 1024;

// The path may be typed: not empty, absolute, at most 1024 bytes of valid UTF-8, no
// single quote or backslash, and every character printable (32 or above, not 127, not
// 128 to 159).
bool runBinOK(std::string_view path);

// The program path the wrapper line runs: hook's answer when hook is set (its error
// passed on), else the running program's own path, absolute and resolved through links
// (unresolved when that fails). A path that fails runBinOK is the error
// "termhost: binary path not typeable".
std::expected<std::string, std::string> runBin(
    const std::function<std::expected<std::string, std::string>()>& hook);

// Ctrl-U, a space, the path in single quotes, " agent-run ", the token and a carriage
// return (no line feed).
std::string runWrapperLine(std::string_view bin, std::string_view token);

}  // namespace mossgate::termhost
