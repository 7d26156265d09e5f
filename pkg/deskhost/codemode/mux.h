// The desktop host's authorizer: routes access codes to the code-mode authorizer and
// every other token to the owner-wallet authorizer, and passes the code-mode questions
// (CodeGate, TimeoutPolicy) and session notices to the code-mode one. Set the two fields
// before the first call; thread-safe as its two authorizers are.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "pkg/deskhost/auth/authorizer.h"
#include "pkg/deskhost/codemode/authorizer.h"

namespace mossgate::deskhost::codemode {

class Mux final : public auth::DeskAuthorizer,
                  public auth::CodeGate,
                  public auth::TimeoutPolicy,
                  public auth::SessionObserver {
 public:
  std::shared_ptr<auth::DeskAuthorizer> Owner;  // the owner-wallet authorizer
  std::shared_ptr<Authorizer> Code;             // may be absent

  // A code token to Code ("code_off", Kind "code", without it); others to Owner
  // ("no_authorizer" without it).
  auth::Decision Authorize(const base::ContextPtr& ctx, const auth::Request& req) override;
  bool CodeModeOn() override;
  std::chrono::nanoseconds TimeoutFor(const auth::Claims& claims) override;
  // Passed to Code only.
  void SessionEnded(const auth::Request& req, std::string_view kind, bool revoked) override;
  void SessionStarted(const auth::Request& req, std::string_view kind) override;
};

}  // namespace mossgate::deskhost::codemode
