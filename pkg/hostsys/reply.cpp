// The reply line's JSON: each record's keys in its declared order, the optional ones left
// out as the app expects.
#include "pkg/hostsys/server.h"

namespace mossgate::hostsys {

base::Json pairJSON(const PairInfo& p) {
  base::Json o = base::Json::object();
  o["deviceId"] = p.DeviceID;
  base::putNonEmpty(o, "pairingCode", p.PairingCode);
  base::putNonEmpty(o, "pairUrl", p.PairURL);
  o["paired"] = p.Paired;
  base::putNonEmpty(o, "hostKeyFingerprint", p.HostKeyFingerprint);
  return o;
}

base::Json statusJSON(const StatusRecord& s) {
  base::Json o = base::Json::object();
  o["version"] = s.Version;
  o["mode"] = s.Mode;
  o["disabled"] = s.Disabled;
  base::putNonEmpty(o, "appVersion", s.AppVersion);
  o["state"] = s.State;
  o["ownerUid"] = s.OwnerUID;
  o["youAreOwner"] = s.YouAreOwner;
  base::putNonEmpty(o, "wallet", s.Wallet);
  base::putNonEmpty(o, "deviceId", s.DeviceID);
  o["pkgInstall"] = s.PkgInstall;
  o["devBuild"] = s.DevBuild;
  base::putTrue(o, "seats", s.Seats);
  base::putTrue(o, "codeAvailable", s.CodeAvailable);
  o["codeOn"] = s.CodeOn;
  o["codePrompt"] = s.CodePrompt;
  base::putTrue(o, "unowned", s.Unowned);
  return o;
}

base::Json seatsJSON(const SeatsInfo& s) {
  base::Json o = base::Json::object();
  o["admin"] = s.Admin;
  base::Json rows = base::Json::array();  // never null, even without seats
  for (const auto& r : s.Seats) {
    base::Json row = base::Json::object();
    row["user"] = r.User;
    row["uid"] = r.UID;
    row["wallet"] = r.Wallet;
    row["name"] = r.Name;
    row["counts"] = r.Counts;
    row["deviceId"] = r.DeviceID;
    row["added"] = r.Added;
    row["daemon"] = r.Daemon;
    rows.push_back(std::move(row));
  }
  o["seats"] = std::move(rows);
  base::putNonEmpty(o, "pairingCode", s.PairingCode);
  base::putNonEmpty(o, "upgraded", s.Upgraded);
  base::putTrue(o, "needsUpgrade", s.NeedsUpgrade);
  return o;
}

base::Json replyJSON(const Reply& r) {
  base::Json o = base::Json::object();
  o["ok"] = r.Ok;
  base::putNonEmpty(o, "error", r.Error);
  base::putNonEmpty(o, "message", r.Message);
  if (r.Status) o["status"] = statusJSON(*r.Status);
  if (r.Pair) o["pair"] = pairJSON(*r.Pair);
  base::putTrue(o, "installed", r.Installed);
  base::putTrue(o, "updated", r.Updated);
  if (r.Power) o["power"] = *r.Power;
  if (r.Seats) o["seats"] = seatsJSON(*r.Seats);
  return o;
}

std::string encodeReply(const Reply& r) { return base::marshalJSON(replyJSON(r)); }

}  // namespace mossgate::hostsys
