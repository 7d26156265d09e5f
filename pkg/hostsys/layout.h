// Where the app bundle is and whether it may be trusted as the source of the root
// copy: a bundle is trusted only directly inside "/Applications", as a real directory
// whose resolved path is its own.
//
// Pure functions; CheckBundlePath reads the file system only through the two functions
// it is given (lstatPath and realPath below are the real ones). Paths are the real
// paths on disk: under a test root (platform/paths.h) the "/Applications" rule judges
// the unmoved form. Thread-safe; errors are texts.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::hostsys {

// The app bundle holding an executable: the cleaned path must be absolute and end with
// "/Contents/MacOS/mossgate-host"; what precedes it must end with ".app", be longer than
// 5 characters and not end with "/.app". Nothing otherwise.
std::optional<std::string> BundleFromExecutable(std::string_view executable);

// Whether path names a bundle directly inside "/Applications": ^/Applications/[^/]+\.app$,
// unchanged by lexical cleaning, and neither "/Applications/.app" nor "/Applications/..app".
bool BundleInApplications(std::string_view path);

// A path's file information without following a final link, and the path with every
// link resolved.
using LstatFunc = std::function<std::expected<struct stat, std::string>(const std::string&)>;
using RealpathFunc = std::function<std::expected<std::string, std::string>(const std::string&)>;

// Checks a bundle path: directly in /Applications ("the app is not directly in
// /Applications"), a directory and no link (path + ": not a real directory"; lstat's
// own error as it is), and resolving to itself byte for byte (path + ": its real path
// differs (symlink)").
std::expected<void, std::string> CheckBundlePath(const std::string& bundle, const LstatFunc& lstat,
                                                 const RealpathFunc& realpath);

// The real functions: "lstat <path>: <reason>" and "realpath <path>: <reason>" on error.
std::expected<struct stat, std::string> lstatPath(const std::string& path);
std::expected<std::string, std::string> realPath(const std::string& path);

// Whether id is a well-formed bundle identifier: fewer than 156 characters, matching
// ^[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)+$.
bool ValidBundleID(std::string_view id);

}  // namespace mossgate::hostsys
