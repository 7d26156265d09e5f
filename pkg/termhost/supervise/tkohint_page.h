// The hook command's side of takeover hints: what a browser tool's result tells about
// the page the agent's browser stands at (its address, its title, telltale phrases).
// Runs in the hook command's own process; pure functions over their arguments, bounded
// in the text they read; nothing throws on any input. The hook command reads pages
// through HookBrowserOf when its entry sets HookOptions::Browser to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/termhost/attn/event.h"

namespace mossgate::termhost {

// Bounds of the hook side.
inline constexpr std::size_t kTkoHintResultMax = 65536;  // tool-result text read
inline constexpr std::size_t kTkoHintInputMax = 8192;    // tool input decoded
inline constexpr int kTkoHintDepthMax = 16;              // JSON nesting walked
inline constexpr std::size_t kTkoHintShortMax = 6144;    // a "short" result
inline constexpr std::size_t kTkoHintMarksMax = 8;

// The browser page of a finished tool call, for PostToolUse and AfterTool: none unless
// the tool is a browser tool (TkoHintTool) and its result or input names a page (an
// address, a title or page marks).
std::optional<HookBrowser> HookBrowserOf(std::string_view tool, std::string_view input,
                                         std::string_view response);

// Whether a tool is a browser tool: its lower-cased name is at most 128 bytes and
// starts with one of the known prefixes.
bool TkoHintTool(std::string_view name);

// Appends the string leaves of the JSON value json to out, depth first (arrays in
// order, object members in ascending byte order of their names), each followed by a
// line feed, while out holds fewer than limit bytes; a string longer than the room
// left is cut on a character start. Values deeper than 16 levels are skipped. Nothing
// for empty or undecodable text.
void hookStrings(std::string_view json, std::string& out, std::size_t limit);

// The page-mark phrases found in text (compared without regard to ASCII case), in
// table order, at most 8.
std::vector<std::string> TkoHintPageMarks(std::string_view text);

}  // namespace mossgate::termhost
