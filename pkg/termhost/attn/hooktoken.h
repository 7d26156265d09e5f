// The hook token file "attn.hooktoken" of the state directory, as its readers see it: an
// external agent's hook proves itself to the attention socket with this token. The file
// holds 32 hexadecimal characters and a newline, mode 0600, owned by the daemon's user,
// in a directory that only that user can reach; anything else gives no token.
//
// Functions only; they touch the file system and take no lock. Thread-safe.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace mossgate::termhost {

inline constexpr std::string_view kAttnHookTokenFile = "attn.hooktoken";
inline constexpr long kAttnHookTokenFileMax = 128;  // bytes

// The token of the state directory, or the empty text when the directory path is empty,
// the directory gives a hookDirReason, or the file is missing, a link, not regular,
// larger than 128 bytes, fails hookTokenFileOK, or does not hold (trimmed) exactly 32
// hexadecimal characters.
std::string ReadAttnHookToken(const std::string& dir);

// Why a directory (its own information, links not followed) cannot hold the token, or
// the empty text: "it is a symlink", "it is not a directory", "other users have access
// to it (mode -rwxr-xr-x; chmod 700 it)", "it belongs to another user".
std::string hookDirReason(const struct stat& st);

// The file belongs to the effective user and has no permission bit for group or others.
bool hookTokenFileOK(const struct stat& st);

// The file belongs to the effective user.
bool fileOwnedByMe(const struct stat& st);

// Why the state directory cannot hold the token, for the "attn" command's status, or the
// empty text: "the config directory cannot be read: " and the error, or "the config
// directory <dir> is not used for hooks: " and the hookDirReason.
std::string AttnHookDirProblem(const std::string& dir);

// Gives an open file the owner and group of an old file (for a safe replacement);
// without the old file's information (null) nothing is done. chownFn replaces the
// file's own change of owner (fchown) in tests.
std::expected<void, std::string> keepOwner(int fd, const struct stat* old,
                                           const std::function<int(int, uid_t, gid_t)>& chownFn = nullptr);

// The path itself (a link not followed) belongs to the effective user; false when it
// cannot be read.
bool attnOwnedByMe(const std::string& path);

}  // namespace mossgate::termhost
