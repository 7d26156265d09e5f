#include "pkg/termhost/agents/run_daemon.h"

#include <unistd.h>

#include <exception>
#include <mutex>

#include "pkg/base/json.h"
#include "pkg/termhost/agents/run_agent.h"
#include "pkg/termhost/agents/run_bin.h"
#include "pkg/termhost/attn/sock.h"
#include "pkg/termhost/attn/tty.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {

// The daemon as the respawn machine sees it: one per manager, made on first use.
class AttnRuns::Env final : public RunEnv {
 public:
  Env(AttnRuns& r, Manager& m) : r_(r), m_(m) {}

  base::SysTime now() override {
    return r_.feat_ ? r_.feat_->config().now() : base::SysTime(std::chrono::system_clock::now());
  }
  RunSessView sessionLocked(std::uint32_t sid) override {
    RunSessView v;
    SessionPtr s = m_.sessionLocked(sid);
    if (!s) return v;
    v.found = true;
    v.exited = s->exited;
    v.hasProc = s->proc != nullptr;
    v.shellPid = s->proc ? s->proc->Pid() : 0;
    v.proc = s->proc;
    v.attn = r_.feat_ ? r_.feat_->stateLocked(*s) : nullptr;
    if (v.attn) {
      v.agentPid = v.attn->x.pid;
      v.ag = v.attn->x.agRef;
      v.agentTok = v.attn->x.agTok;
    }
    return v;
  }
  const pcOps* procOps() override { return r_.procOps(); }
  bool agentHeldLocked(std::uint32_t sid) override {
    SessionPtr s = m_.sessionLocked(sid);
    return r_.pc_ && s && s->proc && r_.pc_->pcIdentOf(s->proc).has_value();
  }
  std::string shellCheckLocked(std::uint32_t sid) override { return r_.runSessionShellLocked(m_, sid); }
  bool respawnOn() override { return r_.runRespawnOn(); }
  std::expected<std::string, std::string> bin() override {
    return runBin(r_.cfg_ ? r_.cfg_->Bin : decltype(r_.cfg_->Bin){});
  }
  void audit(std::string_view line) override { m_.audit(line); }
  void changedLocked() override {
    if (r_.feat_) r_.feat_->attnChangedLocked(m_);
  }
  void typeLocked(std::uint32_t sid, std::string bytes) override { r_.writes_.emplace_back(sid, std::move(bytes)); }
  void go(std::function<void()> task) override { r_.goCounted(m_, "attn_run", std::move(task)); }
  void withLock(const std::function<void()>& f) override {
    std::lock_guard lk(m_.mu());
    f();
  }
  AttnCtlResult ctlHost(const AttnCtlTarget& t) override {
    std::shared_ptr<AttnPC> pc = r_.pc_;
    if (!pc) return {std::string(kRunNotSupported)};
    AttnCtlResult r;
    m_.guard("attn_run_ctl", [&] { r = pc->pcCtl(m_, t); }, [&] { r = AttnCtlResult{std::string(kPcFailed)}; });
    return r;
  }

 private:
  AttnRuns& r_;
  Manager& m_;
};

AttnRuns::AttnRuns(std::optional<AttnRunConfig> cfg, std::shared_ptr<const AttnNewConfig> newCfg, bool unixLike,
                   std::function<void(std::string_view)> audit)
    : cfg_(std::move(cfg)),
      newCfg_(std::move(newCfg)),
      unixLike_(unixLike),
      store_(termhost::runFilePath(cfg_ ? &*cfg_ : nullptr), std::move(audit)),
      respawn_(cfg_ ? cfg_->tokenTTL() : std::chrono::nanoseconds(0)) {}

AttnRuns::~AttnRuns() = default;

void AttnRuns::install(const std::shared_ptr<AttnRuns>& self, AttnCallouts& co) {
  std::weak_ptr<AttnRuns> w = self;
  co.caps.runs = [w](const Manager&) {
    auto s = w.lock();
    return s ? s->runCaps() : std::string();
  };
  co.runTickLocked = [w, prev = std::move(co.runTickLocked)](Manager& m, base::SysTime now) {
    if (prev) prev(m, now);
    if (auto s = w.lock()) s->runTickLocked(m, now);
  };
  co.frameOps[kAttnOpRun] = [w](Client& c, const FrameRef& f) -> std::string {
    auto s = w.lock();
    return s ? s->handleAttnRun(c, f) : std::string();
  };
  co.serveAgentRun = [w, prev = std::move(co.serveAgentRun)](Manager& m, int fd, AttnLineReader& rd,
                                                             std::string_view line) {
    if (auto s = w.lock()) return s->serveAgentRun(m, fd, rd, line);
    if (prev) prev(m, fd, rd, line);
  };
  co.takeWritesLocked = [w, prev = std::move(co.takeWritesLocked)](Manager& m) -> std::function<void()> {
    std::function<void()> before = prev ? prev(m) : nullptr;
    auto s = w.lock();
    std::function<void()> mine = s ? s->takeWritesLocked(m) : nullptr;
    if (!before) return mine;
    if (!mine) return before;
    return [before = std::move(before), mine = std::move(mine)] {
      before();
      mine();
    };
  };
}

bool AttnRuns::runAvailable() const {
  return termhost::runAvailable(cfg_ ? &*cfg_ : nullptr, unixLike_, newCfg_.get());
}
bool AttnRuns::runsOn() const { return termhost::runsOn(cfg_ ? &*cfg_ : nullptr, unixLike_, newCfg_.get()); }
bool AttnRuns::runRespawnOn() const {
  return termhost::runRespawnOn(cfg_ ? &*cfg_ : nullptr, unixLike_, newCfg_.get());
}
std::string AttnRuns::runCaps() const { return termhost::runCaps(runsOn(), runRespawnOn()); }
std::string AttnRuns::runFilePath() const { return store_.path(); }

base::SysTime AttnRuns::attnNow() const {
  return feat_ ? feat_->config().now() : base::SysTime(std::chrono::system_clock::now());
}

const pcOps* AttnRuns::procOps() const { return pc_ ? pc_->pcOps().get() : nullptr; }

void AttnRuns::goCounted(Manager& m, std::string name, std::function<void()> task) {
  std::shared_ptr<AttnPC> pc = pc_;
  if (pc) pc->workAdd();
  auto done = [pc] {
    if (pc) pc->workDone();
  };
  auto body = [keep = shared_from_this(), task = std::move(task), done] {
    task();
    done();
  };
  if (!m.go(std::move(name), std::move(body), done)) done();
}

AttnRuns::Env& AttnRuns::env(Manager& m) {
  if (!env_) env_ = std::make_unique<Env>(*this, m);
  return *env_;
}

std::string AttnRuns::runWrapBeginLocked(Manager& m, std::uint32_t sid, std::string_view agent,
                                         const std::vector<std::string>& argv, bool respawn, std::int64_t stallMin,
                                         std::string_view runID) {
  return respawn_.runWrapBeginLocked(env(m), sid, agent, argv, respawn, stallMin, runID);
}

RunRedeem AttnRuns::runRedeemLocked(Manager& m, std::string_view token, int peerPid) {
  return respawn_.runRedeemLocked(env(m), token, peerPid);
}

void AttnRuns::runWrapExitLocked(Manager& m, std::uint32_t sid, std::int64_t gen, int code, std::string_view sig) {
  respawn_.runWrapExitLocked(env(m), sid, gen, code, sig);
}

void AttnRuns::runWrapLostLocked(Manager& m, std::uint32_t sid, std::int64_t gen) {
  respawn_.runWrapLostLocked(env(m), sid, gen);
}

std::string AttnRuns::runRespawnSetLocked(Manager& m, const RunRespawnReq& req) {
  return respawn_.runRespawnSetLocked(env(m), req);
}

std::string AttnRuns::runSessionShellLocked(Manager& m, std::uint32_t sid) {
  const pcOps* ops = procOps();
  SessionPtr s = m.sessionLocked(sid);
  if (!ops || !s || !s->proc) return std::string(kRunShellUnknown);
  auto spawn = [this, &m](std::function<void()> task) { goCounted(m, "attn_run_vi", std::move(task)); };
  auto vi = runViFunc(cfg_ ? cfg_->ViMode : nullptr, vi_, {}, spawn);
  return runSessionShell(s->proc->Pid(), [ops](int pid) { return ops->Get(pid); }, vi);
}

void AttnRuns::runTickLocked(Manager& m, base::SysTime now) { respawn_.runTickLocked(env(m), now, bySid_); }

std::function<void()> AttnRuns::takeWritesLocked(Manager& m) {
  if (writes_.empty()) return nullptr;
  std::vector<std::pair<SessionPtr, std::string>> out;
  for (auto& [sid, bytes] : writes_) {
    if (SessionPtr s = m.sessionLocked(sid)) out.emplace_back(std::move(s), std::move(bytes));
  }
  writes_.clear();
  return [out = std::move(out)] {
    for (const auto& [s, bytes] : out) attnTypeInto(s, bytes);
  };
}

void AttnRuns::runNoteOwnerCtl(Manager& m, std::uint32_t sid, std::string_view op) {
  std::lock_guard lk(m.mu());
  runNoteOwnerCtlLocked(m, sid, op);
}

void AttnRuns::runNoteOwnerCtlLocked(Manager& m, std::uint32_t sid, std::string_view op) {
  respawn_.runNoteOwnerCtlLocked(env(m), sid, op);
}

namespace {

base::Json refuse(std::string_view word) {
  base::Json r = base::Json::object();
  r["ok"] = false;
  r["err"] = std::string(word);
  return r;
}

constexpr std::size_t kExitLineMax = 256;

}  // namespace

void AttnRuns::serveAgentRun(Manager& m, int fd, AttnLineReader& rd, std::string_view line) {
  std::int64_t v = 0;
  std::string t, tok;
  bool decoded = false;
  if (auto j = base::parseJSON(line); j && j->is_object()) {
    base::ObjectReader r(*j);
    r.get("v", v).get("t", t).get("tok", tok);
    decoded = r.ok();
  }
  if (!decoded || v != 1 || t != "agentrun" || !agentRunTokenOK(tok)) {
    writeJSONLine(fd, refuse(kRunBadRequest));
    return;
  }
  const std::int64_t peer = attnPeerPid(fd);
  RunRedeem red;
  {
    std::lock_guard lk(m.mu());
    if (!cfg_) {
      red.err = std::string(kRunNotSupported);
    } else {
      red = runRedeemLocked(m, tok, static_cast<int>(peer));
    }
  }
  if (!red.err.empty()) {
    writeJSONLine(fd, refuse(red.err));
    return;
  }
  base::Json ok = base::Json::object();
  ok["ok"] = true;
  ok["argv"] = red.argv;
  writeJSONLine(fd, ok);
  rd.setDeadline(std::nullopt);  // the agent may run for hours

  auto exitLine = readLine(rd, kExitLineMax);
  std::optional<std::int64_t> code;
  std::string sig;
  bool valid = false;
  if (exitLine && !exitLine->empty() && exitLine->back() == '\n') {
    if (auto j = base::parseJSON(*exitLine); j && j->is_object()) {
      const base::Json* e = base::member(*j, "exit");
      if (e && e->is_number_integer()) code = e->get<std::int64_t>();
      base::ObjectReader r(*j);
      r.get("sig", sig);
      valid = r.ok() && code && *code >= INT32_MIN && *code <= INT32_MAX && agentRunSigOK(sig);
    }
  }
  {
    std::lock_guard lk(m.mu());
    if (!valid) {
      runWrapLostLocked(m, red.sid, red.gen);
      return;
    }
    runWrapExitLocked(m, red.sid, red.gen, static_cast<int>(*code), sig);
  }
  base::Json ack = base::Json::object();
  ack["ok"] = true;
  writeJSONLine(fd, ack);
}

}  // namespace mossgate::termhost
