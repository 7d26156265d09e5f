// The authorization check of a desktop start request: parse the token, run the
// authorizer under a time limit, and hold its decision to the token it judged.
//
// Check keeps no state of its own and may run for several sessions at once. Each call
// runs the authorizer on one task of a process-wide task group; the task holds the
// authorizer and its own copy of the request, so it may outlive Check when the time
// limit strikes, and ends once the authorizer returns (Check cancels the authorizer's
// context when it returns, which tells the authorizer to give up).
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <utility>

#include "pkg/base/context.h"
#include "pkg/deskhost/auth/authorizer.h"

namespace mossgate::deskhost::auth {

// The time an authorizer gets, and the most a TimeoutPolicy can ask for.
inline constexpr std::chrono::seconds kCheckTimeout{10};
inline constexpr std::chrono::seconds kCheckMaxTimeout{45};

// Refusal words of Check.
inline constexpr std::string_view kNoAuthorizer = "no_authorizer";
inline constexpr std::string_view kAuthorizerPanic = "authorizer_panic";
inline constexpr std::string_view kAuthorizerTimeout = "authorizer_timeout";
inline constexpr std::string_view kAuthorizerDenied = "authorizer_denied";
inline constexpr std::string_view kAuthorizerCodeMismatch = "authorizer_code_mismatch";
inline constexpr std::string_view kAuthorizerWalletMismatch = "authorizer_wallet_mismatch";

struct CheckResult {
  auth::Claims Claims;      // the parsed claims (empty when the token was refused)
  auth::Decision Decision;
};

// Parses token (code mode on only when the authorizer is a CodeGate that says so) and
// asks the authorizer (may be null) with req, whose claims are replaced by the parsed
// ones. The answer is a refusal (ErrCode 1, or the Ky service's 1015) or an approval
// (ErrCode 0) whose kind and wallet match the token. An exception from the authorizer
// counts as "authorizer_panic"; no answer in time, or ctx ending first, as
// "authorizer_timeout".
CheckResult Check(const base::ContextPtr& ctx, std::shared_ptr<DeskAuthorizer> authorizer, std::string_view token,
                  const Request& req);

}  // namespace mossgate::deskhost::auth
