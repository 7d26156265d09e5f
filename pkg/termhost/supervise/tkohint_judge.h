// The daemon's judgement of takeover hints: whether a page address, a page title, page
// marks, an agent's message lines or a terminal screen show that an agent's browser
// stands at a captcha ("captcha"), a second factor ("2fa"), a single sign-on page
// ("sso") or a login ("login"). Pure functions over their arguments (the tables are in
// tkohint_data.h); thread-safe; nothing throws on any input.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/termhost/attn/event.h"

namespace mossgate::termhost {

inline constexpr int kTkoHintURLsPerLine = 4;
inline constexpr int kTkoHintMatchesPerLine = 8;

// A finding: found with its reason; url is the shortened address (scheme, host with
// port, and the matched path or "/"), never the page's full path.
struct TkoHintFind {
  std::string reason, url, host, title;
  bool found = false;
};

// The reason of an address (empty when none), its shortened form and its host; all
// empty when the address is empty or not an acceptable http(s) address.
struct TkoHintURLJudge {
  std::string reason, url, host;
};
TkoHintURLJudge tkoHintURLReason(std::string_view url);

// The reason of a host and escaped path by the host table, and the table path that
// matched (empty for a row without paths). Both empty when nothing matches, the host is
// empty, ends with "." or holds a punycode label.
std::pair<std::string, std::string> tkoHintHostReason(std::string_view host, std::string_view path);

// The reason of a page title, or empty.
std::string tkoHintTitleReason(std::string_view title);

// Whether a help phrase occurs within 100 bytes of the match [start, end) of line.
bool tkoHintNeedNear(std::string_view line, std::size_t start, std::size_t end);

// Whether a screen line names a browser tool.
bool tkoHintBrowserScreen(const std::vector<std::string>& lines);

// The finding of a hook event's browser facts (the title cleaned; marks count only for
// a short result).
TkoHintFind TkoHintOfBrowser(const std::optional<HookBrowser>& facts);

// The finding of text lines (an agent's message, a screen): sign-in addresses first,
// then the phrase patterns.
TkoHintFind TkoHintOfText(const std::vector<std::string>& lines);

}  // namespace mossgate::termhost
