#include "pkg/termhost/attn/exec.h"

#include "pkg/termhost/exec/sec_alerts.h"

#include <sys/random.h>

#include <algorithm>

#include "pkg/base/bytes.h"
#include "pkg/base/hex.h"
#include "pkg/base/quote.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/attn/settings.h"
#include "pkg/termhost/exec/grant.h"
#include "pkg/termhost/exec/grant_classify.h"
#include "pkg/termhost/session/sessions.h"

namespace mossgate::termhost {

namespace {

using base::Json;


std::string first8(std::string_view s) { return std::string(s.substr(0, 8)); }

std::vector<std::string> envNames(const ExecStart& s) {
  std::vector<std::string> names;
  for (const ExecEnvPair& e : s.Env) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string trimSpace(std::string s) {
  const auto notSpace = [](unsigned char ch) { return !std::isspace(ch); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

std::string randomKey() {
  unsigned char b[8] = {};
  if (::getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) return {};
  return base::LowerHex(base::ByteView(b, sizeof b));
}

// The decision channel of an exec item: the attention core's channel of its state.
class attnExecChan final : public ExecApprChan {
 public:
  explicit attnExecChan(AttnDecision d) : d_(std::move(d)) {}
  std::optional<std::string> wait(std::chrono::steady_clock::time_point deadline) override {
    if (d_->wait(deadline) == AttnDecisionChan::Woke::Decision) return d_->tryTake();
    return std::nullopt;
  }
  void wake() override { d_->end(); }

 private:
  AttnDecision d_;
};

std::size_t maxSessions(const Manager& m) {
  const int n = m.config().MaxSessions;
  return static_cast<std::size_t>(n > 0 ? n : kDefaultMaxSessions);
}

}  // namespace

Json AttnExecInfo::toJson() const {
  Json o = Json::object();
  o["cmd"] = Cmd;
  if (Argv) o["argv"] = true;
  if (!Cwd.empty()) o["cwd"] = Cwd;
  if (!Name.empty()) o["name"] = Name;
  if (!Key.empty()) o["key"] = Key;
  if (!Deleg.empty()) o["deleg"] = Deleg;
  if (!Shell.empty()) o["shell"] = Shell;
  if (PTY) o["pty"] = true;
  if (Stdin) o["stdin"] = true;
  if (!Env.empty()) o["env"] = Env;
  if (!Run.empty()) o["run"] = Run;
  if (Power) o["power"] = true;
  if (Job) o["job"] = true;
  if (Grant) {
    Json g = Json::object();
    g["mode"] = Grant->Mode;
    g["folder"] = Grant->Folder;
    g["secs"] = Grant->Secs;
    o["grant"] = std::move(g);
  }
  if (GrantRunner) o["grant_runner"] = true;
  return o;
}

AttnExecInfo attnExecInfoOf(const ExecStart& s, const Actor& a) {
  AttnExecInfo i;
  i.Cmd = attnCardText(execShownCommand(s));
  i.Argv = s.Argv();
  i.Cwd = s.Cwd;
  i.Name = secClean(a.Name, 32);
  i.Key = first8(a.KeyID);
  i.Deleg = first8(a.DelegID);
  i.Shell = s.Argv() ? "argv" : "login";
  i.PTY = s.PTY();
  i.Stdin = s.StdinOpen();
  i.Env = envNames(s);
  i.Power = (s.Flags & kExecFlagPower) != 0;
  i.Job = (s.Flags & kExecFlagJob) != 0;
  i.GrantRunner = !s.grantRunner.empty();
  if (s.Flags & kExecFlagGrant)
    if (auto g = grantParse(s); g && g->kind == "grant") {
      i.Grant = AttnExecGrant{g->mode, g->folder, g->dur.count()};
      // A grant request shows what it asks for, not its duration argument.
      i.Cmd = attnCardText("grant " + g->mode + " " + g->folder);
    }
  return i;
}

std::string execApprDetail(const ExecStart& s, const Actor& a) {
  std::string out;
  const std::string shown = execShownCommand(s);
  std::string_view rest = shown;
  for (bool first = true;; first = false) {
    const std::size_t nl = rest.find('\n');
    if (!first) out += '\n';
    out += "\u2502 ";
    out += attnCardText(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  out += "\n\u2022 cwd: " + base::quote(s.Cwd.empty() ? std::string("~") : s.Cwd);
  out += "\n\u2022 key: " + trimSpace(base::quote(a.Name) + " " + first8(a.KeyID));
  if (s.PTY()) out += "\n\u2022 pty: true";
  if (s.StdinOpen()) out += "\n\u2022 stdin: open";
  if (!s.Env.empty()) {
    std::string names;
    for (const std::string& n : envNames(s)) names += (names.empty() ? "" : " ") + n;
    out += "\n\u2022 env: " + base::quote(names);
  }
  return out;
}

std::string execLabel(const Actor& a) {
  std::string l = attnExtLabel(a.Name);
  if (l.empty()) l = first8(a.KeyID);
  return attnExtLabel("exec-" + l);
}

attnExecLink* attnExecOf(const attnExtSess& e) {
  return static_cast<attnExecLink*>(e.exec.get());
}

void attnExecFillItem(const attnExtSess& e, AttnItem& it) {
  if (const attnExecLink* l = attnExecOf(e); l && e.a.kind == "exec") it.Exec = l->info.toJson();
  else if (e.task && e.a.kind == "exec")
    it.Exec = static_cast<const attnTaskCard*>(e.task.get())->info.toJson();
}

ExecApprAttn attnExecHooks(std::shared_ptr<AttnExt> ext, std::function<AttnFeature*()> feat,
                           std::function<std::optional<AttnKeyInfo>()> key) {
  ExecApprAttn h;
  h.Enabled = [feat](Manager&) {
    AttnFeature* f = feat ? feat() : nullptr;
    return f && f->config().enabled();
  };
  h.Owner = [key](Manager&) -> std::string {
    if (!key) return {};
    const std::optional<AttnKeyInfo> k = key();
    return k ? k->Wallet : std::string();
  };
  h.Raise = [ext, feat](Manager& m, const ExecPendPtr& p) {
    AttnFeature* f = feat ? feat() : nullptr;
    if (!f || !ext) return false;
    auto& tab = ext->tableLocked();
    if (tab.size() >= maxSessions(m) && !ext->attnExtEvictLocked()) return false;
    const std::string rkey = randomKey();
    if (rkey.empty()) return false;
    const base::SysTime now = f->config().now();
    const Actor& actor = p->c->actor();
    HookEvent ev;
    ev.Tool = "Exec";
    // A grant request shows the grant card; any other record its command.
    ev.Detail = (p->req.Flags & kExecFlagGrant) ? grantCardText(p->req, actor)
                                                : execApprDetail(p->req, actor);
    attnReq r = newAttnReqFromHook("", ev);

    const std::uint32_t sid = ext->allocLocked();
    attnExtSess& e = tab[sid];
    e.sid = sid;
    e.key = "exec:" + rkey;
    e.label = execLabel(actor);
    e.last = now;
    e.idleTTY = true;
    e.a.x.ext = true;
    auto link = std::make_shared<attnExecLink>();
    link->p = p;
    link->info = attnExecInfoOf(p->req, actor);
    e.exec = link;
    attnSess& a = e.a;
    a.state = std::string(kAttnWaiting);
    a.kind = "exec";
    a.src = "host";
    a.showRequest(r);
    a.since = now;
    a.lastOut = now;
    a.decide = newAttnDecision();
    p->sid = sid;
    p->ch = std::make_shared<attnExecChan>(a.decide);
    f->attnChangedLocked(m);
    return true;
  };
  h.Released = [ext](Manager&, const execPend& p) {
    auto& tab = ext->tableLocked();
    auto it = tab.find(p.sid);
    return it == tab.end() || !it->second.a.decide;
  };
  h.Remove = [ext, feat](Manager& m, const execPend& p) {
    auto& tab = ext->tableLocked();
    auto it = tab.find(p.sid);
    if (it == tab.end()) return;
    const attnExecLink* l = attnExecOf(it->second);
    if (!l || l->p.get() != &p) return;
    ext->attnExtRemove(p.sid);
    if (AttnFeature* f = feat ? feat() : nullptr) f->attnChangedLocked(m);
  };
  return h;
}

AttnSecFile attnSecFileOf(const AttnSettings& s) {
  AttnSecFile f;
  f.Mode = s.ModeOf();
  f.Sec.Security = s.Security;
  f.Sec.ExecApproval = s.ExecApproval;
  f.Sec.ExecAllow = s.ExecAllow;
  f.Sec.CliInbox = s.CliInbox;
  f.Sec.CliGui = s.CliGui;
  f.Sec.McpMode = s.McpMode;
  f.Sec.CodeTermRO = s.CodeTermRO;
  return f;
}

std::expected<void, std::string> SetAttnCodeTermRO(const std::string& dir, bool on,
                                                   const std::function<void()>& after) {
  auto r = UpdateAttnSettings(dir, [on](AttnSettings& s) -> std::expected<void, std::string> {
    s.CodeTermRO = on;
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (after) after();
  return {};
}

}  // namespace mossgate::termhost
