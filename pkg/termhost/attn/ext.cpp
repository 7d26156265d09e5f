#include "pkg/termhost/attn/ext.h"

#include <sys/random.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <mutex>

#include "pkg/base/bytes.h"
#include "pkg/base/hex.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/exec.h"
#include "pkg/termhost/attn/text.h"
#include "pkg/termhost/session/sessions.h"
#include "pkg/termticket/crypto.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termhost {

namespace {

// The label hashed into entry keys: names this use, version 1 (20 characters).
constexpr std::string_view kExtKeyLabel = "mossgate-attn-ext-v1";
static_assert(kExtKeyLabel.size() == 20);

bool tokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::uint32_t randomSeed() {
  unsigned char b[4] = {};
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return 0;
  return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
         std::uint32_t(b[3]);
}

bool labelKeeps(char32_t r) {
  if (r == '.' || r == '-' || r == '_') return true;
  if (r < 0x80) return (r >= '0' && r <= '9') || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z');
  if (attnDisallowed(r) || attnExtends(r)) return false;
  const auto c = static_cast<UChar32>(r);
  return u_isalpha(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER;
}

// Sends every waiting channel of a state the empty decision and drops them.
void releaseWaits(attnSess& a) {
  for (attnReq& r : a.queue)
    if (r.decide) r.decide->offer("");
  a.queue.clear();
  if (a.decide) a.decide->offer("");
  a.decide.reset();
}

bool waits(const attnExtSess& e) { return e.a.decide || !e.a.queue.empty(); }

int rankOf(const attnExtSess& e) {
  if (e.a.decide) return 0;
  if (e.a.hasItem()) return 1;
  return 2;
}

}  // namespace

bool attnOwnerCtl(const Actor& actor, const std::function<std::optional<AttnKeyInfo>()>& key) {
  if (actor.Cli() || actor.Guest()) return false;
  if (!key) return false;  // no key source: fail closed
  const std::optional<AttnKeyInfo> k = key();
  if (!k || k->Wallet.empty()) return false;
  return termticket::WalletEquals(actor.Wallet, k->Wallet);
}

std::string attnExtKey(std::string_view agent, std::string_view key) {
  std::string in;
  in.reserve(kExtKeyLabel.size() + agent.size() + key.size() + 2);
  in.append(kExtKeyLabel);
  in.push_back('\0');
  in.append(agent);
  in.push_back('\0');
  in.append(key);
  const auto d = termticket::Sha256(base::asBytes(in));
  return base::LowerHex(base::ByteView(d.data(), 16));
}

std::string attnExtLabel(std::string_view label) {
  std::string out;
  std::size_t chars = 0;
  bool lastUnderscore = false;
  while (!label.empty() && chars < kAttnExtLabelMax) {
    const base::DecodedRune d = base::decodeRune(label);
    const std::size_t n = d.width > 0 ? d.width : 1;
    const char32_t r = d.rune;
    label.remove_prefix(n);
    if (labelKeeps(r)) {
      base::appendRune(out, r);
      ++chars;
      lastUnderscore = r == '_';
      continue;
    }
    if (chars == 0 || lastUnderscore) continue;
    out.push_back('_');
    ++chars;
    lastUnderscore = true;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  return out;
}

AttnExt::AttnExt(AttnExtConfig cfg) : cfg_(std::move(cfg)) {}

AttnWatch attnWatchOf(const AttnFeature* f, const ManagedClient& c) {
  AttnWatch w;
  const attnClient* p = f ? f->clientPartLocked(c) : nullptr;
  if (!p) return w;
  w.subscribed = p->sub;
  w.visible = p->vis != 0;
  w.visUntil = p->visUntil;
  return w;
}

AttnCallouts AttnExt::wire(const std::shared_ptr<AttnExt>& self, AttnCallouts co) {
  co.extHookEvent = [self](Manager& m, const HookEvent& ev) { return self->attnExtHookEvent(m, ev); };
  co.extHookGone = [self](Manager&, std::string_view id, base::SysTime now) {
    return self->attnExtHookGoneLocked(id, now);
  };
  co.extTickLocked = [self](Manager& m, base::SysTime now) { self->attnExtTickLocked(m, now); };
  co.extReleaseLocked = [self](Manager& m) { return self->attnExtReleaseLocked(m); };
  co.extItems = [self](Manager& m, base::SysTime) {
    std::vector<AttnItem> items;
    for (const attnExtSess* e : self->attnExtShown(m)) {
      AttnItem it = attnItemOf(e->a, e->sid, e->label, false);
      it.Ext = true;
      attnExecFillItem(*e, it);
      items.push_back(std::move(it));
    }
    return items;
  };
  co.extTarget = [self](Manager& m, std::uint32_t sid) -> std::pair<attnSess*, std::string> {
    for (attnExtSess* e : self->attnExtShown(m))
      if (e->sid == sid) return {&e->a, e->label};
    return {nullptr, {}};
  };
  co.extGrantRunner = [self](Manager& m, std::uint32_t sid) {
    for (attnExtSess* e : self->attnExtShown(m))
      if (e->sid == sid) {
        const attnExecLink* l = attnExecOf(*e);
        return l && !l->p->req.grantRunner.empty();
      }
    return false;
  };
  co.extAnswered = [self](Manager& m, std::uint32_t sid, std::string_view label) {
    (void)m;
    auto it = self->tab_.find(sid);
    if (it == self->tab_.end()) return;
    if (attnExecLink* l = attnExecOf(it->second)) l->p->by = std::string(label);
    else if (it->second.task) static_cast<attnTaskCard*>(it->second.task.get())->by = std::string(label);
  };
  return co;
}

const AttnConfig& AttnExt::acfg() const { return f_->config(); }

std::size_t AttnExt::maxSessions(Manager& m) const {
  const int n = m.config().MaxSessions;
  return static_cast<std::size_t>(n > 0 ? n : kDefaultMaxSessions);
}

attnExtSess* AttnExt::findKeyLocked(std::string_view key) {
  for (auto& [sid, e] : tab_)
    if (e.key == key) return &e;
  return nullptr;
}

// ---- Token -------------------------------------------------------------------------

void AttnExt::SetAttnHookToken(Manager& m, std::string token) {
  std::lock_guard lk(m.mu());
  token_ = std::move(token);
  if (token_.empty()) removeIf([](const attnExtSess& e) { return !e.exec && !e.task; });
}

bool AttnExt::hookTokenMatchesLocked(std::string_view t) const {
  return !token_.empty() && tokenEqual(t, token_);
}

std::string AttnExt::AttnHookToken(Manager& m) {
  std::lock_guard lk(m.mu());
  return token_;
}

// ---- Intake ------------------------------------------------------------------------

AttnHookResult AttnExt::attnExtHookEvent(Manager& m, const HookEvent& ev) {
  if (token_.empty() || !tokenEqual(ev.Token, token_))
    return {nullptr, {}, std::string(kAttnRefuseToken)};
  if (ev.Key.empty() || ev.Key.size() > kAttnExtKeyMax)
    return {nullptr, {}, std::string(kAttnRefuseSession)};
  const base::SysTime now = acfg().now();
  if (now - win_ > kAttnExtWindow) {
    win_ = now;
    n_ = workN_ = 0;
  }
  const std::string agent = attnAgent(ev.Agent);
  const auto eff = hookEventState(agent, ev.Event, ev.NType);
  if (eff && eff->state == kAttnWorking) {
    if (workN_ >= kAttnExtWorkBudget) return {nullptr, {}, std::string(kAttnRefuseRate)};
    ++workN_;
  } else {
    if (n_ >= kAttnExtHookBudget) return {nullptr, {}, std::string(kAttnRefuseRate)};
    ++n_;
  }
  if (!eff) return {nullptr, {}, std::string(kAttnRefuseEvent)};

  const std::string key = attnExtKey(agent, ev.Key);
  attnExtSess* e = findKeyLocked(key);
  if (!e) {
    attnExtExpireLocked(now);
    if (now - newWin_ > kAttnExtWindow) {
      newWin_ = now;
      newN_ = 0;
    }
    if (newN_ >= kAttnExtNewBudget) return {nullptr, {}, std::string(kAttnRefuseRate)};
    if (tab_.size() >= maxSessions(m) && !attnExtEvictLocked())
      return {nullptr, {}, std::string(kAttnRefuseCap)};
    ++newN_;
    const std::uint32_t sid = allocLocked();
    attnExtSess& ne = tab_[sid];
    ne.sid = sid;
    ne.key = key;
    ne.a.state = std::string(kAttnIdle);
    ne.a.x.ext = true;
    ne.a.lastOut = now;
    ne.last = now;
    e = &ne;
  }
  if (std::string l = attnExtLabel(ev.Label); !l.empty()) e->label = std::move(l);
  if (eff->blocks) {
    e->idleTTY = ev.TTYIdleS && *ev.TTYIdleS >= 0 &&
                 std::chrono::seconds(*ev.TTYIdleS) >= attnExtIdleFor();
  }
  const std::uint32_t sid = e->sid;
  AttnHookResult res = f_->attnApplyHook(m, e->a, now, ev);
  // The state's change may have run the release; the entry itself stays in the table.
  e = &tab_.at(sid);
  if (res.decide && !attnExtCanBlock(m, *e)) {
    // A notice that cannot be answered: the agent falls back to its own prompt.
    attnSess& a = e->a;
    auto it = std::find_if(a.queue.begin(), a.queue.end(),
                           [&](const attnReq& r) { return r.attn == res.id; });
    if (it != a.queue.end()) {
      a.queue.erase(it);
    } else if (a.attn == res.id) {
      a.decide.reset();
    }
    res.decide.reset();
    f_->attnChangedLocked(m);
  }
  if (res.reason.empty()) {
    e->last = now;
    e->a.lastOut = now;
    if (e->a.state == kAttnDone || e->a.state == kAttnError) {
      e->stopped = now;
    } else {
      e->stopped = {};
    }
  }
  return res;
}

// ---- Who may wait ------------------------------------------------------------------

AttnDuration AttnExt::attnExtIdleFor() const {
  const AttnConfig& c = acfg();
  if (c.ExtIdle) {
    const AttnDuration d = c.ExtIdle();
    if (d.count() > 0) return d;
  }
  return kAttnExtIdleDefault;
}

bool AttnExt::attnExtOwnerLooking(Manager& m) {
  if (!cfg_.Watch) return false;
  const base::SysTime now = acfg().now();
  for (const auto& [id, c] : m.clientsLocked()) {
    if (!c || c->closingLocked() || c->doneLocked()) continue;
    const AttnWatch w = cfg_.Watch(*c);
    if (w.subscribed && w.visible && w.visUntil > now && attnOwnerCtlLocked(*c)) return true;
  }
  return false;
}

bool AttnExt::attnExtReachable(Manager& m) {
  if (cfg_.Watch) {
    for (const auto& [id, c] : m.clientsLocked()) {
      if (!c || c->closingLocked() || c->doneLocked()) continue;
      if (cfg_.Watch(*c).subscribed && attnOwnerCtlLocked(*c)) return true;
    }
  }
  const AttnConfig& c = acfg();
  return c.PushPath && c.PushPath();
}

std::vector<attnExtSess*> AttnExt::attnExtShown(Manager& m) {
  std::vector<attnExtSess*> out;
  const std::size_t own = m.sessionsLocked().size();
  const std::size_t max = maxSessions(m);
  if (own >= max || tab_.empty() || !acfg().enabled()) return out;
  const std::size_t room = max - own;
  for (auto& [sid, e] : tab_) out.push_back(&e);
  std::stable_sort(out.begin(), out.end(), [](const attnExtSess* x, const attnExtSess* y) {
    const int rx = rankOf(*x), ry = rankOf(*y);
    return rx != ry ? rx < ry : x->sid < y->sid;
  });
  if (out.size() > room) out.resize(room);
  return out;
}

bool AttnExt::attnExtCanBlock(Manager& m, const attnExtSess& e) {
  bool shown = false;
  for (const attnExtSess* s : attnExtShown(m))
    if (s->sid == e.sid) shown = true;
  if (!shown) return false;
  return attnExtOwnerLooking(m) || (attnExtReachable(m) && e.idleTTY);
}

bool AttnExt::attnExtReleaseLocked(Manager& m) {
  if (tab_.empty() || !f_) return false;
  const bool on = acfg().enabled();
  const bool ready = on && !token_.empty();
  bool looking = false, reachable = false;
  std::vector<std::uint32_t> shown;
  if (on || ready) {
    looking = attnExtOwnerLooking(m);
    reachable = attnExtReachable(m);
    for (const attnExtSess* s : attnExtShown(m)) shown.push_back(s->sid);
  }
  bool released = false;
  for (auto& [sid, e] : tab_) {
    if (!waits(e)) continue;
    const bool cond = (e.exec || e.task) ? on : ready;
    const bool isShown = std::find(shown.begin(), shown.end(), sid) != shown.end();
    if (cond && isShown && (looking || (reachable && e.idleTTY))) continue;
    releaseWaits(e.a);
    released = true;
  }
  return released;
}

// ---- Ids, eviction, removal, expiry ------------------------------------------------

std::uint32_t AttnExt::allocLocked() {
  if (!seeded_) {
    seeded_ = true;
    next_ = (cfg_.Seed ? cfg_.Seed() : randomSeed()) & 0x1FFFFFFFu;
  }
  auto candidate = [&] { return (next_ & 0x3FFFFFFFu) | kAttnExtFirst; };
  std::uint32_t c = candidate();
  while (tab_.count(c)) {
    ++next_;
    c = candidate();
  }
  ++next_;
  return c;
}

bool AttnExt::attnExtEvictLocked() {
  const attnExtSess* pick = nullptr;
  for (const auto& [sid, e] : tab_) {
    if (waits(e)) continue;
    if (!pick || e.last < pick->last) pick = &e;  // ids ascend: equal times keep the lower
  }
  if (!pick) return false;
  attnExtRemove(pick->sid);
  return true;
}

void AttnExt::attnExtRemove(std::uint32_t sid) {
  auto it = tab_.find(sid);
  if (it == tab_.end()) return;
  attnSess& a = it->second.a;
  releaseWaits(a);
  a.clearAttn();
  a.state = std::string(kAttnExited);
  a.outAfterWait = 0;
  tab_.erase(it);
}

void AttnExt::removeIf(const std::function<bool(const attnExtSess&)>& pred) {
  std::vector<std::uint32_t> gone;
  for (const auto& [sid, e] : tab_)
    if (pred(e)) gone.push_back(sid);
  for (std::uint32_t sid : gone) attnExtRemove(sid);
}

void AttnExt::attnExtExpireLocked(base::SysTime now) {
  const auto* keep = f_ && f_->callouts().extKeep ? &f_->callouts().extKeep : nullptr;
  removeIf([now, keep](const attnExtSess& e) {
    if (waits(e)) return false;
    if (keep && (*keep)(e.a, now)) return false;
    if (now - e.last >= kAttnExtExpire) return true;
    return e.stopped != base::SysTime{} && now - e.stopped >= kAttnExtStoppedExpire;
  });
}

void AttnExt::attnExtTickLocked(Manager& m, base::SysTime now) {
  if (tab_.empty() || !f_) return;
  if (!acfg().enabled()) {
    removeIf([](const attnExtSess&) { return true; });
    return;
  }
  if (token_.empty()) removeIf([](const attnExtSess& e) { return !e.exec && !e.task; });
  attnExtExpireLocked(now);
  const auto& stall = f_->callouts().extStallTick;
  for (auto& [sid, e] : tab_) {
    if (e.a.state == kAttnWorking && now - e.last >= acfg().IdleAfter)
      e.a.state = std::string(kAttnIdle);
    if (stall) stall(m, e.a, now);
  }
}

bool AttnExt::attnExtHookGoneLocked(std::string_view id, base::SysTime now) {
  for (auto& [sid, e] : tab_)
    if (e.a.hookGone(id, now)) return true;
  return false;
}

}  // namespace mossgate::termhost
