#include "pkg/termhost/attn/auto_setup.h"

#include "pkg/base/files.h"
#include "pkg/base/json.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

using base::Json;

std::pair<AttnAutoState, bool> ReadAttnAuto(const std::string& dir) {
  auto text = base::readFileErrno(base::joinPath(dir, kAttnAutoFile));
  if (!text) return {AttnAutoState{}, false};
  auto doc = base::parseJSON(*text);
  if (!doc || !doc->is_object()) return {AttnAutoState{}, false};
  AttnAutoState s;
  s.V = 0;
  base::ObjectReader r(*doc);
  r.get("v", s.V).get("setup", s.Setup).get("notice", s.Notice).get("at", s.At);
  if (const Json* d = base::member(*doc, "deferred"); d && !d->is_null()) {
    if (!d->is_object()) return {AttnAutoState{}, false};
    for (auto it = d->begin(); it != d->end(); ++it) {
      if (!it.value().is_string()) return {AttnAutoState{}, false};
      s.Deferred[it.key()] = it.value().get<std::string>();
    }
  }
  if (!r.ok() || s.V != 1) return {AttnAutoState{}, false};
  if (s.Setup == "pending" || (s.Setup != "done" && s.Setup != "partial")) s.Setup.clear();
  if (s.Notice != "pending" && s.Notice != "shown") s.Notice.clear();
  return {s, true};
}

std::expected<void, std::string> WriteAttnAuto(const std::string& dir, AttnAutoState s) {
  if (auto ok = base::EnsureDir(dir); !ok) return ok;
  s.V = 1;
  Json o = Json::object();
  o["v"] = s.V;
  if (!s.Setup.empty()) o["setup"] = s.Setup;
  if (!s.Deferred.empty()) {
    Json d = Json::object();
    for (const auto& [k, v] : s.Deferred) d[k] = v;  // sorted by agent, as the map keeps them
    o["deferred"] = d;
  }
  if (!s.Notice.empty()) o["notice"] = s.Notice;
  if (s.At != 0) o["at"] = s.At;
  return base::writeFileAtomic(base::joinPath(dir, kAttnAutoFile), base::marshalJSON(o) + "\n", 0600);
}

std::expected<void, std::string> AckAttnNotice(const std::string& dir) {
  auto [s, ok] = ReadAttnAuto(dir);
  if (!ok || !s.NoticePending()) return {};
  s.Notice = "shown";
  return WriteAttnAuto(dir, s);
}

void AttnAuto::Tick(const AttnSettings& settings) {
  if (settings.ModeOf() != kAttnModeAuto || !Setup) return;
  const base::SysTime now = Now ? Now() : std::chrono::system_clock::now();
  auto audit = [this](std::string_view line) {
    if (Audit) Audit(line);
  };
  AttnAutoState s = ReadAttnAuto(Dir).first;

  std::vector<std::string> agents;  // empty: every agent
  if (s.Setup == "done") return;
  if (s.Setup == "partial") {
    if (last_ && now >= *last_ && now - *last_ < kAttnAutoRetry) return;
    if (s.Deferred.empty()) {
      s.Setup = "done";
      (void)WriteAttnAuto(Dir, s);
      return;
    }
    if (!s.Deferred.contains("*"))
      for (const auto& [agent, reason] : s.Deferred) agents.push_back(agent);  // sorted
  } else if (s.Notice.empty()) {
    s.Notice = "pending";
  }

  last_ = now;
  auto res = Setup(agents);
  s.At = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  if (!res) {
    s.Setup = "partial";
    if (agents.empty()) s.Deferred["*"] = res.error().substr(0, kAttnAutoErrMax);
    (void)WriteAttnAuto(Dir, s);
    audit(AuditLine("attn_auto_setup_failed").str());
    return;
  }
  std::map<std::string, std::string> deferred;
  for (const auto& [agent, reason] : *res)
    if (!reason.empty()) deferred[agent] = reason;
  if (!agents.empty())
    for (const auto& [agent, reason] : s.Deferred)
      if (agent != "*" && !res->contains(agent)) deferred[agent] = reason;
  s.Deferred = std::move(deferred);
  s.Setup = s.Deferred.empty() ? "done" : "partial";
  if (auto w = WriteAttnAuto(Dir, s); !w) {
    audit(AuditLine("attn_auto_write_failed").str());
    return;
  }
  audit(AuditLine("attn_auto_setup").word("state", s.Setup).num("deferred", s.Deferred.size()).str());
}

}  // namespace mossgate::termhost
