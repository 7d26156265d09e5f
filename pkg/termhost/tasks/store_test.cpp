#include "pkg/termhost/tasks/store.h"

#include <date/tz.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "pkg/base/json.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using base::Json;

std::string hexID(int n) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016x", n);
  return buf;
}

Json taskJ(const std::string& id, std::string_view trigger = R"({"type":"daily","time":"08:00"})") {
  auto j = base::parseJSON(
      R"({"id":")" + id + R"(","name":"n)" + id + R"(","enabled":true,"trigger":)" + std::string(trigger) +
      R"(,"action":{"type":"cmd","cmd":"make","proc":"x"},"approved":true,"next":5,"rev":"ab"})");
  EXPECT_TRUE(j.has_value());
  return *j;
}

Json runJ(int n, std::string_view result) {
  Json r = Json::object();
  r["run"] = hexID(n);
  r["task"] = hexID(1);
  r["name"] = "job";
  r["trigger"] = "time";
  r["act"] = "cmd";
  r["at"] = 1700000000000 + n;
  r["state"] = result.empty() ? "running" : "done";
  r["result"] = result;
  return r;
}

std::string readAll(const std::string& p) {
  std::stringstream s;
  s << std::ifstream(p).rdbuf();
  return s.str();
}

class TaskStoreTest : public ::testing::Test {
 protected:
  std::string dir() const { return tmp.str() + "/state"; }
  std::string path(std::string_view f) const { return dir() + "/" + std::string(f); }
  void SetUp() override { std::filesystem::create_directories(dir()); }
  void write(std::string_view file, const Json& doc) { std::ofstream(path(file)) << base::marshalJSON(doc); }
  void writeTasks(const Json& list, int v = 1) {
    Json doc = Json::object();
    doc["v"] = v;
    doc["tasks"] = list;
    write(kAttnTasksFile, doc);
  }
  void writeRuns(const Json& list) {
    Json doc = Json::object();
    doc["v"] = 1;
    doc["runs"] = list;
    write(kAttnTaskRunsFile, doc);
  }
  TaskStore& store() {
    if (!st)
      st = std::make_unique<TaskStore>(
          NewAttnTaskConfig(dir()), [this] { ++changes; },
          [this](std::string_view l) { audits.emplace_back(l); });
    return *st;
  }
  TaskStore& loaded() {
    store().taskLoadLocked();
    return *st;
  }

  testsupport::TempDir tmp;
  std::unique_ptr<TaskStore> st;
  int changes = 0;
  std::vector<std::string> audits;
};

TEST_F(TaskStoreTest, LoadsTheFirst32ValidTasks) {
  Json list = Json::array();
  list.push_back(nullptr);
  list.push_back(taskJ(hexID(1)));
  list.push_back(taskJ(hexID(1)));  // the same id again
  list.push_back(taskJ("0123456789ABCDEF"));
  list.push_back(taskJ("123"));
  list.push_back(taskJ(hexID(2), R"({"type":"now"})"));
  list.push_back(taskJ(hexID(3), R"({"type":"daily","time":"25:00"})"));
  Json badKey = taskJ(hexID(4));
  badKey["key"] = "not-a-key";
  list.push_back(badKey);
  Json badType = taskJ(hexID(5));
  badType["enabled"] = "yes";
  list.push_back(badType);
  Json keyed = taskJ(hexID(6));
  keyed["key"] = "fedcba9876543210";
  list.push_back(keyed);
  for (int i = 100; i < 140; ++i) list.push_back(taskJ(hexID(i)));
  writeTasks(list);

  TaskStore& s = loaded();
  ASSERT_EQ(s.tasks.size(), kTaskMax);
  EXPECT_EQ(s.tasks[0].Id, hexID(1));
  EXPECT_EQ(s.tasks[1].Id, hexID(6));
  EXPECT_EQ(s.tasks[1].Key, "fedcba9876543210");
  EXPECT_EQ(s.tasks[2].Id, hexID(100));
  EXPECT_EQ(s.tasks.back().Id, hexID(129));
  for (const Task& t : s.tasks) {
    EXPECT_EQ(t.Next, 0);
    EXPECT_EQ(t.Rev, "");
    EXPECT_EQ(t.Action.Proc, "");  // normalised by validation
    EXPECT_EQ(t.Action.TimeoutS, 600);
  }
  // Loading happens once: a changed file is not read again.
  writeTasks(Json::array());
  s.taskLoadLocked();
  EXPECT_EQ(s.tasks.size(), kTaskMax);
  // Loading writes nothing back.
  EXPECT_EQ(readAll(path(kAttnTasksFile)), R"({"v":1,"tasks":[]})");
  EXPECT_EQ(changes, 0);
}

TEST_F(TaskStoreTest, UnusableFilesReadAsEmpty) {
  Json one = Json::array();
  one.push_back(taskJ(hexID(1)));
  const std::string other = tmp.str() + "/elsewhere.json";
  struct Case {
    std::string name;
    std::function<void()> make;
  } cases[] = {
      {"version 2", [&] { writeTasks(one, 2); }},
      {"not json", [&] { std::ofstream(path(kAttnTasksFile)) << "{\"v\":1,\"tasks\":["; }},
      {"a symbolic link",
       [&] {
         Json doc = Json::object();
         doc["v"] = 1;
         doc["tasks"] = one;
         std::ofstream(other) << base::marshalJSON(doc);
         std::filesystem::create_symlink(other, path(kAttnTasksFile));
       }},
      {"a directory", [&] { std::filesystem::create_directory(path(kAttnTasksFile)); }},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path(kAttnTasksFile).c_str(), 0600), 0); }},
      {"over 4 MiB",
       [&] {
         Json doc = Json::object();
         doc["v"] = 1;
         doc["tasks"] = one;
         doc["pad"] = std::string(kTaskFileMax, 'x');
         write(kAttnTasksFile, doc);
       }},
      {"missing", [] {}},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(path(kAttnTasksFile));
    c.make();
    st.reset();
    EXPECT_TRUE(loaded().tasks.empty()) << c.name;
    EXPECT_TRUE(st->loaded);
  }
  // The same record does load from a regular file.
  std::filesystem::remove_all(path(kAttnTasksFile));
  std::filesystem::copy_file(other, path(kAttnTasksFile));
  st.reset();
  EXPECT_EQ(loaded().tasks.size(), 1u);
  EXPECT_EQ(taskReadFile(other).value_or(""), readAll(other));
  EXPECT_EQ(taskReadFile(tmp.str() + "/none"), std::nullopt);
}

TEST_F(TaskStoreTest, OpenRunsAreClosedAndTheLast50Kept) {
  Json list = Json::array();
  list.push_back(nullptr);
  Json bad = runJ(999, "ok");
  bad["run"] = "XYZ";
  list.push_back(bad);
  for (int i = 1; i <= 60; ++i) list.push_back(runJ(i, i == 58 ? "" : "ok"));
  writeRuns(list);
  TaskStore& s = loaded();
  ASSERT_EQ(s.runs.size(), kTaskRunsMax);
  EXPECT_EQ(s.runs.front().Run, hexID(11));
  EXPECT_EQ(s.runs.back().Run, hexID(60));
  const TaskRun& open = s.runs[47];
  ASSERT_EQ(open.Run, hexID(58));
  EXPECT_EQ(open.State, "done");
  EXPECT_EQ(open.Result, "failed");
  EXPECT_EQ(open.Reason, "host_restarted");
  EXPECT_EQ(s.runs[46].Result, "ok");
  EXPECT_EQ(s.runs[46].Reason, "");
}

TEST_F(TaskStoreTest, SavesWithoutListFieldsAndReadsBack) {
  TaskStore& s = loaded();
  s.taskSaveLocked();
  s.taskSaveRunsLocked();
  EXPECT_EQ(readAll(path(kAttnTasksFile)), "{\"v\":1,\"tasks\":[]}\n");
  EXPECT_EQ(readAll(path(kAttnTaskRunsFile)), "{\"v\":1,\"runs\":[]}\n");

  auto t = taskFromJson(taskJ(hexID(7)));
  ASSERT_TRUE(t.has_value());
  ASSERT_EQ(TaskValidate(*t), "");
  t->Created = 1700000000000;
  t->Next = 1700000060000;
  t->Rev = TaskRev(*t);
  s.tasks.push_back(*t);
  s.runs.push_back(*taskRunFromJson(runJ(3, "ok")));
  s.runs.back().Code = 2;
  s.runs.back().Out = "tail";
  s.taskSaveLocked();
  s.taskSaveRunsLocked();
  const std::string text = readAll(path(kAttnTasksFile));
  EXPECT_EQ(text.find("\"next\""), std::string::npos) << text;
  EXPECT_EQ(text.find("\"rev\""), std::string::npos) << text;
  EXPECT_EQ(
      text,
      R"({"v":1,"tasks":[{"id":"0000000000000007","name":"n0000000000000007","enabled":true,)"
      R"("trigger":{"type":"daily","time":"08:00"},"action":{"type":"cmd","cmd":"make","timeout_s":600},)"
      R"("approved":true,"created":1700000000000}]})"
      "\n");
  EXPECT_EQ(
      readAll(path(kAttnTaskRunsFile)),
      R"({"v":1,"runs":[{"run":"0000000000000003","task":"0000000000000001","name":"job","trigger":"time",)"
      R"("act":"cmd","at":1700000000003,"state":"done","result":"ok","code":2,"out":"tail"}]})"
      "\n");
  struct stat sb {};
  ASSERT_EQ(::stat(path(kAttnTasksFile).c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // The memory keeps its list fields; a new daemon reads the saved records.
  EXPECT_EQ(s.tasks[0].Next, 1700000060000);
  st.reset();
  TaskStore& again = loaded();
  ASSERT_EQ(again.tasks.size(), 1u);
  t->Next = 0;
  t->Rev.clear();
  EXPECT_EQ(again.tasks[0], *t);
  ASSERT_EQ(again.runs.size(), 1u);
  EXPECT_EQ(again.runs[0].Code, 2);
  EXPECT_TRUE(audits.empty());
}

TEST_F(TaskStoreTest, SaveFailuresAreAuditedAndKeepTheMemory) {
  const std::string blocker = tmp.str() + "/file";
  std::ofstream(blocker) << "x";
  AttnTaskConfig cfg = NewAttnTaskConfig(blocker + "/state");
  TaskStore s(cfg, {}, [this](std::string_view l) { audits.emplace_back(l); });
  s.taskLoadLocked();
  s.tasks.push_back(*taskFromJson(taskJ(hexID(1))));
  s.taskSaveLocked();
  s.taskSaveRunsLocked();
  ASSERT_EQ(audits.size(), 2u);
  EXPECT_TRUE(audits[0].starts_with("event=task_save_failed file=attn_tasks.json err=\"")) << audits[0];
  EXPECT_TRUE(audits[1].starts_with("event=task_save_failed file=attn_task_runs.json err=\"")) << audits[1];
  EXPECT_EQ(s.tasks.size(), 1u);

  // No configuration or no directory: nothing is read or written, and nothing audited.
  TaskStore none(std::nullopt, {}, [this](std::string_view l) { audits.emplace_back(l); });
  none.taskLoadLocked();
  none.taskSaveLocked();
  EXPECT_TRUE(none.loaded);
  EXPECT_EQ(audits.size(), 2u);
  EXPECT_FALSE(none.taskSettings().Tasks);
}

TEST_F(TaskStoreTest, SettingsComeFromAttnJson) {
  EXPECT_FALSE(store().taskSettings().Tasks);
  std::ofstream(path("attn.json")) << R"({"tasks":"true"})";
  EXPECT_FALSE(store().taskSettings().Tasks);
  std::ofstream(path("attn.json")) << R"({"tasks":true,"tasks_cli_keys":["0123456789abcdef","X"]})";
  EXPECT_TRUE(store().taskSettings().Tasks);
  EXPECT_EQ(store().taskSettings().TasksCliKeys, std::vector<std::string>{"0123456789abcdef"});
  std::ofstream(path("attn.json")) << "[1]";
  EXPECT_FALSE(store().taskSettings().Tasks);
}

TEST_F(TaskStoreTest, RearmForgetsTheScheduleAndRemoteDeskIsStored) {
  TaskStore& s = loaded();
  Task t;
  t.Id = hexID(9);
  s.next[t.Id] = 100;
  s.arm[t.Id] = 2;
  s.taskRearmLocked(t, 1700000000);
  EXPECT_FALSE(s.next.contains(t.Id));
  EXPECT_FALSE(s.arm.contains(t.Id));
  EXPECT_EQ(s.armAt.at(t.Id), 1700000000);
  EXPECT_EQ(taskZone(*s.config()), attnLocalZone());
  AttnTaskConfig paris;
  paris.Loc = attnLoadZone("Europe/Paris");
  EXPECT_EQ(taskZone(paris)->name(), "Europe/Paris");
  s.setRemoteDeskLocked([] { return true; });
  ASSERT_TRUE(s.config()->RemoteDesk);
  EXPECT_TRUE(s.config()->RemoteDesk());
}

class TaskCards : public TaskStoreTest {
 protected:
  TaskRun& addRun(int n, std::string_view result) {
    loaded().runs.push_back(*taskRunFromJson(runJ(n, result)));
    return st->runs.back();
  }
};

TEST_F(TaskCards, EightOpenRunsBlockANinthUntilOneFinishes) {
  TaskStore& s = loaded();
  for (int i = 1; i <= 8; ++i) s.taskItemSet(addRun(i, ""), 0, 1000 + i);
  EXPECT_EQ(changes, 8);
  ASSERT_EQ(s.items.size(), 8u);
  const TaskRun ninth = addRun(9, "");
  s.taskItemSet(ninth, 0, 2000);
  EXPECT_EQ(s.items.size(), 8u);
  EXPECT_EQ(changes, 8);  // no announcement
  for (const taskItem& c : s.items) EXPECT_NE(c.Run, ninth.Run);

  // Runs 3 and 5 finish: the next card evicts the first finished card (3).
  s.runs[2].Result = "ok";
  s.runs[4].Result = "failed";
  s.taskItemSet(ninth, 0, 3000);
  ASSERT_EQ(s.items.size(), 8u);
  EXPECT_EQ(changes, 9);
  std::vector<std::string> order;
  for (const taskItem& c : s.items) order.push_back(c.Run);
  EXPECT_EQ(order, (std::vector<std::string>{hexID(1), hexID(2), hexID(4), hexID(5), hexID(6), hexID(7),
                                             hexID(8), hexID(9)}));
  // A card whose run left the history is evicted as well.
  s.runs.erase(s.runs.begin());  // run 1
  s.taskItemSet(addRun(10, ""), 0, 4000);
  EXPECT_EQ(s.items.front().Run, hexID(2));
  EXPECT_EQ(s.items.back().Run, hexID(10));
}

TEST_F(TaskCards, SettingAgainKeepsThePlaceWithANewId) {
  TaskStore& s = loaded();
  for (int i = 1; i <= 3; ++i) s.taskItemSet(addRun(i, ""), 0, 1000);
  const taskItem before = s.items[1];
  s.taskItemSet(s.runs[1], 9000, 5000);
  ASSERT_EQ(s.items.size(), 3u);
  EXPECT_EQ(s.items[1].Run, before.Run);
  EXPECT_NE(s.items[1].Attn, before.Attn);
  EXPECT_EQ(s.items[1].Attn.size(), 32u);
  EXPECT_EQ(s.items[1].Since, 5000);
  EXPECT_EQ(s.items[1].Until, 9000);
  EXPECT_EQ(changes, 4);

  EXPECT_TRUE(s.taskItemDrop(hexID(2)));
  EXPECT_FALSE(s.taskItemDrop(hexID(2)));
  EXPECT_EQ(s.items.size(), 2u);
  EXPECT_EQ(changes, 5);
}

TEST_F(TaskCards, InboxItemsOfTheCards) {
  TaskStore& s = loaded();
  TaskRun& a = addRun(1, "");
  a.State = "countdown";
  a.Act = "sleep";
  a.Until = 7000;
  s.taskItemSet(a, 7000, 1000);
  TaskRun& b = addRun(2, "failed");
  b.Task.clear();
  b.Reason = "timeout";
  b.Code = 124;
  b.Act = "launch";
  s.taskItemSet(b, 0, 2000);
  TaskRun& c = addRun(3, "ok");
  s.taskItemSet(c, 0, 3000);
  s.runs.erase(s.runs.begin() + 2);  // run 3 dropped out of the history

  const std::vector<AttnItem> items = s.taskItemsLocked();
  ASSERT_EQ(items.size(), 2u);
  const AttnItem& x = items[0];
  EXPECT_EQ(x.Sid, 0xFFFFFF10u);
  EXPECT_EQ(x.Name, "job");
  EXPECT_EQ(x.State, "waiting");
  EXPECT_EQ(x.Attn, s.items[0].Attn);
  EXPECT_EQ(x.Kind, "task");
  EXPECT_EQ(x.Src, "host");
  EXPECT_EQ(x.Since, 1000);
  EXPECT_EQ(x.Until, 7000);
  EXPECT_TRUE(x.Ext);
  EXPECT_EQ(
      base::marshalJSON(x.Task),
      R"({"id":"0000000000000001","run":"0000000000000001","name":"job","act":"sleep","res":"countdown","until":7000})");
  EXPECT_EQ(x.TaskCode, "sleep:countdown");
  const AttnItem& y = items[1];
  EXPECT_EQ(y.Sid, 0xFFFFFF11u);
  EXPECT_EQ(y.Until, 0);
  EXPECT_EQ(
      base::marshalJSON(y.Task),
      R"({"run":"0000000000000002","name":"job","act":"launch","res":"failed","reason":"timeout","code":124})");
  EXPECT_EQ(y.TaskCode, "task:failed");
  // The wire form: the card record under "task", the code never sent.
  const std::string wire = base::marshalJSON(x.toJson());
  EXPECT_NE(wire.find(R"("task":{"id")"), std::string::npos) << wire;
  EXPECT_EQ(wire.find("sleep:countdown"), std::string::npos);
}

}  // namespace
}  // namespace mossgate::termhost
