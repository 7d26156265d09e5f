// The root copy's install: the release-marker test that every Mach-O slice of a binary
// must pass before it runs as root, the verified atomic copy to the root copy's path,
// and the decision whether a candidate copy may replace the installed one.
//
// Markers are texts that a release build holds whole (its release-build label, the
// names of the two Security functions it calls, the pinned team, ticket key and release
// keys). The code here assembles the label and the function names at run time from
// parts, so that the checking code never carries them whole itself.
//
// Slices and CheckSlices are pure over the bytes they are given (views into them are
// returned); InstallVerified touches only its two paths and the temporary file beside
// the destination. No locks; the caller serialises installs. Errors are texts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/bytes.h"

namespace mossgate::hostsys {

// The largest binary InstallVerified copies (256 MiB).
inline constexpr std::uint64_t kMaxBinaryBytes = 268435456;

// The build's pins.
struct ReleasePins {
  std::string Team;                     // code-signing team; empty in development builds
  std::string TicketKey;                // base64 of the pinned 32-byte ticket key
  std::vector<std::string> UpdateKeys;  // the release key texts

  // The texts every slice of an installable binary must hold, in order: the release-build
  // label, "SecCodeCheckValidity", "AuthorizationCopyRights", Team, TicketKey, each update
  // key. "hostsys: no release pins in this build" unless Team is ^[A-Z0-9]{10}$,
  // TicketKey has at least 40 characters and UpdateKeys is not empty; "hostsys: malformed
  // update key pin" for a key under 40 characters.
  std::expected<std::vector<std::string>, std::string> Markers() const;
};

// Whether team is a code-signing team identifier: ^[A-Z0-9]{10}$.
bool ValidTeamID(std::string_view team);

// The build's ReleasePins: its team identifier and ticket key, and its release key list
// cut at ",", each item trimmed, empty items dropped.
ReleasePins CurrentPins();
// The same from given texts (CurrentPins passes the build's).
ReleasePins PinsFrom(std::string_view team, std::string_view ticketKey, std::string_view updateKeys);

// The 64-bit Mach-O images of a file: the whole data for a thin 64-bit file (magic in
// either byte order), each architecture's bytes for a universal file (0xCAFEBABE with
// 20-byte entries, 0xCAFEBABF with 32-byte ones, 1 to 8 entries). Errors: "macho: too
// short", "macho: not a Mach-O file", "macho: bad slice count", "macho: truncated header",
// "macho: slice N outside the file", "macho: slice N is not a 64-bit Mach-O" (N from 0).
std::expected<std::vector<base::ByteView>, std::string> Slices(base::ByteView data);

// Slices, then every slice must hold every non-empty marker as bytes: the first miss is
// "slice N lacks the release marker \"...\"" (the marker quoted with escapes).
std::expected<void, std::string> CheckSlices(base::ByteView data, const std::vector<std::string>& markers);

// Checks the written copy at the given path; its error stops the install.
using VerifyFunc = std::function<std::expected<void, std::string>(const std::string& tmpPath)>;

// Copies the regular file src (at most 256 MiB, not a link) to dst through the temporary
// file "." + dst's name + ".new" beside dst: any leftover is removed, the file is created
// exclusively with mode 0700, written, flushed and closed, verified, set to mode 0755 and
// renamed onto dst; then the directory is flushed. A failure after the temporary file was
// created removes it; dst is only ever replaced by the final rename. Errors: src + ": not
// a regular file (symlink?), refusing", "binary too large", dst + ": not a regular file,
// refusing", verify's error as it is, or the file system's.
std::expected<void, std::string> InstallVerified(const std::string& src, const std::string& dst,
                                                 const VerifyFunc& verify);

// Whether a candidate copy replaces the installed one (installed empty: none), given the
// host floor (empty: none). True only when the candidate is a version, not below the
// floor, and strictly newer than the installed version; false without error when it is
// not newer. Errors: "hostsys: app version unreadable" (candidate or installed not a
// version), "hostsys: app version below the floor".
std::expected<bool, std::string> UpdateDecision(std::string_view candidate, std::string_view installed,
                                                std::string_view floor);

}  // namespace mossgate::hostsys
