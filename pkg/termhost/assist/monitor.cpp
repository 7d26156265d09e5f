#include "pkg/termhost/assist/monitor.h"

#include <algorithm>
#include <cmath>

#include "pkg/agentmon/usage.h"
#include "pkg/base/files.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

using base::Json;

// ---- Records -------------------------------------------------------------------------------

Json AttnMonAgent::toJSON() const {
  Json o = Json::object();
  o["sid"] = Sid;
  o["name"] = Name;
  base::putNonEmpty(o, "agent", Agent);
  base::putNonEmpty(o, "ag", Ag);
  base::putTrue(o, "ext", Ext);
  o["rss"] = Use.RSS;
  o["cpu"] = Use.CPU;
  o["procs"] = Use.Procs;
  return o;
}

Json AttnMonTop::toJSON() const {
  Json o = Json::object();
  o["sid"] = Sid;
  o["ag"] = Ag;
  o["name"] = Name;
  o["rss"] = RSS;
  return o;
}

std::string AttnMonRes::json() const {
  Json o = Json::object();
  o["v"] = 1;
  base::putNonEmpty(o, "err", Err);
  base::putNonZero(o, "at", At);
  o["monitor"] = Monitor;
  if (Mem) o["mem"] = agentmon::toJSON(*Mem);
  Json list = Json::array();
  for (const AttnMonAgent& a : Agents) list.push_back(a.toJSON());
  o["agents"] = std::move(list);
  base::putNonZero(o, "max_agents", MaxAgents);
  o["running"] = Running;
  if (Usage) o["usage"] = agentmon::toJSON(*Usage);
  if (LimitUSD != 0) o["limit_usd"] = LimitUSD;
  base::putNonEmpty(o, "sources", Sources);
  return base::marshalJSON(o);
}

bool monCodingAgent(std::string_view name) {
  return name == "claude" || name == "codex" || name == "gemini" || name == "aider";
}

agentmon::OwnerPrices monPrices(const Json& prices) {
  agentmon::OwnerPrices out;
  if (!prices.is_object()) return out;
  auto num = [](const Json& rec, std::string_view key) {
    const Json* v = base::member(rec, key);
    return v && v->is_number() ? v->get<double>() : 0.0;
  };
  for (auto it = prices.begin(); it != prices.end(); ++it) {
    if (!it.value().is_object()) continue;
    agentmon::Price p;
    p.In = num(it.value(), "in");
    p.Out = num(it.value(), "out");
    p.CacheRd = num(it.value(), "cache_read");
    p.CacheW5m = num(it.value(), "cache_write_5m");
    p.CacheW1h = num(it.value(), "cache_write_1h");
    out[it.key()] = p;
  }
  return out;
}

namespace {

int levelRank(std::string_view level) {
  if (level == "normal") return 1;
  if (level == "high") return 2;
  if (level == "critical") return 3;
  return 0;
}

std::int64_t millis(base::SysTime t) { return base::unixMillis(t); }

}  // namespace

bool monShort(const std::optional<agentmon::Mem>& mem, const AttnMonSettings& s) {
  if (!mem || mem->Total == 0) return false;
  const std::uint64_t floor = s.MemFreeMin();
  if (floor > 0 && mem->Avail < floor) return true;
  const int alert = levelRank(s.AlertLevel());
  return alert >= 2 && levelRank(mem->Level) >= alert;
}

// ---- The task and its step -------------------------------------------------------------------

AttnMon::AttnMon(std::optional<AttnMonConfig> cfg, AttnMonHooks hooks)
    : cfg_(std::move(cfg)), h_(std::move(hooks)) {}

std::string AttnMon::newID() const { return h_.newID ? h_.newID() : newAttnID(); }

void AttnMon::audit(const std::string& line) const {
  if (h_.audit) h_.audit(line);
}

void AttnMon::Run(const base::ContextPtr& ctx, const std::function<base::SysTime()>& now) {
  if (!cfg_ || !h_.underLock) return;
  auto clock = [&] { return now ? now() : base::SysTime(std::chrono::system_clock::now()); };
  Step(clock());
  while (!ctx->waitFor(kMonPeriod)) Step(clock());
}

void AttnMon::Step(base::SysTime now) {
  if (!cfg_ || !h_.underLock) return;
  std::lock_guard work(st_.work);
  const AttnMonSettings s = attnMonOf(cfg_->Settings ? cfg_->Settings() : AttnSettings{});

  bool enabled = true;
  std::vector<monRoot> roots;
  h_.underLock([&] {
    enabled = !h_.enabledLocked || h_.enabledLocked();
    if (h_.rootsLocked) roots = h_.rootsLocked();
  });
  const bool monOn = enabled && s.Monitor;
  const bool useOn = enabled && s.Usage;

  // The readers and the trees, outside the manager's lock.
  std::optional<agentmon::Mem> mem;
  std::vector<AttnMonAgent> agents;
  if (monOn) {
    mem = cfg_->mem();
    const std::vector<agentmon::Proc> procs = cfg_->procs();
    const pcOpsPtr pc = h_.pc ? h_.pc() : nullptr;
    st_.cpu.Begin();
    for (const monRoot& r : roots) {
      std::optional<pcProc> p;
      if (pc) {
        p = pc->Get(r.ref.Pid);
        if (!p || p->Start != r.ref.Start) continue;  // gone, or its pid was taken over
      }
      const std::vector<agentmon::Proc> tree = agentmon::Tree(procs, r.ref.Pid);
      if (tree.empty()) continue;
      AttnMonAgent a;
      a.Sid = r.sid;
      a.Name = r.name;
      a.Agent = !r.agent.empty() ? r.agent : (p ? p->Comm : std::string());
      a.Ag = r.ag;
      a.Ext = r.ext;
      a.Use = st_.cpu.Sum(tree, now);
      agents.push_back(std::move(a));
    }
    st_.cpu.End(now);
    std::stable_sort(agents.begin(), agents.end(),
                     [](const AttnMonAgent& x, const AttnMonAgent& y) { return x.Use.RSS > y.Use.RSS; });
    if (agents.size() > kMonAgentsMax) agents.resize(kMonAgentsMax);
  }
  std::optional<agentmon::Summary> sum;
  if (useOn) {
    sum = monUsagePass(now, s);
  } else {
    st_.usage.reset();  // reloaded from the file when usage comes back
  }

  h_.underLock([&] { publishLocked(now, s, enabled, monOn, useOn, mem, std::move(agents), std::move(sum)); });
}

void AttnMon::publishLocked(base::SysTime now, const AttnMonSettings& s, bool on, bool monOn, bool useOn,
                            const std::optional<agentmon::Mem>& mem, std::vector<AttnMonAgent> agents,
                            std::optional<agentmon::Summary> sum) {
  monState& st = st_;
  bool changed = false;
  st.capOn = on && (s.Monitor || s.Usage);
  st.monitor = monOn;
  st.usageOn = useOn;
  st.at = now;
  st.memOK = monOn && mem.has_value();
  st.mem = st.memOK ? *mem : agentmon::Mem{};
  st.agents = monOn ? std::move(agents) : std::vector<AttnMonAgent>{};
  st.limit = s.DailyCostLimit;
  if (!useOn) {
    st.sum.reset();
  } else if (sum) {
    st.sum = std::move(sum);
  }

  // The resource alert: the condition must hold (or be gone) for a minute to flip it.
  if (monOn) {
    if (st.res.Hold == std::chrono::nanoseconds::zero()) st.res.Hold = kMonHold;
    if (st.res.Update(monShort(st.memOK ? std::optional(st.mem) : std::nullopt, s), now)) {
      if (st.resAttn.empty()) {
        st.resAttn = newID();
        st.resAt = now;
        audit(AuditLine("attn_resource_alert").word("level", st.mem.Level).str());
        changed = true;
      }
      std::optional<AttnMonTop> top;
      for (const AttnMonAgent& a : st.agents) {
        if (a.Ag.empty()) continue;
        top = AttnMonTop{a.Sid, a.Ag, a.Name, a.Use.RSS};
        break;
      }
      if (top != st.top) {
        st.top = std::move(top);
        changed = true;
      }
    } else if (!st.resAttn.empty()) {
      st.resAttn.clear();
      st.top.reset();
      audit(AuditLine("attn_resource_ended").str());
      changed = true;
    }
  } else {
    st.res = agentmon::Sustain{};
    if (!st.resAttn.empty()) changed = true;
    st.resAttn.clear();
    st.top.reset();
  }

  // The cost alert: at most once a day while today's cost stays above the limit.
  const bool costOver = useOn && s.DailyCostLimit > 0 && st.sum && st.sum->TodayUSD > s.DailyCostLimit;
  if (costOver) {
    if (st.costID.empty() || st.costDay != st.sum->Day) {
      st.costDay = st.sum->Day;
      st.costID = newID();
      st.costAt = now;
      audit(AuditLine("attn_cost_alert").str());
      changed = true;
    }
  } else if (!st.costID.empty()) {
    st.costID.clear();
    changed = true;
  }

  // Phone starts count for a minute, and only while their session exists.
  std::vector<monLive> live = h_.liveLocked ? h_.liveLocked() : std::vector<monLive>{};
  std::erase_if(st.newAt, [&](const auto& e) {
    if (now - e.second > kMonNewFor) return true;
    return std::none_of(live.begin(), live.end(), [&](const monLive& l) { return l.sid == e.first; });
  });

  if (changed && h_.changedLocked) h_.changedLocked();
}

std::optional<agentmon::Summary> AttnMon::monUsagePass(base::SysTime now, const AttnMonSettings& s) {
  if (!cfg_ || !cfg_->Home) return std::nullopt;
  const std::string path = cfg_->Dir.empty() ? std::string() : base::joinPath(cfg_->Dir, kMonUsageFile);
  if (!st_.usage) {
    st_.usage = path.empty() ? agentmon::State{} : agentmon::LoadState(path);
    st_.lastScan = base::SysTime{};
  }
  const agentmon::OwnerPrices prices = monPrices(s.Prices);
  const bool scanned = st_.lastScan != base::SysTime{};
  if (scanned && now - st_.lastScan < kMonScanEvery && now >= st_.lastScan)
    return agentmon::Summarize(*st_.usage, now, cfg_->Loc, prices);
  auto home = cfg_->Home();
  if (!home || home->empty()) return std::nullopt;
  st_.lastScan = now;
  agentmon::Scanner sc;
  sc.Home = *home;
  sc.State = &*st_.usage;
  sc.Loc = cfg_->Loc;
  sc.MaxBytes = agentmon::kDefaultPassBytes;
  sc.Now = [now] { return now; };
  if (sc.Pass() > 0 && !path.empty()) (void)agentmon::Save(*st_.usage, path);  // retried after the next pass
  return agentmon::Summarize(*st_.usage, now, cfg_->Loc, prices);
}

// ---- Under the manager's lock ----------------------------------------------------------------

std::vector<AttnItem> AttnMon::monItemsLocked() const {
  std::vector<AttnItem> out;
  auto item = [](std::uint32_t sid, std::string_view kind, const std::string& id, base::SysTime at) {
    AttnItem it;
    it.Sid = sid;
    it.Name = "Machine";
    it.State = "waiting";
    it.Kind = std::string(kind);
    it.Src = "host";
    it.Ext = true;
    it.Attn = id;
    it.Since = millis(at);
    return it;
  };
  if (!st_.resAttn.empty()) {
    AttnItem it = item(kMonResourceSid, "resource", st_.resAttn, st_.resAt);
    if (st_.top) it.Top = st_.top->toJSON();
    out.push_back(std::move(it));
  }
  if (!st_.costID.empty()) out.push_back(item(kMonCostSid, "cost", st_.costID, st_.costAt));
  return out;
}

std::int64_t AttnMon::monRunningLocked(base::SysTime now) const {
  std::int64_t n = st_.pending;
  if (h_.liveLocked) {
    for (const monLive& l : h_.liveLocked()) {
      if (l.exited || (l.hasAttn && l.attnExited)) continue;
      if (l.hasAttn && l.identified) {
        ++n;
      } else if (auto it = st_.newAt.find(l.sid); it != st_.newAt.end() && now - it->second <= kMonNewFor) {
        ++n;
      }
    }
  }
  if (h_.extRunningLocked) n += h_.extRunningLocked();
  return n;
}

std::string AttnMon::monNewDeniedLocked(std::string_view agent, const AttnSettings& s, base::SysTime now) {
  if (!monCodingAgent(agent)) return "";
  if (s.MaxAgents > 0 && monRunningLocked(now) >= s.MaxAgents) return "max_agents";
  ++st_.pending;
  return "";
}

void AttnMon::monNewDoneLocked(bool counted, std::uint32_t sid, base::SysTime now) {
  if (!counted) return;
  st_.pending = std::max<std::int64_t>(0, st_.pending - 1);
  if (sid != 0) st_.newAt[sid] = now;
}

void AttnMon::monPendingAddLocked(std::int64_t n, const std::vector<std::uint32_t>& started, base::SysTime now) {
  st_.pending = std::max<std::int64_t>(0, st_.pending + n);
  for (std::uint32_t sid : started)
    if (sid != 0) st_.newAt[sid] = now;
}

AttnMonRes AttnMon::monResLocked(base::SysTime now, std::int64_t maxAgents) const {
  AttnMonRes r;
  if (!st_.capOn) {
    r.Err = "off";
    return r;
  }
  r.At = st_.at == base::SysTime{} ? 0 : millis(st_.at);
  r.Monitor = st_.monitor;
  if (st_.monitor && st_.memOK) r.Mem = st_.mem;
  std::vector<monLive> live = h_.liveLocked ? h_.liveLocked() : std::vector<monLive>{};
  for (const AttnMonAgent& a : st_.agents) {
    const bool exists =
        a.Ext || std::any_of(live.begin(), live.end(), [&](const monLive& l) { return l.sid == a.Sid; });
    if (exists) r.Agents.push_back(a);
  }
  r.MaxAgents = maxAgents;
  r.Running = monRunningLocked(now);
  if (st_.usageOn) {
    r.Sources = {"claude", "codex"};
    if (st_.sum && st_.sum->Gemini) r.Sources.push_back("gemini");
    r.LimitUSD = st_.limit;
    r.Usage = st_.sum;
  }
  return r;
}

}  // namespace mossgate::termhost
