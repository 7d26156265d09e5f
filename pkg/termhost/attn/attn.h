// Folder attn/: the attention core and the phone's side of it. Coding agents report
// through the hook command and "attn.sock"; the daemon keeps an attention state per
// session and for external agents, shows the owner an inbox and carries the owner's
// answers back; with it the attention settings, the report key and reporter, automatic
// set-up, login forwarding and phone uploads. Uses proto, pty, keeper, session, store,
// access, exec and git; supervise, owner, agents, tasks and the runtime build on it.
//
// This header: the attention ids and the normalised agent names that every attention
// record carries. Pure functions, thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace mossgate::termhost {

// A new attention id: 16 bytes from the system's secure random source as 32 lower-case
// hexadecimal characters. Every open item, queued request and session token gets a
// fresh one. A failing random source stops the process with "termhost: no randomness".
std::string newAttnID();

// The normalised agent name: the name trimmed of white space and lowered; "claude",
// "codex", "gemini", "aider" and "other" stay as they are, any other non-empty name
// becomes "other", and an empty name stays empty.
std::string attnAgent(std::string_view name);

}  // namespace mossgate::termhost
