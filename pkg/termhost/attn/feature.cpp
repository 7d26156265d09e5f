#include "pkg/termhost/attn/feature.h"

#include <mutex>

#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/screen.h"

namespace mossgate::termhost {

namespace {

// Equal tokens, compared in constant time once their lengths agree.
bool tokenEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool isWorking(std::string_view state) { return state == kAttnWorking; }

}  // namespace

AttnFeature::AttnFeature(AttnConfig cfg, std::string socketPath, AttnCallouts callouts)
    : cfg_(std::move(cfg)), sock_(std::move(socketPath)), co_(std::move(callouts)) {
  cfg_.norm();
}

FeatureInfo AttnFeature::info() const {
  FeatureInfo fi;
  fi.Name = "attn";
  fi.Frames = {kFrameAttn};
  if (cfg_.Tick.count() > 0) fi.Tick = cfg_.Tick;
  // The attention loop runs on its own task "attn": another feature's tick can neither
  // hold it up nor end it.
  fi.OwnTask = true;
  return fi;
}

// ---- Sessions ----------------------------------------------------------------------

void AttnFeature::sessionStartingLocked(Manager&, Session& s, std::vector<std::string>& env) {
  if (!cfg_.enabled()) return;
  attnSess& a = makePart(s);
  a.token = newAttnID();
  a.state = std::string(kAttnIdle);
  a.lastOut = cfg_.now();
  if (!sock_.empty()) {
    env.push_back("MOSSGATE_ATTN_TOKEN=" + a.token);
    env.push_back("MOSSGATE_ATTN_SOCK=" + sock_);
  }
}

void AttnFeature::sessionOutputLocked(Manager& m, Session& s, base::ByteView data) {
  attnOutput(m, s, data);
}

void AttnFeature::sessionInputLocked(Manager& m, Session& s) { attnInput(m, s); }

void AttnFeature::sessionExitedLocked(Manager& m, Session& s, int code) { attnExited(m, s, code); }

void AttnFeature::keepLocked(const Manager&, const Session& s, keepSnap& snap) {
  const attnSess* a = part(s);
  if (!a) return;
  keepAttnSnap k;
  k.Token = a->token;
  k.State = a->state == kAttnWaiting ? std::string(kAttnIdle) : a->state;
  k.Agent = a->agent;
  k.Src = a->src;
  k.Frozen = a->frozen;
  k.Exited = a->exited;
  snap.Attn = std::move(k);
}

void AttnFeature::adoptedLocked(Manager&, Session& s, const keepSnap& snap) {
  const base::SysTime now = cfg_.now();
  if (snap.Attn && !snap.Attn->Token.empty()) {
    const keepAttnSnap& k = *snap.Attn;
    attnSess& a = makePart(s);
    a.token = k.Token;
    a.agent = k.Agent;
    a.src = k.Src;
    a.frozen = k.Frozen;
    a.exited = k.Exited;
    a.lastOut = now;
    a.state = (k.State == kAttnWorking || k.State == kAttnDone || k.State == kAttnIdle)
                  ? k.State
                  : std::string(kAttnIdle);
    return;
  }
  if (!cfg_.enabled()) return;
  attnSess& a = makePart(s);
  a.token = newAttnID();
  a.lastOut = now;
}

void AttnFeature::attnOutput(Manager& m, Session& s, base::ByteView data) {
  attnSess* a = part(s);
  if (!a || a->exited) return;
  if (co_.loginNoteOutput) co_.loginNoteOutput(m, s, *a, data);
  a->addTail(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  a->lastOut = cfg_.now();
  a->activity = true;
  if (a->state == kAttnIdle) {
    a->state = std::string(kAttnWorking);
    attnChangedLocked(m);
    return;
  }
  if (a->hasItem() && !a->decide && a->kind != "stalled" && a->kind != "limit") {
    a->outAfterWait += static_cast<std::int64_t>(data.size());
    if (a->outAfterWait > kAttnOutClear) {
      a->clearAttn();
      a->state = std::string(kAttnWorking);
      a->outAfterWait = 0;
      attnChangedLocked(m);
    }
  }
}

void AttnFeature::attnInput(Manager& m, Session& s) {
  attnSess* a = part(s);
  if (!a || a->exited) return;
  const base::SysTime now = cfg_.now();
  a->activity = false;
  a->tail.clear();
  a->x.inputAt = a->x.progressAt = now;
  a->x.autoCont = false;
  if (a->hasItem() && !a->decide && a->kind != "limit") {
    a->clearAttn();
    a->state = std::string(kAttnWorking);
    a->outAfterWait = 0;
    attnChangedLocked(m);
  }
}

void AttnFeature::attnExited(Manager& m, Session& s, int code) {
  attnSess* a = part(s);
  if (!a || a->exited) return;
  a->exited = true;
  a->releaseAll();
  a->clearAttn();
  a->state = std::string(code != 0 ? kAttnError : kAttnExited);
  a->outAfterWait = 0;
  attnChangedLocked(m);
}

// ---- The tick ----------------------------------------------------------------------

void AttnFeature::attnTickLocked(Manager& m) {
  const base::SysTime now = cfg_.now();
  for (const auto& [id, sp] : m.sessionsLocked()) {
    Session& s = *sp;
    attnSess* a = part(s);
    if (!a || a->exited) continue;
    const auto quiet = std::chrono::duration_cast<AttnDuration>(now - a->lastOut);
    const bool hookRecent =
        a->hooked != base::SysTime{} && now - a->hooked < cfg_.HookQuiet;
    if (co_.stallTick) co_.stallTick(m, s, *a, now, quiet, hookRecent);
    // With stall supervision the screen checks run inside its tick, after its usage-limit
    // check; without it, here. Never for a frozen session.
    if (!co_.stallTick && co_.loginTick && !a->frozen) co_.loginTick(m, s, *a, now, quiet, hookRecent);
    if (a->activity && quiet >= cfg_.Quiet) {
      a->activity = false;
      const bool heurOpen = a->hasItem() && a->src == "heuristic" && !a->decide;
      const bool otherOpen = a->hasItem() && !heurOpen;
      if (!hookRecent && !otherOpen) {
        std::string kind = PromptKind(a->tail);
        if (!kind.empty()) {
          std::string lines = lastLinesText(a->tail, kAttnHeurLines);
          const auto sinceHeur = now - a->lastHeur;
          bool raise = !heurOpen || (lines != a->lastHeurTail && sinceHeur >= kAttnHeurGap);
          if (lines == a->lastHeurTail && sinceHeur < cfg_.MinNewAttn) raise = false;
          if (raise) {
            a->begin(now, kAttnWaiting, kind, "heuristic");
            a->lastHeur = now;
            a->lastHeurTail = std::move(lines);
          }
        }
      }
    }
    if (isWorking(a->state) && quiet >= cfg_.IdleAfter) a->state = std::string(kAttnIdle);
  }
  if (co_.extTickLocked) co_.extTickLocked(m, now);
  if (co_.pcTickLocked) co_.pcTickLocked(m);
  if (co_.upTickLocked) co_.upTickLocked(m, now);
  if (co_.recSweepLocked) co_.recSweepLocked(m, now);
  if (co_.runTickLocked) co_.runTickLocked(m, now);
  if (co_.tkoHintTickLocked) {
    for (std::string& id : co_.tkoHintTickLocked(m, now)) {
      if (!co_.tkoLift) continue;
      auto lift = co_.tkoLift;
      m.go("attn_tko_lift", [&m, lift, id = std::move(id)] { lift(m, id); }, nullptr);
    }
  }
  attnChangedLocked(m);
}

void AttnFeature::AttnTick(Manager& m) {
  std::function<void()> writes;
  {
    std::lock_guard lk(m.mu());
    attnTickLocked(m);
    if (co_.takeWritesLocked) writes = co_.takeWritesLocked(m);
  }
  if (writes) writes();
}

void AttnFeature::tick(Manager& m) { AttnTick(m); }

// ---- Hook events -------------------------------------------------------------------

AttnHookResult AttnFeature::attnHookEvent(Manager& m, const HookEvent& ev) {
  std::lock_guard lk(m.mu());
  if (!cfg_.enabled()) return {nullptr, {}, std::string(kAttnRefuseOff)};
  if (ev.Ext) {
    // External agent sessions join here once they exist; until then none is known.
    if (co_.extHookEvent) return co_.extHookEvent(m, ev);
    return {nullptr, {}, std::string(kAttnRefuseSession)};
  }
  SessionPtr s = m.sessionByNameLocked(ev.Session);
  attnSess* a = s ? part(*s) : nullptr;
  if (!a || a->exited) return {nullptr, {}, std::string(kAttnRefuseSession)};
  if (!tokenEqual(ev.Token, a->token)) return {nullptr, {}, std::string(kAttnRefuseToken)};
  return attnApplyHook(m, *a, cfg_.now(), ev);
}

AttnHookResult AttnFeature::attnApplyHook(Manager& m, attnSess& a, base::SysTime now,
                                          const HookEvent& ev) {
  if (now - a.hookWindow > kAttnRateWindow) {
    a.hookWindow = now;
    a.hookCount = 0;
    a.x.workCount = 0;
  }
  const std::string agent = attnAgent(ev.Agent);
  const auto eff = hookEventState(agent, ev.Event, ev.NType);

  if (eff && isWorking(eff->state)) {
    if (a.x.workCount >= kAttnWorkBudget) return {nullptr, {}, std::string(kAttnRefuseRate)};
    ++a.x.workCount;
  } else {
    if (a.hookCount >= kAttnHookBudget) return {nullptr, {}, std::string(kAttnRefuseRate)};
    ++a.hookCount;
  }
  if (!eff) return {nullptr, {}, std::string(kAttnRefuseEvent)};

  a.x.progressAt = now;
  if (ev.AgentPid > 0) a.x.pid = ev.AgentPid;
  if (auto turn = hookEventTurn(ev.Event, ev.NType)) a.x.turnOpen = *turn;

  const std::string_view state = eff->state;
  const bool waiting = state == kAttnWaiting;
  if (waiting && eff->blocks && a.decide && a.queue.size() >= kAttnQueueMax) {
    ++a.overflow;
    attnChangedLocked(m);
    return {nullptr, {}, std::string(kAttnRefuseBusy)};
  }

  a.hooked = now;
  if (!agent.empty() && !(eff->blocks && a.decide)) a.agent = agent;

  AttnDecision made;
  if (state == kAttnDone || state == kAttnError) {
    a.begin(now, state, eff->kind, "hook");
    a.agent = agent;
    std::tie(a.msg, a.msgHidden) = msgCut(ev.Msg, ev.MsgLen);
  } else if (waiting && eff->blocks && a.decide) {
    attnReq r = newAttnReqFromHook(agent, ev);
    r.decide = newAttnDecision();
    AttnHookResult res{r.decide, r.attn, {}};
    a.queue.push_back(std::move(r));
    attnChangedLocked(m);
    return res;
  } else if (waiting && a.decide) {
    // A note while a request waits: the pending request stays open as it is.
  } else if (waiting) {
    attnReq r = newAttnReqFromHook(agent, ev);
    a.begin(now, kAttnWaiting, eff->kind, "hook");
    a.agent = agent;
    if (eff->blocks) made = newAttnDecision();
    a.decide = made;
    a.showRequest(r);
  } else {  // working
    if (a.attn.empty()) {
      a.state = std::string(kAttnWorking);
    } else if (a.state == kAttnWaiting || a.state == kAttnDone || a.state == kAttnError) {
      if (!a.decide) {
        a.clearAttn();
        a.state = std::string(kAttnWorking);
        a.outAfterWait = 0;
      }
    } else {
      a.state = std::string(kAttnWorking);
    }
  }

  if (!isWorking(state) && co_.limitFromHook) co_.limitFromHook(m, a, now, ev);
  if (co_.moreHook) co_.moreHook(m, a, now, ev);
  if (co_.tkoHintHook) co_.tkoHintHook(m, a, ev.Ext ? ev.Label : ev.Session, now, ev);
  a.activity = false;
  attnChangedLocked(m);
  return {made, a.attn, {}};
}

void AttnFeature::attnHookGoneEvLocked(Manager& m, std::string_view id, const HookEvent& ev) {
  const base::SysTime now = cfg_.now();
  if (ev.Ext) {
    if (co_.extHookGone) co_.extHookGone(m, id, now);
    attnChangedLocked(m);
    return;
  }
  SessionPtr s = m.sessionByNameLocked(ev.Session);
  attnSess* a = s ? part(*s) : nullptr;
  if (a && a->hookGone(id, now)) attnChangedLocked(m);
}

std::string AttnFeature::attnHookAbandon(Manager& m, std::string_view id, const AttnDecision& ch,
                                         const HookEvent& ev) {
  {
    std::lock_guard lk(m.mu());
    attnHookGoneEvLocked(m, id, ev);
  }
  if (!ch) return {};
  return ch->tryTake().value_or(std::string());
}

}  // namespace mossgate::termhost
