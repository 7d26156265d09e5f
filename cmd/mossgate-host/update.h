// The "update" command: the owner's hand to the root updater. "status" asks for its
// state; "apply" places a package downloaded some other way in the owner's update
// directory and hands it over with the release manifest and its signature.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace mossgate::cmd {

inline constexpr std::string_view kUpdateUsage =
    "usage: mossgate-host update status | apply --pkg FILE --manifest FILE --sig FILE";

// Reads at most limit + 1 bytes of path: more than limit is "<path>: too large"; other
// errors in the C library's words.
std::expected<std::string, std::string> readSmall(const std::string& path, std::size_t limit);

// Puts the package at pkgPath into updateDir (created, mode 0700) and gives the path to
// send: the package itself when it lies directly in updateDir, else a copy under its base
// name (through a hidden temporary, mode 0600, renamed into place). A package larger
// than limit is refused with "<path>: too large" before anything is copied.
std::expected<std::string, std::string> placeUpdate(const std::string& pkgPath, const std::string& updateDir,
                                                    std::int64_t limit);

}  // namespace mossgate::cmd
