// Folder owner/: what only the owner decides. The enrolled approvers and their phone
// requests, the security settings with their alerts and page, and the grant mode.
// Uses proto, pty, keeper, session, store, access, exec, git and the attention core
// (attn); only the runtime includes it.
//
// The host's security feature in the session manager: the effective security settings,
// the security alerts (the alert log of "attn_security.json", the one "Security" item
// of the owner's inbox and its acknowledgement), the note of wallets that connect, the
// security card and the requests of the owner's security page (attention operation
// 0x60, replies 0xe0).
//
// Locking: the alert state lives under the manager's lock (methods ending in "Locked"
// expect it). The alert log is written after the lock is released, by a task that
// writes the newest text. The page handler takes the lock itself and releases it around
// every call that may block: the configuration's functions (file writes, the device
// store, the audit log), the latch's sign (the baseline keeper) and the power cancel.
// The grant latch's mutex is taken after the manager's lock, never before it.
//
// Ownership: one per manager, shared by the runtime and the attention callouts; it is
// attached to the attention feature after that is built and outlives every call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/attnbase/baseline.h"
#include "pkg/base/bytes.h"
#include "pkg/base/json.h"
#include "pkg/termhost/access/cli.h"
#include "pkg/termhost/access/devices.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/inbox.h"
#include "pkg/termhost/exec/grant.h"
#include "pkg/termhost/exec/jobs.h"
#include "pkg/termhost/exec/power.h"
#include "pkg/termhost/exec/sec_alerts.h"
#include "pkg/termhost/session/feature.h"

namespace mossgate::termhost {

inline constexpr std::uint8_t kAttnOpSec = 0x60;
inline constexpr std::uint8_t kAttnMarkSec = 0xe0;
inline constexpr std::size_t kSecReqMax = 2048;
inline constexpr std::size_t kSecResMax = 65518;  // the reply's JSON and its leading byte
inline constexpr int kSecAuditRowsMax = 200;
inline constexpr std::uint32_t kSecItemSid = 0xFFFFFF08;

// The pairing fingerprint of the standard base64 text of the host's public key.
std::string HostFingerprint(base::ByteView publicKey);

// One background job as the security card shows it.
struct AttnSecJob {
  std::string Id, Cmd, Name, Deleg, State;
  std::int64_t Started = 0, Ended = 0;
  std::optional<int> ExitCode;
  base::Json toJson() const;
};

struct AttnSecConfig {
  std::shared_ptr<DeviceStore> Devices;                     // may be null
  std::function<attnbase::AttnSecSettings()> Settings;      // the reader's Get
  std::string Fingerprint;                                  // HostFingerprint of the host key
  std::string Dir;                                          // the state directory
  // The last n rows of the session audit log as stored JSON texts, oldest first; absent:
  // no audit log.
  std::function<std::expected<std::vector<std::string>, std::string>(std::size_t n)> Log;
  std::function<std::vector<AttnSecCliKey>()> CliKeys;
  std::function<std::expected<void, std::string>(std::string_view deleg, bool block)> BlockCli;
  std::function<std::expected<void, std::string>()> ExecApprovalOff;
  // Each writes its key of "attn.json" and makes the settings reader read it again.
  std::function<std::expected<void, std::string>(bool on)> SetCliInbox, SetCliGui, SetCodeTermRO;
  std::function<std::expected<void, std::string>(std::string_view mode)> SetMcpMode;

  // The rest of the host.
  std::shared_ptr<GrantTable> Grants;   // the grants and the latch; may be null
  // The pending power countdown of an exec power command (lock held; until zero when
  // none) and its clearing; absent: none.
  std::function<ExecPowerState(Manager&)> PowerLocked;
  std::function<void(Manager&)> PowerClearLocked;
  // Background jobs of command-line keys (lock held); absent: the host runs none.
  std::function<std::vector<AttnSecJob>(Manager&)> JobsLocked;
  std::function<bool(Manager&, std::string_view id)> JobStopLocked;
  // Cancels the host's own power countdown: (gone, error). Absent: powerCancelOwn.
  std::function<std::expected<bool, std::string>(const PowerMark&)> PowerCancel;
};

// The part of a client: when it connected (Unix milliseconds).
struct secClient {
  std::int64_t since = 0;
};

// What the card needs that is read outside the lock.
struct secCardInputs {
  std::optional<DeviceStore::Listing> devices;
  std::vector<AttnSecCliKey> cli;
  bool cliConfigured = false;
};

// A request of the security page.
struct AttnSecReq {
  std::int64_t v = 0;
  std::string req, name, op, id, attn, sig;
  bool force = false;
  std::uint64_t client = 0;
  std::int64_t n = 0, ts = 0;
};
// Decodes the body after the 0x60 byte: nullopt when it is not a JSON object whose
// members have their types; the caller checks the version and request id.
std::optional<AttnSecReq> decodeSecReq(std::string_view body);

// Whether a connected client belongs to the controller device k.
bool clientMatchesDevice(std::string_view k, const Actor& a);

class AttnSec final : public FeatureOf<NoPart, secClient> {
 public:
  explicit AttnSec(AttnSecConfig cfg);
  AttnSec(const AttnSec&) = delete;
  AttnSec& operator=(const AttnSec&) = delete;

  // Adds the 0x60 handler and the security item to the attention callouts.
  static void install(const std::shared_ptr<AttnSec>& self, AttnCallouts& co);
  // The feature built with those callouts (null: attention is not configured).
  void attach(AttnFeature* f) { feat_ = f; }

  const AttnSecConfig& config() const { return cfg_; }

  // The effective settings: "attn.json" clipped to the latched baseline.
  attnbase::AttnSecSettings secSettings(Manager& m);

  // Alerts.
  void SecRaise(Manager& m, std::string_view what, std::string_view name, std::string_view ref);
  void secRaiseLocked(Manager& m, std::string_view what, std::string_view name, std::string_view ref);
  void secNoteWallet(Manager& m, const Actor& a);
  std::vector<AttnItem> secItemsLocked(Manager& m);
  // "" when acknowledged, else "gone".
  std::string secAckLocked(Manager& m, std::string_view id);
  const SecAlertLog& alertsLocked() const { return log_; }

  // The security card for client c.
  base::Json secInfoLocked(Manager& m, Client& c, const secCardInputs& in);

  // Operation 0x60 (the whole payload, first byte included): one reply.
  std::string handleAttnSec(Client& c, const FrameRef& f);

  // Feature.
  FeatureInfo info() const override;
  void clientAdmitted(Client& c) override;

 private:
  bool gateLocked(Manager& m);
  base::SysTime now() const;
  void saveLocked(Manager& m);
  void changedLocked(Manager& m);
  void latchSet(Manager& m, const std::function<void(attnbase::AttnSecSettings&)>& edit);
  std::pair<std::string, bool> deviceOp(std::unique_lock<ManagerLock>& lk, Client& c, const AttnSecReq& r);
  void postSecRes(Client& c, base::Json res);

  AttnSecConfig cfg_;
  AttnFeature* feat_ = nullptr;
  // Under the manager's lock.
  SecAlertLog log_;
  std::uint64_t gen_ = 0;
  // The alert log's writer: the generation written last.
  std::mutex saveMu_;
  std::uint64_t saved_ = 0;
};

}  // namespace mossgate::termhost
