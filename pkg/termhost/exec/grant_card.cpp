// The grant card (the detail text of a grant request's approval item), its duration
// text, and the listing record of the security page.
#include <chrono>

#include "pkg/termhost/exec/sec_alerts.h"

#include "pkg/base/quote.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/exec/grant.h"

namespace mossgate::termhost {

std::string grantDur(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % hours(24) == nanoseconds::zero()) return std::to_string(d / hours(24)) + " d";
  if (d % hours(1) != nanoseconds::zero()) return std::to_string(duration_cast<minutes>(d).count()) + " min";
  return std::to_string(d / hours(1)) + " h";
}

std::string grantKeyLabel(const Actor& a) {
  std::string l = a.Name + " " + a.KeyID.substr(0, std::min<std::size_t>(8, a.KeyID.size()));
  return std::string(base::trimSpace(l));
}

std::string grantCardText(const ExecStart& rec, const Actor& a) {
  const std::optional<grantReq> r = grantParse(rec);
  const grantReq g = r ? *r : grantReq{};
  std::string t = "\u2502 GRANT: let this AI key work on this PC without asking for each step\n";
  t += "\u2022 mode: " + g.mode;
  t += "\n\u2022 folder: " + (g.folder.empty() ? std::string("the whole PC") : base::quote(g.folder));
  t += "\n\u2022 for: " + grantDur(g.dur) + "\n";
  t += "\u2022 key: " + base::quote(grantKeyLabel(a)) + "\n";
  if (g.mode == "trust") {
    t += "\u2022 runs without asking: listed safe commands, and project commands (make, npm, "
         "pytest, go, cargo, a script)\n";
    t += "\u2022 WARNING: project commands can run any code the AI writes or installs, with "
         "your full user rights; the folder limit only applies to the listed commands\n";
  } else {
    t += "\u2022 runs without asking: listed safe commands (ls, cat, grep, git status / diff / "
         "add / commit, cp / mv, ...) on files in the folder\n";
    t += "\u2022 asks each time: project commands (make, npm, pytest, go, cargo, a script: they "
         "can run any code), and you can allow one exact command for the rest of the grant\n";
  }
  t += "\u2022 still asks: everything else, anything outside the folder, passwords and keys, "
       "Mossgate / AI-tool settings, restart / shutdown, scheduled jobs (crontab, launchctl, "
       "systemd-run, at)\n";
  t += "\u2022 note: not a sandbox; jobs a program schedules for later are not stopped when "
       "the grant ends.";
  return t;
}

base::Json attnSecGrantJSON(const AttnSecGrant& g) {
  base::Json j = base::Json::object();
  j["id"] = g.Id;
  j["deleg"] = g.Deleg;
  j["name"] = g.Name;
  j["mode"] = g.Mode;
  j["folder"] = g.Folder;
  j["created"] = g.Created;
  j["until"] = g.Until;
  if (g.Ended != 0) j["ended"] = g.Ended;
  if (!g.Why.empty()) j["why"] = g.Why;
  j["n"] = g.N;
  j["asked"] = g.Asked;
  if (!g.Activity.empty()) {
    base::Json a = base::Json::array();
    for (const AttnSecGrantAct& e : g.Activity) {
      base::Json o = base::Json::object();
      o["t"] = e.T;
      o["kind"] = e.Kind;
      o["what"] = e.What;
      o["auto"] = e.Auto;
      if (!e.Why.empty()) o["why"] = e.Why;
      a.push_back(std::move(o));
    }
    j["activity"] = std::move(a);
  }
  return j;
}

std::vector<AttnSecGrant> GrantTable::infoLocked(Manager& m) {
  pruneLocked(m, now());
  std::vector<AttnSecGrant> out;
  for (auto it = all_.rbegin(); it != all_.rend(); ++it) {
    const hostGrant& g = **it;
    AttnSecGrant e;
    e.Id = g.id;
    e.Deleg = g.deleg.substr(0, std::min<std::size_t>(8, g.deleg.size()));
    e.Name = secClean(g.actor.Name, 32);
    e.Mode = g.mode;
    e.Folder = g.folder;
    e.Created = base::unixMillis(g.created);
    e.Until = base::unixMillis(g.until);
    if (!g.live()) e.Ended = base::unixMillis(g.ended);
    e.Why = g.why;
    e.N = g.n;
    e.Asked = g.asked;
    e.Activity = g.act;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace mossgate::termhost
