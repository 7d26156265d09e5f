#include "pkg/hostsys/power.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unistd.h>

#include "pkg/base/strings.h"
#include "pkg/deskhost/ownerpin/pin.h"
#include "pkg/hostsys/server.h"
#include "pkg/termhost/install/bundle.h"
#include "pkg/termhost/proto/audit.h"
#include "platform/paths.h"

namespace mossgate::hostsys {

namespace {

using termhost::AuditLine;

// How much of a failed tool's output a log line keeps.
inline constexpr std::size_t kLogOutBytes = 200;

const std::vector<std::string_view>& keysOf(std::string_view id) {
  static const std::vector<std::string_view> none;
  auto it = powerItemKeys.find(id);
  return it == powerItemKeys.end() ? none : it->second;
}

bool knownItem(std::string_view id) { return powerItemKeys.contains(id); }

// Whether a build has the power feature: every hook set.
bool havePower(const std::optional<PowerDeps>& d) {
  return d && d->Run && d->ReadRecord && d->WriteRecord && d->RemoveRecord;
}

// The ids of the table that occur in ids, in table order.
template <class Range>
std::vector<std::string> inTableOrder(const Range& ids) {
  std::vector<std::string> out;
  for (auto id : powerItemOrder)
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) out.emplace_back(id);
  return out;
}

// The blank-separated fields of line, as Go's strings.Fields splits ASCII text.
std::vector<std::string_view> fieldsOf(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && base::isSpace(line[i])) ++i;
    const std::size_t start = i;
    while (i < line.size() && !base::isSpace(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

bool validDigits(std::string_view v) { return base::allDigits(v, 1, 6); }

std::string joinIDs(const std::vector<std::string>& ids, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out.append(sep);
    out.append(ids[i]);
  }
  return out;
}

// The item a failed command was meant to change, by its tool and its first key.
std::string itemOfCmd(const PowerCmd& c) {
  if (c.Path == platform::sysPath(kSysSystemsetup)) return "restartfreeze";
  if (c.Args.size() < 2) return "?";
  if (c.Args[1] == "sleep") return "nosleep";
  if (c.Args[1] == "autorestart") return "autorestart";
  if (c.Args[1] == "womp") return "womp";
  return "?";
}

}  // namespace

bool validPowerValue(std::string_view key, std::string_view value) {
  if (key == "restartfreeze") return value == "on" || value == "off";
  return validDigits(value);
}

base::Json powerStatusJSON(const PowerStatus& s) {
  base::Json o = base::Json::object();
  base::Json items = base::Json::array();
  for (const auto& it : s.Items) {
    base::Json i = base::Json::object();
    i["id"] = it.ID;
    i["state"] = it.State;
    base::putNonEmpty(i, "value", it.Value);
    items.push_back(std::move(i));
  }
  o["items"] = std::move(items);
  o["recorded"] = s.Recorded;  // [] when empty
  base::putNonEmpty(o, "failed", s.Failed);
  base::putNonEmpty(o, "skipped", s.Skipped);
  return o;
}

std::string PowerRecord::Encode() const {
  base::Json o = base::Json::object();
  o["v"] = 1;
  base::Json items = base::Json::object();
  for (const auto& [id, keys] : Items) {
    base::Json k = base::Json::object();
    for (const auto& [key, value] : keys) k[key] = value;
    items[id] = std::move(k);
  }
  o["items"] = std::move(items);
  return base::marshalJSON(o) + "\n";
}

std::vector<std::string> PowerRecord::Recorded() const {
  std::vector<std::string> out;
  for (auto id : powerItemOrder)
    if (Items.contains(std::string(id))) out.emplace_back(id);
  return out;
}

std::string powerCmdText(const PowerCmd& c) {
  std::string out = c.Path;
  for (const auto& a : c.Args) out.append(" ").append(a);
  return out;
}

PowerDeps RootPowerDeps() {
  PowerDeps d;
  d.Run = [](const std::string& path, const std::vector<std::string>& args) {
    return platform::sysRunOut(kPowerToolLimit, path, args);
  };
  d.ReadRecord = []() -> std::expected<std::optional<std::string>, std::string> {
    auto b = deskhost::ownerpin::ReadRootFile(platform::rootSupportFile(kPowerRecordName), kMaxPowerRecord);
    if (b) return std::optional<std::string>(std::move(*b));
    if (b.error() == deskhost::ownerpin::kErrNoPin) return std::optional<std::string>();
    return std::unexpected(b.error());
  };
  d.WriteRecord = [](std::string_view bytes) {
    return termhost::writeBundleFile(platform::rootSupportFile(kPowerRecordName), bytes, 0644);
  };
  d.RemoveRecord = []() -> std::expected<void, std::string> {
    const std::string path = platform::rootSupportFile(kPowerRecordName);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return std::unexpected("remove " + path + ": " + std::strerror(errno));
    return {};
  };
  return d;
}

PowerValues ParsePmsetCustom(std::string_view text) {
  PowerValues out;
  bool inAC = false;
  for (std::string_view line : base::split(text, '\n')) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty() && line.front() != ' ' && line.front() != '\t') {
      inAC = base::trimSpace(line) == "AC Power:";
      continue;
    }
    if (!inAC) continue;
    const auto f = fieldsOf(line);
    if (f.size() < 2 || !validDigits(f[1])) continue;
    if (f[0] != "womp" && f[0] != "sleep" && f[0] != "disksleep" && f[0] != "autorestart") continue;
    out.try_emplace(std::string(f[0]), std::string(f[1]));  // the first occurrence wins
  }
  return out;
}

std::string ParseRestartFreeze(std::string_view text) {
  static constexpr std::string_view kLead = "Restart After Freeze:";
  for (std::string_view line : base::split(text, '\n')) {
    line = base::trimSpace(line);
    if (!line.starts_with(kLead)) continue;
    const std::string rest = base::lowerASCII(base::trimSpace(line.substr(kLead.size())));
    if (rest == "on" || rest == "off") return rest;
    if (rest.find("not supported") != std::string::npos) return "unsupported";
    return "";
  }
  return "";
}

PowerValues ReadPowerValues(const PowerDeps& deps) {
  PowerValues values;
  if (auto pm = deps.Run(platform::sysPath(kSysPmset), {"-g", "custom"}); pm.ok()) values = ParsePmsetCustom(pm.out);
  // systemsetup reports an unsupported setting with a failing status: its words count.
  auto ss = deps.Run(platform::sysPath(kSysSystemsetup), {"-getrestartfreeze"});
  if (std::string v = ParseRestartFreeze(ss.out); !v.empty()) values["restartfreeze"] = v;
  return values;
}

PowerItem PowerItemOf(std::string_view id, const PowerValues& values) {
  if (keysOf(id).empty()) return PowerItem{std::string(id), "unknown", ""};
  PowerItem item{std::string(id), "on", ""};
  std::vector<std::string> pairs;
  for (auto key : keysOf(id)) {
    auto it = values.find(key);
    const std::string v = it == values.end() ? "" : it->second;
    if (v == "unsupported") return PowerItem{std::string(id), "unsupported", ""};
    if (!validPowerValue(key, v)) return PowerItem{std::string(id), "unknown", ""};
    pairs.push_back(std::string(key) + "=" + v);
    if (v != powerTargets.at(key)) item.State = "off";
  }
  item.Value = joinIDs(pairs, " ");
  return item;
}

std::optional<PowerCmd> commandFor(std::string_view id, const PowerValues& values) {
  const auto& keys = keysOf(id);
  if (keys.empty()) return std::nullopt;
  for (auto key : keys) {
    auto it = values.find(key);
    if (it == values.end() || !validPowerValue(key, it->second)) return std::nullopt;
  }
  if (id == "restartfreeze")
    return PowerCmd{platform::sysPath(kSysSystemsetup), {"-setrestartfreeze", values.find("restartfreeze")->second}};
  PowerCmd c{platform::sysPath(kSysPmset), {"-c"}};
  for (auto key : keys) {
    c.Args.emplace_back(key);
    c.Args.push_back(values.find(key)->second);
  }
  return c;
}

std::optional<PowerCmd> ApplyCommand(std::string_view id) {
  PowerValues wanted;
  for (auto key : keysOf(id)) wanted.emplace(std::string(key), std::string(powerTargets.at(key)));
  return commandFor(id, wanted);
}

std::expected<PowerRecord, std::string> ParsePowerRecord(std::string_view bytes) {
  auto bad = [] { return std::unexpected(std::string(kErrPowerRecordMalformed)); };
  auto top = base::rawMembers(bytes);
  if (!top) return bad();
  for (const auto& [key, raw] : *top)
    if (key != "v" && key != "items") return bad();
  if (base::jsonInt(base::rawMember(*top, "v")) != 1) return bad();
  PowerRecord rec;
  const std::string_view rawItems = base::rawMember(*top, "items");
  if (rawItems.empty() || base::trimSpace(rawItems) == "null") return rec;
  auto items = base::parseJSON(rawItems);
  if (!items || !items->is_object()) return bad();
  for (const auto& [id, keys] : items->items()) {
    if (!knownItem(id) || !keys.is_object()) return bad();
    const auto& want = keysOf(id);
    if (keys.size() != want.size()) return bad();
    std::map<std::string, std::string> entry;
    for (auto key : want) {
      auto it = keys.find(std::string(key));
      if (it == keys.end() || !it->is_string()) return bad();
      const std::string v = it->get<std::string>();
      if (!validPowerValue(key, v)) return bad();
      entry.emplace(std::string(key), v);
    }
    rec.Items.emplace(id, std::move(entry));
  }
  return rec;
}

ApplyPlan PlanApply(const PowerRecord& record, const std::vector<std::string>& ids, const PowerValues& values) {
  ApplyPlan plan;
  plan.Record = record;
  plan.Record.V = 1;
  for (const auto& id : inTableOrder(ids)) {
    const PowerItem item = PowerItemOf(id, values);
    if (item.State != "on" && item.State != "off") {
      plan.Skipped.push_back(id);
      continue;
    }
    if (!plan.Record.Items.contains(id)) {
      std::map<std::string, std::string> entry;
      for (auto key : keysOf(id)) entry.emplace(std::string(key), values.find(key)->second);
      plan.Record.Items.emplace(id, std::move(entry));
    }
    if (item.State != "on")
      if (auto c = ApplyCommand(id)) plan.Cmds.push_back(std::move(*c));
  }
  return plan;
}

UndoPlan PlanUndo(const PowerRecord& record, const PowerValues& values) {
  UndoPlan plan;
  for (const auto& id : record.Recorded()) {
    const auto& saved = record.Items.at(id);
    const PowerItem item = PowerItemOf(id, values);
    if (item.State == "on") {
      PowerValues back(saved.begin(), saved.end());
      if (auto c = commandFor(id, back)) plan.Steps.push_back(UndoStep{id, std::move(*c)});
      continue;
    }
    if (item.State == "off") {
      bool changed = false;
      for (auto key : keysOf(id)) {
        auto s = saved.find(std::string(key));
        auto v = values.find(key);
        if (s == saved.end() || v == values.end() || s->second != v->second) changed = true;
      }
      if (changed) plan.Skips.push_back(UndoSkip{id, true});
      continue;
    }
    plan.Skips.push_back(UndoSkip{id, false});
  }
  return plan;
}

std::string PowerPrompt(const std::vector<std::string>& ids, bool undo, std::string_view ownerName) {
  const std::string asked = ". Asked by the macOS user \"" + std::string(ownerName) + "\".";
  if (undo)
    return "Mossgate: put this Mac's power settings back to how they were before Mossgate changed them" + asked;
  std::vector<std::string> labels;
  for (const auto& id : inTableOrder(ids)) labels.emplace_back(powerLabels.at(id));
  return "Mossgate: change this Mac's power settings for always-on use: " + joinIDs(labels, ", ") + asked;
}

PowerStatus BuildPowerStatus(const PowerValues& values, const PowerRecord& record, std::vector<std::string> failed) {
  PowerStatus s;
  for (auto id : powerItemOrder) s.Items.push_back(PowerItemOf(id, values));
  s.Recorded = record.Recorded();
  std::sort(failed.begin(), failed.end());
  s.Failed = std::move(failed);
  return s;
}

// The service's power operations.

std::expected<PowerRecord, std::string> Server::powerRecord() const {
  auto b = deps_.Power->ReadRecord();
  if (!b) return std::unexpected(b.error());
  if (!*b) return PowerRecord{};
  return ParsePowerRecord(**b);
}

Reply Server::PowerStatus() {
  if (!havePower(deps_.Power)) return Reply::refused(replies::kPowerUnavailable);
  auto record = powerRecord();
  if (!record) return Reply::refused(replies::kPowerRecordCorrupt);
  Reply ok = Reply::ok();
  ok.Power = powerStatusJSON(BuildPowerStatus(ReadPowerValues(*deps_.Power), *record, {}));
  return ok;
}

Reply Server::PowerChange(const base::ContextPtr& ctxIn, const platform::PeerCred& peer,
                          const std::vector<std::string>& ids, std::span<const std::uint8_t> auth, bool undo) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::background();
  const std::int64_t uid = peer.uid;
  if (!havePower(deps_.Power)) return Reply::refused(replies::kPowerUnavailable);
  if (deps_.Mode != "installed") return Reply::refused(replies::kBootstrap);
  if (!undo) {
    bool okIDs = !ids.empty() && ids.size() <= powerItemOrder.size();
    for (std::size_t i = 0; okIDs && i < ids.size(); ++i) {
      okIDs = knownItem(ids[i]);
      for (std::size_t j = 0; okIDs && j < i; ++j) okIDs = ids[j] != ids[i];
    }
    if (!okIDs) return Reply::refused(replies::kPowerUnknownItem);
  }
  if (auth.size() != 32) return Reply::refused(replies::kAuthMissing);
  auto recordedOwner = deps_.ReadOwner();
  if (!recordedOwner || *recordedOwner < 1 || *recordedOwner != uid) return Reply::refused(replies::kPowerNotOwner);
  auto account = owner();
  if (!account) return Reply::refused(replies::kPowerNotOwner);
  if (authBusyFor(uid)) return Reply::refused(replies::kBusy);
  std::unique_lock powerLock(powerMu, std::try_to_lock);
  if (!powerLock.owns_lock()) return Reply::refused(replies::kBusy);
  if (!powerRecord()) return Reply::refused(replies::kPowerRecordCorrupt);

  if (!deps_.EnsureRight() || !deps_.RightOK()) {
    log(AuditLine("power_refused").num("uid", uid).word("reason", "authorization_right_unavailable"));
    return Reply::refused(replies::kRightUnavailable);
  }
  if (std::string err = authorize(ctx, peer, auth, PowerPrompt(ids, undo, account->Name)); !err.empty()) {
    log(AuditLine("power_refused").num("uid", uid).quoted("err", err));
    if (!ctx->done() && err.starts_with("timed out")) return Reply::refused(replies::kTimeout);
    return Reply::refused(replies::kNotApproved);
  }
  if (!deps_.RightOK()) {
    log(AuditLine("power_refused").num("uid", uid).word("reason", "authorization_right_changed"));
    return Reply::refused(replies::kRightChanged);
  }
  if (ctx->done()) return Reply::refused(replies::kClientGone);
  // Read again: the record is only ever written under the lock held since, but the file
  // may have been changed by hand while the administrator was asked.
  auto record = powerRecord();
  if (!record) return Reply::refused(replies::kPowerRecordCorrupt);
  return undo ? powerUndo(uid, *record) : powerApply(uid, ids, *record);
}

Reply Server::powerApply(std::int64_t uid, const std::vector<std::string>& ids, const PowerRecord& record) {
  const PowerDeps& d = *deps_.Power;
  ApplyPlan plan = PlanApply(record, ids, ReadPowerValues(d));
  if (plan.Record.Items.size() > record.Items.size()) {
    if (auto w = d.WriteRecord(plan.Record.Encode()); !w) {
      log(AuditLine("power_record_write_failed").quoted("err", w.error()));
      return Reply::failed(replies::kWriteFailed, w.error());
    }
  }
  std::vector<std::string> failed;  // run order
  for (const auto& c : plan.Cmds) {
    auto r = d.Run(c.Path, c.Args);
    if (r.ok()) continue;
    log(AuditLine("power_apply_failed")
            .quoted("cmd", powerCmdText(c))
            .quoted("err", r.err)
            .quoted("out", r.out, kLogOutBytes));
    failed.push_back(itemOfCmd(c));
  }
  log(AuditLine("power_applied")
          .num("uid", uid)
          .quoted("settings", joinIDs(ids, ","))
          .quoted("skipped", joinIDs(plan.Skipped, ","))
          .quoted("failed", joinIDs(failed, ",")));
  const hostsys::PowerStatus status = BuildPowerStatus(ReadPowerValues(d), plan.Record, failed);
  Reply reply = status.Failed.empty()
                    ? Reply::ok()
                    : Reply::failed(replies::kPowerFailed, "some settings could not be changed: " + joinIDs(status.Failed, ", "));
  reply.Power = powerStatusJSON(status);
  return reply;
}

Reply Server::powerUndo(std::int64_t uid, const PowerRecord& record) {
  const PowerDeps& d = *deps_.Power;
  const UndoPlan plan = PlanUndo(record, ReadPowerValues(d));
  PowerRecord next;
  std::vector<std::string> skipped, failed;
  for (const auto& s : plan.Skips) {
    if (s.Changed) skipped.push_back(s.ID);
    else next.Items.emplace(s.ID, record.Items.at(s.ID));
  }
  for (const auto& step : plan.Steps) {
    auto r = d.Run(step.Cmd.Path, step.Cmd.Args);
    if (r.ok()) continue;
    log(AuditLine("power_restore_failed")
            .quoted("cmd", powerCmdText(step.Cmd))
            .quoted("err", r.err)
            .quoted("out", r.out, kLogOutBytes));
    failed.push_back(step.ID);
    next.Items.emplace(step.ID, record.Items.at(step.ID));
  }
  auto w = next.Items.empty() ? d.RemoveRecord() : d.WriteRecord(next.Encode());
  if (!w) log(AuditLine("power_record_write_failed").quoted("err", w.error()));
  log(AuditLine("power_undone")
          .num("uid", uid)
          .quoted("failed", joinIDs(failed, ","))
          .quoted("skipped", joinIDs(skipped, ",")));
  hostsys::PowerStatus status = BuildPowerStatus(ReadPowerValues(d), w ? next : record, failed);
  status.Skipped = std::move(skipped);
  Reply reply;
  if (!status.Failed.empty())
    reply = Reply::failed(replies::kPowerFailed, "some settings could not be restored: " + joinIDs(status.Failed, ", "));
  else if (!w)
    reply = Reply::failed(replies::kWriteFailed, w.error());
  else
    reply = Reply::ok();
  reply.Power = powerStatusJSON(status);
  return reply;
}

}  // namespace mossgate::hostsys
