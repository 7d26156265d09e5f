#include "pkg/termhost/supervise/tkohint.h"

#include <algorithm>

#include "pkg/base/strings.h"
#include "pkg/base/timefmt.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/ext.h"
#include "pkg/termhost/attn/screen.h"
#include "pkg/termhost/supervise/tkohint_page.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {

namespace {

bool recentBrowser(const attnSess& a, base::SysTime now) {
  return a.y.browserAt != base::SysTime{} && now - a.y.browserAt <= kTkoHintBrowserFor;
}

std::vector<std::string> splitLines(std::string_view msg) {
  std::vector<std::string> out;
  for (std::string_view l : base::split(msg, '\n')) out.emplace_back(l);
  return out;
}

}  // namespace

void AttnTkoHint::install(const std::shared_ptr<AttnTkoHint>& self, AttnCallouts& co) {
  std::weak_ptr<AttnTkoHint> w = self;
  co.tkoHintHook = [w, prev = std::move(co.tkoHintHook)](Manager& m, attnSess& a,
                                                          std::string_view label,
                                                          base::SysTime now, const HookEvent& ev) {
    if (prev) prev(m, a, label, now, ev);
    if (auto h = w.lock()) h->tkoHintHook(m, a, label, now, ev);
  };
  // The screen is read after login forwarding has read it, with the same inputs.
  co.loginTick = [w, prev = std::move(co.loginTick)](Manager& m, Session& s, attnSess& a,
                                                      base::SysTime now, AttnDuration q, bool h) {
    if (prev) prev(m, s, a, now, q, h);
    if (auto hint = w.lock()) hint->tkoHintScreen(m, s, a, now, q);
  };
  co.tkoHintTickLocked = [w, prev = std::move(co.tkoHintTickLocked)](Manager& m, base::SysTime now) {
    std::vector<std::string> ids = prev ? prev(m, now) : std::vector<std::string>{};
    if (auto h = w.lock()) {
      for (std::string& id : h->tkoHintTickLocked(m, now)) ids.push_back(std::move(id));
    }
    return ids;
  };
  if (!self->tko_) return;
  TkoHintHooks hooks;
  hooks.items = [w](bool desk) {
    auto h = w.lock();
    return h ? h->tkoHintItem(desk) : std::vector<AttnItem>{};
  };
  hooks.op = [w](Manager& m, std::string_view id, std::string_view op,
                 const std::string& suffix) -> std::optional<AttnTkoRes> {
    auto h = w.lock();
    if (!h) return std::nullopt;
    return h->tkoHintOp(m, id, op, suffix, h->tko_->nowLocked());
  };
  self->tko_->setHintHooks(std::move(hooks));
}

void AttnTkoHint::changedLocked(Manager& m) {
  if (f_) f_->attnChangedLocked(m);
}

std::uint64_t AttnTkoHint::keyOf(attnSess& a) {
  if (a.y.hintKey == 0) a.y.hintKey = ++nextKey_;
  return a.y.hintKey;
}

// ---- Sources -----------------------------------------------------------------------------

void AttnTkoHint::tkoHintHook(Manager& m, attnSess& a, std::string_view label, base::SysTime now,
                              const HookEvent& ev) {
  if (!onLocked()) return;
  if (TkoHintTool(ev.Tool)) {
    a.y.browserAt = now;
    TkoHintFind f = TkoHintOfBrowser(ev.Browser);
    if (f.found) tkoHintRaise(m, f, keyOf(a), label, "tool", now);
    return;
  }
  if (ev.Msg.empty() || !recentBrowser(a, now)) return;
  TkoHintFind f = TkoHintOfText(splitLines(ev.Msg));
  if (f.found) tkoHintRaise(m, f, keyOf(a), label, "agent", now);
}

void AttnTkoHint::tkoHintScreen(Manager& m, Session& s, attnSess& a, base::SysTime now,
                                AttnDuration quiet) {
  if (!f_ || !onLocked() || !a.activity || quiet < f_->config().Quiet) return;
  const std::vector<std::string> lines = lastLines(a.tail, kTkoHintScreenLines);
  if (!recentBrowser(a, now) && !tkoHintBrowserScreen(lines)) return;
  TkoHintFind f = TkoHintOfText(lines);
  if (!f.found) {
    a.y.hintSig.clear();
    return;
  }
  std::string sig = f.reason;
  sig.push_back('\0');
  sig += f.host;
  if (sig == a.y.hintSig) return;  // the same screen is not hinted twice
  std::optional<pcRef> agent = cfg_.identOf ? cfg_.identOf(s.proc) : std::nullopt;
  if (!agent || agent->zero()) return;
  a.y.hintSig = std::move(sig);
  tkoHintRaise(m, f, keyOf(a), s.name, "screen", now);
}

// ---- Raising -------------------------------------------------------------------------------

void AttnTkoHint::tkoHintRaise(Manager& m, const TkoHintFind& f, std::uint64_t key,
                               std::string_view label, std::string_view by, base::SysTime now) {
  std::string sig = std::to_string(key);
  for (std::string_view part : {std::string_view(f.reason), std::string_view(f.host)}) {
    sig.push_back('\0');
    sig += part;
  }
  sig.push_back('\0');
  sig += base::lowerASCII(f.title);

  if (cur_ && cur_->sig == sig) return;
  if (auto it = cool_.find(sig); it != cool_.end() && now - it->second < kTkoHintCool) return;
  if (tko_) {
    for (const tkoReqPtr& r : tko_->slotsLocked()) {
      if (r && r->reason == f.reason && r->host == f.host && base::equalFold(r->title, f.title)) return;
    }
  }
  // The global window, then the session's.
  if (now - win_ > kTkoHintWindow) {
    win_ = now;
    n_ = 0;
  }
  if (n_ >= kTkoHintRate) return;
  auto it = sess_.find(key);
  if (it == sess_.end()) {
    if (sess_.size() >= kTkoHintSessMax) {
      std::erase_if(sess_, [&](const auto& e) { return now - e.second.win > kTkoHintWindow; });
      if (sess_.size() >= kTkoHintSessMax) return;
    }
    it = sess_.emplace(key, tkoHintRate{now, 0}).first;
  }
  tkoHintRate& rate = it->second;
  if (now - rate.win > kTkoHintWindow) rate = {now, 0};
  if (rate.n >= kTkoHintSessRate) return;
  ++rate.n;
  ++n_;

  tkoHint h;
  h.id = tko_ ? tko_->newIDLocked() : newAttnID();
  h.reason = f.reason;
  h.title = f.title;
  h.url = f.url;
  h.host = f.host;
  h.from = attnExtLabel(label);
  h.sig = std::move(sig);
  h.since = now;
  h.until = now + kTkoHintLife;
  m.audit(AuditLine("attn_takeover_hint").word("id", h.id).word("reason", h.reason).word("by", by).str());
  cur_ = std::move(h);
  changedLocked(m);
}

void AttnTkoHint::coolDown(const std::string& sig, base::SysTime now) {
  std::erase_if(cool_, [&](const auto& e) { return now - e.second >= kTkoHintCool; });
  if (cool_.size() >= kTkoHintCoolMax) {
    auto oldest = std::min_element(cool_.begin(), cool_.end(),
                                   [](const auto& a, const auto& b) { return a.second < b.second; });
    cool_.erase(oldest);
  }
  cool_[sig] = now;
}

// ---- The inbox and the phone ------------------------------------------------------------------

std::vector<AttnItem> AttnTkoHint::tkoHintItem(bool desk) const {
  if (!cur_) return {};
  const tkoHint& h = *cur_;
  base::Json card = base::Json::object();
  card["reason"] = h.reason;
  if (!h.title.empty()) card["title"] = h.title;
  if (!h.url.empty()) card["url"] = h.url;
  if (!h.host.empty()) card["host"] = h.host;
  card["desk"] = desk;
  card["since"] = base::unixMillis(h.since);
  card["until"] = base::unixMillis(h.until);
  card["hint"] = true;
  if (!h.from.empty()) card["from"] = h.from;
  AttnItem it;
  it.Sid = kTkoHintSid;
  it.Name = "Browser";
  it.State = "waiting";
  it.Attn = h.id;
  it.Kind = "tkohint";
  it.Src = "heuristic";
  it.Ext = true;
  it.Since = base::unixMillis(h.since);
  it.Tko = std::move(card);
  return {std::move(it)};
}

std::optional<AttnTkoRes> AttnTkoHint::tkoHintOp(Manager& m, std::string_view id,
                                                 std::string_view op, const std::string& suffix,
                                                 base::SysTime now) {
  if (!cur_ || cur_->id != id) return std::nullopt;
  AttnTkoRes res;
  if (op == "adopt") {
    if (!tko_) {
      res.err = "busy";
      return res;
    }
    tkoReq r;
    r.id = cur_->id;
    r.reason = cur_->reason;
    r.title = cur_->title;
    r.url = cur_->url;
    r.host = cur_->host;
    r.since = now;
    r.until = now + kTkoHintLife;
    if (!tko_->tkoAdoptLocked(std::move(r))) {
      res.err = "busy";  // the hint stays
      return res;
    }
    const tkoHint h = std::move(*cur_);
    cur_.reset();
    coolDown(h.sig, now);
    m.audit(AuditLine("attn_takeover_adopt").word("id", h.id).word("reason", h.reason).str() + suffix);
    changedLocked(m);
    res.ok = true;
    res.desk = tko_->hasDeskLocked();
    return res;
  }
  if (op == "done" || op == "cancel") {
    const tkoHint h = std::move(*cur_);
    cur_.reset();
    coolDown(h.sig, now);
    m.audit(AuditLine("attn_takeover_hint_dismiss").word("id", h.id).str() + suffix);
    changedLocked(m);
    res.ok = true;
    return res;
  }
  res.err = "bad_request";
  return res;
}

// ---- The tick ----------------------------------------------------------------------------------

std::vector<std::string> AttnTkoHint::tkoHintTickLocked(Manager& m, base::SysTime now) {
  const bool on = onLocked();
  if (cur_ && (!on || now >= cur_->until)) {
    cur_.reset();
    changedLocked(m);
  }
  std::vector<std::string> lift;
  if (!tko_) return lift;
  const auto slots = tko_->slotsLocked();  // a copy: ending an ask frees its slot
  for (const tkoReqPtr& r : slots) {
    if (!r || !r->adopted) continue;
    std::string word;
    if (!on) {
      word = "off";
    } else if (now >= r->until) {
      word = "timeout";
    } else {
      continue;
    }
    if (std::string id = tko_->tkoEndLocked(m, r, word, {}); !id.empty()) lift.push_back(std::move(id));
  }
  return lift;
}

}  // namespace mossgate::termhost
