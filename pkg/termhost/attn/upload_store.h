// Where phone uploads are kept: "~/.mossgate-host/uploads/<session folder>/", three
// private directories (real directories of the effective user, mode 0700), with the
// walk that measures the disk use of the uploads folder, the free-space query, the
// creation of one new file and the sweep of old files.
//
// Free functions; no locks, no shared state. They touch the file system and may take a
// while on a crowded folder (each walk stops after kAttnUpWalkMax entries): call them
// without the session manager's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/base/timefmt.h"
#include "pkg/base/fd.h"

namespace mossgate::termhost {

inline constexpr std::string_view kAttnUpBaseDir = ".mossgate-host";
inline constexpr std::string_view kAttnUpDir = "uploads";
inline constexpr int kAttnUpWalkMax = 20000;                  // entries per walk or sweep
inline constexpr std::int64_t kAttnUpQuota = 1073741824;       // 1 GiB under the uploads folder
inline constexpr std::int64_t kAttnUpFreeReserve = 268435456;  // 256 MiB left free

// A private directory of the effective user exists at path: it is made (mode 0700)
// unless it exists, then opened without following a symbolic link and checked on the
// descriptor (a directory owned by the effective user) and set to mode 0700.
bool attnRealDir(const std::string& path);

// The uploads folder of a home: home/.mossgate-host/uploads (not checked).
std::string attnUpRoot(const std::string& home);

// The session folder home/.mossgate-host/uploads/<folder>, with each of the three
// directories made private (attnRealDir); empty when the home is not absolute, the
// folder name is not one plain element, or a directory fails.
std::string attnUpFolder(const std::string& home, const std::string& folder);

// The bytes of the regular files under folder (the whole tree); unexpected when the
// walk would pass kAttnUpWalkMax entries (the folder itself counted) or the folder
// cannot be read. Entries that cannot be read are skipped.
std::expected<std::int64_t, std::string> attnUpUsed(const std::string& folder);

// The bytes of the file system of path available to this user; unexpected when the
// file system cannot be asked.
std::expected<std::uint64_t, std::string> attnFreeBytesOS(const std::string& path);

// Creates path for writing only, failing when anything exists there and never
// following a symbolic link, mode 0600.
std::expected<base::OwnedFd, int> attnUpCreateFile(const std::string& path);

// Deletes the regular files in the session folders of the uploads folder whose
// modification time lies before cutoff, then every session folder left empty; stops
// after kAttnUpWalkMax entries in all. Nothing is removed when folder is not a readable
// directory (a symbolic link is not followed). Returns the number of files deleted.
int AttnUploadsSweep(const std::string& folder, base::SysTime cutoff);

}  // namespace mossgate::termhost
