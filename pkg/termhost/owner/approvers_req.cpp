#include "pkg/termhost/owner/approvers_req.h"


#include "pkg/attnact/keys.h"
#include "pkg/attnact/offer.h"
#include "pkg/attnact/reasons.h"
#include "pkg/attnact/verify.h"
#include "pkg/base/base64.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/proto/proto.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termhost/session/sessions.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termhost {

namespace {

using base::Json;

std::int64_t unixSec(base::SysTime t) { return base::unixMillis(t) / 1000; }

bool kidForm(std::string_view k) {
  if (k.size() != 16) return false;
  for (char c : k)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace

std::optional<ApprReq> decodeApprReq(std::string_view body) {
  auto j = base::parseJSON(body);
  if (!j || !j->is_object()) return std::nullopt;
  // Read like every other request: an exact key first, else one that differs in case;
  // unknown keys ignored; a member of the wrong type refuses the request.
  ApprReq r;
  base::ObjectReader rd(*j);
  rd.get("op", r.op)
      .get("pub", r.pub)
      .get("name", r.name)
      .get("platform", r.platform)
      .get("nonce", r.nonce)
      .get("sig", r.sig)
      .get("kid", r.kid)
      .get("issued", r.issued)
      .get("attest", r.attest);
  if (!rd.ok()) return std::nullopt;
  return r;
}

std::string ApprRes::json() const {
  Json o = Json::object();
  o["op"] = op;
  if (ok) o["ok"] = true;
  if (!err.empty()) o["err"] = err;
  if (!kid.empty()) o["kid"] = kid;
  if (!nonce.empty()) o["nonce"] = nonce;
  if (issued != 0) o["issued"] = issued;
  if (!device.empty()) o["device"] = device;
  if (!wallet.empty()) o["wallet"] = wallet;
  if (hasList) {
    Json list = Json::array();
    for (const ApprInfo& a : approvers) list.push_back(a.toJson());
    o["approvers"] = std::move(list);
  }
  return base::marshalJSON(o);
}

void AttnApprovals::install(const std::shared_ptr<AttnApprovals>& self, AttnCallouts& co) {
  std::weak_ptr<AttnApprovals> w = self;
  co.frameOps[kAttnOpAppr] = [w](Client& c, const FrameRef& f) -> std::string {
    auto s = w.lock();
    if (!s) return {};
    return s->handleAppr(c, f);
  };
  co.caps.appr = [w](const Manager&) {
    auto s = w.lock();
    return s && s->apprOnLocked() ? std::string(";attnappr=1") : std::string();
  };
}

base::SysTime AttnApprovals::now() const {
  return feat_ ? feat_->config().now() : base::SysTime(std::chrono::system_clock::now());
}

std::string AttnApprovals::attnOwnerLocked() const {
  if (!feat_ || !feat_->callouts().reportKey) return {};
  const std::optional<AttnKeyInfo> k = feat_->callouts().reportKey();
  return k ? normWallet(k->Wallet) : std::string();
}

bool AttnApprovals::apprOnLocked() const {
  if (!feat_ || !store_) return false;
  const AttnConfig& cfg = feat_->config();
  if (!cfg.enabled() || !cfg.PhoneActions || !feat_->callouts().reportKey) return false;
  if (!cfg.PhoneActions()) return false;
  return !attnOwnerLocked().empty();
}

bool AttnApprovals::spendNonce(std::string_view nonce, base::SysTime at) {
  std::lock_guard lk(mu_);
  auto it = nonces_.find(std::string(nonce));
  if (it == nonces_.end()) return false;
  const bool ok = at < it->second;
  nonces_.erase(it);
  return ok;
}

std::string AttnApprovals::handleAppr(Client& c, const FrameRef& body) {
  Manager& m = c.manager();
  std::string owner, label, connWallet, auditFields;
  bool permitted = false;
  {
    std::lock_guard lk(m.mu());
    owner = attnOwnerLocked();
    permitted = !owner.empty() && store_ && feat_ && feat_->attnOwnerCtlLocked(c);
    label = c.label();
    connWallet = c.actor().Wallet;
    auditFields = c.actor().AuditFields();
  }
  ApprRes res;
  std::optional<ApprReq> req;
  if (body.Payload.size() < kApprReqMax) req = decodeApprReq(base::asText(body.Payload));
  if (!req) {
    res.err = "bad_request";
  } else if (!permitted) {
    res.op = req->op;
    res.err = "not_permitted";
    m.audit(AuditLine("attn_appr_refused").word("client", label).fields(auditFields).word("reason", "not_permitted")
                .str());
  } else {
    res = apprOp(m, owner, connWallet, label, *req);
  }
  base::Bytes payload = attnMarked(kAttnMarkAppr, res.json());
  std::lock_guard lk(m.mu());
  c.post(kFrameAttn, 0, 0, 0, std::move(payload));
  return {};
}

ApprRes AttnApprovals::apprOp(Manager& m, const std::string& owner, const std::string& connWallet,
                              const std::string& label, const ApprReq& req) {
  const base::SysTime at = now();
  ApprRes res;
  res.op = req.op;
  auto fail = [&](std::string_view err) {
    res.err = std::string(err);
    return res;
  };
  auto on = [&] {
    std::lock_guard lk(m.mu());
    return apprOnLocked();
  };
  auto refusedEnrol = [&](std::string_view word) {
    m.audit(AuditLine("attn_approver_refused").word("client", label).word("reason", word).str());
    return fail(word);
  };

  if (req.op == "nonce") {
    if (!on()) return fail("off");
    const std::string id = newAttnID();
    {
      std::lock_guard lk(mu_);
      std::erase_if(nonces_, [&](const auto& kv) { return !(kv.second > at); });
      if (nonces_.size() >= kApprNoncesMax) return fail("busy");
      nonces_[id] = at + std::chrono::seconds(kApprNonceLife);
    }
    res.nonce = id;
    res.issued = unixSec(at);
    res.device = feat_->config().DeviceID;
    res.wallet = owner;
    return res;
  }
  if (req.op == "enroll") {
    // Every refusal of an enrolment is audited with the client's label.
    if (!on()) return refusedEnrol("off");
    auto pub = base::decodeBase64Strict(req.pub, base::Base64::RawURL);
    if (!pub) return refusedEnrol("bad_request");
    attnact::Enrolment e{feat_->config().DeviceID, connWallet, *pub, req.name, req.platform, req.nonce, req.issued};
    auto v = attnact::VerifyEnrolment(
        req.sig, feat_->config().DeviceID, owner, [&](std::string_view n) { return spendNonce(n, at); },
        CheckSignature, e, at);
    if (!v) return refusedEnrol(v.error() == attnact::kBadFormat ? "bad_request" : v.error());
    attnact::Approver a;
    a.Kid = attnact::KeyID(*pub);
    a.Pub = *pub;
    a.Name = req.name;
    a.Platform = req.platform;
    a.Wallet = owner;
    auto added = store_->AddIf(owner, req.attest, [&] {
      std::lock_guard lk(m.mu());
      return termticket::WalletEquals(attnOwnerLocked(), owner) && apprOnLocked();
    }, a);
    if (!added) {
      const std::string& e2 = added.error();
      return refusedEnrol(e2 == kErrApprFull ? "full" : e2 == kErrApprOwnerChanged ? "not_permitted" : "busy");
    }
    m.audit(AuditLine("attn_approver_added")
                .word("kid", a.Kid)
                .word("platform", a.Platform)
                .quoted("name", a.Name, 40)
                .num("attest", req.attest.size())
                .word("client", label)
                .str());
    if (SecAlert) SecAlert("phone", a.Name + " (" + a.Platform + ")", a.Kid);
    res.ok = true;
    res.kid = a.Kid;
    return res;
  }
  if (req.op == "revoke") {
    if (!kidForm(req.kid)) return fail("bad_request");
    bool known = false;
    for (const ApprInfo& i : store_->List(owner)) known = known || i.Kid == req.kid;
    if (!known) return fail("unknown_key");
    auto r = store_->Revoke(req.kid);
    if (!r || !*r) return fail("busy");
    m.audit(AuditLine("attn_approver_revoked").word("kid", req.kid).word("client", label).str());
    res.ok = true;
    res.kid = req.kid;
    return res;
  }
  if (req.op == "list") {
    res.ok = true;
    res.hasList = true;
    res.approvers = store_->List(owner);
    return res;
  }
  return fail("bad_request");
}

// ---- The report's offer ----

namespace {

attnact::ActItem actItemOf(const AttnItem& it) {
  return attnact::ActItem{it.Attn,      it.Kind,      it.Tool,     it.Detail,
                          it.Answerable, it.DetailCut, it.NonAscii, base::fromUnixMillis(it.Since)};
}

}  // namespace

void AttnApprovals::apprOfferReportLocked(const std::vector<AttnItem>& items,
                                          std::vector<AttnReportFields>& report) const {
  if (!apprOnLocked() || items.size() != report.size()) return;
  std::vector<attnact::ActItem> acts;
  acts.reserve(items.size());
  for (const AttnItem& it : items) acts.push_back(actItemOf(it));
  const std::optional<std::size_t> pick = attnact::apprOfferPick(acts);
  if (!pick) return;
  report[*pick].Act = std::string(attnact::apprAct(acts[*pick]));
  report[*pick].Tool = items[*pick].Tool;
  report[*pick].Ad = items[*pick].Detail;
}

std::vector<AttnReportItem> AttnApprovals::AttnSnapshot(Manager& m) {
  std::lock_guard lk(m.mu());
  std::vector<AttnReportItem> out;
  if (!feat_ || !feat_->config().enabled()) return out;
  const std::vector<AttnItem> items = feat_->attnItemsLocked(m, nullptr, feat_->config().now());
  std::vector<AttnReportFields> fields;
  fields.reserve(items.size());
  for (const AttnItem& it : items) fields.push_back(attnReportOf(it));
  apprOfferReportLocked(items, fields);
  for (const AttnReportFields& f : fields) out.push_back(f.toJson());
  return out;
}

// ---- Phone actions ----

std::optional<AttnApprovals::TargetOf> AttnApprovals::attnTargetLocked(Manager& m, std::uint32_t sid) {
  if (!feat_) return std::nullopt;
  if (sid >= kAttnExtSidBase) {
    // An external session (an agent outside the shells, a command or task approval): the
    // first shown one with that id, its item as the inbox builds it.
    const AttnCallouts& co = feat_->callouts();
    if (!co.extTarget || !co.extItems) return std::nullopt;
    attnSess* a = co.extTarget(m, sid).first;
    if (!a) return std::nullopt;
    for (AttnItem& it : co.extItems(m, feat_->config().now())) {
      if (it.Sid != sid) continue;
      TargetOf t;
      t.a = a;
      t.name = "ext";
      t.item = std::move(it);
      t.item.Ext = true;
      return t;
    }
    return std::nullopt;
  }
  SessionPtr s = m.sessionLocked(sid);
  if (!s) return std::nullopt;
  attnSess* a = feat_->stateLocked(*s);
  if (!a || a->exited) return std::nullopt;
  TargetOf t;
  t.a = a;
  t.name = s->name;
  t.item = attnItemOf(*a, sid, s->name, false);
  return t;
}

AttnPhoneResult AttnApprovals::AttnPhoneAction(Manager& m, std::string_view blob) {
  AttnPhoneResult out;
  if (!feat_) return out;
  const std::string device = feat_->config().DeviceID;
  auto parsed = attnact::ParseBlob(blob);
  const bool mine = parsed && parsed->Dec.Device == device;
  if (parsed) out.dec = parsed->Dec;
  out.send = mine;
  const std::string kidHex = out.dec.KidHex();
  std::string owner;
  {
    std::lock_guard lk(m.mu());
    if (!apprOnLocked()) {
      out.reason = "off";
      return out;
    }
    owner = attnOwnerLocked();
  }
  auto refused = [&](std::string_view word) {
    m.audit(AuditLine("attn_phone_refused").word("kid", kidHex).word("reason", word).str());
  };

  bool applied = false;
  attnact::Decision verified;
  std::string reason;
  auto used = store_->Use(owner, [&](const ApproverMap& keys) {
    std::lock_guard lk(m.mu());
    if (!termticket::WalletEquals(attnOwnerLocked(), owner) || !apprOnLocked()) {
      reason = "off";
      return;
    }
    const base::SysTime at = now();
    attnSess* last = nullptr;
    std::string lastName;
    auto lookup = [&](std::string_view kid) -> std::optional<attnact::Approver> {
      auto it = keys.find(std::string(kid));
      if (it == keys.end()) return std::nullopt;
      return it->second;
    };
    auto target = [&](std::uint32_t sid) -> std::optional<attnact::Target> {
      auto t = attnTargetLocked(m, sid);
      last = t ? t->a : nullptr;
      lastName = t ? t->name : std::string();
      if (!t || t->a->attn.empty() ||
          !(t->a->state == kAttnWaiting || t->a->state == kAttnDone || t->a->state == kAttnError))
        return std::nullopt;
      const std::string_view code = attnact::apprAct(actItemOf(t->item));
      attnact::Target tg;
      tg.Sid = sid;
      tg.Attn = t->a->attn;
      tg.Tool = t->a->tool;
      tg.Detail = t->a->detail;
      tg.Answerable = t->a->decide != nullptr;
      tg.Approve = code == attnact::kActApproveDeny;
      tg.Deny = !code.empty();
      tg.TooSoon = !feat_->attnTooSoon(*t->a).empty();
      return tg;
    };
    auto v = attnact::Verify(blob, device, lookup, target, replay_, at);
    if (!v) {
      reason = std::string(v.error());
      refused(reason);
      return;
    }
    if (!last) {  // the item went away between the checks
      reason = std::string(attnact::kStale);
      refused(reason);
      return;
    }
    if (std::string e = feat_->attnTooSoon(*last); !e.empty()) {
      reason = e;
      refused(reason);
      return;
    }
    const bool approve = v->Choice == attnact::kChoiceApprove;
    const std::string label = "phone:" + v->KidHex();
    // A command or task approval records who answered it before its waiter wakes.
    if (v->Sid >= kAttnExtSidBase && feat_->callouts().extAnswered) feat_->callouts().extAnswered(m, v->Sid, label);
    feat_->attnDecideLocked(*last, approve);
    feat_->attnAnswerDoneLocked(m, *last, v->Sid, lastName, label, approve ? "approve" : "deny", 0);
    verified = *v;
    applied = true;
  });
  if (!used) {
    refused(attnact::kBusy);
    out.reason = std::string(attnact::kBusy);
    return out;
  }
  if (!applied) {
    out.reason = reason;
    return out;
  }
  (void)store_->Touch(verified.KidHex(), now());
  out.dec = verified;
  out.reason.clear();
  out.send = true;
  return out;
}

}  // namespace mossgate::termhost
