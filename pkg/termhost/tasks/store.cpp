#include "pkg/termhost/tasks/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <set>

#include "pkg/base/fd.h"
#include "pkg/base/files.h"
#include "pkg/termhost/attn/attn.h"
#include "pkg/termhost/proto/audit.h"

namespace mossgate::termhost {

namespace {

using base::Json;

// The list member of a version 1 file, or null when the text is no such file.
std::optional<Json> fileList(std::string_view text, std::string_view key) {
  auto doc = base::parseJSON(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* v = base::member(*doc, "v");
  if (!v || !v->is_number_integer() || v->get<std::int64_t>() != 1) return std::nullopt;
  const Json* list = base::member(*doc, key);
  if (!list || !list->is_array()) return std::nullopt;
  return *list;
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), v) != words.end();
}

}  // namespace

Json taskRunJson(const TaskRun& r) {
  Json j = Json::object();
  j["run"] = r.Run;
  j["task"] = r.Task;
  j["name"] = r.Name;
  j["trigger"] = r.Trigger;
  j["act"] = r.Act;
  j["at"] = r.At;
  j["state"] = r.State;
  j["result"] = r.Result;
  if (!r.Reason.empty()) j["reason"] = r.Reason;
  if (r.Code) j["code"] = *r.Code;
  if (!r.Out.empty()) j["out"] = r.Out;
  if (r.Until != 0) j["until"] = r.Until;
  if (r.Ended != 0) j["ended"] = r.Ended;
  if (!r.By.empty()) j["by"] = r.By;
  return j;
}

std::expected<TaskRun, std::string> taskRunFromJson(const Json& j) {
  TaskRun r;
  base::ObjectReader rd(j);
  std::optional<Json> code;
  rd.get("run", r.Run).get("task", r.Task).get("name", r.Name).get("trigger", r.Trigger);
  rd.get("act", r.Act).get("at", r.At).get("state", r.State).get("result", r.Result);
  rd.get("reason", r.Reason).get("code", code).get("out", r.Out).get("until", r.Until);
  rd.get("ended", r.Ended).get("by", r.By);
  if (!rd.ok()) return std::unexpected(rd.error());
  if (code) {
    if (!code->is_number_integer() ||
        (code->is_number_unsigned() && code->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)))
      return std::unexpected("json: cannot unmarshal " + std::string(code->type_name()) + " into field code");
    r.Code = code->get<std::int64_t>();
  }
  return r;
}

std::vector<Task> taskParseTasks(std::string_view text) {
  std::vector<Task> tasks;
  auto list = fileList(text, "tasks");
  if (!list) return tasks;
  std::set<std::string> seen;
  for (const Json& v : *list) {
    if (tasks.size() >= kTaskMax) break;
    if (v.is_null()) continue;
    auto t = taskFromJson(v);
    if (!t || !taskIDOK(t->Id) || seen.contains(t->Id)) continue;
    if (t->Trigger.Type == kTaskTrigNow) continue;
    if (!TaskValidate(*t).empty()) continue;
    if (!t->Key.empty() && !taskIDOK(t->Key)) continue;
    t->Next = 0;
    t->Rev.clear();
    seen.insert(t->Id);
    tasks.push_back(std::move(*t));
  }
  return tasks;
}

std::vector<TaskRun> taskParseRuns(std::string_view text) {
  std::vector<TaskRun> runs;
  auto list = fileList(text, "runs");
  if (!list) return runs;
  for (const Json& v : *list) {
    if (v.is_null()) continue;
    auto r = taskRunFromJson(v);
    if (!r || !taskIDOK(r->Run)) continue;
    if (r->Result.empty()) {
      r->State = "done";
      r->Result = "failed";
      r->Reason = kTaskHostRestarted;
    }
    runs.push_back(std::move(*r));
  }
  if (runs.size() > kTaskRunsMax)
    runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(runs.size() - kTaskRunsMax));
  return runs;
}

std::string taskEncodeTasks(const std::vector<Task>& tasks) {
  Json list = Json::array();
  for (Task t : tasks) {
    t.Next = 0;
    t.Rev.clear();
    list.push_back(taskJson(t));
  }
  Json doc = Json::object();
  doc["v"] = 1;
  doc["tasks"] = std::move(list);
  return base::marshalJSON(doc) + "\n";
}

std::string taskEncodeRuns(const std::vector<TaskRun>& runs) {
  Json list = Json::array();
  for (const TaskRun& r : runs) list.push_back(taskRunJson(r));
  Json doc = Json::object();
  doc["v"] = 1;
  doc["runs"] = std::move(list);
  return base::marshalJSON(doc) + "\n";
}

AttnTaskConfig NewAttnTaskConfig(const std::string& dir) {
  AttnTaskConfig c;
  c.Dir = dir;
  c.Settings = [dir] {
    auto s = ReadAttnSettings(dir);
    return s ? *s : AttnSettings{};
  };
  return c;
}

AttnZone taskZone(const AttnTaskConfig& cfg) { return cfg.Loc ? cfg.Loc : attnLocalZone(); }

std::optional<std::string> taskReadFile(const std::string& path) {
  auto data = base::readRegularBounded(path, kTaskFileMax);
  if (!data) return std::nullopt;
  return std::move(*data);
}

TaskStore::TaskStore(std::optional<AttnTaskConfig> cfg, std::function<void()> changed,
                     std::function<void(std::string_view)> audit)
    : cfg_(std::move(cfg)), changed_(std::move(changed)), audit_(std::move(audit)) {}

AttnSettings TaskStore::taskSettings() const {
  if (!cfg_ || !cfg_->Settings) return AttnSettings{};
  return cfg_->Settings();
}

void TaskStore::taskLoadLocked() {
  if (loaded) return;
  loaded = true;
  next.clear();
  arm.clear();
  armAt.clear();
  if (!cfg_ || cfg_->Dir.empty()) return;

  if (auto text = taskReadFile(base::joinPath(cfg_->Dir, kAttnTasksFile))) tasks = taskParseTasks(*text);
  if (auto text = taskReadFile(base::joinPath(cfg_->Dir, kAttnTaskRunsFile))) runs = taskParseRuns(*text);
}

void TaskStore::save(std::string_view file, const std::string& text) {
  if (!cfg_ || cfg_->Dir.empty()) return;
  std::string err;
  if (auto d = base::EnsureDir(cfg_->Dir); !d) {
    err = d.error();
  } else if (auto w = base::writeFileAtomic(base::joinPath(cfg_->Dir, file), text, 0600); !w) {
    err = w.error();
  }
  if (!err.empty() && audit_)
    audit_(AuditLine("task_save_failed").word("file", file).text("err", err, 200).str());
}

void TaskStore::taskSaveLocked() { save(kAttnTasksFile, taskEncodeTasks(tasks)); }

void TaskStore::taskSaveRunsLocked() { save(kAttnTaskRunsFile, taskEncodeRuns(runs)); }

void TaskStore::taskRearmLocked(const Task& t, std::int64_t nowS) {
  next.erase(t.Id);
  arm.erase(t.Id);
  armAt[t.Id] = nowS;
}

void TaskStore::setRemoteDeskLocked(std::function<bool()> probe) {
  if (!cfg_) cfg_.emplace();
  cfg_->RemoteDesk = std::move(probe);
}

const TaskRun* TaskStore::findRun(std::string_view id) const {
  for (auto it = runs.rbegin(); it != runs.rend(); ++it)
    if (it->Run == id) return &*it;
  return nullptr;
}

void TaskStore::announce() const {
  if (changed_) changed_();
}

void TaskStore::taskItemSet(const TaskRun& run, std::int64_t until, std::int64_t now) {
  const taskItem card{run.Run, newAttnID(), now, until};
  for (taskItem& it : items) {
    if (it.Run == run.Run) {
      it = card;
      announce();
      return;
    }
  }
  if (items.size() >= kTaskItemsMax) {
    auto gone = std::find_if(items.begin(), items.end(), [&](const taskItem& it) {
      const TaskRun* r = findRun(it.Run);
      return !r || !r->Result.empty();
    });
    if (gone == items.end()) return;  // every card belongs to an open run
    items.erase(gone);
  }
  items.push_back(card);
  announce();
}

bool TaskStore::taskItemDrop(std::string_view runId) {
  auto it = std::find_if(items.begin(), items.end(), [&](const taskItem& c) { return c.Run == runId; });
  if (it == items.end()) return false;
  items.erase(it);
  announce();
  return true;
}

std::vector<AttnItem> TaskStore::taskItemsLocked() const {
  std::vector<AttnItem> out;
  for (std::size_t pos = 0; pos < items.size(); ++pos) {
    const taskItem& card = items[pos];
    const TaskRun* r = findRun(card.Run);
    if (!r) continue;
    const std::string res = r->Result.empty() ? r->State : r->Result;
    Json info = Json::object();
    if (!r->Task.empty()) info["id"] = r->Task;
    info["run"] = r->Run;
    info["name"] = r->Name;
    info["act"] = r->Act;
    info["res"] = res;
    if (!r->Reason.empty()) info["reason"] = r->Reason;
    if (r->Code) info["code"] = *r->Code;
    if (card.Until != 0) info["until"] = card.Until;

    AttnItem it;
    it.Sid = kTaskItemSid0 + static_cast<std::uint32_t>(pos);
    it.Name = r->Name;
    it.State = "waiting";
    it.Attn = card.Attn;
    it.Kind = "task";
    it.Src = "host";
    it.Since = card.Since;
    it.Until = card.Until;
    it.Ext = true;
    it.Task = std::move(info);
    const std::string act = oneOf(r->Act, {"cmd", "kill", "sleep", "notify", "reboot", "shutdown"})
                                ? r->Act
                                : std::string("task");
    const std::string resClass = oneOf(res, {"ok", "failed", "running", "skipped", "approval", "cancelled",
                                             "countdown", "remote_wait"})
                                     ? res
                                     : std::string("other");
    it.TaskCode = act + ":" + resClass;
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace mossgate::termhost
