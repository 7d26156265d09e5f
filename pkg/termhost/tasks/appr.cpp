#include "pkg/termhost/tasks/appr.h"

#include "pkg/base/quote.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/exec/appr.h"
#include "pkg/termhost/exec/git.h"
#include "pkg/termhost/exec/sec_alerts.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/tasks/run.h"

namespace mossgate::termhost {

namespace {

std::size_t maxSessions(const Manager& m) {
  const int n = m.config().MaxSessions;
  return static_cast<std::size_t>(n > 0 ? n : kDefaultMaxSessions);
}

// Each line as the card shows it (controls, bidi and zero-width characters escaped).
std::string cardLines(std::string_view text, std::string_view prefix) {
  std::string out;
  for (bool first = true;; first = false) {
    const std::size_t nl = text.find('\n');
    if (!first) out += '\n';
    out += prefix;
    out += attnCardText(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace

std::string taskApprDetail(std::string_view cmd, std::string_view cwd, std::string_view name) {
  std::string out = cardLines(cmd, "\u2502 ");
  out += "\n\u2022 cwd: " + attnCardText(base::quote(cwd.empty() ? std::string_view("~") : cwd));
  out += "\n\u2022 task: " + attnCardText(base::quote(name));
  return out;
}

void TaskRuns::taskApprAskLocked(Manager& m, const TaskOpenPtr& o, base::SysTime now) {
  AttnFeature* f = cfg_.Attn ? cfg_.Attn() : nullptr;
  // Reachability: attention on, and an owner wallet known while a report key is set up.
  bool reachable = f && f->config().enabled() && cfg_.Ext;
  if (reachable && cfg_.Key) {
    const std::optional<AttnKeyInfo> k = cfg_.Key();
    reachable = k && !k->Wallet.empty();
  }
  if (!reachable) {
    taskEndLocked(m, o, kTaskSkipped, kApprUnavailable, std::nullopt, {}, now);
    return;
  }
  auto& tab = cfg_.Ext->tableLocked();
  if (tab.size() >= maxSessions(m) && !cfg_.Ext->attnExtEvictLocked()) {
    taskEndLocked(m, o, kTaskSkipped, kApprBusy, std::nullopt, {}, now);
    return;
  }
  const std::uint32_t sid = cfg_.Ext->allocLocked();

  const Task& t = o->task;
  HookEvent ev;
  ev.Tool = "Exec";
  ev.Detail = taskApprDetail(t.Action.Cmd, t.Action.Cwd, t.Name);
  attnReq r = newAttnReqFromHook("", ev);

  auto a = std::make_shared<taskAppr>();
  a->o = o;
  a->sid = sid;
  a->at = now;
  a->mono = mono();
  a->card = std::make_shared<attnTaskCard>();
  AttnExecInfo& info = a->card->info;
  // The command as the card shows it: line feeds kept, other controls escaped.
  {
    std::string_view rest = t.Action.Cmd;
    for (bool first = true;; first = false) {
      const std::size_t nl = rest.find('\n');
      if (!first) info.Cmd += '\n';
      info.Cmd += attnCardText(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  info.Cwd = attnCardText(t.Action.Cwd);
  info.Name = "task " + secClean(t.Name, 32);
  info.Shell = "login";
  info.Run = o->run.Run;

  attnExtSess& e = tab[sid];
  e.sid = sid;
  e.key = "task:" + o->run.Run;
  e.label = attnExtLabel("task-" + t.Name);
  e.last = now;
  e.idleTTY = true;
  e.task = a->card;
  attnSess& s = e.a;
  s.x.ext = true;
  s.state = std::string(kAttnWaiting);
  s.kind = "exec";
  s.src = "host";
  s.showRequest(r);
  s.since = now;
  s.lastOut = now;
  s.decide = newAttnDecision();
  a->ch = s.decide;

  o->appr = a;
  taskPhaseLocked(o, kTaskPhaseApproval);
  st_.audit(AuditLine("task_cmd_wait").word("id", o->run.Run).num("sid", sid).str());
  f->attnChangedLocked(m);

  apprN_.fetch_add(1);
  const bool started = m.go(
      "task_approval", [this, &m, o, a] { apprWait(m, o, a); },
      [this] { apprDone(); });
  if (!started) {
    apprDone();
    taskEndLocked(m, o, kTaskSkipped, kApprUnavailable, std::nullopt, {}, now);
  }
}

void TaskRuns::apprDone() {
  std::lock_guard lk(apprMu_);
  apprN_.fetch_sub(1);
  apprCv_.notify_all();
}

void TaskRuns::taskApprStop() {
  stopping_ = true;
  std::vector<AttnDecision> chans;
  {
    std::lock_guard lk(apprMu_);
    chans = apprChans_;
  }
  for (const AttnDecision& d : chans) d->end();
}

void TaskRuns::apprWait(Manager& m, TaskOpenPtr o, std::shared_ptr<taskAppr> a) {
  {
    std::lock_guard lk(apprMu_);
    apprChans_.push_back(a->ch);
  }
  // The word the wait ended with: an answer, or the reason of another end.
  std::string word;
  for (;;) {
    if (stopping_) {
      word = std::string(kTaskStopping);
      break;
    }
    const auto w = a->ch->wait(std::chrono::steady_clock::now() + cfg_.ApprTick);
    if (w == AttnDecisionChan::Woke::Decision) {
      word = a->ch->tryTake().value_or("");
      if (word.empty()) word = std::string(kApprUnreachable);
      break;
    }
    if (stopping_) {
      word = std::string(kTaskStopping);
      break;
    }
    {
      std::lock_guard lk(m.mu());
      if (m.stoppingLocked()) {
        word = std::string(kTaskStopping);
        break;
      }
    }
    if (mono() - a->mono >= kTaskApprWait) {
      word = std::string(kApprTimeout);
      break;
    }
  }
  {
    std::lock_guard lk(apprMu_);
    std::erase(apprChans_, a->ch);
  }

  // Read before the lock: the settings come from a file.
  AttnSettings settings;
  if (word == "allow") settings = st_.taskSettings();

  {
    std::lock_guard lk(m.mu());
    if (openLocked(o->run.Run) == o && o->appr == a) {
      taskApprEndLocked(m, *a);
      o->appr.reset();
      const base::SysTime t = now();
      const std::string by = a->card->by.empty() ? std::string("-") : a->card->by;
      AttnFeature* f = cfg_.Attn ? cfg_.Attn() : nullptr;
      if (word == "allow") {
        std::string dir;
        std::string refusal;
        if (!o->task.Action.Cwd.empty()) {
          const TaskPathResult p = taskResolvePath(o->task.Action.Cwd, settings);
          refusal = p.Reason;
          dir = p.Path;
        }
        if (!settings.Tasks || !f || !f->config().enabled()) {
          taskEndLocked(m, o, kTaskCancelled, kTaskTasksOff, std::nullopt, {}, t);
        } else if (!o->task.RemoteOk && taskRemoteActiveLocked(m)) {
          taskEndLocked(m, o, kTaskSkipped, kTaskRemoteConnected, std::nullopt, {}, t);
        } else if (!refusal.empty()) {
          taskEndLocked(m, o, kTaskFailed, refusal, std::nullopt, {}, t);
        } else {
          st_.audit(AuditLine("task_cmd_approved").word("id", o->run.Run).word("by", by).str());
          TaskCmdCtx cmd;
          cmd.Line = o->task.Action.Cmd;
          cmd.Dir = execGitCwd(dir, home());
          cmd.Env = env();
          taskSpawnLocked(m, o, "0", std::move(cmd));
        }
      } else {
        const std::string reason = word == "deny" ? std::string(kApprExecDenied) : word;
        st_.audit(AuditLine("task_cmd_denied").word("id", o->run.Run).word("by", by).word("reason", reason).str());
        taskEndLocked(m, o, kTaskSkipped, reason, std::nullopt, {}, t);
      }
    }
  }
  apprDone();
}

void TaskRuns::taskApprEndLocked(Manager& m, taskAppr& a) {
  if (!cfg_.Ext) return;
  auto& tab = cfg_.Ext->tableLocked();
  auto it = tab.find(a.sid);
  if (it == tab.end() || it->second.task != a.card) return;
  cfg_.Ext->attnExtRemove(a.sid);
  if (AttnFeature* f = cfg_.Attn ? cfg_.Attn() : nullptr) f->attnChangedLocked(m);
}

}  // namespace mossgate::termhost
