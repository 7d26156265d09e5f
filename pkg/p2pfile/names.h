// Folders and file names of the file channel's requests: which folder a request means,
// which names a put may create, and the stricter path rule of hosts whose file system
// reserves device names. Pure functions of their input and the file system; thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace mossgate::p2pfile {

// The words of refusals ("err" of a reply).
inline constexpr std::string_view kWordBadRequest = "bad_request";
inline constexpr std::string_view kWordBusy = "busy";
inline constexpr std::string_view kWordTooLarge = "too_large";
inline constexpr std::string_view kWordBadName = "bad_name";
inline constexpr std::string_view kWordNoDir = "no_dir";
inline constexpr std::string_view kWordDenied = "denied";
inline constexpr std::string_view kWordExists = "exists";
inline constexpr std::string_view kWordIsDir = "is_dir";
inline constexpr std::string_view kWordIO = "io";
inline constexpr std::string_view kWordSize = "size";
inline constexpr std::string_view kWordMismatch = "mismatch";
inline constexpr std::string_view kWordNotFound = "not_found";
inline constexpr std::string_view kWordCancelled = "cancelled";

// What temporary files of a put are called: this, then a random suffix.
inline constexpr std::string_view kTempPrefix = ".mossgate-cp.";

// The folder a list or put means: dir, or defDir when dir is empty ("no_dir" when both
// are). It must begin with "/"; it is cleaned and its links resolved ("denied" on a
// permission error, "no_dir" on any other) and must be a folder ("no_dir").
std::expected<std::string, std::string_view> p2pDir(std::string_view dir, const std::string& defDir);

// Whether a put may create a file of this name: not empty, ".", "..", longer than 255
// bytes or invalid UTF-8; no character p2pBadRune refuses; not ending in "." or a
// space; its part before the first ".", upper-cased, no reserved device name (CON, PRN,
// AUX, NUL, COM1..COM9, LPT1..LPT9); not beginning with ".mossgate-cp.".
bool p2pSafeName(std::string_view name);

// Characters refused in names: controls (below U+0020, U+007F..U+009F), / \ : < > " | ? *,
// the bidirectional marks and embeddings (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069), U+FEFF and every other format character (general category Cf).
bool p2pBadRune(char32_t r);

// The stricter path rule of hosts with device names (not applied here): a path that
// begins with two slashes or two backslashes, or with a component whose part before the
// first "." is CON, PRN, AUX, NUL, COM1..COM9, LPT1..LPT9, CONIN$ or CONOUT$ in any case.
bool p2pWinBad(std::string_view path);

// name as valid UTF-8: each invalid run becomes one U+FFFD; bad tells whether any did.
std::string p2pValidName(std::string_view name, bool& bad);

}  // namespace mossgate::p2pfile
