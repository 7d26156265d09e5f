// The requests of the owner's security page (attention operation 0x60).
#include <algorithm>

#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/owner/security.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"
#include "pkg/termticket/ticket.h"

namespace mossgate::termhost {

namespace {

bool lowerHex(std::string_view s, std::size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool anyHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// Members of the request by type; false when one has another type.
bool getStr(const base::Json& o, std::string_view k, std::string& out) {
  const base::Json* v = base::member(o, k);
  if (!v || v->is_null()) return true;
  if (!v->is_string()) return false;
  out = v->get<std::string>();
  return true;
}
bool getInt(const base::Json& o, std::string_view k, std::int64_t& out) {
  const base::Json* v = base::member(o, k);
  if (!v || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    if (v->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(v->get<std::uint64_t>());
    return true;
  }
  if (!v->is_number_integer()) return false;
  out = v->get<std::int64_t>();
  return true;
}
bool getUint(const base::Json& o, std::string_view k, std::uint64_t& out) {
  const base::Json* v = base::member(o, k);
  if (!v || v->is_null()) return true;
  if (!v->is_number_unsigned()) return false;
  out = v->get<std::uint64_t>();
  return true;
}
bool getBool(const base::Json& o, std::string_view k, bool& out) {
  const base::Json* v = base::member(o, k);
  if (!v || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  out = v->get<bool>();
  return true;
}

bool knownOp(std::string_view op) {
  static const std::vector<std::string_view> ops = {
      "ack",          "info",          "kick",          "audit",           "block",          "unblock",
      "exec_off",     "job_stop",      "mcp_mode",      "base_sign",       "grant_stop",     "cli_gui_on",
      "cli_gui_off",  "cli_inbox_on",  "cli_inbox_off", "code_term_ro_on", "code_term_ro_off", "dev_rename",
      "dev_revoke",   "dev_approve",   "dev_strict_on", "dev_strict_off",  "power_cancel"};
  return std::find(ops.begin(), ops.end(), op) != ops.end();
}

}  // namespace

std::optional<AttnSecReq> decodeSecReq(std::string_view body) {
  auto j = base::parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  AttnSecReq r;
  if (!getInt(*j, "v", r.v) || !getStr(*j, "req", r.req) || !getStr(*j, "name", r.name) ||
      !getBool(*j, "force", r.force) || !getStr(*j, "op", r.op) || !getStr(*j, "id", r.id) ||
      !getUint(*j, "client", r.client) || !getStr(*j, "attn", r.attn) || !getInt(*j, "n", r.n) ||
      !getStr(*j, "sig", r.sig) || !getInt(*j, "ts", r.ts))
    return std::nullopt;
  return r;
}

bool clientMatchesDevice(std::string_view k, const Actor& a) {
  if (a.Guest()) return a.Share && k == grantKID(kGrantGuest, a.Share->InviteID);
  if (a.Cli()) return !a.Code && k == grantKID(kGrantCli, a.DelegID);
  return !a.DeviceKID.empty() && a.DeviceKID == k;
}

void AttnSec::postSecRes(Client& c, base::Json res) {
  res["v"] = 1;
  std::string text = base::marshalJSON(res);
  while (text.size() + 1 > kSecResMax && res.contains("rows") && !res["rows"].empty()) {
    base::Json& rows = res["rows"];
    const std::size_t keep = rows.size() * 3 / 4;
    base::Json cut = base::Json::array();
    for (std::size_t i = 0; i < keep; ++i) cut.push_back(rows[i]);
    if (cut.empty()) res.erase("rows");
    else rows = std::move(cut);
    text = base::marshalJSON(res);
  }
  c.post(kFrameAttn, 0, 0, 0, attnMarked(kAttnMarkSec, text));
  c.wakeLocked();
}

void AttnSec::latchSet(Manager& m, const std::function<void(attnbase::AttnSecSettings&)>& edit) {
  if (!cfg_.Grants) return;
  grantLatch& l = cfg_.Grants->latch();
  l.set(edit);
  // The keeper is asked from a task of its own, never under the manager's lock.
  if (l.refreshDue()) m.go("sec_latch", [g = cfg_.Grants] { g->latch().refresh(); }, [] {});
}

std::pair<std::string, bool> AttnSec::deviceOp(std::unique_lock<ManagerLock>& lk, Client& c, const AttnSecReq& r) {
  Manager& m = c.manager();
  const std::shared_ptr<DeviceStore> st = cfg_.Devices;
  if (!st) return {"unavailable", false};
  if (c.actor().ReadOnly) return {"not_permitted", false};
  const bool strictOp = r.op == "dev_strict_on" || r.op == "dev_strict_off";
  if (!strictOp && !lowerHex(r.id, 16)) return {"bad_request", false};
  const std::string own = c.actor().DeviceKID;
  if (r.op == "dev_revoke" && r.id == own) return {"self", false};
  std::expected<bool, std::string> found = true;
  std::string word;
  lk.unlock();
  if ((r.op == "dev_approve" || r.op == "dev_strict_on") && (own.empty() || !st->Allowed(own).empty())) {
    word = "not_registered";
  } else if (r.op == "dev_rename") {
    found = st->Rename(r.id, r.name);
  } else if (r.op == "dev_revoke") {
    found = st->Revoke(r.id);
  } else if (r.op == "dev_approve") {
    found = st->Approve(r.id);
  } else {
    auto s = st->SetStrict(r.op == "dev_strict_on", r.force);
    if (!s) word = s.error() == kErrFewDevices ? "few_devices" : "failed";
  }
  lk.lock();
  if (!word.empty()) return {word, false};
  if (!found) return {"failed", false};
  if (!*found) return {"gone", false};
  if (r.op == "dev_revoke") {
    std::vector<std::shared_ptr<Client>> ends;
    for (const auto& [id, mc] : m.clientsLocked()) {
      if (!mc || mc.get() == static_cast<ManagedClient*>(&c) || mc->closingLocked() || mc->doneLocked()) continue;
      if (!clientMatchesDevice(r.id, mc->actor())) continue;
      if (auto cl = std::dynamic_pointer_cast<Client>(mc)) ends.push_back(std::move(cl));
    }
    for (auto& cl : ends) m.go("sec_dev_revoke", [cl] { cl->ProtocolError("device_revoked"); }, [] {});
  }
  return {"", true};
}

std::string AttnSec::handleAttnSec(Client& c, const FrameRef& f) {
  Manager& m = c.manager();
  std::optional<AttnSecReq> req;
  const base::ByteView body = f.Payload.empty() ? f.Payload : f.Payload.subspan(1);
  if (body.size() <= kSecReqMax) req = decodeSecReq(base::asText(body));
  const bool bad = !req || req->v != 1 || !lowerHex(req->req, 16);

  std::unique_lock<ManagerLock> lk(m.mu());
  if (!feat_ || !feat_->config().enabled() || f.Session != 0) {
    c.postError(f.Seq, kErrPayload, kAttnErr);
    return {};
  }
  base::Json res = base::Json::object();
  res["v"] = 1;
  res["req"] = req ? req->req : std::string();
  res["op"] = req ? req->op : std::string();
  res["ok"] = false;
  auto answer = [&](std::string_view err) {
    if (err.empty()) res["ok"] = true;
    else res["err"] = std::string(err);
    if (!c.closingLocked() && !c.doneLocked()) postSecRes(c, std::move(res));
    return std::string();
  };
  if (bad) return answer("bad_request");
  const AttnSecReq& r = *req;
  const std::string label = c.label();
  if (!feat_->attnOwnerCtlLocked(c)) {
    m.audit(AuditLine("sec_refused")
                .word("client", label)
                .fields(c.actor().AuditFields())
                .text("op", secClean(r.op, 16))
                .word("reason", "not_permitted")
                .str());
    return answer("not_permitted");
  }
  if (!knownOp(r.op)) return answer("bad_request");

  // Runs fn without the manager's lock.
  auto unlocked = [&](auto&& fn) {
    lk.unlock();
    auto out = fn();
    lk.lock();
    return out;
  };
  auto onOff = [&](const std::function<std::expected<void, std::string>(bool)>& set, bool on,
                   const std::function<void(attnbase::AttnSecSettings&)>& base,
                   std::string_view event) -> std::string {
    if (!set) return "bad_request";
    if (!unlocked([&] { return set(on); })) return "failed";
    if (base) latchSet(m, base);
    m.audit(AuditLine(event).word("client", label).word("op", r.op).str());
    return {};
  };

  const std::string& op = r.op;
  if (op == "ack") {
    const std::string w = secAckLocked(m, r.attn);
    if (w.empty()) m.audit(AuditLine("sec_ack").word("client", label).str());
    return answer(w);
  }
  if (op == "info") {
    secCardInputs in;
    lk.unlock();
    if (cfg_.Devices) in.devices = cfg_.Devices->List();
    if (cfg_.CliKeys) in.cli = cfg_.CliKeys();
    lk.lock();
    res["info"] = secInfoLocked(m, c, in);
    return answer("");
  }
  if (op == "kick") {
    ManagedClientPtr t = m.clientLocked(r.client);
    if (!t || t->closingLocked() || t->doneLocked()) return answer("gone");
    if (t.get() == static_cast<ManagedClient*>(&c)) return answer("self");
    auto tc = std::dynamic_pointer_cast<Client>(t);
    if (!tc) return answer("gone");
    m.audit(AuditLine("sec_kick").word("client", label).word("target", tc->label()).fields(t->actor().AuditFields()).str());
    m.go("sec_kick", [tc] { tc->ProtocolError("kicked"); }, [] {});
    return answer("");
  }
  if (op == "audit") {
    if (!cfg_.Log || !secSettings(m).Security) return answer("off");
    const std::size_t n = r.n >= 1 && r.n <= kSecAuditRowsMax ? static_cast<std::size_t>(r.n) : kSecAuditRowsMax;
    auto rows = unlocked([&] { return cfg_.Log(n); });
    if (!rows) return answer("failed");
    base::Json out = base::Json::array();
    for (const auto& t : *rows)
      if (auto j = base::parseJSON(t)) out.push_back(*j);
    if (!out.empty()) res["rows"] = out;
    return answer("");
  }
  if (op == "block" || op == "unblock") {
    if (!cfg_.BlockCli || !termticket::ValidDelegID(r.id)) return answer("bad_request");
    if (op == "unblock") {
      auto keys = cfg_.CliKeys ? unlocked([&] { return cfg_.CliKeys(); }) : std::vector<AttnSecCliKey>{};
      if (std::none_of(keys.begin(), keys.end(), [&](const AttnSecCliKey& k) { return k.ID == r.id; }))
        return answer("unknown_key");
    }
    if (!unlocked([&] { return cfg_.BlockCli(r.id, op == "block"); })) return answer("failed");
    m.audit(AuditLine("sec_" + op).word("client", label).word("deleg", r.id.substr(0, 8)).str());
    return answer("");
  }
  if (op == "exec_off") {
    if (!cfg_.ExecApprovalOff) return answer("bad_request");
    if (!unlocked([&] { return cfg_.ExecApprovalOff(); })) return answer("failed");
    latchSet(m, [](attnbase::AttnSecSettings& b) { b.ExecApproval = false; });
    m.audit(AuditLine("sec_exec_off").word("client", label).str());
    return answer("");
  }
  if (op == "job_stop") {
    if (!cfg_.JobStopLocked || !cfg_.JobStopLocked(m, r.id)) return answer("gone");
    m.audit(AuditLine("job_stop").word("id", r.id).word("client", label).word("by", "owner").str());
    return answer("");
  }
  if (op == "mcp_mode") {
    if (!cfg_.SetMcpMode || (r.id != "strict" && r.id != "normal" && r.id != "trust")) return answer("bad_request");
    if (!unlocked([&] { return cfg_.SetMcpMode(r.id); })) return answer("failed");
    latchSet(m, [mode = r.id](attnbase::AttnSecSettings& b) { b.McpMode = mode; });
    if (cfg_.Grants) cfg_.Grants->modeChangedLocked(m);
    m.audit(AuditLine("sec_mcp_mode").word("client", label).word("mode", r.id).str());
    return answer("");
  }
  if (op == "base_sign") {
    const bool sigOK = r.sig.size() == 132 && r.sig.starts_with("0x") && anyHex(std::string_view(r.sig).substr(2));
    if (!sigOK || r.ts <= 0 || r.id.size() != 64) return answer("bad_request");
    if (!cfg_.Grants) return answer("gone");
    std::string w = unlocked([&] { return cfg_.Grants->latch().sign(r.id, r.sig, r.ts); });
    if (!w.empty()) return answer(w);
    m.audit(AuditLine("sec_base_signed").word("client", label).word("base", r.id.substr(0, 12)).str());
    return answer("");
  }
  if (op == "grant_stop") {
    if (!cfg_.Grants || !cfg_.Grants->stopLocked(m, r.id)) return answer("gone");
    m.audit(AuditLine("sec_grant_stop").word("client", label).word("id", secClean(r.id, 16)).str());
    return answer("");
  }
  if (op == "cli_gui_on" || op == "cli_gui_off") {
    const bool on = op == "cli_gui_on";
    return answer(onOff(cfg_.SetCliGui, on, [on](attnbase::AttnSecSettings& b) { b.CliGui = on; }, "sec_cli_gui"));
  }
  if (op == "cli_inbox_on" || op == "cli_inbox_off") {
    const bool on = op == "cli_inbox_on";
    return answer(
        onOff(cfg_.SetCliInbox, on, [on](attnbase::AttnSecSettings& b) { b.CliInbox = on; }, "sec_cli_inbox"));
  }
  if (op == "code_term_ro_on" || op == "code_term_ro_off")
    return answer(onOff(cfg_.SetCodeTermRO, op == "code_term_ro_on", nullptr, "sec_code_term_ro"));
  if (op.starts_with("dev_")) {
    auto [w, ok] = deviceOp(lk, c, r);
    if (ok) {
      AuditLine l("sec_" + op);
      l.word("client", label);
      if (lowerHex(r.id.substr(0, std::min<std::size_t>(r.id.size(), 8)), std::min<std::size_t>(r.id.size(), 8)))
        l.word("dev", r.id.substr(0, 8));
      else
        l.text("dev", r.id.substr(0, 8));
      m.audit(l.str());
    }
    return answer(w);
  }
  // power_cancel
  if (!cfg_.PowerLocked) return answer("gone");
  const ExecPowerState p = cfg_.PowerLocked(m);
  if (p.until == base::SysTime{} || !(p.until > now())) return answer("gone");
  const PowerMark mark = p.mark;
  auto cancel = cfg_.PowerCancel ? cfg_.PowerCancel : [](const PowerMark& mk) { return powerCancelOwn(mk); };
  auto out = unlocked([&] { return cancel(mark); });
  if (!out) {
    AuditLine l("exec_power_cancel_failed");
    l.word("client", label);
    if (out.error() == kPowerOwnUnknown) l.word("reason", "not_ours");
    m.audit(l.str());
    return answer("failed");
  }
  if (cfg_.PowerClearLocked) cfg_.PowerClearLocked(m);
  if (*out) {
    m.audit(AuditLine("exec_power_cancel_gone").word("client", label).str());
    return answer("gone");
  }
  m.audit(AuditLine("exec_power_cancelled").word("client", label).str());
  return answer("");
}

}  // namespace mossgate::termhost
