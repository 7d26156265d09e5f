#include "pkg/termhost/tasks/task.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <memory>

#include "pkg/base/files.h"
#include "pkg/base/hex.h"
#include "pkg/base/strings.h"
#include "pkg/base/utf8.h"
#include "pkg/termhost/agents/workspace.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/attn/sections.h"
#include "pkg/termhost/attn/text.h"

namespace mossgate::termhost {

namespace {

using base::Json;

std::string unmarshalError(const Json& v, std::string_view into) {
  return "json: cannot unmarshal " + std::string(v.type_name()) + " into " + std::string(into);
}

// A list of integers; null leaves out unchanged.
std::string readInts(const base::ObjectReader& r, std::string_view key, std::vector<std::int64_t>& out) {
  const Json* v = r.raw(key);
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return unmarshalError(*v, "field " + std::string(key));
  std::vector<std::int64_t> got;
  for (const Json& e : *v) {
    if (e.is_number_integer()) {
      if (e.is_number_unsigned() && e.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return "json: number out of range in field " + std::string(key);
      got.push_back(e.get<std::int64_t>());
    } else if (e.is_null()) {
      got.push_back(0);
    } else {
      return unmarshalError(e, "field " + std::string(key));
    }
  }
  out = std::move(got);
  return {};
}

bool absoluteText(std::string_view p) {
  if (!p.empty() && p.front() == '/') return true;
  return p.size() >= 3 && p[1] == ':' && (p[2] == '\\' || p[2] == '/');
}

bool dirTextAbs(std::string_view p) { return attnDirTextOK(p) && absoluteText(p); }

bool inRange(std::int64_t v, std::int64_t lo, std::int64_t hi) { return v >= lo && v <= hi; }

// Two decimal digits at s[i], s[i+1].
std::optional<int> digits(std::string_view s, std::size_t i, std::size_t n) {
  int v = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (!base::isDigit(s[k])) return std::nullopt;
    v = v * 10 + (s[k] - '0');
  }
  return v;
}

int monthDays(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2) return (y % 4 == 0 && (y % 100 != 0 || y == 2000)) ? 29 : 28;
  return kDays[m - 1];
}

// The trigger normalised for its type, or the failing field.
std::expected<TaskTrigger, std::string> checkTrigger(const TaskTrigger& in) {
  TaskTrigger out;
  out.Type = in.Type;
  const std::string& ty = in.Type;
  if (ty == kTaskTrigAt) {
    if (!taskYMD(in.Date)) return std::unexpected("trigger.date");
    if (!taskHM(in.Time)) return std::unexpected("trigger.time");
    out.Date = in.Date;
    out.Time = in.Time;
  } else if (ty == kTaskTrigCPU || ty == kTaskTrigMem) {
    if (in.Cmp != "above" && in.Cmp != "below") return std::unexpected("trigger.cmp");
    if (!inRange(in.Pct, 1, 100)) return std::unexpected("trigger.pct");
    if (!inRange(in.Min, 1, kTaskMinutesMax)) return std::unexpected("trigger.min");
    out.Cmp = in.Cmp;
    out.Pct = in.Pct;
    out.Min = in.Min;
  } else if (ty == kTaskTrigNow) {
  } else if (ty == kTaskTrigAttn) {
    if (in.On.empty()) return std::unexpected("trigger.on");
    for (const std::string& w : in.On) {
      if (w != "done" && w != "stalled") return std::unexpected("trigger.on");
      if (std::find(out.On.begin(), out.On.end(), w) == out.On.end()) out.On.push_back(w);
    }
    out.Sid = in.Sid;
  } else if (ty == kTaskTrigDaily) {
    if (!taskHM(in.Time)) return std::unexpected("trigger.time");
    out.Time = in.Time;
  } else if (ty == kTaskTrigWeekly) {
    if (!taskHM(in.Time)) return std::unexpected("trigger.time");
    if (in.Days.empty()) return std::unexpected("trigger.days");
    for (std::int64_t d : in.Days)
      if (!inRange(d, 0, 6)) return std::unexpected("trigger.days");
    out.Time = in.Time;
    out.Days = in.Days;
    std::sort(out.Days.begin(), out.Days.end());
    out.Days.erase(std::unique(out.Days.begin(), out.Days.end()), out.Days.end());
  } else if (ty == kTaskTrigFileIdle) {
    if (!dirTextAbs(in.Path)) return std::unexpected("trigger.path");
    if (!inRange(in.Min, 1, kTaskMinutesMax)) return std::unexpected("trigger.min");
    out.Path = in.Path;
    out.Min = in.Min;
  } else if (ty == kTaskTrigProcExit) {
    if (!in.Proc.empty()) {
      if (in.Sid != 0 || !TaskProcOK(in.Proc)) return std::unexpected("trigger.proc");
      out.Proc = in.Proc;
    } else {
      if (in.Sid == 0) return std::unexpected("trigger.proc");
      out.Sid = in.Sid;
    }
  } else {
    return std::unexpected("trigger.type");
  }
  return out;
}

std::expected<TaskAction, std::string> checkAction(const TaskAction& in) {
  TaskAction out;
  out.Type = in.Type;
  const std::string& ty = in.Type;
  if (ty == kTaskActCmd) {
    if (!taskTextOK(in.Cmd, kTaskCmdMax) || base::trimSpace(in.Cmd).empty())
      return std::unexpected("action.cmd");
    if (!in.Cwd.empty() && !dirTextAbs(in.Cwd)) return std::unexpected("action.cwd");
    const std::int64_t timeout = in.TimeoutS == 0 ? kTaskTimeoutDefault : in.TimeoutS;
    if (!inRange(timeout, 1, kTaskTimeoutMax)) return std::unexpected("action.timeout_s");
    out.Cmd = in.Cmd;
    out.Cwd = in.Cwd;
    out.TimeoutS = timeout;
  } else if (ty == kTaskActKill) {
    if (!TaskProcOK(in.Proc)) return std::unexpected("action.proc");
    out.Proc = in.Proc;
  } else if (ty == kTaskActPower) {
    if (in.Power != kTaskPowerShutdown && in.Power != kTaskPowerReboot && in.Power != kTaskPowerSleep)
      return std::unexpected("action.power");
    const std::int64_t delay = in.DelayS == 0 ? kTaskDelayDefault : in.DelayS;
    if (!inRange(delay, kTaskDelayMin, kTaskDelayMax)) return std::unexpected("action.delay_s");
    out.Power = in.Power;
    out.DelayS = delay;
  } else if (ty == kTaskActNotify) {
  } else {
    return std::unexpected("action.type");
  }
  return out;
}

std::string realPath(const std::string& p, bool& ok) {
  std::unique_ptr<char, decltype(&std::free)> r(::realpath(p.c_str(), nullptr), &std::free);
  ok = r != nullptr;
  return ok ? std::string(r.get()) : std::string();
}

}  // namespace

// ---- JSON forms ----

Json taskTriggerJson(const TaskTrigger& t) {
  Json j = Json::object();
  j["type"] = t.Type;
  if (!t.Date.empty()) j["date"] = t.Date;
  if (!t.Time.empty()) j["time"] = t.Time;
  if (!t.Days.empty()) j["days"] = t.Days;
  if (!t.Proc.empty()) j["proc"] = t.Proc;
  if (t.Sid != 0) j["sid"] = t.Sid;
  if (!t.Cmp.empty()) j["cmp"] = t.Cmp;
  if (t.Pct != 0) j["pct"] = t.Pct;
  if (t.Min != 0) j["min"] = t.Min;
  if (!t.Path.empty()) j["path"] = t.Path;
  if (!t.On.empty()) j["on"] = t.On;
  return j;
}

Json taskActionJson(const TaskAction& a) {
  Json j = Json::object();
  j["type"] = a.Type;
  if (!a.Power.empty()) j["power"] = a.Power;
  if (a.DelayS != 0) j["delay_s"] = a.DelayS;
  if (!a.Cmd.empty()) j["cmd"] = a.Cmd;
  if (!a.Cwd.empty()) j["cwd"] = a.Cwd;
  if (a.TimeoutS != 0) j["timeout_s"] = a.TimeoutS;
  if (!a.Proc.empty()) j["proc"] = a.Proc;
  return j;
}

Json taskRunSumJson(const TaskRunSum& s) {
  Json j = Json::object();
  j["run"] = s.Run;
  j["at"] = s.At;
  j["result"] = s.Result;
  if (s.Code) j["code"] = *s.Code;
  return j;
}

Json taskJson(const Task& t) {
  Json j = Json::object();
  j["id"] = t.Id;
  j["name"] = t.Name;
  j["enabled"] = t.Enabled;
  if (t.Once) j["once"] = true;
  if (t.RemoteOk) j["remote_ok"] = true;
  j["trigger"] = taskTriggerJson(t.Trigger);
  j["action"] = taskActionJson(t.Action);
  if (!t.By.empty()) j["by"] = t.By;
  if (!t.Key.empty()) j["key"] = t.Key;
  j["approved"] = t.Approved;
  if (t.Created != 0) j["created"] = t.Created;
  if (t.Next != 0) j["next"] = t.Next;
  if (t.Last) j["last"] = taskRunSumJson(*t.Last);
  if (!t.Rev.empty()) j["rev"] = t.Rev;
  return j;
}

std::expected<TaskTrigger, std::string> taskTriggerFromJson(const Json& j) {
  TaskTrigger t;
  base::ObjectReader r(j);
  r.get("type", t.Type).get("date", t.Date).get("time", t.Time).get("proc", t.Proc);
  r.get("sid", t.Sid).get("cmp", t.Cmp).get("pct", t.Pct).get("min", t.Min);
  r.get("path", t.Path).get("on", t.On);
  if (!r.ok()) return std::unexpected(r.error());
  if (std::string e = readInts(r, "days", t.Days); !e.empty()) return std::unexpected(e);
  return t;
}

std::expected<TaskAction, std::string> taskActionFromJson(const Json& j) {
  TaskAction a;
  base::ObjectReader r(j);
  r.get("type", a.Type).get("power", a.Power).get("delay_s", a.DelayS).get("cmd", a.Cmd);
  r.get("cwd", a.Cwd).get("timeout_s", a.TimeoutS).get("proc", a.Proc);
  if (!r.ok()) return std::unexpected(r.error());
  return a;
}

std::expected<TaskRunSum, std::string> taskRunSumFromJson(const Json& j) {
  TaskRunSum s;
  base::ObjectReader r(j);
  std::optional<Json> code;
  r.get("run", s.Run).get("at", s.At).get("result", s.Result).get("code", code);
  if (!r.ok()) return std::unexpected(r.error());
  if (code) {
    if (!code->is_number_integer() ||
        (code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return std::unexpected(unmarshalError(*code, "field code"));
    s.Code = code->get<std::int64_t>();
  }
  return s;
}

std::expected<Task, std::string> taskFromJson(const Json& j) {
  Task t;
  base::ObjectReader r(j);
  r.get("id", t.Id).get("name", t.Name).get("enabled", t.Enabled).get("once", t.Once);
  r.get("remote_ok", t.RemoteOk).get("by", t.By).get("key", t.Key).get("approved", t.Approved);
  r.get("created", t.Created).get("next", t.Next).get("rev", t.Rev);
  if (!r.ok()) return std::unexpected(r.error());
  if (const Json* v = r.raw("trigger"); v && !v->is_null()) {
    auto tr = taskTriggerFromJson(*v);
    if (!tr) return std::unexpected(tr.error());
    t.Trigger = std::move(*tr);
  }
  if (const Json* v = r.raw("action"); v && !v->is_null()) {
    auto a = taskActionFromJson(*v);
    if (!a) return std::unexpected(a.error());
    t.Action = std::move(*a);
  }
  if (const Json* v = r.raw("last"); v && !v->is_null()) {
    auto s = taskRunSumFromJson(*v);
    if (!s) return std::unexpected(s.error());
    t.Last = std::move(*s);
  }
  return t;
}

// ---- Validation ----

bool taskTextOK(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max || !base::validUTF8(text)) return false;
  while (!text.empty()) {
    const base::DecodedRune d = base::decodeRune(text);
    const char32_t r = d.rune;
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || attnDisallowed(r)) return false;
    text.remove_prefix(d.width);
  }
  return true;
}

bool TaskProcOK(std::string_view name) {
  if (!taskTextOK(name, kTaskProcMax)) return false;
  if (name.find_first_of("/\\") != std::string_view::npos) return false;
  if (name == "." || name == "..") return false;
  return base::trimSpace(name).size() == name.size();
}

std::optional<TaskHM> taskHM(std::string_view s) {
  if (s.size() != 5 || s[2] != ':') return std::nullopt;
  auto h = digits(s, 0, 2), m = digits(s, 3, 2);
  if (!h || !m || *h >= 24 || *m >= 60) return std::nullopt;
  return TaskHM{*h, *m};
}

std::optional<TaskYMD> taskYMD(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  auto y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  if (!y || !m || !d) return std::nullopt;
  if (*y < 2000 || *y > 2200 || *m < 1 || *m > 12 || *d < 1 || *d > monthDays(*y, *m)) return std::nullopt;
  return TaskYMD{*y, *m, *d};
}

std::string TaskValidate(Task& t) {
  if (!taskTextOK(t.Name, kTaskNameMax)) return "name";
  auto tr = checkTrigger(t.Trigger);
  if (!tr) return tr.error();
  t.Trigger = std::move(*tr);
  auto a = checkAction(t.Action);
  if (!a) return a.error();
  t.Action = std::move(*a);
  return {};
}

TaskPathResult taskResolvePath(std::string_view path, const AttnSettings& settings) {
  const std::vector<std::string> roots = attnResolvedRoots(settings.Workspaces);
  if (roots.empty()) return {{}, std::string(kTaskNoWorkspaces)};
  const TaskPathResult outside{{}, std::string(kTaskOutsideRoots)};
  if (!attnDirTextOK(path) || path.front() != '/') return outside;
  // Resolve the longest prefix that resolves; the rest need not exist yet.
  std::string cur = base::cleanPath(path);
  std::string tail;
  std::string resolved;
  for (;;) {
    bool ok = false;
    resolved = realPath(cur, ok);
    if (ok) break;
    const std::string parent = base::dirOf(cur);
    if (parent == cur) return outside;
    const std::string last = cur.substr(cur.find_last_of('/') + 1);
    tail = tail.empty() ? last : last + "/" + tail;
    cur = parent;
  }
  std::string result = base::cleanPath(tail.empty() ? resolved : resolved + "/" + tail);
  for (const std::string& root : roots)
    if (attnUnder(result, root)) return {std::move(result), {}};
  return outside;
}

std::string taskCheckPaths(const Task& t, const AttnSettings& settings) {
  const bool fileIdle = t.Trigger.Type == kTaskTrigFileIdle;
  const bool cwd = t.Action.Type == kTaskActCmd && !t.Action.Cwd.empty();
  if (fileIdle) {
    if (auto r = taskResolvePath(t.Trigger.Path, settings); !r.Reason.empty()) return r.Reason;
    if (cwd) return taskResolvePath(t.Action.Cwd, settings).Reason;
    return {};
  }
  if (cwd) return taskResolvePath(t.Action.Cwd, settings).Reason;
  return {};
}

std::string taskOneOffName(Task& t) {
  if (base::trimSpace(t.Name).empty())
    t.Name = t.Action.Type == kTaskActPower ? t.Action.Power : t.Action.Type;
  return t.Name;
}

std::string newTaskID() {
  // Half of a fresh attention id: 8 bytes of the same secure source.
  return newAttnID().substr(0, 16);
}

bool taskIDOK(std::string_view s) { return s.size() == 16 && base::allLowerHex(s); }

std::string TaskRev(const Task& t) {
  Json j = Json::object();
  j["id"] = t.Id;
  j["name"] = t.Name;
  j["once"] = t.Once;
  j["remote_ok"] = t.RemoteOk;
  j["trigger"] = taskTriggerJson(t.Trigger);
  j["action"] = taskActionJson(t.Action);
  j["by"] = t.By;
  j["key"] = t.Key;
  j["enabled"] = t.Enabled;
  std::string text(kTaskRevLabel);
  text += base::marshalJSON(j);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr) != 1 || n < 16) {
    // SHA-256 of a memory buffer cannot fail short of a broken library.
    std::abort();
  }
  return base::LowerHex(base::ByteView(digest, 16));
}

}  // namespace mossgate::termhost
