// The hook's view of a tool call: the request detail that the hook command builds from
// an agent's tool name and tool input, so that the owner can decide from a few lines.
//
// The detail is a sequence of lines, each starting with one of the line prefixes of the
// attention text (text.h): the command, patch, file write or edit as one block, and
// every other input field as one "• " line ("⚠ " for a key that names something
// executable), with the fields that change how or where the call runs first. The daemon
// receives only this text, never the tool input. Pure functions, thread-safe; any bytes
// are accepted and nothing throws.
#pragma once

#include <string>
#include <string_view>

namespace mossgate::termhost {

// The block kind of a tool name (case matters); nothing for a tool without one.
enum class HookToolKind { none, shell, write, edit, multiedit, notebook, patch };
HookToolKind hookToolKind(std::string_view tool);

// The detail text of one tool call. tool is the agent's tool name, input the tool input
// as raw JSON bytes. An empty input gives an empty detail; an input that is not a JSON
// object (also null or an array) comes back unchanged. Otherwise: the field lines of the
// lead keys (sandbox, permissions, background, time-out, directory, environment, edit
// mode, in that order), the block, then the field lines of every other key in byte order
// of the key. Field values are JSON text without HTML escaping, with numbers as written
// and object keys sorted. No newline at the very end.
std::string hookDetail(std::string_view tool, std::string_view input);

}  // namespace mossgate::termhost
