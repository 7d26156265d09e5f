// Phone approvals in the session manager: the approver requests of the attention frame
// (operation 0x20: nonce, enroll, list, revoke), the approval state that holds the open
// enrolment nonces and the decision replay set, the test whether phone approvals are
// available, and the phone action that answers a waiting permission request with a
// signed decision (the blob the Ky service pushes).
//
// Locking: handleAppr and AttnPhoneAction are entered without the manager's lock. Lock
// order: the approver store's mutex, its lock directory, the manager's lock; the replay
// set's and the nonces' mutexes are taken inside and never held while another lock is
// taken. Methods ending in "Locked" expect the manager's lock held.
//
// Ownership: one per manager, shared by the runtime and the feature's callouts; the
// feature is attached after it is built and outlives every call.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/attnact/decision.h"
#include "pkg/attnact/enrolment.h"
#include "pkg/attnact/nonce_set.h"
#include "pkg/termhost/owner/approvers.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/inbox.h"

namespace mossgate::termhost {

inline constexpr std::uint8_t kAttnMarkAppr = 0xa0;
inline constexpr std::size_t kApprReqMax = 65519;     // payloads of this size or more are refused
inline constexpr std::size_t kApprNoncesMax = 8;      // open enrolment nonces
inline constexpr std::int64_t kApprNonceLife = 300;   // seconds

// One approver request.
struct ApprReq {
  std::string op, pub, name, platform, nonce, sig, kid;
  std::int64_t issued = 0;
  std::vector<std::string> attest;
};
// Decodes a request: one JSON object whose members have their types; nullopt otherwise.
std::optional<ApprReq> decodeApprReq(std::string_view body);

// The reply: "op" always, the rest left out when empty.
struct ApprRes {
  std::string op;
  bool ok = false;
  std::string err;
  std::string kid;
  std::string nonce;
  std::int64_t issued = 0;
  std::string device;
  std::string wallet;
  std::vector<ApprInfo> approvers;
  bool hasList = false;  // "approvers" is written (also when empty) for a listing

  std::string json() const;
};

// The outcome of a phone action: the decision (verified when applied, else as parsed,
// zero when the blob did not parse), the reason (empty when applied) and whether a
// sealed result is to go back to the phone.
struct AttnPhoneResult {
  attnact::Decision dec;
  std::string reason;
  bool send = false;
};

class AttnApprovals {
 public:
  explicit AttnApprovals(std::shared_ptr<AttnApprovers> store) : store_(std::move(store)) {}
  AttnApprovals(const AttnApprovals&) = delete;
  AttnApprovals& operator=(const AttnApprovals&) = delete;

  // Adds the 0x20 handler and the ";attnappr=1" capability to the feature's callouts
  // (the capability after those already there).
  static void install(const std::shared_ptr<AttnApprovals>& self, AttnCallouts& co);
  // The feature built with those callouts.
  void attach(AttnFeature* f) { feat_ = f; }

  // The owner wallet's signature check of enrolment statements (tests may replace it
  // before first use).
  attnact::SignatureCheckFn CheckSignature = attnact::WalletSignatureCheck;
  // The security alert of a new approver (kind, text, key id); absent: none.
  std::function<void(std::string_view kind, std::string_view text, std::string_view kid)> SecAlert;

  const std::shared_ptr<AttnApprovers>& store() const { return store_; }

  // Operation 0x20 of a client; body is the payload after the byte. Sends one reply.
  std::string handleAppr(Client& c, const FrameRef& body);
  // One request of the owner; connWallet is the asking connection's wallet.
  ApprRes apprOp(Manager& m, const std::string& owner, const std::string& connWallet, const std::string& label,
                 const ApprReq& req);
  // Phone approvals are available now.
  bool apprOnLocked() const;
  // The owner wallet approvers are bound to: the report key's wallet ("" without one).
  std::string attnOwnerLocked() const;

  // A signed decision from a notification; called without the manager's lock.
  AttnPhoneResult AttnPhoneAction(Manager& m, std::string_view blob);

  // The report items of the owner's inbox (as AttnFeature::AttnSnapshot) with the one
  // item offered for a signed decision marked; takes the lock.
  std::vector<AttnReportItem> AttnSnapshot(Manager& m);
  // Marks "act", "tool" and "ad" on the report entry of the most recent item that has an
  // action code, while phone approvals are available; report is in the items' order.
  void apprOfferReportLocked(const std::vector<AttnItem>& items, std::vector<AttnReportFields>& report) const;

  // The attention state, name and inbox item of a session id: a live terminal session
  // (its name), or the first external session the inbox shows with that id ("ext", its
  // item as the inbox builds it); lock held.
  struct TargetOf {
    attnSess* a = nullptr;
    std::string name;
    AttnItem item;
  };
  std::optional<TargetOf> attnTargetLocked(Manager& m, std::uint32_t sid);

 private:
  base::SysTime now() const;
  bool spendNonce(std::string_view nonce, base::SysTime now);

  std::shared_ptr<AttnApprovers> store_;
  AttnFeature* feat_ = nullptr;
  std::mutex mu_;  // guards nonces_
  std::map<std::string, base::SysTime> nonces_;
  attnact::NonceSet replay_;
};

}  // namespace mossgate::termhost
