// Guest sharing: what the host does with a guest's connection once its ticket and invite
// were admitted. The feature serves every frame of guest clients (the guest filter),
// answers whether a guest may type or answer its session's attention request, and ends
// a share (the guest detached from everything and its connection closed through the
// protocol-error path) when its invite expired or was revoked, its session is gone, or
// sharing was switched off; the enforcement runs every second.
//
// Locking: the guest marks and counters live in the feature's part of each client,
// under the manager's lock; functions ending in "Locked" expect it. The share store has
// its own mutex, taken under the manager's lock. A share's end closes the connection
// from a task of its own (Manager::go), because that takes the manager's lock and waits
// for the connection's queue to drain.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/feature.h"
#include "pkg/termhost/share/store.h"

namespace mossgate::termhost {

// A guest connection's marks, kept by the sharing feature.
struct GuestPart {
  bool shareEnded = false;       // set once; the connection is closing
  std::uint64_t refused = 0;     // frames refused here (the data path counts its own)
  std::uint64_t refusedIn = 0;   // bytes of input refused here
  std::uint64_t guestIn = 0;     // input bytes of ended attachments (filled by guestMarksLocked)
  std::int64_t sinceMs = 0;      // connect time, Unix milliseconds
};

// The owner's share page inside the attention frame: request 0x7e, reply 0xFE.
inline constexpr std::uint8_t kAttnOpShare = 0x7e;
inline constexpr std::uint8_t kAttnMarkShare = 0xFE;
inline constexpr std::size_t kSharePageBodyMax = 1024;

struct ShareConfig {
  // The share store; absent: sharing is not configured and every guest is refused.
  std::shared_ptr<ShareStore> Store;
  // The clock of invite expiry; absent: the manager's wall clock.
  std::function<base::SysTime()> Now;
  // Attention is on (the capability "share_attn=1" and the guest attention frames).
  std::function<bool()> AttnOn;
  // The session's agent has an attention request pending ("waiting", "done" or "error"
  // with an attention id): a guest without approve may not type then. Lock held.
  std::function<bool(const Session&)> AttnPending;
};

class ShareFeature final : public FeatureOf<NoPart, GuestPart> {
 public:
  explicit ShareFeature(ShareConfig cfg) : cfg_(std::move(cfg)) {}

  FeatureInfo info() const override;
  std::string serveGuest(Client& c, const FrameRef& f) override;
  std::string guestTypeDeniedLocked(Client& c, Session& s) override;
  void tick(Manager& m) override { ShareEnforce(m); }
  void clientAdmitted(Client& c) override;
  // Idle while no guest is connected; a guest's admission wakes the tick.
  bool tickIdleLocked(const Manager& m) const override;

  // Wires the share page (0x7e) into the attention feature's operations.
  static void install(const std::shared_ptr<ShareFeature>& self, AttnCallouts& co);
  // The share page: list guests, kick one (its whole invite), revoke an invite; the
  // owner only. Takes the lock; always returns an empty word.
  std::string handleShare(Client& c, const FrameRef& f);

  // The manager has a share store and sharing is on.
  bool shareOn() const;
  // Why the guest may not go on ("not_guest", "share_off", "expired", "revoked",
  // "gone"); empty when it may. Lock held.
  std::string guestDeniedLocked(Client& c);
  // Why the guest may not type into session sid ("not_guest", "read_only",
  // "not_attached", "attn_pending", then guestDeniedLocked's word); empty when it may.
  // Lock held.
  std::string guestTypeDeniedLocked(Client& c, std::uint32_t sid);
  // The guest may answer an attention request of session sid with choice: approve and
  // "rw", its own session below 0x40000000, a known choice, and guestDeniedLocked empty.
  // Lock held.
  bool guestMayAnswerLocked(Client& c, std::uint32_t sid, std::string_view choice);
  // Ends the guest's share with reason: marks it, detaches it from every session and
  // closes its connection from a task of its own. False when it had ended already or
  // the connection is closing. Lock held.
  bool shareEndLocked(Client& c, std::string_view reason);
  // Ends every guest of the invite; returns how many ended. Lock held.
  int shareEndInviteLocked(Manager& m, std::string_view inviteID, std::string_view reason);
  // Ends the share of every guest that may not go on; returns how many ended.
  int ShareEnforce(Manager& m);
  int shareEnforceLocked(Manager& m);
  // (guests, guests with this invite): live guest connections with a grant. Lock held.
  std::pair<int, int> ShareGuestCountLocked(const Manager& m, std::string_view inviteID) const;
  // The guest's marks (refused frames and input include those of the data path). Lock held.
  GuestPart guestMarksLocked(const Client& c) const;

 private:
  GuestPart& marks(Client& c);
  base::SysTime now(const Manager& m) const;
  void refuseLocked(Client& c, std::string_view op, std::string_view reason);
  std::string handleGuestAttn(Client& c, const FrameRef& f);
  bool attnOn() const { return cfg_.AttnOn && cfg_.AttnOn(); }
  bool shareOwnerLocked(const Client& c) const;
  base::Json guestRow(Client& g) const;

  const ShareConfig cfg_;
};

}  // namespace mossgate::termhost
