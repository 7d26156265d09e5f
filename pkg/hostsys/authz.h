// The administrator right of the root service: installing it, reading it back, checking
// that it is still exactly the right this service installs, asking an administrator for
// it on behalf of a requesting process, and removing it at uninstall.
//
// Every function works on an AdminRight (platform/adminright.h): the system's (polkit) by
// default, a fake in tests. On Linux the installed definition is the polkit action file;
// PolicyRule maps it onto the definition dictionary that RuleMatches judges, so that a
// loosened action (a default other than "auth_admin", a kept authorization, another
// text, an element or attribute this service does not write) is never trusted.
//
// The functions block while the system works (Authorize while the dialog is up) and
// take no lock; thread-safe as the AdminRight is. Errors are texts, the OSStatus being
// the status of the AdminRight (on Linux pkcheck's exit status for Authorize).
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "pkg/base/context.h"
#include "pkg/hostsys/rule.h"
#include "platform/adminright.h"
#include "platform/syslayout.h"

namespace mossgate::hostsys {

// The right's name.
inline constexpr std::string_view kRightName = platform::kSysAdminRight.onLinux;

// Installs the right from scratch (removed first, then set with rightPrompt), reads it
// back and checks it: "AuthorizationRightSet: OSStatus N", RightRule's and RuleMatches'
// errors.
std::expected<void, std::string> EnsureRight(platform::AdminRight& sys = platform::systemAdminRight());

// The installed definition: "AuthorizationRightGet: OSStatus N", or PolicyRule's error.
std::expected<PlistDict, std::string> RightRule(platform::AdminRight& sys = platform::systemAdminRight());

// Whether the installed definition reads and RuleMatches accepts it.
bool RightOK(platform::AdminRight& sys = platform::systemAdminRight());

// Asks an administrator, interactively, to approve the request of peer (the socket peer
// of the request) with prompt: authorize with the right's name.
std::expected<void, std::string> Authorize(std::span<const std::uint8_t> form, std::string_view prompt,
                                           const platform::PeerCred& peer, const base::ContextPtr& ctx,
                                           platform::AdminRight& sys = platform::systemAdminRight());

// Removes the right: "AuthorizationRightRemove: OSStatus N".
std::expected<void, std::string> RemoveRight(platform::AdminRight& sys = platform::systemAdminRight());

// The check itself: a form of other than 32 bytes is refused before anything runs
// ("bad authorization reference"); a non-zero status of the system's check gives
// "authorization refused: OSStatus N". ctx (when given) ends a check that hangs.
std::expected<void, std::string> authorize(platform::AdminRight& sys, std::span<const std::uint8_t> form,
                                           std::string_view right, std::string_view prompt, bool interactive,
                                           const platform::PeerCred& peer, const base::ContextPtr& ctx);

// How long polkit keeps an authorization of a "_keep" default (the dictionary's
// "timeout" for such an action).
inline constexpr std::int64_t kPolkitKeepSeconds = 300;

// The definition dictionary of a polkit action file declaring right. The file as this
// service writes it (every default "auth_admin", description and message the same text)
// gives the expected definition with that text as "comment" and the message under
// "default-prompt". A default of "yes" or "no" gives "class" "allow" or "deny",
// "auth_self" a true "session-owner", a "_keep" a "timeout" of 300, a missing default no
// "class", another value that value as "class" (the first differing default of
// allow_any, allow_inactive, allow_active decides). An element, attribute or text this
// service does not write, or a second copy of one, appears as a key of its own ("<x>",
// "<x attr>", "#text"), which RuleMatches refuses. A file that is not well-formed XML
// gives "polkit action: <XML error>".
std::expected<PlistDict, std::string> PolicyRule(std::string_view actionXML, std::string_view right);

}  // namespace mossgate::hostsys
