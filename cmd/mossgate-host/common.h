// What the command front ends share: the flags "--dir" and "--allow-root", the refusal
// to run the terminal programs as root, error lines and the attention feature notes.
#pragma once

#include <cstdio>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/base/flag.h"

namespace mossgate::cmd {

// The shared flags of one command invocation. A value lives for one command; bind
// registers pointers to its fields, so it must outlive the flag set's parse.
struct common {
  std::string dir;         // "--dir": the state directory, empty when not given
  bool allowRoot = false;  // "--allow-root"

  // Clears both fields and registers "dir" and "allow-root" on fs.
  void bind(base::FlagSet& fs);

  // The state directory, after the flags are parsed: the refusal when running as root
  // without --allow-root; else dir exactly as given when not empty; else the default
  // state directory (or its error when there is no home directory). Touches no file.
  std::expected<std::string, std::string> resolve() const;
};

inline constexpr std::string_view kRootRefusal =
    "refusing to run as root (the terminal would be a root shell); run as the owner's user "
    "or pass --allow-root";

// True when the effective user id is 0.
bool isRoot();

// "mossgate-host: <text>" and a line break on err.
void printError(std::FILE* err, std::string_view text);
// printError, then 1: the usual end of a failed command.
int fail(std::FILE* err, std::string_view text);

// The description printed beside the on/off state of an attention extra feature
// ("changes", "uploads", "login"), or nothing for another name.
std::optional<std::string_view> attnMoreNotes(std::string_view feature);

}  // namespace mossgate::cmd
