#include "pkg/termhost/assist/ai_help.h"

#include <re2/re2.h>

#include <algorithm>
#include <utility>

#include "pkg/aiassist/ask.h"
#include "pkg/aiassist/redact.h"
#include "pkg/aicu/providers.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/proto/proto.h"
#include "pkg/termhost/share/rec.h"
#include "pkg/termhost/store/logfile.h"

namespace mossgate::termhost {

using base::Json;

namespace {

constexpr std::string_view kKeepMark = "[\xE2\x80\xA6]\n";  // "[…]" and a line feed

bool hex16(std::string_view s) {
  if (s.size() != 16) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; });
}

bool charStart(unsigned char b) { return (b & 0xC0) != 0x80; }

std::string_view opWord(std::string_view op) {
  for (std::string_view known : {"ask", "diag", "drop", "status", "summary"})
    if (op == known) return known;
  return "bad";
}

// The feature's switch: "ai_assist" of "attn.json", read again when nothing was read yet,
// when the last read is 2 s or older, or when the clock went back.
class attnAiCache {
 public:
  attnAiCache(std::string dir, std::function<base::SysTime()> now) : dir_(std::move(dir)), now_(std::move(now)) {}
  bool get() {
    const base::SysTime t = now_ ? now_() : base::SysTime(std::chrono::system_clock::now());
    std::lock_guard lk(mu_);
    if (!read_ || t - at_ > std::chrono::nanoseconds(1999999999) || t < at_) {
      auto s = ReadAttnSettings(dir_);
      on_ = s && s->AiAssist;
      at_ = t;
      read_ = true;
    }
    return on_;
  }

 private:
  std::string dir_;
  std::function<base::SysTime()> now_;
  std::mutex mu_;
  bool read_ = false;
  bool on_ = false;
  base::SysTime at_{};
};

}  // namespace

// ---- Records ----

std::expected<attnAiReq, std::string> decodeAttnAiReq(std::string_view body) {
  if (body.size() > kAiReqMax) return std::unexpected(std::string("too long"));
  auto j = base::parseJSON(body);
  if (!j || !j->is_object()) return std::unexpected(std::string("not an object"));
  attnAiReq r;
  base::ObjectReader o(*j);
  o.get("v", r.v).get("req", r.req).get("op", r.op).get("rec", r.rec).get("audit", r.audit);
  o.get("items", r.items).get("gid", r.gid).get("problem", r.problem).get("lang", r.lang);
  if (!o.ok()) return std::unexpected(std::string("bad member"));
  return r;
}

std::string aiNewID() { return newAttnID().substr(0, 16); }

std::string aiProblemOK(std::string_view text) {
  if (!base::validUTF8(text)) return "bad";
  std::size_t n = 0;
  for (std::string_view s = text; !s.empty();) {
    const auto d = base::decodeRune(s);
    const char32_t r = d.rune;
    if (!(r == '\t' || r == '\n' || (r >= 32 && r != 127 && !(r >= 128 && r <= 159)))) return "bad";
    if (++n > kAiProblemMax) return "bad";
    s.remove_prefix(d.width);
  }
  return {};
}

std::string aiResPayload(AttnAiRes r) {
  std::string body = base::marshalJSON(r.toJson());
  if (1 + body.size() > kAiFrameMax) {
    const long long k = static_cast<long long>(r.text.size()) - static_cast<long long>(body.size()) + 65453;
    r.text = aiCutAt(r.text, k > 0 ? static_cast<std::size_t>(k) : 0);
    r.cut = true;
    body = base::marshalJSON(r.toJson());
    if (1 + body.size() > kAiFrameMax) {
      AttnAiRes small;
      small.req = r.req;
      small.op = r.op;
      small.err = "too_big";
      body = base::marshalJSON(small.toJson());
    }
  }
  std::string out;
  out.reserve(1 + body.size());
  out.push_back(static_cast<char>(kAiRes));
  out += body;
  return out;
}

void postAiRes(Client& c, const AttnAiRes& r) {
  if (c.closingLocked() || c.doneLocked()) return;
  const std::string p = aiResPayload(r);
  c.post(kFrameAttn, 0, 0, 0, base::Bytes(p.begin(), p.end()));
}

// ---- The state ----

base::SysTime AttnAiConfig::now() const {
  return Now ? Now() : base::SysTime(std::chrono::system_clock::now());
}

bool AttnAiConfig::allow(bool isAsk) {
  const base::SysTime t = now();
  std::lock_guard lk(mu);
  if (t - win > std::chrono::seconds(60) || t < win) {
    win = t;
    n = 0;
  }
  if (n >= kAiPerMinute) return false;
  if (isAsk) {
    if (t - hourWin > std::chrono::seconds(3600) || t < hourWin) {
      hourWin = t;
      asks = 0;
    }
    if (asks >= kAiAsksPerHour) return false;
    ++asks;
  }
  ++n;
  return true;
}

AttnAiRes AttnAiConfig::keep(std::string_view req, std::string_view op, std::string_view gathered) {
  auto [text, count] = aiassist::Redact(base::replaceInvalidUTF8(gathered));
  bool cut = false;
  if (text.size() > kAiKeepMax) {
    std::size_t from = text.size() - kAiKeepMax;
    while (from < text.size() && !charStart(static_cast<unsigned char>(text[from]))) ++from;
    text = std::string(kKeepMark) + text.substr(from);
    cut = true;
  }
  const std::string gid = aiNewID();
  const base::SysTime t = now();
  {
    std::lock_guard lk(mu);
    std::erase_if(gathers, [&](const auto& e) { return t - e.second.at > kAiKeepFor; });
    while (gathers.size() >= kAiKeepCount) {
      auto oldest = std::min_element(gathers.begin(), gathers.end(),
                                     [](const auto& a, const auto& b) { return a.second.at < b.second.at; });
      gathers.erase(oldest);
    }
    gathers[gid] = aiGather{text, std::string(op), t};
  }
  AttnAiRes r;
  r.req = std::string(req);
  r.op = std::string(op);
  r.gid = gid;
  r.text = std::move(text);
  r.redacted = static_cast<std::int64_t>(count);
  r.cut = cut;
  return r;
}

std::shared_ptr<AttnAiConfig> NewAttnAiConfig(const std::string& dir, std::function<base::SysTime()> now) {
  auto c = std::make_shared<AttnAiConfig>();
  c->Dir = dir;
  c->Store = std::make_shared<aicu::keychainStore>(aicu::DefaultKeyStore(dir));
  c->Settings = [dir] { return aicu::ReadSettings(dir); };
  c->Ask = [](const base::ContextPtr& ctx, const aicu::Settings& s, std::string_view key,
              const aiassist::Request& q) { return aiassist::Ask(ctx, key, q, s); };
  c->Run = aiRunCommand;
  c->LogPath = dir + "/" + std::string(kLogFile);
  c->On = [cache = std::make_shared<attnAiCache>(dir, std::move(now))] { return cache->get(); };
  return c;
}

std::string aiCaps(const AttnAiConfig* cfg) {
  return cfg && cfg->On && cfg->On() ? std::string(";attnai=1") : std::string();
}

// ---- The handler ----

namespace {

// The reply step: audit, then queue, under the manager's lock.
void aiReply(Client& c, const AttnAiRes& r) {
  Manager& m = c.manager();
  std::lock_guard lk(m.mu());
  if (!r.err.empty()) {
    m.audit(AuditLine("attn_ai").word("op", r.op).word("client", c.label()).word("reason", r.err).str());
  } else {
    m.audit(AuditLine("attn_ai")
                .word("op", r.op)
                .word("client", c.label())
                .num("bytes", r.text.size())
                .num("count", r.redacted)
                .str());
  }
  postAiRes(c, r);
}

AttnAiRes refusal(const attnAiReq& q, std::string_view op, std::string_view err) {
  AttnAiRes r;
  r.req = q.req;
  r.op = std::string(op);
  r.err = std::string(err);
  return r;
}

AttnAiRes aiSummary(AttnAiConfig& cfg, const AttnAiSources& src, const attnAiReq& q, bool recAvail,
                    const AttnAiSources::LogFn& log) {
  if (q.rec.empty() && !q.audit) return refusal(q, "summary", "no_source");
  std::string text;
  if (!q.rec.empty()) {
    if (!recAvail) return refusal(q, "summary", "off_record");
    auto home = src.recHome ? src.recHome() : std::unexpected(std::string("no home"));
    if (!home || !recNameOK(q.rec)) return refusal(q, "summary", "bad_request");
    auto got = aiRecordingText(recFolder(*home), q.rec);
    if (!got) return refusal(q, "summary", "gone");
    text += "## Terminal output of session \"" + got->title + "\" (last part)\n" + got->text + "\n";
  }
  if (q.audit) {
    if (!log) return refusal(q, "summary", "off_audit");
    auto rows = log(100);
    if (!rows) return refusal(q, "summary", "failed");
    text += "## Session audit log (newest first)\n";
    for (const std::string& row : *rows) text += row + "\n";
  }
  return cfg.keep(q.req, "summary", text);
}

AttnAiRes aiDiag(AttnAiConfig& cfg, const attnAiReq& q, const std::vector<std::string_view>& ids) {
  std::string text;
  std::vector<AttnAiItem> items;
  for (std::string_view id : ids) {
    auto [t, ok] = cfg.diagItem(id);
    items.push_back({std::string(id), ok});
    text += "## " + std::string(id) + "\n" + t + "\n";
  }
  AttnAiRes r = cfg.keep(q.req, "diag", text);
  r.items = std::move(items);
  return r;
}

AttnAiRes aiStatus(AttnAiConfig& cfg, const attnAiReq& q) {
  AttnAiRes r;
  r.req = q.req;
  r.op = "status";
  r.on = true;
  for (std::string_view id : kAiDiagItems) r.items.push_back({std::string(id), true});
  if (!cfg.Settings) {
    r.err = "bad_config";
    return r;
  }
  const aicu::Settings s = aicu::Effective(cfg.Settings());
  const auto row = aicu::ProviderByID(s.Provider.empty() ? "anthropic" : s.Provider);
  if (auto store = cfg.keys(s.Provider)) {
    auto got = store->Get();
    if (got) r.key = (got->has_value() && !(*got)->empty()) || (row && row->Local);
  }
  auto ep = aicu::ResolveEndpoint(s);
  if (!ep) {
    r.err = "bad_config";
    r.provider = s.Provider;
    return r;
  }
  r.provider = std::string(ep->Provider.ID);
  r.model = ep->Model;
  // The host (and port) of the base URL: between "//" and the next "/", "?" or "#".
  if (auto at = ep->BaseURL.find("://"); at != std::string::npos) {
    std::string rest = ep->BaseURL.substr(at + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto cred = rest.rfind('@'); cred != std::string::npos) rest = rest.substr(cred + 1);
    r.host = rest;
  }
  return r;
}

}  // namespace

std::string handleAttnAi(const std::shared_ptr<AttnAiConfig>& cfg, const AttnAiSources& src, Client& c,
                         const FrameRef& f) {
  Manager& m = c.manager();
  const std::string_view body(reinterpret_cast<const char*>(f.Payload.data()) + 1,
                              f.Payload.empty() ? 0 : f.Payload.size() - 1);
  attnAiReq q;
  if (auto d = decodeAttnAiReq(body); d && d->v == 1) q = std::move(*d);
  q.req = hex16(q.req) ? q.req : std::string();

  // The switch's cached read happens here rather than under the lock.
  if (cfg && cfg->On) (void)cfg->On();
  std::unique_lock lk(m.mu());
  AttnFeature* feat = src.feature ? src.feature() : nullptr;
  if (!feat || !feat->config().enabled() || f.Session != 0 || q.req.empty()) {
    c.postError(f.Seq, kErrPayload, kAiErrFrame);
    return {};
  }
  const std::string op(opWord(q.op));
  auto refuse = [&](std::string_view word) {
    m.audit(AuditLine("attn_ai").word("op", op).word("client", c.label()).word("reason", word).str());
    postAiRes(c, refusal(q, op, word));
    return std::string();
  };
  if (!feat->attnOwnerCtlLocked(c)) return refuse("not_permitted");
  if (!cfg) return refuse("not_supported");
  if (!cfg->On || !cfg->On()) return refuse("off");
  if (op == "bad") return refuse("bad_request");
  if (op != "status" && op != "drop" && !cfg->allow(op == "ask")) return refuse("rate");
  const bool recAvail = src.recOnLocked && src.recOnLocked(m);
  AttnAiSources::LogFn log = src.secLogLocked ? src.secLogLocked(m) : AttnAiSources::LogFn{};
  lk.unlock();

  std::shared_ptr<Client> self = c.shared_from_this();
  if (op == "summary") {
    aiReply(c, aiSummary(*cfg, src, q, recAvail, log));
  } else if (op == "diag") {
    // The table's order, whatever the request's; no id twice, 1 to 6 of them.
    std::vector<std::string_view> ids;
    bool ok = !q.items.empty() && q.items.size() <= std::size(kAiDiagItems);
    for (const std::string& it : q.items) {
      if (std::find(std::begin(kAiDiagItems), std::end(kAiDiagItems), it) == std::end(kAiDiagItems) ||
          std::count(q.items.begin(), q.items.end(), it) != 1)
        ok = false;
    }
    if (!ok) {
      aiReply(c, refusal(q, op, "bad_request"));
      return {};
    }
    for (std::string_view id : kAiDiagItems)
      if (std::find(q.items.begin(), q.items.end(), id) != q.items.end()) ids.push_back(id);
    if (!m.go("attn_ai_diag", [cfg, self, q, ids] { aiReply(*self, aiDiag(*cfg, q, ids)); }, {}))
      aiReply(c, refusal(q, op, "failed"));
  } else if (op == "ask") {
    if (!aiProblemOK(q.problem).empty() || !hex16(q.gid)) {
      aiReply(c, refusal(q, op, "bad_request"));
      return {};
    }
    std::optional<aiGather> entry;
    bool wasBusy = false;
    {
      const base::SysTime t = cfg->now();
      std::lock_guard g(cfg->mu);
      if (auto it = cfg->gathers.find(q.gid); it != cfg->gathers.end()) {
        if (t - it->second.at > kAiKeepFor) cfg->gathers.erase(it);
        else entry = it->second;
      }
      wasBusy = cfg->busy;
      if (entry && !wasBusy) cfg->busy = true;
    }
    if (!entry) {
      aiReply(c, refusal(q, op, "gone"));
      return {};
    }
    if (wasBusy) {
      aiReply(c, refusal(q, op, "busy"));
      return {};
    }
    auto release = [cfg] {
      std::lock_guard g(cfg->mu);
      cfg->busy = false;
    };
    if (entry->kind == "diag" && blank(q.problem)) {
      release();
      aiReply(c, refusal(q, op, "bad_request"));
      return {};
    }
    attnAiAsk a{q.req, q.problem, q.lang};
    const bool started = m.go(
        "attn_ai_ask",
        [cfg, self, a, e = *entry, release] {
          AttnAiRes r = cfg->ask(e.text, e.kind, a);
          release();
          aiReply(*self, r);
        },
        release);
    if (!started) {
      release();
      aiReply(c, refusal(q, op, "failed"));
    }
  } else if (op == "drop") {
    {
      std::lock_guard g(cfg->mu);
      cfg->gathers.erase(q.gid);
    }
    AttnAiRes r;
    r.req = q.req;
    r.op = op;
    aiReply(c, r);
  } else {
    aiReply(c, aiStatus(*cfg, q));
  }
  return {};
}

void installAttnAi(const std::shared_ptr<AttnAiConfig>& cfg, AttnAiSources src, AttnCallouts& co) {
  co.frameOps[kAiReq] = [cfg, src](Client& c, const FrameRef& f) -> std::string {
    return handleAttnAi(cfg, src, c, f);
  };
  co.caps.ai = [cfg](const Manager&) { return aiCaps(cfg.get()); };
}

}  // namespace mossgate::termhost
