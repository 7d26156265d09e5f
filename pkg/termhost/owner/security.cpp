#include "pkg/termhost/owner/security.h"

#include "pkg/base/base64.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/exec/sec_settings.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"
#include "pkg/termpair/termpair.h"

namespace mossgate::termhost {

std::string HostFingerprint(base::ByteView publicKey) {
  return termpair::Fingerprint(base::encodeBase64(publicKey, base::Base64::Std));
}

base::Json AttnSecJob::toJson() const {
  base::Json o = base::Json::object();
  o["id"] = Id;
  o["cmd"] = Cmd;
  o["name"] = Name;
  o["deleg"] = Deleg;
  o["state"] = State;
  o["started"] = Started;
  if (Ended != 0) o["ended"] = Ended;
  if (ExitCode) o["exit_code"] = *ExitCode;
  return o;
}

AttnSec::AttnSec(AttnSecConfig cfg) : cfg_(std::move(cfg)), log_(cfg_.Dir) {
  // Read once, here, so that no file is read under the manager's lock.
  log_.load();
}

void AttnSec::install(const std::shared_ptr<AttnSec>& self, AttnCallouts& co) {
  std::weak_ptr<AttnSec> w = self;
  co.frameOps[kAttnOpSec] = [w](Client& c, const FrameRef& f) -> std::string {
    auto s = w.lock();
    return s ? s->handleAttnSec(c, f) : std::string();
  };
  co.moreItems = [w, prev = std::move(co.moreItems)](Manager& m, Client* c, base::SysTime now) {
    std::vector<AttnItem> items = prev ? prev(m, c, now) : std::vector<AttnItem>{};
    if (auto s = w.lock())
      for (AttnItem& it : s->secItemsLocked(m)) items.push_back(std::move(it));
    return items;
  };
  // Phones offer the security page when the host has security settings.
  co.caps.sec = [w](const Manager&) {
    auto s = w.lock();
    return s && s->cfg_.Settings ? std::string(";attnsec=1") : std::string();
  };
}

FeatureInfo AttnSec::info() const {
  FeatureInfo i;
  i.Name = "sec";
  return i;
}

base::SysTime AttnSec::now() const {
  return feat_ ? feat_->config().now() : base::SysTime(std::chrono::system_clock::now());
}

attnbase::AttnSecSettings AttnSec::secSettings(Manager& m) {
  return secSettingsOf(cfg_.Settings, cfg_.Grants ? &cfg_.Grants->latch() : nullptr,
                       [&m](std::string_view l) { m.audit(l); });
}

bool AttnSec::gateLocked(Manager& m) {
  if (!feat_ || !feat_->config().enabled()) return false;
  return secSettings(m).Security;
}

void AttnSec::changedLocked(Manager& m) {
  if (feat_) feat_->attnChangedLocked(m);
}

void AttnSec::saveLocked(Manager& m) {
  if (log_.dir().empty()) return;
  const std::uint64_t gen = ++gen_;
  std::string text = log_.fileText();
  // The write happens after the lock is released; a later state's write wins.
  auto work = [this, gen, text = std::move(text), dir = log_.dir()] {
    std::lock_guard lk(saveMu_);
    if (gen <= saved_) return;
    saved_ = gen;
    (void)writeSecAlertFile(dir, text);  // a failed write leaves the alert in memory
  };
  if (!m.go("sec_save", work, [] {})) work();
}

void AttnSec::secRaiseLocked(Manager& m, std::string_view what, std::string_view name, std::string_view ref) {
  if (!gateLocked(m)) return;
  log_.raise(what, name, ref, base::unixMillis(now()), [] { return newAttnID(); });
  saveLocked(m);
  m.audit(AuditLine("sec_alert").word("what", secClean(what, kSecWhatMax)).text("ref", secClean(ref, kSecRefMax)).str());
  changedLocked(m);
}

void AttnSec::SecRaise(Manager& m, std::string_view what, std::string_view name, std::string_view ref) {
  std::lock_guard lk(m.mu());
  secRaiseLocked(m, what, name, ref);
}

void AttnSec::secNoteWallet(Manager& m, const Actor& a) {
  if (a.Cli() || a.Wallet.empty()) return;
  std::lock_guard lk(m.mu());
  if (!gateLocked(m)) return;
  const std::optional<AttnKeyInfo> k = feat_->callouts().reportKey ? feat_->callouts().reportKey() : std::nullopt;
  const std::string owner = k ? k->Wallet : std::string();
  if (owner.empty() || keepOwner(owner, a.Wallet)) return;
  if (!log_.noteWallet(a.Wallet)) return;
  secRaiseLocked(m, "wallet", "", shortWallet(a.Wallet));
}

void AttnSec::clientAdmitted(Client& c) {
  Manager& m = c.manager();
  {
    std::lock_guard lk(m.mu());
    makePart(c).since = base::unixMillis(now());
  }
  secNoteWallet(m, c.actor());
}

std::vector<AttnItem> AttnSec::secItemsLocked(Manager& m) {
  if (!feat_ || !secSettings(m).Security) return {};
  if (log_.alertID().empty() || log_.events().empty()) return {};
  AttnItem it;
  it.Sid = kSecItemSid;
  it.Name = "Security";
  it.State = "waiting";
  it.Kind = "security";
  it.Src = "host";
  it.Ext = true;
  it.Attn = log_.alertID();
  it.Since = log_.since();
  base::Json evs = base::Json::array();
  for (const auto& e : log_.events()) evs.push_back(e.toJson());
  it.Sec = base::Json{{"events", evs}};
  return {it};
}

std::string AttnSec::secAckLocked(Manager& m, std::string_view id) {
  if (!log_.ack(id)) return "gone";
  saveLocked(m);
  changedLocked(m);
  return {};
}

}  // namespace mossgate::termhost
