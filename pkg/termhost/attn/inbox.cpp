#include "pkg/termhost/attn/inbox.h"

#include "pkg/termhost/attn/ext.h"

#include <unistd.h>

#include <algorithm>

#include "pkg/base/base64.h"
#include "pkg/termhost/attn/feature.h"
#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/session/client.h"
#include "pkg/termticket/evm.h"

namespace mossgate::termhost {

namespace {

using base::Json;

Json toksJson(const std::vector<AttnTok>& toks) {
  Json a = Json::array();
  for (const AttnTok& t : toks) a.push_back(t.toJson());
  return a;
}

// Whether a plain token text holds a byte outside printable ASCII.
bool plainNonASCII(std::string_view t) {
  for (unsigned char c : t)
    if (c < 0x20 || c > 0x7E) return true;
  return false;
}

bool toksNonASCII(const std::vector<AttnTok>& toks) {
  for (const AttnTok& t : toks) {
    if (t.E == "cp" || t.E == "bad") return true;
    if (t.E.empty() && plainNonASCII(t.T)) return true;
  }
  return false;
}

}  // namespace

void AttnItem::wire() {
  Lines = displayLines(Detail);
  ToolToks.clear();
  if (!Tool.empty()) ToolToks = canonTokens(Tool);
  MsgToks.clear();
  if (!Msg.empty()) {
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = Msg.find('\n', start);
      const std::string_view line =
          std::string_view(Msg).substr(start, nl == std::string::npos ? std::string::npos
                                                                      : nl - start);
      MsgToks.push_back(canonTokens(line));
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
  }
  bool non = canonNonASCII(Tool) || canonNonASCII(Msg);
  for (const AttnLine& l : Lines) {
    if (non) break;
    non = toksNonASCII(l.K) || toksNonASCII(l.T);
  }
  NonAscii = non;
}

Json AttnItem::toJson() const {
  Json o = Json::object();
  o["sid"] = Sid;
  o["name"] = Name;
  o["state"] = State;
  base::putNonEmpty(o, "attn", Attn);
  base::putNonEmpty(o, "kind", Kind);
  base::putNonEmpty(o, "agent", Agent);
  base::putNonEmpty(o, "src", Src);
  base::putTrue(o, "answerable", Answerable);
  base::putTrue(o, "watched", Watched);
  base::putNonZero(o, "since", Since);
  if (!ToolToks.empty()) o["tool"] = toksJson(ToolToks);
  if (!Lines.empty()) {
    Json a = Json::array();
    for (const AttnLine& l : Lines) a.push_back(l.toJson());
    o["lines"] = std::move(a);
  }
  if (!MsgToks.empty()) {
    Json a = Json::array();
    for (const auto& line : MsgToks) a.push_back(toksJson(line));
    o["msg"] = std::move(a);
  }
  base::putTrue(o, "nonAscii", NonAscii);
  base::putNonZero(o, "detailLen", DetailLen);
  base::putNonZero(o, "detailLines", DetailLines);
  base::putTrue(o, "detailCut", DetailCut);
  base::putNonZero(o, "detailHidden", DetailHidden);
  base::putNonZero(o, "detailHiddenLines", DetailHiddenLines);
  base::putNonZero(o, "queued", Queued);
  base::putNonZero(o, "overflow", Overflow);
  base::putNonZero(o, "msgHidden", MsgHidden);
  base::putTrue(o, "ext", Ext);
  base::putNonZero(o, "until", Until);
  base::putTrue(o, "auto", Auto);
  base::putNonEmpty(o, "note", Note);
  base::putNonEmpty(o, "noteId", NoteId);
  base::putNonZero(o, "noteAt", NoteAt);
  base::putNonEmpty(o, "ag", Ag);
  base::putTrue(o, "fg", Fg);
  base::putNonNull(o, "boot", Boot);
  base::putNonNull(o, "top", Top);
  base::putNonNull(o, "login", Login);
  base::putNonNull(o, "tko", Tko);
  base::putNonNull(o, "aic", Aic);
  base::putNonNull(o, "exec", Exec);
  base::putNonNull(o, "sec", Sec);
  base::putNonNull(o, "run", Run);
  base::putNonNull(o, "task", Task);
  return o;
}

Json AttnReportFields::toJson() const {
  Json o = Json::object();
  o["sid"] = Sid;
  o["state"] = State;
  base::putNonEmpty(o, "attn", Attn);
  base::putNonEmpty(o, "kind", Kind);
  base::putNonEmpty(o, "agent", Agent);
  base::putNonEmpty(o, "src", Src);
  base::putTrue(o, "answerable", Answerable);
  base::putTrue(o, "watched", Watched);
  base::putNonZero(o, "since", Since);
  base::putNonEmpty(o, "name", Name);
  base::putNonZero(o, "until", Until);
  base::putTrue(o, "auto", Auto);
  base::putNonEmpty(o, "note", Note);
  base::putNonEmpty(o, "noteId", NoteId);
  base::putNonZero(o, "noteAt", NoteAt);
  base::putNonEmpty(o, "act", Act);
  base::putNonEmpty(o, "tool", Tool);
  base::putNonEmpty(o, "ad", Ad);
  base::putNonEmpty(o, "run", Run);
  base::putNonEmpty(o, "task", Task);
  return o;
}

std::string attnKeyRecord(std::string_view deviceID, const AttnKeyInfo& k) {
  Json o = Json::object();
  o["v"] = 1;
  o["device"] = std::string(deviceID);
  o["kid"] = k.Kid;
  o["epoch"] = k.Epoch;
  o["key"] = base::encodeBase64(base::ByteView(k.Key.data(), k.Key.size()), base::Base64::RawURL);
  o["seq"] = k.Seq;
  return jsonNoEscape(o);
}

AttnItem attnItemOf(const attnSess& a, std::uint32_t sid, std::string_view name, bool watched) {
  AttnItem it;
  it.Sid = sid;
  it.Name = std::string(name);
  it.Watched = watched;
  it.State = a.frozen ? std::string("frozen") : a.state;
  if (a.hasItem()) {
    it.Attn = a.attn;
    it.Kind = a.kind;
    it.Agent = a.agent;
    it.Src = a.src;
    it.Answerable = a.decide != nullptr;
    it.Since = base::unixMillis(a.since);
    it.Tool = a.tool;
    it.Detail = a.detail;
    it.Msg = a.msg;
    it.DetailLen = a.detailLen;
    it.DetailLines = a.detailLines;
    it.DetailHidden = a.detailHidden;
    it.DetailHiddenLines = a.detailHiddenLines;
    it.MsgHidden = a.msgHidden;
    it.DetailCut = a.detailHidden > 0 || a.toolCut || a.msgHidden > 0;
    it.Queued = static_cast<std::int64_t>(a.queue.size());
    it.Overflow = a.overflow;
    it.wire();
  } else {
    it.Agent = a.agent;
  }
  return it;
}

AttnReportFields attnReportOf(const AttnItem& it) {
  AttnReportFields r;
  r.Sid = it.Sid;
  r.State = it.State;
  r.Attn = it.Attn;
  r.Kind = it.Kind;
  r.Agent = it.Agent;
  r.Src = it.Src;
  r.Answerable = it.Answerable;
  r.Watched = it.Watched;
  r.Since = it.Since;
  if (!it.Ext) r.Name = it.Name;
  r.Until = it.Until;
  r.Auto = it.Auto;
  r.Note = it.Note;
  r.NoteId = it.NoteId;
  r.NoteAt = it.NoteAt;
  if (it.Run.is_object()) {
    if (const std::string* id = base::stringMember(it.Run, "id")) r.Run = *id;
  }
  r.Task = it.TaskCode;
  return r;
}

namespace {

std::string encodeDoc(const std::vector<AttnItem>& items) {
  Json doc = Json::object();
  doc["v"] = kAttnDocVersion;
  doc["uv"] = std::string(kAttnDocUV);
  Json arr = Json::array();
  for (const AttnItem& it : items) arr.push_back(it.toJson());
  doc["items"] = std::move(arr);
  return jsonNoEscape(doc);
}

}  // namespace

std::pair<std::string, bool> stateJSON(std::vector<AttnItem>& items, AttnTrim* trim) {
  for (AttnItem& it : items) it.wire();
  // The document's size is kept from each item's encoded size (the items' array joins
  // them with commas), so cutting and shedding encode an item again only when it
  // changes, and the whole document once at the end.
  const std::size_t frame = encodeDoc({}).size();
  std::vector<std::size_t> sizes;
  sizes.reserve(items.size());
  std::size_t total = frame;
  for (const AttnItem& it : items) {
    sizes.push_back(jsonNoEscape(it.toJson()).size());
    total += sizes.back();
  }
  if (!items.empty()) total += items.size() - 1;
  const auto fits = [&] { return 1 + total <= kAttnMaxPayload; };
  const auto resize = [&](std::size_t i) {
    const std::size_t now = jsonNoEscape(items[i].toJson()).size();
    total = total - sizes[i] + now;
    sizes[i] = now;
  };
  bool cut = false;
  AttnTrim done;
  while (!fits()) {
    std::size_t pick = items.size();
    std::size_t best = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      const std::size_t len = items[i].Detail.size() + items[i].Msg.size();
      if (len == 0) continue;
      if (pick == items.size() || len > best) {
        pick = i;
        best = len;
      }
    }
    if (pick == items.size()) break;
    AttnItem& it = items[pick];
    if (!it.Detail.empty()) {
      it.DetailCut = true;
      it.DetailHidden = std::max<std::int64_t>(it.DetailLen,
                                               static_cast<std::int64_t>(it.Detail.size()));
      it.DetailHiddenLines = std::max<std::int64_t>(it.DetailLines, 1);
    }
    if (!it.Msg.empty() && !it.Attn.empty()) {
      it.DetailCut = true;
      it.DetailHidden += static_cast<std::int64_t>(it.Msg.size());
    }
    it.Detail.clear();
    it.Msg.clear();
    it.Lines.clear();
    it.MsgToks.clear();
    cut = true;
    resize(pick);
  }
  // An exec card shows its command whole: one long command line alone can pass the frame.
  if (!fits()) {
    for (std::size_t i = 0; i < items.size(); ++i) {
      AttnItem& it = items[i];
      if (!it.Exec.is_object()) continue;
      const std::string* c = base::stringMember(it.Exec, "cmd");
      if (!c || c->size() <= kAttnCardCmdMax) continue;
      std::string_view kept = cutAtChar(*c, kAttnCardCmdMax - kAttnCut.size());
      // Not inside an escape of the card text (\r, \xNN, \uNNNN, \UNNNNNNNN).
      if (const std::size_t b = kept.rfind('\\'); b != std::string_view::npos && kept.size() - b < 10)
        kept = kept.substr(0, b);
      it.Exec["cmd"] = std::string(kept) + std::string(kAttnCut);
      ++done.cmds;
      resize(i);
    }
  }
  // Whole items from the end: the features' cards first, then the external sessions.
  std::vector<bool> gone(items.size(), false);
  std::size_t left = items.size();
  for (const bool ext : {false, true}) {
    for (std::size_t i = items.size(); i > 0 && !fits(); --i) {
      const AttnItem& it = items[i - 1];
      const bool isExt = it.Ext;
      const bool isCard = !it.Ext && it.Sid >= kAttnExtFirst;
      if (gone[i - 1] || (ext ? !isExt : !isCard)) continue;
      total -= sizes[i - 1] + (left > 1 ? 1 : 0);
      gone[i - 1] = true;
      --left;
      ++done.shed;
    }
  }
  if (done.shed > 0) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (gone[i]) continue;
      if (kept != i) items[kept] = std::move(items[i]);
      ++kept;
    }
    items.resize(kept);
  }
  std::string doc = encodeDoc(items);
  if (trim) *trim = done;
  return {std::move(doc), cut};
}

std::string attnItemsJSON(const std::vector<AttnItem>& items) {
  Json arr = Json::array();
  for (const AttnItem& it : items) arr.push_back(it.toJson());
  return jsonNoEscape(arr);
}

bool attnVisible(const Actor& a, std::uint32_t sid, std::int64_t createdWall,
                 const Actor& owner) {
  if (a.Guest()) {
    return a.Share && a.Share->Sid == sid &&
           static_cast<std::int64_t>(a.Share->Created) == createdWall;
  }
  if (a.Cli()) return owner.Cli() && owner.DelegID == a.DelegID;
  return true;
}

void attnStripOwnerOnly(AttnItem& it) {
  it.Login = nullptr;
  it.Exec = nullptr;
  it.Sec = nullptr;
  it.Boot = nullptr;
  it.Top = nullptr;
  it.Tko = nullptr;
  it.Ag.clear();
  it.Fg = false;
  it.Run = nullptr;
  it.Task = nullptr;
  it.TaskCode.clear();
}

// ---- The feature's inbox ------------------------------------------------------------

bool AttnFeature::attnOwnerCtlLocked(const Client& c) const {
  // Without a report key source nobody has owner control (fails closed).
  return attnOwnerCtl(c.actor(), co_.reportKey);
}

attnClient* AttnFeature::clientPartLocked(Client& c) { return part(c); }

bool AttnFeature::watchedLocked(Manager& m, const Session& s, base::SysTime now) {
  for (const auto& [id, mc] : m.clientsLocked()) {
    if (mc->closingLocked() || mc->doneLocked()) continue;
    const attnClient* p = part(*mc);
    if (p && p->vis == s.id && p->visUntil > now && mc->attachedLocked(s.id)) return true;
  }
  return false;
}

std::vector<AttnItem> AttnFeature::attnItemsLocked(Manager& m, Client* c, base::SysTime now) {
  const bool owner = !c || attnOwnerCtlLocked(*c);
  std::vector<AttnItem> items;
  for (const auto& [id, sp] : m.sessionsLocked()) {  // ascending ids
    const attnSess* a = part(*sp);
    if (!a) continue;
    if (c && !attnVisible(c->actor(), sp->id, sp->createdWall, sp->owner)) continue;
    AttnItem it = attnItemOf(*a, sp->id, sp->name, watchedLocked(m, *sp, now));
    if (co_.fillItem) co_.fillItem(m, *a, it);
    if (!owner) attnStripOwnerOnly(it);
    items.push_back(std::move(it));
  }
  if (owner && co_.extItems) {
    for (AttnItem& it : co_.extItems(m, now)) items.push_back(std::move(it));
  }
  if (owner && co_.moreItems) {
    for (AttnItem& it : co_.moreItems(m, c, now)) items.push_back(std::move(it));
  }
  return items;
}

void AttnFeature::attnChangedLocked(Manager& m) {
  // External requests that may no longer wait are released first.
  if (co_.extReleaseLocked) co_.extReleaseLocked(m);
  const base::SysTime now = cfg_.now();
  for (const auto& [id, mc] : m.clientsLocked()) {
    if (mc->closingLocked() || mc->doneLocked()) continue;
    attnClient* p = part(*mc);
    if (!p || !p->sub) continue;
    auto* c = dynamic_cast<Client*>(mc.get());
    if (!c) continue;
    std::vector<AttnItem> items = attnItemsLocked(m, c, now);
    AttnTrim trim;
    auto [doc, cut] = stateJSON(items, &trim);
    (void)cut;
    if (doc == p->last) continue;
    // A document that still does not fit one frame would close the client at its
    // writer: it is never queued, and the phone keeps the last one.
    if (1 + doc.size() > kAttnMaxPayload) continue;
    if (trim.cmds > 0 || trim.shed > 0)
      m.audit(AuditLine("attn_inbox_trimmed")
                  .word("client", c->label())
                  .num("cmds", trim.cmds)
                  .num("shed", trim.shed)
                  .str());
    p->full.clear();
    for (const AttnItem& it : items)
      if (!it.Attn.empty() && !it.DetailCut && !it.NonAscii) p->full.insert(it.Attn);
    base::Bytes payload = attnMarked(kAttnMarkInbox, doc);
    p->last = std::move(doc);
    c->post(kFrameAttn, 0, 0, 0, std::move(payload));
  }
  std::string sig = attnItemsJSON(attnItemsLocked(m, nullptr, now));
  if (sig == sig_) return;
  sig_ = std::move(sig);
  if (cfg_.OnChange) {
    try {
      cfg_.OnChange();
    } catch (...) {
      // A failing listener does not disturb the push.
    }
  }
}

std::vector<AttnReportItem> AttnFeature::AttnSnapshot(Manager& m) {
  std::lock_guard lk(m.mu());
  std::vector<AttnReportItem> out;
  if (!cfg_.enabled()) return out;
  for (const AttnItem& it : attnItemsLocked(m, nullptr, cfg_.now())) {
    out.push_back(attnReportOf(it).toJson());
  }
  return out;
}

void AttnFeature::attnPostKeyLocked(Client& c) {
  const Actor& a = c.actor();
  if (a.Cli() || a.Guest() || !co_.reportKey) return;
  const std::optional<AttnKeyInfo> k = co_.reportKey();
  if (!k || k->Wallet.empty() || !termticket::WalletEquals(k->Wallet, a.Wallet)) return;
  const std::string rec = attnKeyRecord(cfg_.DeviceID, *k);
  c.post(kFrameAttn, 0, 0, 0, attnMarked(kAttnMarkKey, rec));
}

void AttnFeature::AttnKeyChanged(Manager& m) {
  std::lock_guard lk(m.mu());
  for (const auto& [id, mc] : m.clientsLocked()) {
    if (mc->closingLocked() || mc->doneLocked()) continue;
    const attnClient* p = part(*mc);
    if (!p || !p->sub) continue;
    if (auto* c = dynamic_cast<Client*>(mc.get())) attnPostKeyLocked(*c);
  }
}

void AttnFeature::clientGoneLocked(Client& c, std::uint8_t) {
  attnClient* p = part(c);
  if (!p) return;
  p->sub = false;
  p->vis = 0;
  attnChangedLocked(c.manager());
}

std::string AttnFeature::capsLocked(const Manager& m, std::string text) {
  const AttnCapSlots& c = co_.caps;
  if (c.share) {
    if (std::string item = c.share(m); !item.empty()) {
      if (!text.empty()) text += ';';
      text += item;
    }
  }
  if (!text.empty()) text += ';';
  if (!cfg_.enabled()) return text + "attn=local_off";
  text += ::getuid() != 0 ? "attn=1;attnctl=1;attnnew=1" : "attn=1";
  // The features' items in the order phones read them, whatever order they were
  // installed in.
  for (const AttnCapSlots::Fn* item :
       {&c.aic, &c.mon, &c.git, &c.rec, &c.runs, &c.appr, &c.boot, &c.tko, &c.chg, &c.up, &c.login, &c.sec, &c.task, &c.ai}) {
    if (*item) text += (*item)(m);
  }
  return text;
}

}  // namespace mossgate::termhost
