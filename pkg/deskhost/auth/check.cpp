#include "pkg/deskhost/auth/check.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "pkg/base/channel.h"
#include "pkg/base/strings.h"
#include "pkg/base/taskgroup.h"
#include "pkg/deskhost/auth/token.h"

namespace mossgate::deskhost::auth {

namespace {

// The tasks that run authorizers. It lives as long as the process: a task may outlive
// the Check that started it, and is joined by a later Check (or at exit).
base::TaskGroup& authorizerTasks() {
  static base::TaskGroup* g = new base::TaskGroup();
  return *g;
}

// Whether code mode is on: asked of a CodeGate; an exception counts as off.
bool codeModeOn(DeskAuthorizer& a) {
  auto* gate = dynamic_cast<CodeGate*>(&a);
  if (!gate) return false;
  try {
    return gate->CodeModeOn();
  } catch (...) {
    return false;
  }
}

// The time limit: 10 s, or what a TimeoutPolicy asks for, within 10 to 45 s. An
// exception leaves 10 s.
std::chrono::nanoseconds limitFor(DeskAuthorizer& a, const Claims& claims) {
  std::chrono::nanoseconds limit = kCheckTimeout;
  if (auto* policy = dynamic_cast<TimeoutPolicy*>(&a)) {
    try {
      limit = std::clamp<std::chrono::nanoseconds>(policy->TimeoutFor(claims), kCheckTimeout, kCheckMaxTimeout);
    } catch (...) {
      limit = kCheckTimeout;
    }
  }
  return limit;
}

// Holds a decision to the token it judged.
Decision settle(Decision d, const Claims& claims) {
  if (!d.Allow) {
    if (d.ErrCode != kErrKyPassThrough) d.ErrCode = kErrRefused;
    if (d.Reason.empty()) d.Reason = std::string(kAuthorizerDenied);
    return d;
  }
  if (claims.Form == kFormCode) {
    if (d.Kind != kKindCode || !d.Wallet.empty()) return Refusal(kAuthorizerCodeMismatch);
    d.ErrCode = 0;
    return d;
  }
  if (d.Kind == kKindCode) return Refusal(kAuthorizerCodeMismatch);
  d.Kind = std::string(kKindOwner);
  if (d.Wallet.empty()) d.Wallet = claims.Wallet;
  else if (!base::equalFold(d.Wallet, claims.Wallet)) return Refusal(kAuthorizerWalletMismatch);
  d.ErrCode = 0;
  return d;
}

}  // namespace

CheckResult Check(const base::ContextPtr& ctx, std::shared_ptr<DeskAuthorizer> authorizer, std::string_view token,
                  const Request& req) {
  auto parsed = ParseTokenMode(token, authorizer && codeModeOn(*authorizer));
  if (!parsed) return {Claims{}, Refusal(parsed.error().Reason)};
  CheckResult out{std::move(*parsed), Decision{}};
  if (!authorizer) {
    out.Decision = Refusal(kNoAuthorizer);
    return out;
  }

  const auto limit = limitFor(*authorizer, out.Claims);
  const base::ContextPtr actx = base::Context::withTimeout(ctx, limit);
  // One slot: the task's single send never blocks, even when nobody waits any more.
  auto answer = std::make_shared<base::Channel<Decision>>(1);
  Request copy = req;
  copy.Claims = out.Claims;
  try {
    authorizerTasks().Go([authorizer, actx, answer, copy = std::move(copy)] {
      Decision d;
      try {
        d = authorizer->Authorize(actx, copy);
      } catch (...) {
        d = Refusal(kAuthorizerPanic);
      }
      answer->trySend(std::move(d));
    });
  } catch (const std::system_error&) {
    // No task could be started: no decision will come.
    actx->cancel();
    out.Decision = Refusal(kAuthorizerTimeout);
    return out;
  }

  auto [status, decision] = answer->recv(actx->deadline().value_or(base::SteadyTime::max()), actx);
  // A decision found waiting once the context has ended (the caller gave up, or the
  // limit struck) is late: fail closed rather than take it.
  const bool ended = actx->done();
  actx->cancel();
  if (status != base::ChanStatus::Ok || !decision || ended) {
    out.Decision = Refusal(kAuthorizerTimeout);
    return out;
  }
  out.Decision = settle(std::move(*decision), out.Claims);
  return out;
}

}  // namespace mossgate::deskhost::auth
