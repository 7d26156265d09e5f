#include "pkg/attnbase/owner.h"

#include "pkg/termhost/install/bundle.h"
#include "platform/paths.h"

namespace mossgate::attnbase {

std::string ownerPinPath() { return platform::rootSupportFile("owner_pin"); }

OwnerInfo lookupOwner() {
  OwnerInfo o;
  auto uid = readOwnerFile();
  if (!uid || *uid == 0) return o;
  auto pin = termhost::ownerpin::Read(ownerPinPath());
  if (!pin || pin->DeviceID.empty() || pin->Wallet.empty()) return o;
  o.UID = *uid;
  o.DeviceID = pin->DeviceID;
  o.Wallet = pin->Wallet;
  o.Available = true;
  return o;
}

}  // namespace mossgate::attnbase
