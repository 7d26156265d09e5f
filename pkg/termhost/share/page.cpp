// The owner's share page (attention operation 0x7e, reply 0xFE): the guests connected
// now, kicking one (which revokes its whole invite) and revoking an invite.
#include <vector>

#include "pkg/base/hex.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/share/guest.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termhost {

using base::Json;

namespace {

bool validReqID(std::string_view id) { return id.size() == 16 && base::allLowerHex(id); }

std::string lowerASCII(std::string s) {
  for (char& ch : s)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return s;
}

// A live guest connection with a grant.
Client* liveGuest(const ManagedClientPtr& mc) {
  auto* c = dynamic_cast<Client*>(mc.get());
  if (!c || c->closingLocked() || c->doneLocked() || !c->actor().Guest() || !c->actor().Share) return nullptr;
  return c;
}

}  // namespace

void ShareFeature::install(const std::shared_ptr<ShareFeature>& self, AttnCallouts& co) {
  std::weak_ptr<ShareFeature> w = self;
  co.frameOps[kAttnOpShare] = [w](Client& c, const FrameRef& f) -> std::string {
    auto s = w.lock();
    return s ? s->handleShare(c, f) : std::string();
  };
  co.caps.share = [w](const Manager&) {
    auto s = w.lock();
    return s && s->shareOn() ? std::string("share=1") : std::string();
  };
  co.guestMayAnswer = [w](Client& c, std::uint32_t sid, std::string_view choice) {
    auto s = w.lock();
    return s && s->guestMayAnswerLocked(c, sid, choice);
  };
}

bool ShareFeature::shareOwnerLocked(const Client& c) const {
  const Actor& a = c.actor();
  if (a.Cli() || a.Guest()) return false;
  const auto& ownerFn = c.manager().config().OwnerWallet;
  if (!ownerFn) return false;
  const std::string owner = ownerFn();
  return !owner.empty() && termticket::WalletEquals(owner, a.Wallet);
}

Json ShareFeature::guestRow(Client& g) const {
  const ShareGrant& gr = *g.actor().Share;
  GuestPart marks = guestMarksLocked(g);
  std::uint64_t bytesIn = marks.guestIn;
  bool attached = false;
  for (const auto& [sid, a] : g.attachmentsLocked()) {
    bytesIn += a.bytesTaken;
    if (sid == gr.Sid) attached = true;
  }
  std::string name;
  if (SessionPtr s = g.manager().sessionLocked(gr.Sid);
      s && static_cast<std::uint64_t>(s->createdWall) == gr.Created) {
    name = s->name;
  }
  Json o = Json::object();
  o["client"] = g.id();
  o["wallet"] = lowerASCII(g.actor().Wallet);
  o["mode"] = gr.Mode;
  o["approve"] = gr.Approve;
  o["sid"] = gr.Sid;
  o["name"] = name;
  o["since"] = marks.sinceMs;
  o["expires"] = std::chrono::floor<std::chrono::seconds>(gr.Expires.time_since_epoch()).count();
  o["invite"] = gr.InviteID;
  o["attached"] = attached;
  o["bytes_in"] = bytesIn;
  o["refused_in"] = marks.refusedIn;
  o["refused"] = marks.refused;
  return o;
}

std::string ShareFeature::handleShare(Client& c, const FrameRef& f) {
  Manager& m = c.manager();
  std::string req, op;
  auto reply = [&](bool ok, std::string_view err, bool on, Json guests) {
    Json o = Json::object();
    o["v"] = 1;
    o["req"] = req;
    o["op"] = op;
    o["ok"] = ok;
    if (!err.empty()) o["err"] = std::string(err);
    o["on"] = on;
    if (guests.is_array() && !guests.empty()) o["guests"] = std::move(guests);
    c.post(kFrameAttn, 0, 0, 0, attnMarked(kAttnMarkShare, base::marshalJSON(o)));
    return std::string();
  };

  std::lock_guard lk(m.mu());
  const std::string_view body =
      f.Payload.size() > 1 ? std::string_view(reinterpret_cast<const char*>(f.Payload.data()) + 1, f.Payload.size() - 1)
                           : std::string_view();
  int v = 0;
  std::uint64_t client = 0;
  std::string id;
  bool decoded = false;
  if (f.Session == 0 && body.size() <= kSharePageBodyMax) {
    if (auto j = base::parseJSON(body); j) {
      base::ObjectReader r(*j);
      r.get("v", v).get("req", req).get("op", op).get("client", client).get("id", id);
      decoded = r.ok();
    }
  }
  if (!decoded || v != 1 || !validReqID(req)) return reply(false, "bad_request", false, {});

  const bool on = shareOn();
  if (!shareOwnerLocked(c)) {
    m.audit(AuditLine("guest_refused").word("client", c.label()).word("op", "shr").word("reason", "not_permitted").str());
    return reply(false, "not_permitted", false, {});
  }
  if (!cfg_.Store) return reply(false, "off", on, {});

  if (op == "list") {
    Json guests = Json::array();
    for (const auto& [cid, mc] : m.clientsLocked()) {  // ascending ids
      if (Client* g = liveGuest(mc)) guests.push_back(guestRow(*g));
    }
    return reply(true, {}, on, std::move(guests));
  }
  if (op == "kick") {
    Client* target = nullptr;
    for (const auto& [cid, mc] : m.clientsLocked()) {
      if (cid == client) target = liveGuest(mc);
    }
    if (!target) return reply(false, "gone", on, {});
    const ShareGrant grant = *target->actor().Share;
    if (!cfg_.Store->Revoke(grant.InviteID, grant.Expires)) return reply(false, "failed", on, {});
    m.audit(AuditLine("share_kick")
                .word("client", c.label())
                .word("target", target->label())
                .fields(target->actor().AuditFields())
                .str());
    shareEndInviteLocked(m, grant.InviteID, "kicked");
    shareEnforceLocked(m);
    return reply(true, {}, on, {});
  }
  if (op == "revoke") {
    if (!validInviteID(id)) return reply(false, "bad_request", on, {});
    base::SysTime expiry{};
    for (const auto& [cid, mc] : m.clientsLocked()) {
      if (Client* g = liveGuest(mc); g && g->actor().Share->InviteID == id) expiry = g->actor().Share->Expires;
    }
    if (!cfg_.Store->Revoke(id, expiry)) return reply(false, "failed", on, {});
    int count = shareEndInviteLocked(m, id, "revoked");
    count += shareEnforceLocked(m);
    m.audit(AuditLine("share_revoke")
                .word("client", c.label())
                .word("invite", std::string_view(id).substr(0, 8))
                .num("count", count)
                .str());
    return reply(true, {}, on, {});
  }
  return reply(false, "bad_request", on, {});
}

}  // namespace mossgate::termhost
