#include "pkg/termhost/session/share.h"

#include "pkg/termhost/session/actor.h"

namespace mossgate::termhost {

std::string auditFields(const ShareGrant* grant, std::string_view wallet) {
  std::string out = "actor=guest wallet=";
  out += shortWallet(wallet);
  if (grant != nullptr) {
    out += " mode=";
    out += grant->Mode;
    out += grant->Approve ? " approve=1" : " approve=0";
    out += " invite=";
    out += std::string_view(grant->InviteID).substr(0, 8);
    out += " sid=";
    out += std::to_string(grant->Sid);
  }
  return out;
}

std::string ShareGrant::auditFields(std::string_view wallet) const {
  return termhost::auditFields(this, wallet);
}

}  // namespace mossgate::termhost
