#include "pkg/termhost/agents/changes_req.h"

#include <unistd.h>

#include <atomic>
#include <mutex>

#include "pkg/base/json.h"
#include "pkg/termhost/attn/frames.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

namespace {

// The request after the byte 0x30: "v" 1, "req" and "sid". req is set whenever "v" is 1
// and "req" is a text, so that a malformed session id can still be answered.
struct ChgReq {
  std::string req;
  std::uint32_t sid = 0;
  bool ok = false;
};

ChgReq decodeChgReq(base::ByteView body) {
  ChgReq r;
  if (body.size() > kChgReqMax) return r;
  auto j = base::parseJSON(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  if (!j || !j->is_object()) return r;
  const base::Json* v = base::member(*j, "v");
  if (!v || !v->is_number_integer() || *v != 1) return r;
  if (const std::string* q = base::stringMember(*j, "req")) r.req = *q;
  const base::Json* s = base::member(*j, "sid");
  if (s) {
    if (!s->is_number_unsigned() || s->get<std::uint64_t>() > 0xFFFFFFFFull) return r;
    r.sid = static_cast<std::uint32_t>(s->get<std::uint64_t>());
  }
  r.ok = true;
  return r;
}

}  // namespace

void AttnChanges::install(const std::shared_ptr<AttnChanges>& self, AttnCallouts& co) {
  std::weak_ptr<AttnChanges> w = self;
  co.moreOps[kAttnMoreChanges] = [w](Client& c, const FrameRef& f) -> std::string {
    auto me = w.lock();
    if (!me) return {};
    return me->attnChgStart(c, f);
  };
  co.caps.chg = [w](const Manager&) {
    auto me = w.lock();
    return me && me->onLocked() ? std::string(";attnchg=1") : std::string();
  };
}

bool AttnChanges::onLocked() const {
  if (!cfg_.On || !cfg_.On()) return false;
  // The agent's directory comes from the process table, which a root daemon does not
  // read unless one was given to process control.
  return cfg_.Pc ? cfg_.Pc->pcOps() != nullptr : ::getuid() != 0;
}

bool AttnChanges::attnChgAdmitLocked(base::SysTime now) {
  if (now - win_ > kChgWindow) {
    win_ = now;
    n_ = 0;
  }
  if (n_ >= kChgWindowMax) return false;
  ++n_;
  return true;
}

void AttnChanges::attnPostChg(Client& c, base::ByteView reqID, AttnChgRes res) {
  postChunksLocked(c, attnChgChunks(std::move(res), reqID));
}

std::string AttnChanges::attnChgStart(Client& c, const FrameRef& f) {
  Manager& m = c.manager();
  const ChgReq req = decodeChgReq(f.Payload);
  const auto raw = attnReqRaw(req.req);
  std::unique_lock lk(m.mu());
  if (!raw) {
    c.postError(0, kErrPayload, kChgErrFrame);
    return {};
  }
  const base::ByteView rid(raw->data(), raw->size());
  std::string word;
  Target t;
  if (!req.ok) {
    word = std::string(kAttnBadRequest);
  } else if (!f_ || !f_->attnOwnerCtlLocked(c)) {
    word = "not_permitted";
  } else if (!onLocked()) {
    word = "off";
  } else if (req.sid >= kAttnExtSidBase) {
    // An external agent session: the agent the process control knows and the directory
    // its hooks reported.
    attnSess* a = nullptr;
    if (f_->callouts().extTarget) a = f_->callouts().extTarget(m, req.sid).first;
    if (!a) {
      word = "gone";
    } else {
      if (cfg_.Pc)
        if (auto r = cfg_.Pc->extLocked(req.sid); r && !r->zero()) {
          t.pid = r->Pid;
          t.id = {r->Pid, r->Start};
        }
      t.reported = a->y.cwd;
    }
  } else {
    auto [s, a] = f_->attnMoreSessionLocked(c, req.sid);
    if (!s || !a || !s->proc) {
      word = "gone";
    } else {
      // The session's agent when process control knows it, else its shell.
      std::optional<pcRef> r = cfg_.Pc ? cfg_.Pc->pcIdentOf(s->proc) : std::nullopt;
      if (r && !r->zero()) {
        t.pid = r->Pid;
        t.id = {r->Pid, r->Start};
      } else {
        t.pid = s->proc->Pid();
      }
    }
  }
  if (word.empty() && busy_.count(c.id())) word = "busy";
  if (word.empty() && !attnChgAdmitLocked(f_->config().now())) word = "rate";
  if (!word.empty()) {
    m.audit(AuditLine("attn_changes_refused").word("client", c.label()).word("reason", word).str());
    AttnChgRes res;
    res.req = req.req;
    res.err = word;
    attnPostChg(c, rid, std::move(res));
    return {};
  }
  busy_.insert(c.id());
  if (cfg_.Pc) cfg_.Pc->workAdd();
  lk.unlock();

  std::shared_ptr<Client> cp = c.shared_from_this();
  std::weak_ptr<AttnChanges> self = weak_from_this();
  // Whatever way the task ends, the client's mark goes and the work count drops, once.
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto failed = [self, cp, ended, raw = *raw, r = req.req] {
    auto me = self.lock();
    if (!me || ended->exchange(true)) return;
    AttnChgRes res;
    res.req = r;
    res.err = "git_failed";
    auto chunks = attnChgChunks(std::move(res), base::ByteView(raw.data(), raw.size()));
    {
      std::lock_guard lk2(cp->manager().mu());
      me->busy_.erase(cp->id());
      if (!cp->closingLocked() && !cp->doneLocked()) me->postChunksLocked(*cp, std::move(chunks));
    }
    if (me->cfg_.Pc) me->cfg_.Pc->workDone();
  };
  const bool started = m.go(
      "attn_changes",
      [self, cp, ended, sid = req.sid, raw = *raw, r = req.req, t] {
        if (auto me = self.lock()) me->run(cp, sid, raw, r, t, *ended);
      },
      failed);
  if (!started) failed();
  return {};
}

void AttnChanges::postChunksLocked(Client& c, std::vector<base::Bytes> chunks) {
  for (base::Bytes& ch : chunks) c.post(kFrameAttn, 0, 0, 0, std::move(ch));
  c.wakeLocked();
}

void AttnChanges::run(const std::shared_ptr<Client>& cp, std::uint32_t sid, const std::vector<std::uint8_t>& raw,
                      const std::string& req, const Target& t, std::atomic<bool>& ended) {
  Manager& m = cp->manager();
  AttnChgRes res;
  m.guard(
      "attn_changes",
      [&] {
        const std::string dir = attnSessionCwd(cfg_.Cwd, t.pid, t.id, t.reported);
        if (dir.empty()) {
          res.err = "no_dir";
          return;
        }
        res = attnChgCollect(dir, cfg_.Git);
      },
      [&] {
        res = AttnChgRes{};
        res.err = "git_failed";
      });
  res.req = req;
  std::size_t bytes = 0;
  for (const auto& f : res.files) bytes += f.text.size();
  const std::size_t files = res.files.size();
  const std::string err = res.err;
  // Encoding and shrinking the reply is the task's work, not the lock holder's.
  auto chunks = attnChgChunks(std::move(res), base::ByteView(raw.data(), raw.size()));
  if (ended.exchange(true)) return;
  {
    std::lock_guard lk(m.mu());
    busy_.erase(cp->id());
    m.audit(AuditLine("attn_changes")
                .num("id", sid)
                .word("client", cp->label())
                .num("files", files)
                .num("bytes", bytes)
                .word("err", err)
                .str());
    if (!cp->closingLocked() && !cp->doneLocked()) postChunksLocked(*cp, std::move(chunks));
  }
  if (cfg_.Pc) cfg_.Pc->workDone();
}

}  // namespace mossgate::termhost
