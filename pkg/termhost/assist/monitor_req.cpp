#include "pkg/termhost/assist/monitor_req.h"

#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/proto/proto.h"

namespace mossgate::termhost {

std::vector<monRoot> monRootsLocked(Manager& m, AttnFeature& f, AttnExt* ext) {
  std::vector<monRoot> out;
  for (const auto& [sid, s] : m.sessionsLocked()) {
    const attnSess* a = s ? f.stateLocked(*s) : nullptr;
    if (!a || a->exited || a->x.agRef.Pid <= 0) continue;
    out.push_back({sid, s->name, a->agent, a->x.agTok, a->x.agRef, false});
  }
  if (ext) {
    for (const attnExtSess* e : ext->attnExtShown(m)) {
      if (!e || e->a.exited || e->a.x.agRef.Pid <= 0) continue;
      out.push_back({e->sid, e->label, e->a.agent, e->a.x.agTok, e->a.x.agRef, true});
    }
  }
  return out;
}

AttnMonHooks attnMonHooks(const AttnMonSources& src) {
  AttnMonHooks h;
  h.underLock = [src](const std::function<void()>& body) {
    Manager* m = src.manager ? src.manager() : nullptr;
    if (!m) return;
    std::lock_guard lk(m->mu());
    body();
  };
  h.enabledLocked = [src] {
    AttnFeature* f = src.feature ? src.feature() : nullptr;
    return f && f->config().enabled();
  };
  h.rootsLocked = [src] {
    Manager* m = src.manager ? src.manager() : nullptr;
    AttnFeature* f = src.feature ? src.feature() : nullptr;
    if (!m || !f) return std::vector<monRoot>{};
    return monRootsLocked(*m, *f, src.ext ? src.ext() : nullptr);
  };
  h.liveLocked = [src] {
    std::vector<monLive> out;
    Manager* m = src.manager ? src.manager() : nullptr;
    AttnFeature* f = src.feature ? src.feature() : nullptr;
    if (!m) return out;
    for (const auto& [sid, s] : m->sessionsLocked()) {
      if (!s) continue;
      const attnSess* a = f ? f->stateLocked(*s) : nullptr;
      out.push_back({sid, s->exited, a != nullptr, a && a->exited, a && a->x.agRef.Pid > 0});
    }
    return out;
  };
  h.extRunningLocked = [src] {
    std::int64_t n = 0;
    if (AttnExt* e = src.ext ? src.ext() : nullptr)
      for (const auto& [sid, x] : e->tableLocked())
        if (!x.a.exited && x.a.x.agRef.Pid > 0) ++n;
    return n;
  };
  h.pc = src.pc;
  h.audit = [src](const std::string& line) {
    if (Manager* m = src.manager ? src.manager() : nullptr) m->audit(line);
  };
  h.changedLocked = [src] {
    Manager* m = src.manager ? src.manager() : nullptr;
    AttnFeature* f = src.feature ? src.feature() : nullptr;
    if (m && f) f->attnChangedLocked(*m);
  };
  return h;
}

void postMonRes(Client& c, const AttnMonRes& r) {
  if (c.closingLocked() || c.doneLocked()) return;
  c.post(kFrameAttn, 0, 0, 0, attnMarked(kMonRes, r.json()));
}

std::string handleAttnMon(AttnMon& mon, const AttnMonSources& src, Client& c, const FrameRef& f) {
  Manager& m = c.manager();
  AttnFeature* feat = src.feature ? src.feature() : nullptr;
  // The cap comes from "attn.json": read before the lock is taken.
  const std::int64_t maxAgents = src.maxAgents ? src.maxAgents() : 0;
  std::lock_guard lk(m.mu());
  if (!mon.configured() || !feat || !feat->config().enabled() || f.Session != 0 || f.Payload.size() != 1) {
    c.postError(f.Seq, kErrPayload, kAttnErr);
    return {};
  }
  if (!feat->attnOwnerCtlLocked(c)) {
    m.audit(AuditLine("attn_mon_refused")
                .word("client", c.label())
                .fields(c.actor().AuditFields())
                .word("reason", "not_permitted")
                .str());
    AttnMonRes r;
    r.Err = "not_permitted";
    postMonRes(c, r);
    return {};
  }
  postMonRes(c, mon.monResLocked(feat->config().now(), maxAgents));
  return {};
}

void installAttnMon(const std::shared_ptr<AttnMon>& mon, AttnMonSources src, AttnCallouts& co) {
  std::weak_ptr<AttnMon> w = mon;
  co.frameOps[kMonReq] = [w, src](Client& c, const FrameRef& f) -> std::string {
    auto m = w.lock();
    if (!m) return {};
    return handleAttnMon(*m, src, c, f);
  };
  co.moreItems = [w, prev = std::move(co.moreItems)](Manager& m, Client* c, base::SysTime now) {
    std::vector<AttnItem> items = prev ? prev(m, c, now) : std::vector<AttnItem>{};
    if (auto s = w.lock())
      for (AttnItem& it : s->monItemsLocked()) items.push_back(std::move(it));
    return items;
  };
  co.caps.mon = [w](const Manager&) {
    auto s = w.lock();
    return s ? s->capsLocked() : std::string();
  };
}

}  // namespace mossgate::termhost
