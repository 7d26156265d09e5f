#include "pkg/deskhost/codemode/mux.h"

#include "pkg/deskhost/auth/check.h"

namespace mossgate::deskhost::codemode {

auth::Decision Mux::Authorize(const base::ContextPtr& ctx, const auth::Request& req) {
  if (req.Claims.Form == auth::kFormCode) {
    if (Code) return Code->Authorize(ctx, req);
    auth::Decision d = auth::Refusal(kCodeOff);
    d.Kind = std::string(auth::kKindCode);
    return d;
  }
  if (Owner) return Owner->Authorize(ctx, req);
  return auth::Refusal(auth::kNoAuthorizer);
}

bool Mux::CodeModeOn() { return Code && Code->CodeModeOn(); }

std::chrono::nanoseconds Mux::TimeoutFor(const auth::Claims& claims) {
  if (Code && claims.Form == auth::kFormCode) return Code->TimeoutFor(claims);
  return std::chrono::nanoseconds::zero();
}

void Mux::SessionEnded(const auth::Request& req, std::string_view kind, bool revoked) {
  if (Code) Code->SessionEnded(req, kind, revoked);
}

void Mux::SessionStarted(const auth::Request& req, std::string_view kind) {
  if (Code) Code->SessionStarted(req, kind);
}

}  // namespace mossgate::deskhost::codemode
