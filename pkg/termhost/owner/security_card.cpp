// The security card: what the owner's phone shows on its security page.
#include "pkg/termhost/owner/security.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {

base::Json AttnSec::secInfoLocked(Manager& m, Client& c, const secCardInputs& in) {
  const attnbase::AttnSecSettings s = secSettings(m);
  base::Json o = base::Json::object();
  o["fp"] = cfg_.Fingerprint;
  o["security"] = s.Security;
  o["exec_approval"] = s.ExecApproval;
  base::Json allow = base::Json::array();
  for (const auto& p : s.ExecAllow) allow.push_back(p);
  o["exec_allow"] = allow;
  o["cli_inbox"] = s.CliInbox;
  o["cli_gui"] = s.CliGui;
  o["code_term_ro"] = s.CodeTermRO;
  if (cfg_.Devices && in.devices) {
    if (!in.devices->records.empty()) {
      base::Json d = base::Json::array();
      for (const auto& r : in.devices->records) d.push_back(encodeDeviceRecord(r));
      o["devices"] = d;
    }
    if (in.devices->strict) o["dev_strict"] = true;
    if (!c.actor().DeviceKID.empty()) o["dev_you"] = c.actor().DeviceKID;
  }
  base::Json cli = base::Json::array();
  if (cfg_.CliKeys)
    for (const auto& k : in.cli) cli.push_back(k.toJSON());
  o["cli"] = cli;

  base::Json clients = base::Json::array();
  for (const auto& [id, mc] : m.clientsLocked()) {  // ascending ids
    if (!mc || mc->closingLocked() || mc->doneLocked()) continue;
    const Actor& a = mc->actor();
    base::Json e = base::Json::object();
    e["id"] = id;
    if (a.Cli()) {
      e["kind"] = "cli";
      if (auto n = secClean(a.Name, 32); !n.empty()) e["name"] = n;
      if (!a.KeyID.empty()) e["key"] = a.KeyID.substr(0, 8);
    } else if (a.Guest()) {
      e["kind"] = "guest";
      if (!a.Wallet.empty()) e["wallet"] = shortWallet(a.Wallet);
    } else {
      if (!a.Wallet.empty() && !a.DeviceKID.empty()) e["dev"] = a.DeviceKID;
      e["kind"] = "wallet";
      if (!a.Wallet.empty()) e["wallet"] = shortWallet(a.Wallet);
    }
    const secClient* p = part(*mc);
    e["since"] = p ? p->since : 0;
    if (mc.get() == static_cast<ManagedClient*>(&c)) e["you"] = true;
    clients.push_back(e);
  }
  o["clients"] = clients;

  base::Json events = base::Json::array();
  if (s.Security)
    for (const auto& e : log_.events()) events.push_back(e.toJson());
  o["events"] = events;

  if (cfg_.PowerLocked) {
    const ExecPowerState p = cfg_.PowerLocked(m);
    if (p.until != base::SysTime{} && p.until > now()) o["power_until"] = base::unixMillis(p.until);
  }
  if (cfg_.JobsLocked) {
    base::Json jobs = base::Json::array();
    for (const auto& j : cfg_.JobsLocked(m)) jobs.push_back(j.toJson());
    if (!jobs.empty()) o["jobs"] = jobs;
  }
  o["mcp_mode"] = grantBaseMode(s.McpMode);
  if (cfg_.Grants) {
    base::Json gs = base::Json::array();
    for (const auto& g : cfg_.Grants->infoLocked(m)) gs.push_back(attnSecGrantJSON(g));
    if (!gs.empty()) o["grants"] = gs;
    grantLatch& l = cfg_.Grants->latch();
    if (l.noticed()) o["settings_loosened"] = true;
    if (const std::optional<latchPending> pend = l.pending()) {
      o["base_unsigned"] = pend->hash;
      o["base_nonce"] = pend->nonce;
      o["base_sid"] = pend->user;
      o["base_pending"] = attnbase::attnSecToJSON(pend->base);
      o["base_stored"] = attnbase::attnSecToJSON(pend->stored);
      o["base_changes"] = attnbase::BaseChanges(pend->base, pend->stored);
      o["base_pending_json"] = attnbase::BaseCanonical(pend->base);
    }
  }
  return o;
}

}  // namespace mossgate::termhost
