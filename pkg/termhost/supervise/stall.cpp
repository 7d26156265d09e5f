#include "pkg/termhost/supervise/stall.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/screen.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {

namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

constexpr auto kNoteFor = seconds(600);
constexpr auto kSameLimit = seconds(120);
constexpr auto kAutoAfter = seconds(30);
constexpr auto kAutoGap = seconds(1800);
constexpr auto kExtLimitKeep = seconds(600);
constexpr int kLimitLines = 8;

bool zero(base::SysTime t) { return t == base::SysTime{}; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::int64_t unixMillis(base::SysTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace

void attnDoWrites(const std::vector<attnWrite>& writes) {
  for (const attnWrite& w : writes) attnTypeInto(w.s, w.b);
}

std::optional<std::string> attnKeyBytes(std::string_view key) {
  if (key == "esc") return std::string("\x1b");
  if (key == "enter") return std::string("\r");
  if (key == "continue") return std::string("continue\r");
  return std::nullopt;
}

bool attnTrustedLimit(const HookEvent& ev) {
  if (attnAgent(ev.Agent) != "claude" || ev.Event != "StopFailure") return false;
  const std::string t = lower(ev.ErrType);
  return t.find("limit") != std::string::npos || t.find("billing") != std::string::npos ||
         t.find("quota") != std::string::npos;
}

std::vector<base::SysTime> attnAutoRecent(const std::vector<base::SysTime>& times,
                                          base::SysTime now) {
  std::vector<base::SysTime> out;
  for (base::SysTime t : times) {
    if (now - t < hours(24) && t < now + seconds(300)) out.push_back(t);
  }
  return out;
}

void AttnStall::install(const std::shared_ptr<AttnStall>& self, AttnCallouts& co) {
  // The callouts own the supervision record: it lives as long as the feature.
  std::shared_ptr<AttnStall> w = self;
  auto prevTick = co.stallTick;
  co.stallTick = [w, prevTick](Manager& m, Session& s, attnSess& a, base::SysTime now,
                               AttnDuration quiet, bool hookRecent) {
    if (prevTick) prevTick(m, s, a, now, quiet, hookRecent);
    if (auto st = w) st->attnStallTick(m, s, a, now, quiet, hookRecent);
  };
  auto prevHook = co.limitFromHook;
  co.limitFromHook = [w, prevHook](Manager& m, attnSess& a, base::SysTime now, const HookEvent& ev) {
    if (prevHook) prevHook(m, a, now, ev);
    if (auto st = w) st->attnLimitFromHook(a, now, ev);
  };
  co.sendKey = [w](Manager&, attnSess& a, Session* s,
                   std::string_view key) -> std::pair<std::string, std::string> {
    auto st = w;
    if (!st) return {std::string(kAttnNotAnswerable), {}};
    return st->attnSendKey(a, s, key, st->acfg().now());
  };
  auto prevFill = co.fillItem;
  co.fillItem = [prevFill](Manager& m, const attnSess& a, AttnItem& it) {
    if (prevFill) prevFill(m, a, it);
    attnFillExtra(it, a);
  };
  auto prevExtTick = co.extStallTick;
  co.extStallTick = [w, prevExtTick](Manager& m, attnSess& a, base::SysTime now) {
    if (prevExtTick) prevExtTick(m, a, now);
    if (auto st = w) st->attnStallExtTick(m, a, now);
  };
  auto prevKeep = co.extKeep;
  co.extKeep = [w, prevKeep](const attnSess& a, base::SysTime now) {
    if (prevKeep && prevKeep(a, now)) return true;
    auto st = w;
    return st && st->attnExtKeep(a, now);
  };
  auto prevWrites = co.takeWritesLocked;
  co.takeWritesLocked = [w, prevWrites](Manager& m) -> std::function<void()> {
    std::function<void()> before = prevWrites ? prevWrites(m) : nullptr;
    std::vector<attnWrite> mine;
    std::vector<AttnStall::AutoAsk> asks;
    if (auto st = w) {
      mine = st->takeWritesLocked();
      asks = st->takeAsksLocked();
    }
    if (!before && mine.empty() && asks.empty()) return nullptr;
    return [before = std::move(before), mine = std::move(mine), asks = std::move(asks), w, &m] {
      if (before) before();
      attnDoWrites(mine);
      if (!asks.empty()) w->attnAutoRun(m, asks);
    };
  };
}

const AttnConfig& AttnStall::acfg() const {
  static const AttnConfig none = [] {
    AttnConfig c;
    c.norm();
    return c;
  }();
  return f_ ? f_->config() : none;
}

void AttnStall::resolve(attnSess& a) {
  if (a.decide) a.decide->offer("");
  a.decide.reset();
  a.clearAttn();
  a.state = std::string(kAttnWorking);
  a.outAfterWait = 0;
}

std::pair<bool, bool> AttnStall::attnAgentAlive(std::int64_t pid) const {
  if (pid <= 0) return {false, false};
  const AttnConfig& c = acfg();
  return c.PidAlive ? c.PidAlive(pid) : attnPidAlive(pid);
}

void AttnStall::attnStallTick(Manager& m, Session& s, attnSess& a, base::SysTime now,
                              AttnDuration quiet, bool hookRecent) {
  attnExtra& x = a.x;
  if (a.frozen) {
    x.progressAt = now;
    return;
  }
  if (zero(x.progressAt)) x.progressAt = now;
  if (!x.noteID.empty() && now - x.noteAt >= kNoteFor) {
    x.note.clear();
    x.noteID.clear();
  }
  const AttnScreenSig sig = attnScreen(a.tail);
  if (sig.text != x.screen) {
    // Lines lost at the top are no progress.
    const bool progress = !std::string_view(x.screen).ends_with(sig.text);
    x.screen = sig.text;
    if (progress) {
      x.progressAt = now;
      if (a.hasItem() && a.kind == "stalled") {
        resolve(a);
      } else if (a.hasItem() && a.kind == "limit" && !x.fromScreen && x.inputAt > a.since) {
        resolve(a);
      }
    }
  }
  const AttnConfig& c = acfg();
  if (a.activity && quiet >= c.Quiet && !a.decide) {
    const std::string text = joinLines(lastLines(a.tail, kLimitLines));
    const AttnLimitResult lim = AttnLimit(text, now);
    if (lim.found) {
      a.activity = false;
      if (attnRaiseLimit(a, now, lim.reset.value_or(base::SysTime{}), hookRecent ? "hook" : "heuristic") &&
          attnLimitSelfResumes(text)) {
        x.autoCont = false;
      }
    } else if (a.hasItem() && a.kind == "limit" && x.fromScreen) {
      resolve(a);
    }
  }
  // The screen checks of login forwarding and takeover hints read the same screen; like
  // everything after the frozen test above, never for a frozen session.
  if (f_ && f_->callouts().loginTick) f_->callouts().loginTick(m, s, a, now, quiet, hookRecent);
  auto [alive, known] = attnAgentAlive(x.pid);
  if (known && !alive) {
    x.turnOpen = false;
    x.pid = 0;
    if (a.hasItem() && a.kind == "stalled") resolve(a);
  }
  const bool watch = sig.busy || (alive && x.turnOpen);
  const AttnDuration d = c.StallAfter ? c.StallAfter() : AttnDuration(kAttnStallDefault);
  if (d > AttnDuration::zero() && watch && !a.hasItem() && now - x.progressAt >= d) {
    a.begin(now, kAttnWaiting, "stalled", hookRecent || x.turnOpen ? "hook" : "heuristic");
  }
  attnAutoTick(m, s, a, now);
}

void AttnStall::attnStallExtTick(Manager&, attnSess& a, base::SysTime now) {
  attnExtra& x = a.x;
  if (a.frozen) {
    x.progressAt = now;
    return;
  }
  if (zero(x.progressAt)) x.progressAt = now;
  auto [alive, known] = attnAgentAlive(x.pid);
  if (known && !alive) {
    x.turnOpen = false;
    x.pid = 0;
    if (a.hasItem() && a.kind == "stalled") {
      if (a.decide) a.decide->offer("");
      a.decide.reset();
      a.clearAttn();
      a.state = std::string(kAttnIdle);
      a.outAfterWait = 0;
    }
  }
  const AttnConfig& c = acfg();
  const AttnDuration d = c.StallAfter ? c.StallAfter() : AttnDuration(kAttnStallDefault);
  if (d <= AttnDuration::zero() || !x.turnOpen || !alive) return;
  if (a.hasItem()) return;
  if (now - x.progressAt >= d) a.begin(now, kAttnWaiting, "stalled", "hook");
}

bool AttnStall::attnExtKeep(const attnSess& a, base::SysTime now) const {
  if (!a.hasItem()) return false;
  if (a.kind == "stalled") return attnAgentAlive(a.x.pid).first;
  if (a.kind == "limit") return !zero(a.x.until) && now < a.x.until + kExtLimitKeep;
  return false;
}

void AttnStall::attnArmLimit(attnSess& a, base::SysTime reset, bool trusted) {
  attnExtra& x = a.x;
  x.until = reset;
  bool arm = false;
  if (trusted && !x.ext && !zero(reset)) {
    const AttnConfig& c = acfg();
    arm = c.AutoContinue ? c.AutoContinue() : false;
  }
  x.autoCont = arm;
  x.autoRef = x.agRef;
  x.note.clear();
  x.noteID.clear();
}

void AttnStall::attnLimitFromHook(attnSess& a, base::SysTime now, const HookEvent& ev) {
  if (a.decide || a.attn.empty() || !a.hasItem()) return;
  if (ev.Msg.empty()) return;
  const AttnLimitResult lim = AttnLimit(ev.Msg, now);
  if (!lim.found) return;
  a.state = std::string(kAttnWaiting);
  a.kind = "limit";
  attnArmLimit(a, lim.reset.value_or(base::SysTime{}), attnTrustedLimit(ev));
  a.x.fromScreen = false;
  if (attnLimitSelfResumes(ev.Msg)) a.x.autoCont = false;
}

bool AttnStall::attnRaiseLimit(attnSess& a, base::SysTime now, base::SysTime reset,
                               std::string_view src) {
  if (a.decide) return false;
  if (a.hasItem() && a.kind == "limit") {
    if (zero(reset)) return false;
    if (!zero(a.x.until)) {
      const auto diff = reset > a.x.until ? reset - a.x.until : a.x.until - reset;
      if (diff < kSameLimit) return false;
    } else {
      attnArmLimit(a, reset, false);
      return true;
    }
  }
  a.begin(now, kAttnWaiting, "limit", src);
  attnArmLimit(a, reset, false);
  a.x.fromScreen = true;
  return true;
}

std::pair<std::string, std::string> AttnStall::attnSendKey(attnSess& a, Session* s,
                                                           std::string_view key,
                                                           base::SysTime now) {
  const auto bytes = attnKeyBytes(key);
  if (!bytes) return {std::string(kAttnBadRequest), {}};
  if (a.decide || !s) return {std::string(kAttnNotAnswerable), {}};
  if (!a.hasItem() || (a.kind != "stalled" && a.kind != "limit"))
    return {std::string(kAttnNotAnswerable), {}};
  if (key != "esc") {
    if (a.kind == "stalled" || attnScreenNoKeys(a.tail)) return {std::string(kAttnNotAnswerable), {}};
  }
  a.clearAttn();
  a.state = std::string(kAttnWorking);
  a.outAfterWait = 0;
  a.x.inputAt = a.x.progressAt = now;
  a.x.autoCont = false;
  a.tail.clear();
  a.x.screen.clear();
  return {std::string(), *bytes};
}

void AttnStall::attnAutoTick(Manager& m, Session& s, attnSess& a, base::SysTime now) {
  attnExtra& x = a.x;
  if (x.ext || !x.autoCont || !a.hasItem() || a.kind != "limit" || a.decide || zero(x.until) ||
      now < x.until + kAutoAfter)
    return;
  const AttnConfig& c = acfg();
  if (!c.AutoContinue || !c.AutoContinue()) return;
  if (zero(x.lastAuto) || now - x.lastAuto >= kAutoGap) {
    if (!attnScreenNoKeys(a.tail) && cfg_.identOf && x.autoRef.Pid != 0) {
      // The log and the agent's process are looked at once the lock is released.
      const auto& all = m.sessionsLocked();
      auto it = all.find(s.id);
      if (it == all.end() || it->second.get() != &s) return;
      for (const AutoAsk& q : asks_)
        if (q.s.get() == &s) return;
      asks_.push_back(AutoAsk{it->second, s.proc, x.autoRef, a.attn, now});
      return;
    }
  }
  x.autoCont = false;
}

void AttnStall::attnAutoRun(Manager& m, const std::vector<AutoAsk>& asks) {
  for (const AutoAsk& q : asks) {
    bool matched = false, saved = false;
    {
      std::lock_guard io(logMu_);
      attnAutoLoad(m, q.now);
      log_ = attnAutoRecent(log_, q.now);
      std::optional<pcRef> found;
      if (static_cast<int>(log_.size()) < kAttnAutoPerDay) found = cfg_.identOf(q.proc);
      matched = found && q.ref == *found;
      if (matched) {
        log_.push_back(q.now);
        saved = attnAutoSave();
      }
    }
    std::vector<attnWrite> out;
    {
      std::lock_guard lk(m.mu());
      const auto& all = m.sessionsLocked();
      auto it = all.find(q.s->id);
      attnSess* a = f_ && it != all.end() && it->second == q.s ? f_->stateLocked(*q.s) : nullptr;
      // The item picked must still be there, armed and unanswered.
      if (!a || !a->x.autoCont || !a->hasItem() || a->kind != "limit" || a->decide || a->attn != q.attn)
        continue;
      attnExtra& x = a->x;
      Session& s = *q.s;
      if (matched && saved) {
        x.lastAuto = q.now;
        resolve(*a);
        a->tail.clear();
        x.screen.clear();
        x.progressAt = q.now;
        x.autoCont = false;
        x.note = "resumed";
        x.noteID = newAttnID();
        x.noteAt = q.now;
        out.push_back({q.s, *attnKeyBytes("continue")});
        m.audit(AuditLine("attn_auto_continue").num("id", s.id).word("name", s.name).str());
      } else {
        x.autoCont = false;
        if (matched)
          m.audit(AuditLine("attn_auto_refused").num("id", s.id).word("reason", "state_unwritable").str());
      }
      f_->attnChangedLocked(m);
    }
    attnDoWrites(out);
  }
}

std::string AttnStall::attnAutoPath() const {
  const std::string& dir = acfg().StateDir;
  if (dir.empty()) return {};
  return (std::filesystem::path(dir) / std::string(kAttnAutoLogFile)).string();
}

void AttnStall::attnAutoLoad(Manager& m, base::SysTime now) {
  if (loaded_) return;
  loaded_ = true;
  const std::string path = attnAutoPath();
  if (path.empty()) return;
  auto data = base::readFileBounded(path, 64 * 1024);
  if (!data && data.error() == ENOENT) return;
  bool ok = false;
  std::vector<base::SysTime> got;
  if (data) {
    auto j = base::parseJSON(*data);
    if (j && j->is_object()) {
      const base::Json* v = base::member(*j, "v");
      const base::Json* at = base::member(*j, "at");
      if (v && v->is_number_integer() && *v == 1 && at && at->is_array() &&
          at->size() <= kAttnAutoLogMax) {
        ok = true;
        for (const base::Json& e : *at) {
          if (!e.is_number_integer()) {
            ok = false;
            break;
          }
          got.push_back(base::SysTime(seconds(e.get<std::int64_t>())));
        }
      }
    }
  }
  if (ok) {
    log_.insert(log_.end(), got.begin(), got.end());
    return;
  }
  // A log that cannot be used fills the daily cap rather than forgetting it.
  for (int i = 0; i < kAttnAutoPerDay; ++i) log_.push_back(now);
  m.audit(AuditLine("attn_auto_state_unreadable").word("cap", "reached").str());
}

bool AttnStall::attnAutoSave() {
  const std::string path = attnAutoPath();
  if (path.empty()) return true;
  base::Json at = base::Json::array();
  for (base::SysTime t : log_)
    at.push_back(std::chrono::duration_cast<seconds>(t.time_since_epoch()).count());
  base::Json doc = base::Json::object();
  doc["v"] = 1;
  doc["at"] = std::move(at);
  return base::writeFileAtomic(path, base::marshalJSON(doc) + "\n", 0600).has_value();
}

void AttnStall::attnFillExtra(AttnItem& it, const attnSess& a) {
  it.Ag = a.x.agTok;
  it.Fg = a.x.needFg;
  if (a.hasItem()) {
    if (a.kind == "limit") {
      if (!zero(a.x.until)) it.Until = unixMillis(a.x.until);
      it.Auto = a.x.autoCont;
    }
    return;
  }
  if (!a.x.noteID.empty()) {
    it.Note = a.x.note;
    it.NoteId = a.x.noteID;
    it.NoteAt = unixMillis(a.x.noteAt);
  }
}

}  // namespace mossgate::termhost
