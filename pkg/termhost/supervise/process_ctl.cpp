#include "pkg/termhost/supervise/process_ctl.h"

#include <unistd.h>

#include <algorithm>
#include <set>
#include <thread>

#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/tty.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

namespace {

std::string_view tf(bool b) { return b ? "true" : "false"; }

bool validOp(std::string_view op) { return op == "freeze" || op == "resume" || op == "kill"; }

// The state as a freeze leaves it: waiting hooks released, the item cleared, working.
void releaseForFreeze(attnSess& a) {
  a.releaseAll();
  a.queue.clear();
  a.decide.reset();
  a.clearAttn();
  a.state = std::string(kAttnWorking);
  a.outAfterWait = 0;
}

}  // namespace

bool pcSetIdent(attnSess& a, const pcRef& ref) {
  if (ref == a.x.agRef && (ref.Pid == 0) == a.x.agTok.empty()) return false;
  a.x.agRef = ref;
  a.x.agTok.clear();
  if (ref.Pid != 0) a.x.agTok = newAttnID().substr(0, 16);
  return true;
}

AttnPC::AttnPC() : AttnPC(Config{}) {}

AttnPC::AttnPC(Config cfg) : cfg_(std::move(cfg)) {
  if (cfg_.ops) {
    ops_ = cfg_.ops;
  } else if (::getuid() != 0) {
    ops_ = std::make_shared<sysPC>();
  }
}

void AttnPC::install(const std::shared_ptr<AttnPC>& self, AttnCallouts& co,
                     const std::shared_ptr<AttnExt>& ext) {
  self->extTab_ = ext;
  self->self_ = self;
  std::weak_ptr<AttnPC> w = self;
  co.ctlCheck = [w](Manager& m, attnSess& a, Session* s, std::uint32_t sid, std::string_view op,
                    std::string_view tok)
      -> std::pair<std::string, std::function<AttnCtlResult()>> {
    auto pc = w.lock();
    if (!pc) return {std::string(kPcNotSupported), nullptr};
    auto [err, target] = pc->attnCtlCheckLocked(a, s, sid, op, tok);
    if (!err.empty()) return {err, nullptr};
    return {std::string(), [w, &m, target] {
              auto p = w.lock();
              if (!p) return AttnCtlResult{std::string(kPcNotSupported)};
              return p->attnRunCtl(m, target);
            }};
  };
  auto prevTick = co.pcTickLocked;
  co.pcTickLocked = [w, prevTick](Manager& m) {
    if (prevTick) prevTick(m);
    if (auto pc = w.lock()) pc->pcTickLocked(m);
  };
  auto prevFill = co.fillItem;
  co.fillItem = [prevFill](Manager& m, const attnSess& a, AttnItem& it) {
    if (prevFill) prevFill(m, a, it);
    it.Ag = a.x.agTok;
    it.Fg = a.x.needFg;
  };
  if (ext) {
    // An external agent that process control holds stopped (frozen by the owner, or seen
    // stopped in the background) keeps its entry however long it is quiet: the entry is
    // what the phone resumes it through.
    auto prevKeep = co.extKeep;
    co.extKeep = [prevKeep](const attnSess& a, base::SysTime now) {
      return a.frozen || (prevKeep && prevKeep(a, now));
    };
    std::weak_ptr<AttnExt> we = ext;
    // Every accepted hook event of an external session notes its peer process.
    auto inner = co.extHookEvent;
    co.extHookEvent = [w, we, inner](Manager& m, const HookEvent& ev) {
      AttnHookResult r = inner ? inner(m, ev) : AttnHookResult{{}, {}, std::string(kAttnRefuseSession)};
      auto pc = w.lock();
      auto e = we.lock();
      if (r.reason.empty() && pc && e) {
        if (attnExtSess* s = e->findKeyLocked(attnExtKey(attnAgent(ev.Agent), ev.Key)))
          pc->pcNoteExtPeerLocked(m, s->sid, ev.PeerPid);
      }
      return r;
    };
  }
}

void AttnPC::pcSleep(AttnDuration d) const {
  if (cfg_.sleep) {
    cfg_.sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

base::SysTime AttnPC::pcNow() const {
  if (f_) return f_->config().now();
  return std::chrono::time_point_cast<base::SysTime::duration>(std::chrono::system_clock::now());
}

void AttnPC::workAdd() {
  std::lock_guard lk(workMu_);
  ++work_;
}

void AttnPC::workDone() {
  std::lock_guard lk(workMu_);
  if (--work_ <= 0) workCv_.notify_all();
}

bool AttnPC::workWait(std::chrono::milliseconds timeout) {
  std::unique_lock lk(workMu_);
  return workCv_.wait_for(lk, timeout, [&] { return work_ <= 0; });
}

// ---- Identity ----------------------------------------------------------------------

std::optional<pcRef> AttnPC::pcIdentOf(const ProcessPtr& shell) const {
  if (!ops_) return std::nullopt;
  return pcForegroundOf(*ops_, shell);
}

bool AttnPC::pcFrozenLocked(std::uint32_t sid) const { return frozen_.count(sid) != 0; }

bool AttnPC::pcIdentTickLocked(Manager& m) {
  if (!ops_ || !f_) return false;
  bool changed = false;
  for (const auto& [id, s] : m.sessionsLocked()) {
    if (!s) continue;
    attnSess* a = f_->stateLocked(*s);
    if (!a || a->exited || a->frozen || frozen_.count(id)) continue;
    changed |= pcSetIdent(*a, pcIdentOf(s->proc).value_or(pcRef{}));
  }
  return changed;
}

void AttnPC::pcNoteExtPeerLocked(Manager& m, std::uint32_t sid, std::int64_t peer) {
  if (peer < 1 || peer > 0x7fffffff || !ops_) return;
  if (auto it = ext_.find(sid); it != ext_.end()) {
    auto p = ops_->Get(it->second.Pid);
    if (p && p->Start == it->second.Start) return;
  }
  auto ref = pcExtAgentOf(ops_.get(), static_cast<int>(peer));
  if (!ref) return;
  ext_[sid] = *ref;
  if (attnSess* a = stateLocked(m, sid)) pcSetIdent(*a, *ref);
}

attnSess* AttnPC::stateLocked(Manager& m, std::uint32_t sid) const {
  if (sid < kAttnExtSidBase) {
    if (!f_) return nullptr;
    SessionPtr s = m.sessionLocked(sid);
    return s ? f_->stateLocked(*s) : nullptr;
  }
  auto e = extTab_.lock();
  if (!e) return nullptr;
  auto& t = e->tableLocked();
  auto it = t.find(sid);
  return it == t.end() ? nullptr : &it->second.a;
}

// ---- The check under the lock ------------------------------------------------------

std::pair<std::string, AttnCtlTarget> AttnPC::attnCtlCheckLocked(const attnSess& a, Session* s,
                                                                 std::uint32_t sid,
                                                                 std::string_view op,
                                                                 std::string_view tok) {
  AttnCtlTarget t;
  if (!validOp(op)) return {std::string(kPcBadRequest), t};
  if (a.x.agTok.empty()) return {std::string(s ? kPcNoJob : kPcNotSupported), t};
  if (tok != a.x.agTok) return {std::string(kPcStale), t};
  t.Sid = sid;
  t.Ext = s == nullptr;
  t.AgentPid = a.x.pid;
  if (s) t.Proc = s->proc;
  t.Op = std::string(op);
  t.Ag = a.x.agRef;
  t.AgTok = a.x.agTok;
  return {std::string(), t};
}

// ---- Carrying it out ---------------------------------------------------------------

AttnCtlResult AttnPC::attnRunCtl(Manager& m, const AttnCtlTarget& t) {
  if (cfg_.runNoteOwnerCtl) cfg_.runNoteOwnerCtl(m, t.Sid, t.Op);
  AttnCtlResult r;
  m.guard("attn_ctl", [&] { r = pcCtl(m, t); }, [&] { r = AttnCtlResult{std::string(kPcFailed)}; });
  return r;
}

AttnCtlResult AttnPC::pcCtl(Manager& m, const AttnCtlTarget& t) {
  if (!ops_) return {std::string(kPcNotSupported)};
  std::lock_guard op(mu_);
  std::optional<pcFrozen> F;
  std::optional<pcRef> E, B;
  {
    std::lock_guard lk(m.mu());
    if (auto it = frozen_.find(t.Sid); it != frozen_.end()) F = it->second;
    if (auto it = ext_.find(t.Sid); it != ext_.end()) E = it->second;
    if (auto it = bg_.find(t.Sid); it != bg_.end()) B = it->second;
  }
  AttnCtlResult r;
  if (t.Op == "kill") {
    if (F && t.AgTok != F->tok) return {std::string(kPcStale)};
    r.err = pcKill(m, t, E, F);
  } else if (t.Op == "freeze") {
    if (F) return {std::string(kPcAlreadyFrozen)};
    std::tie(r.err, r.partial) = pcFreeze(m, t, E);
  } else if (t.Op == "resume") {
    if (F) {
      if (t.AgTok != F->tok) return {std::string(kPcStale)};
      r.bg = pcResume(m, t.Sid, *F);
    } else if (B && *B == t.Ag) {
      pcSelection sel = pcTreeTargetsN(ops_->List(), *B, ops_->Self(), ops_->Uid());
      if (sel.refusal.empty())
        for (const pcProc& p : sel.targets) pcSignalRef(*ops_, refOf(p), pcSig::cont);
      return {std::string(), true, false};
    } else {
      return {std::string(kPcNotFrozen)};
    }
  } else {
    return {std::string(kPcBadRequest)};
  }
  std::lock_guard lk(m.mu());
  m.audit(AuditLine("attn_ctl_done")
              .num("id", t.Sid)
              .word("op", t.Op)
              .word("result", r.err.empty() ? std::string_view("ok") : std::string_view(r.err))
              .word("partial", tf(r.partial))
              .str());
  return r;
}

pcSelection AttnPC::pcTargets(const AttnCtlTarget& t, const pcRef& root, bool known) const {
  if (t.Ext) {
    if (!known) return {{}, {}, 0, std::string(kPcNotSupported)};
    return pcTreeTargetsN(ops_->List(), root, ops_->Self(), ops_->Uid());
  }
  if (!t.Proc) return {{}, {}, 0, std::string(kPcGone)};
  return pcShellTargetsN(ops_->List(), t.Proc->Pid(), ops_->Self(), ops_->Uid());
}

pcSelection AttnPC::checkTargets(const AttnCtlTarget& t, const std::optional<pcRef>& E) const {
  if (t.Ext && E && *E != t.Ag) return {{}, {}, 0, std::string(kPcStale)};
  pcSelection sel = pcTargets(t, E.value_or(pcRef{}), E.has_value());
  if (!sel.refusal.empty()) return sel;
  const bool agentIn =
      t.Ag.Pid >= 2 && std::any_of(sel.targets.begin(), sel.targets.end(),
                                   [&](const pcProc& p) { return refOf(p) == t.Ag; });
  if (!agentIn) return {{}, {}, 0, std::string(kPcStale)};
  return sel;
}

bool AttnPC::pcWaitStopped(const pcRef& ref) {
  const AttnDuration step = std::chrono::milliseconds(5);
  AttnDuration slept{0};
  for (;;) {
    auto p = ops_->Get(ref.Pid);
    if (p && p->Start == ref.Start && p->Stopped) return true;
    if (slept + step > std::chrono::seconds(1)) return false;
    pcSleep(step);
    slept += step;
  }
}

std::pair<std::string, bool> AttnPC::pcFreeze(Manager& m, const AttnCtlTarget& t,
                                              const std::optional<pcRef>& E) {
  pcSelection sel = checkTargets(t, E);
  if (!sel.refusal.empty()) return {sel.refusal, false};

  std::optional<pcRef> pin;
  if (sel.pinned) {
    pin = refOf(*sel.pinned);
    if (!pcSignalRef(*ops_, *pin, pcSig::stop) || !pcWaitStopped(*pin)) {
      pcSignalRef(*ops_, *pin, pcSig::cont);
      return {std::string(kPcBusy), false};
    }
  }
  std::vector<pcRef> members;
  std::set<int> handled;
  auto stopAll = [&](const std::vector<pcProc>& targets) {
    for (const pcProc& p : targets) {
      if (!handled.insert(p.Pid).second) continue;
      if (pcSignalRef(*ops_, refOf(p), pcSig::stop)) members.push_back(refOf(p));
    }
  };
  stopAll(sel.targets);
  // A second look catches children started while the first pass ran.
  int foreign = sel.foreign;
  pcSelection again = pcTargets(t, E.value_or(pcRef{}), E.has_value());
  if (again.refusal.empty()) {
    stopAll(again.targets);
    foreign = std::max(foreign, again.foreign);
  }
  if (members.empty()) {
    if (pin) pcSignalRef(*ops_, *pin, pcSig::cont);
    return {std::string(kPcNoJob), false};
  }

  pcFrozen rec;
  rec.members = std::move(members);
  rec.pin = pin;
  rec.ext = t.Ext;
  rec.tok = t.AgTok;
  if (t.Ext) rec.root = E;
  const std::size_t procs = rec.members.size();
  {
    std::lock_guard lk(m.mu());
    rec.at = pcNow();
    frozen_[t.Sid] = std::move(rec);
    bg_.erase(t.Sid);
    if (attnSess* a = stateLocked(m, t.Sid)) {
      releaseForFreeze(*a);
      a->frozen = true;
      a->x.needFg = false;
    }
    m.audit(AuditLine("attn_frozen")
                .num("id", t.Sid)
                .num("procs", procs)
                .word("pinned_shell", tf(pin.has_value()))
                .num("left_out", foreign)
                .str());
    if (f_) f_->attnChangedLocked(m);
  }
  return {std::string(), foreign > 0};
}

bool AttnPC::pcResume(Manager& m, std::uint32_t sid, const pcFrozen& F) {
  for (const pcRef& r : F.members) pcSignalRef(*ops_, r, pcSig::cont);
  if (F.pin) pcSignalRef(*ops_, *F.pin, pcSig::cont);
  bool bg = false;
  if (F.root) {
    auto p = ops_->Get(F.root->Pid);
    if (p && p->Start == F.root->Start) bg = p->Tpgid > 0 && p->Tpgid != p->Pgid;
  }
  std::lock_guard lk(m.mu());
  pcUnfreezeLocked(m, sid);
  if (bg && F.root) bg_[sid] = *F.root;
  m.audit(AuditLine("attn_resumed").num("id", sid).word("bg", tf(bg)).str());
  if (f_) f_->attnChangedLocked(m);
  return bg;
}

std::string AttnPC::pcKill(Manager& m, const AttnCtlTarget& t, const std::optional<pcRef>& E,
                           const std::optional<pcFrozen>& F) {
  std::vector<pcRef> refs;
  std::optional<pcRef> pin;
  if (F) {
    refs = F->members;
    pin = F->pin;
  } else {
    pcSelection sel = checkTargets(t, E);
    if (!sel.refusal.empty()) return sel.refusal;
    for (const pcProc& p : sel.targets) refs.push_back(refOf(p));
  }
  int n = 0;
  for (const pcRef& r : refs) {
    // A stopped process handles SIGTERM only once it runs again.
    pcSignalRef(*ops_, r, pcSig::cont);
    if (pcSignalRef(*ops_, r, pcSig::term)) ++n;
  }
  if (pin) pcSignalRef(*ops_, *pin, pcSig::cont);
  {
    std::lock_guard lk(m.mu());
    pcUnfreezeLocked(m, t.Sid);
    bg_.erase(t.Sid);
    m.audit(AuditLine("attn_killed").num("id", t.Sid).num("procs", n).str());
    if (f_) f_->attnChangedLocked(m);
  }
  if (n == 0) return std::string(kPcGone);

  // SIGKILL after the grace, only to the same incarnations (pcSignalRef checks).
  workAdd();
  const AttnDuration grace = cfg_.grace.count() > 0 ? cfg_.grace : kPcGrace;
  auto body = [this, keep = self_.lock(), refs, grace] {
    pcSleep(grace);
    for (const pcRef& r : refs) pcSignalRef(*ops_, r, pcSig::kill);
    workDone();
  };
  if (!m.go("attn_pc_kill", body, [this] { workDone(); })) workDone();
  return {};
}

// ---- The tick ----------------------------------------------------------------------

void AttnPC::runAgainLocked(attnSess& a) {
  if (!a.attn.empty() && (a.state == kAttnWaiting || a.state == kAttnDone || a.state == kAttnError))
    return;
  if (!a.exited) a.state = std::string(kAttnWorking);
}

void AttnPC::pcUnfreezeLocked(Manager& m, std::uint32_t sid) {
  frozen_.erase(sid);
  attnSess* a = stateLocked(m, sid);
  if (!a || !a->frozen) return;
  a->frozen = false;
  a->x.needFg = false;
  runAgainLocked(*a);
}

void AttnPC::stopAgainLocked(Manager&, attnSess& a) { releaseForFreeze(a); }

void AttnPC::pcTickLocked(Manager& m) {
  if (!ops_) return;
  // The item shows the token: a new one is pushed.
  bool changed = pcIdentTickLocked(m);

  std::vector<std::uint32_t> lift;
  std::vector<std::uint32_t> orphaned;  // external freezes whose session is gone
  for (const auto& [sid, F] : frozen_) {
    const attnSess* a = stateLocked(m, sid);
    if (!a && F.ext) orphaned.push_back(sid);
    bool holds = false;
    if (a && !a->exited) {
      for (const pcRef& r : F.members) {
        auto p = ops_->Get(r.Pid);
        if (p && p->Start == r.Start && p->Stopped) {
          holds = true;
          break;
        }
      }
    }
    if (!holds) lift.push_back(sid);
  }
  for (std::uint32_t sid : lift) {
    const pcFrozen& F = frozen_.at(sid);
    // A signal under the lock: kill(2) does not block.
    if (F.pin) pcSignalRef(*ops_, *F.pin, pcSig::cont);
    // An external agent whose entry was dropped (evicted, attention or its token gone)
    // is resumed: nothing on the phone could resume it any more.
    if (std::find(orphaned.begin(), orphaned.end(), sid) != orphaned.end())
      for (const pcRef& r : F.members) pcSignalRef(*ops_, r, pcSig::cont);
    pcUnfreezeLocked(m, sid);
    m.audit(AuditLine("attn_unfrozen").num("id", sid).word("reason", "processes_changed").str());
    changed = true;
  }

  for (auto it = bg_.begin(); it != bg_.end();) {
    attnSess* a = stateLocked(m, it->first);
    auto R = ops_->Get(it->second.Pid);
    const bool gone = !a || a->exited || !R || R->Start != it->second.Start ||
                      (R->Tpgid > 0 && R->Pgid == R->Tpgid);
    if (gone) {
      if (a && a->x.needFg) {
        a->x.needFg = false;
        a->frozen = false;
        runAgainLocked(*a);
        changed = true;
      }
      it = bg_.erase(it);
      continue;
    }
    if (R->Stopped != a->x.needFg) {
      a->x.needFg = a->frozen = R->Stopped;
      if (R->Stopped) {
        stopAgainLocked(m, *a);
      } else {
        runAgainLocked(*a);
      }
      changed = true;
    }
    ++it;
  }

  auto e = extTab_.lock();
  for (auto it = ext_.begin(); it != ext_.end();) {
    if (!e || !e->tableLocked().count(it->first)) {
      bg_.erase(it->first);
      it = ext_.erase(it);
    } else {
      ++it;
    }
  }
  if (changed && f_) f_->attnChangedLocked(m);
}

const pcFrozen* AttnPC::frozenLocked(std::uint32_t sid) const {
  auto it = frozen_.find(sid);
  return it == frozen_.end() ? nullptr : &it->second;
}

std::optional<pcRef> AttnPC::bgLocked(std::uint32_t sid) const {
  auto it = bg_.find(sid);
  if (it == bg_.end()) return std::nullopt;
  return it->second;
}

std::optional<pcRef> AttnPC::extLocked(std::uint32_t sid) const {
  auto it = ext_.find(sid);
  if (it == ext_.end()) return std::nullopt;
  return it->second;
}

}  // namespace mossgate::termhost
