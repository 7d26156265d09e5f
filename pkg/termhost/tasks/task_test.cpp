#include "pkg/termhost/tasks/task.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>

#include "pkg/base/json.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using base::Json;

Task taskOf(std::string_view json) {
  auto j = base::parseJSON(json);
  EXPECT_TRUE(j.has_value()) << json;
  auto t = taskFromJson(*j);
  EXPECT_TRUE(t.has_value()) << json;
  return t.value_or(Task{});
}

// A valid task with the given trigger and action JSON.
Task with(std::string_view trigger, std::string_view action = R"({"type":"notify"})") {
  return taskOf(R"({"id":"0123456789abcdef","name":"t","enabled":true,"trigger":)" + std::string(trigger) +
                R"(,"action":)" + std::string(action) + "}");
}

TEST(TaskValidate, TableOfFields) {
  const std::string daily = R"({"type":"daily","time":"08:00"})";
  struct Case {
    std::string name, trigger, action, want;
  } cases[] = {
      // Names: bytes, not characters; control characters refused, spaces allowed.
      {std::string(64, 'a'), daily, R"({"type":"notify"})", ""},
      {std::string(65, 'a'), daily, R"({"type":"notify"})", "name"},
      {std::string(21, 'a') + std::string(15, '\0') + "\xc3\xa9", daily, R"({"type":"notify"})", "name"},
      {"a\tb", daily, R"({"type":"notify"})", "name"},
      {"a\x7f", daily, R"({"type":"notify"})", "name"},
      {"a\xc2\x85", daily, R"({"type":"notify"})", "name"},
      {"a\xff", daily, R"({"type":"notify"})", "name"},
      {"a\xe2\x80\xae", daily, R"({"type":"notify"})", "name"},  // bidi override
      {"", daily, R"({"type":"notify"})", "name"},
      {"   ", daily, R"({"type":"notify"})", ""},
      {"Backup ✓ 夜", daily, R"({"type":"notify"})", ""},
      // "at": dates and times.
      {"t", R"({"type":"at","date":"2000-02-29","time":"00:00"})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"at","date":"2024-02-29","time":"23:59"})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"at","date":"2001-01-01","time":"12:00"})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"at","date":"2100-02-29","time":"12:00"})", R"({"type":"notify"})", "trigger.date"},
      {"t", R"({"type":"at","date":"2023-02-29","time":"12:00"})", R"({"type":"notify"})", "trigger.date"},
      {"t", R"({"type":"at","date":"2024-13-01","time":"12:00"})", R"({"type":"notify"})", "trigger.date"},
      {"t", R"({"type":"at","date":"2024-04-31","time":"12:00"})", R"({"type":"notify"})", "trigger.date"},
      {"t", R"({"type":"at","date":"2024-00-10","time":"12:00"})", R"({"type":"notify"})", "trigger.date"},
      {"t", R"({"type":"at","date":"1999-12-31","time":"12:00"})", R"({"type":"notify"})", "trigger.date"},
      {"t", R"({"type":"at","date":"2201-01-01","time":"12:00"})", R"({"type":"notify"})", "trigger.date"},
      {"t", R"({"type":"at","date":"2024-1-01","time":"12:00"})", R"({"type":"notify"})", "trigger.date"},
      {"t", R"({"type":"at","time":"12:00"})", R"({"type":"notify"})", "trigger.date"},
      {"t", R"({"type":"at","date":"2025-01-01","time":"24:00"})", R"({"type":"notify"})", "trigger.time"},
      {"t", R"({"type":"at","date":"2025-01-01","time":"7:30"})", R"({"type":"notify"})", "trigger.time"},
      {"t", R"({"type":"at","date":"2025-01-01","time":"07:60"})", R"({"type":"notify"})", "trigger.time"},
      {"t", R"({"type":"at","date":"2025-01-01","time":"07-30"})", R"({"type":"notify"})", "trigger.time"},
      {"t", R"({"type":"daily","time":" 7:30"})", R"({"type":"notify"})", "trigger.time"},
      {"t", R"({"type":"daily"})", R"({"type":"notify"})", "trigger.time"},
      // "weekly".
      {"t", R"({"type":"weekly","time":"08:00","days":[7]})", R"({"type":"notify"})", "trigger.days"},
      {"t", R"({"type":"weekly","time":"08:00","days":[-1]})", R"({"type":"notify"})", "trigger.days"},
      {"t", R"({"type":"weekly","time":"08:00","days":[]})", R"({"type":"notify"})", "trigger.days"},
      {"t", R"({"type":"weekly","time":"8:00","days":[1]})", R"({"type":"notify"})", "trigger.time"},
      // "cpu" and "mem".
      {"t", R"({"type":"cpu","cmp":"above","pct":100,"min":1440})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"mem","cmp":"below","pct":1,"min":1})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"cpu","cmp":"above","pct":0,"min":5})", R"({"type":"notify"})", "trigger.pct"},
      {"t", R"({"type":"cpu","cmp":"above","pct":101,"min":5})", R"({"type":"notify"})", "trigger.pct"},
      {"t", R"({"type":"cpu","cmp":"above","pct":50,"min":0})", R"({"type":"notify"})", "trigger.min"},
      {"t", R"({"type":"mem","cmp":"above","pct":50,"min":1441})", R"({"type":"notify"})", "trigger.min"},
      {"t", R"({"type":"cpu","cmp":"Above","pct":50,"min":5})", R"({"type":"notify"})", "trigger.cmp"},
      // "attn", "file_idle", "proc_exit", "now", unknown.
      {"t", R"({"type":"attn","on":[]})", R"({"type":"notify"})", "trigger.on"},
      {"t", R"({"type":"attn","on":["done","exited"]})", R"({"type":"notify"})", "trigger.on"},
      {"t", R"({"type":"attn","on":["done"],"sid":0})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"file_idle","path":"/w/log.txt","min":5})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"file_idle","path":"C:/w/log.txt","min":5})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"file_idle","path":"w/log.txt","min":5})", R"({"type":"notify"})", "trigger.path"},
      {"t", R"({"type":"file_idle","path":"/w/a\nb","min":5})", R"({"type":"notify"})", "trigger.path"},
      {"t", R"({"type":"file_idle","path":"/w/log.txt","min":0})", R"({"type":"notify"})", "trigger.min"},
      {"t", R"({"type":"proc_exit","proc":"node","sid":3})", R"({"type":"notify"})", "trigger.proc"},
      {"t", R"({"type":"proc_exit"})", R"({"type":"notify"})", "trigger.proc"},
      {"t", R"({"type":"proc_exit","proc":"a/b"})", R"({"type":"notify"})", "trigger.proc"},
      {"t", R"({"type":"proc_exit","proc":"node"})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"proc_exit","sid":4})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"now"})", R"({"type":"notify"})", ""},
      {"t", R"({"type":"hourly"})", R"({"type":"notify"})", "trigger.type"},
      {"t", R"({})", R"({"type":"notify"})", "trigger.type"},
      // "cmd".
      {"t", daily, R"({"type":"cmd","cmd":"make test","timeout_s":86400})", ""},
      {"t", daily, R"({"type":"cmd","cmd":"make","timeout_s":86401})", "action.timeout_s"},
      {"t", daily, R"({"type":"cmd","cmd":"make","timeout_s":-1})", "action.timeout_s"},
      {"t", daily, R"({"type":"cmd","cmd":"   "})", "action.cmd"},
      {"t", daily, R"({"type":"cmd"})", "action.cmd"},
      {"t", daily, R"({"type":"cmd","cmd":"a\nb"})", "action.cmd"},
      {"t", daily, R"({"type":"cmd","cmd":")" + std::string(1025, 'x') + R"("})", "action.cmd"},
      {"t", daily, R"({"type":"cmd","cmd":"make","cwd":"tmp"})", "action.cwd"},
      {"t", daily, R"({"type":"cmd","cmd":"make","cwd":"/w/x"})", ""},
      // "power".
      {"t", daily, R"({"type":"power","power":"sleep","delay_s":30})", ""},
      {"t", daily, R"({"type":"power","power":"reboot","delay_s":600})", ""},
      {"t", daily, R"({"type":"power","power":"shutdown","delay_s":29})", "action.delay_s"},
      {"t", daily, R"({"type":"power","power":"shutdown","delay_s":601})", "action.delay_s"},
      {"t", daily, R"({"type":"power","power":"halt"})", "action.power"},
      // "kill".
      {"t", daily, R"({"type":"kill","proc":"node"})", ""},
      {"t", daily, R"({"type":"kill","proc":"."})", "action.proc"},
      {"t", daily, R"({"type":"kill","proc":".."})", "action.proc"},
      {"t", daily, R"({"type":"kill","proc":"a/b"})", "action.proc"},
      {"t", daily, R"({"type":"kill","proc":"a\\b"})", "action.proc"},
      {"t", daily, R"({"type":"kill","proc":" node"})", "action.proc"},
      {"t", daily, R"({"type":"kill","proc":"node "})", "action.proc"},
      {"t", daily, R"({"type":"kill","proc":")" + std::string(65, 'n') + R"("})", "action.proc"},
      {"t", daily, R"({"type":"kill","proc":")" + std::string(64, 'n') + R"("})", ""},
      {"t", daily, R"({"type":"launch"})", "action.type"},
  };
  for (const Case& c : cases) {
    Task t = with(c.trigger, c.action);
    t.Name = c.name;
    EXPECT_EQ(TaskValidate(t), c.want) << c.name.substr(0, 20) << " " << c.trigger << " " << c.action;
  }
}

TEST(TaskValidate, NormalisesWhatItKeeps) {
  Task w = with(R"({"type":"weekly","time":"08:00","days":[6,0,6],"proc":"x","pct":5})");
  ASSERT_EQ(TaskValidate(w), "");
  EXPECT_EQ(w.Trigger.Days, (std::vector<std::int64_t>{0, 6}));
  EXPECT_EQ(base::marshalJSON(taskTriggerJson(w.Trigger)),
            R"({"type":"weekly","time":"08:00","days":[0,6]})");

  Task a = with(R"({"type":"attn","on":["stalled","done","stalled"],"sid":7,"time":"01:00"})");
  ASSERT_EQ(TaskValidate(a), "");
  EXPECT_EQ(a.Trigger.On, (std::vector<std::string>{"stalled", "done"}));
  EXPECT_EQ(base::marshalJSON(taskTriggerJson(a.Trigger)),
            R"({"type":"attn","sid":7,"on":["stalled","done"]})");

  Task c =
      with(R"({"type":"daily","time":"08:00"})", R"({"type":"cmd","cmd":"make","timeout_s":0,"proc":"x"})");
  ASSERT_EQ(TaskValidate(c), "");
  EXPECT_EQ(base::marshalJSON(taskActionJson(c.Action)), R"({"type":"cmd","cmd":"make","timeout_s":600})");

  Task p = with(R"({"type":"daily","time":"08:00"})", R"({"type":"power","power":"sleep","cmd":"x"})");
  ASSERT_EQ(TaskValidate(p), "");
  EXPECT_EQ(base::marshalJSON(taskActionJson(p.Action)), R"({"type":"power","power":"sleep","delay_s":120})");

  Task n = with(R"({"type":"daily","time":"08:00"})", R"({"type":"notify","cmd":"rm -rf /","cwd":"/w"})");
  ASSERT_EQ(TaskValidate(n), "");
  EXPECT_EQ(base::marshalJSON(taskActionJson(n.Action)), R"({"type":"notify"})");

  Task x = with(R"({"type":"proc_exit","proc":"node","path":"/x"})");
  ASSERT_EQ(TaskValidate(x), "");
  EXPECT_EQ(base::marshalJSON(taskTriggerJson(x.Trigger)), R"({"type":"proc_exit","proc":"node"})");
}

TEST(TaskValidate, AFailingPartLeavesTheRestAsItWas) {
  // A failing trigger changes nothing.
  Task t = with(R"({"type":"weekly","time":"08:00","days":[6,0,9],"pct":5})",
                R"({"type":"cmd","cmd":"x","timeout_s":0})");
  const Task before = t;
  EXPECT_EQ(TaskValidate(t), "trigger.days");
  EXPECT_EQ(t, before);
  // A failing action leaves the trigger normalised and the action as it was.
  Task u = with(R"({"type":"weekly","time":"08:00","days":[6,0],"pct":5})",
                R"({"type":"cmd","cmd":"x","timeout_s":90000})");
  const TaskAction act = u.Action;
  EXPECT_EQ(TaskValidate(u), "action.timeout_s");
  EXPECT_EQ(u.Trigger.Days, (std::vector<std::int64_t>{0, 6}));
  EXPECT_EQ(u.Trigger.Pct, 0);
  EXPECT_EQ(u.Action, act);
}

TEST(TaskJson, RoundTripsAndOmitsEmptyMembers) {
  Task t = with(R"({"type":"cpu","cmp":"above","pct":80,"min":5})", R"({"type":"kill","proc":"node"})");
  t.Key = "fedcba9876543210";
  t.By = "cli laptop fedcba98";
  t.Created = 1700000000000;
  t.Last = TaskRunSum{"00000000000000aa", 1700000001000, "ok", 0};
  EXPECT_EQ(
      base::marshalJSON(taskJson(t)),
      R"({"id":"0123456789abcdef","name":"t","enabled":true,)"
      R"("trigger":{"type":"cpu","cmp":"above","pct":80,"min":5},"action":{"type":"kill","proc":"node"},)"
      R"("by":"cli laptop fedcba98","key":"fedcba9876543210","approved":false,"created":1700000000000,)"
      R"("last":{"run":"00000000000000aa","at":1700000001000,"result":"ok","code":0}})");
  auto back = taskFromJson(taskJson(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
  t.Once = t.RemoteOk = true;
  t.Last->Code.reset();
  EXPECT_NE(base::marshalJSON(taskJson(t)).find(R"("enabled":true,"once":true,"remote_ok":true,)"),
            std::string::npos);
  EXPECT_NE(base::marshalJSON(taskJson(t)).find(R"("result":"ok"})"), std::string::npos);

  // Wrong member types are decoding errors, never exceptions.
  for (std::string_view bad :
       {R"({"name":5})", R"({"trigger":{"days":["x"]}})", R"({"trigger":{"sid":-1}})",
        R"({"trigger":{"days":[1.5]}})", R"({"last":{"code":"1"}})", R"([1])", R"({"trigger":{"pct":1e30}})",
        R"({"trigger":{"days":[18446744073709551615]}})"}) {
    auto j = base::parseJSON(bad);
    ASSERT_TRUE(j.has_value()) << bad;
    EXPECT_FALSE(taskFromJson(*j).has_value()) << bad;
  }
}

TEST(TaskRev, CoversContentAndOwnerOnly) {
  Task a = with(R"({"type":"daily","time":"08:00"})");
  ASSERT_EQ(TaskValidate(a), "");
  const std::string rev = TaskRev(a);
  EXPECT_EQ(rev.size(), 32u);
  EXPECT_TRUE(taskIDOK(rev.substr(0, 16)) && taskIDOK(rev.substr(16)));

  Task same = a;
  same.Approved = !a.Approved;
  same.Created = 123;
  same.Next = 456;
  same.Rev = "x";
  same.Last = TaskRunSum{"00000000000000aa", 1, "ok", 3};
  EXPECT_EQ(TaskRev(same), rev);

  const std::vector<std::function<void(Task&)>> changes = {
      [](Task& t) { t.Enabled = !t.Enabled; },
      [](Task& t) { t.Name += "x"; },
      [](Task& t) { t.Once = true; },
      [](Task& t) { t.RemoteOk = true; },
      [](Task& t) { t.Trigger.Time = "08:01"; },
      [](Task& t) { t.Action.Type = "cmd"; },
      [](Task& t) { t.By = "wallet"; },
      [](Task& t) { t.Key = "0000000000000001"; },
      [](Task& t) { t.Id = "0000000000000002"; },
  };
  std::set<std::string> seen{rev};
  for (const auto& change : changes) {
    Task t = a;
    change(t);
    EXPECT_TRUE(seen.insert(TaskRev(t)).second);
  }
}

TEST(TaskIDs, NewIdsAreSixteenLowerHexDigits) {
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    const std::string id = newTaskID();
    EXPECT_TRUE(taskIDOK(id)) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 50u);
  EXPECT_FALSE(taskIDOK("0123456789ABCDEF"));
  EXPECT_FALSE(taskIDOK("0123456789abcde"));
}

TEST(TaskOneOffName, BlankNamesTakeTheAction) {
  Task t = with(R"({"type":"now"})", R"({"type":"power","power":"sleep"})");
  t.Name = "  ";
  EXPECT_EQ(taskOneOffName(t), "sleep");
  t.Action = TaskAction{.Type = "cmd", .Cmd = "ls"};
  t.Name.clear();
  EXPECT_EQ(taskOneOffName(t), "cmd");
  t.Name = "mine";
  EXPECT_EQ(taskOneOffName(t), "mine");
}

class TaskPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.str() + "/ws";
    outside = tmp.str() + "/out";
    std::filesystem::create_directories(root + "/proj");
    std::filesystem::create_directories(outside);
    std::filesystem::create_symlink(outside, root + "/escape");
    std::filesystem::create_symlink(root + "/proj", tmp.str() + "/alias");
    settings.Workspaces = {root};
  }
  testsupport::TempDir tmp;
  std::string root, outside;
  AttnSettings settings;
};

TEST_F(TaskPaths, ResolveInsideTheRootsOnly) {
  struct Case {
    std::string path, reason;
  } cases[] = {
      {root + "/proj", ""},
      {root + "/proj/not/yet/made", ""},  // need not exist
      {root, ""},
      {tmp.str() + "/alias/sub", ""},       // a link into the root
      {root + "/escape", "outside_roots"},  // a link out of it
      {root + "/escape/new/dir", "outside_roots"},
      {root + "/proj/../../out", "outside_roots"},
      {outside, "outside_roots"},
      {"relative/dir", "outside_roots"},
      {"C:/ws", "outside_roots"},
      {root + "/a\x01", "outside_roots"},
  };
  for (const Case& c : cases) EXPECT_EQ(taskResolvePath(c.path, settings).Reason, c.reason) << c.path;
  const std::string real = std::filesystem::canonical(root).string();
  EXPECT_EQ(taskResolvePath(tmp.str() + "/alias/sub", settings).Path, real + "/proj/sub");
  EXPECT_EQ(taskResolvePath(root + "/escape", settings).Path, "");

  AttnSettings none;
  EXPECT_EQ(taskResolvePath(root + "/proj", none).Reason, "no_workspaces");
  none.Workspaces = {tmp.str() + "/missing", "/"};
  EXPECT_EQ(taskResolvePath(root + "/proj", none).Reason, "no_workspaces");
}

TEST_F(TaskPaths, CheckPathsLooksAtTheFileAndTheCwd) {
  Task t = with(R"({"type":"daily","time":"08:00"})", R"({"type":"cmd","cmd":"make"})");
  EXPECT_EQ(taskCheckPaths(t, settings), "");
  EXPECT_EQ(taskCheckPaths(t, AttnSettings{}), "");  // nothing to check
  t.Action.Cwd = root + "/proj/build";
  EXPECT_EQ(taskCheckPaths(t, settings), "");
  EXPECT_EQ(taskCheckPaths(t, AttnSettings{}), "no_workspaces");
  t.Action.Cwd = root + "/escape";
  EXPECT_EQ(taskCheckPaths(t, settings), "outside_roots");

  t.Trigger = TaskTrigger{.Type = "file_idle", .Min = 5, .Path = root + "/proj/out.log"};
  EXPECT_EQ(taskCheckPaths(t, settings), "outside_roots");  // the cwd still escapes
  t.Action.Cwd = root;
  EXPECT_EQ(taskCheckPaths(t, settings), "");
  t.Trigger.Path = outside + "/x.log";
  EXPECT_EQ(taskCheckPaths(t, settings), "outside_roots");
  // A notify action with a file trigger checks only the file.
  t.Action = TaskAction{.Type = "notify"};
  t.Trigger.Path = root + "/x.log";
  EXPECT_EQ(taskCheckPaths(t, settings), "");
}

}  // namespace
}  // namespace mossgate::termhost
