// The built-in deny patterns: commands and edits that a one-tap phone approval, or an
// owner's allow pattern for remote commands, never admits (privilege, destructive file
// and git operations, piping downloads into shells, network tools, the agents' and the
// host's own configuration, ...).
//
// The patterns are compiled once and then only read: safe from any thread; nothing
// throws on any input.
#pragma once

#include <span>
#include <string_view>

namespace mossgate::attnact {

// True when a deny pattern matches anywhere in text, or in text with every double
// quote, single quote and backslash removed (so that r"m" -rf / is seen as rm -rf /).
// Bytes that are not UTF-8 are read as U+FFFD, so they never split a match.
bool denyMatch(std::string_view text);

// The patterns in RE2 syntax, in their listed order.
std::span<const std::string_view> denyPatterns();
// Whether every pattern compiled (a pattern that did not would never match).
bool denyPatternsCompiled();

}  // namespace mossgate::attnact
