// The small text rules of the git features: paths inside a repository and commit
// messages as the phone names them, protected branch names, push remotes, the output of
// a command as the phone may see it, and the clipping of text to a byte limit.
//
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mossgate::termhost {

// A relative path inside the repository: 1 to 4,096 bytes of valid UTF-8, no backslash,
// no control character (below 32, or 127), not beginning with "/", no ":" as second
// byte, and no part between "/" empty, "." or "..".
bool AttnGitPathOK(std::string_view p);
// A commit message: 1 to 8,000 bytes of valid UTF-8, no NUL, not only white space.
bool attnGitMsgOK(std::string_view m);
// main, master, develop, trunk, release, stable, prod, production, live, or anything
// under "release/"; any letter case.
bool AttnGitProtected(std::string_view branch);
// The host (lower case) of a push URL that may be used: "https://" and "ssh://" URLs
// with a host, and the scp-like form user@host:path. Everything else (plain http, other
// transports, local paths; anything with "::", a backslash, a blank or control
// character, a leading "-") is refused, except that with fileRemote (tests) a URL that
// begins with "/" or "file://" (any letter case) gives "localhost".
std::optional<std::string> AttnGitRemoteOK(std::string_view url, bool fileRemote = false);
// Output of a command fit for the phone: carriage returns removed, lines that mention
// "token" (any letter case) or carry a GitHub token prefix dropped, trimmed, clipped to
// 8,192 bytes.
std::string attnGitShown(std::string_view out);
// Valid UTF-8 (invalid sequences become U+FFFD), cut to at most limit bytes without
// splitting a character.
std::string attnCleanText(std::string_view s, std::size_t limit);

}  // namespace mossgate::termhost
