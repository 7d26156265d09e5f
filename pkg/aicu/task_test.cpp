#include "pkg/aicu/task.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/aicu/task_test_support.h"
#include "pkg/base/base64.h"

namespace mossgate::aicu::testing {
namespace {

using ::testing::ElementsAre;

TEST(AicuTaskConfig, ClampTable) {
  struct Case {
    int steps, minutes, wantSteps, wantMinutes;
  } cases[] = {
      {0, 0, 40, 15}, {-5, -1, 40, 15}, {500, 61, 100, 60}, {1, 1, 1, 1}, {100, 60, 100, 60}, {37, 22, 37, 22},
  };
  FakeClock clock;
  for (const auto& c : cases) {
    Config cfg;
    cfg.MaxSteps = c.steps;
    cfg.Minutes = c.minutes;
    clock.install(cfg);
    auto t = Task::New(cfg);
    EXPECT_EQ(t->config().MaxSteps, c.wantSteps) << c.steps;
    EXPECT_EQ(t->config().Minutes, c.wantMinutes) << c.minutes;
    EXPECT_EQ(t->Snapshot().MaxSteps, c.wantSteps);
    EXPECT_EQ(t->Snapshot().State, "running");
  }
  EXPECT_EQ(clamp(0, 40, 100), 40);
  EXPECT_EQ(clamp(7, 0, 5), 5);
}

TEST(AicuTaskConfig, Defaults) {
  auto t = Task::New(Config{});
  EXPECT_EQ(t->config().ModelTimeout, std::chrono::seconds(120));
  EXPECT_EQ(t->config().NewID(), "0000000000000001");
  EXPECT_EQ(t->config().NewID(), "0000000000000002");
  // Each task counts on its own.
  EXPECT_EQ(Task::New(Config{})->config().NewID(), "0000000000000001");
}

TEST(AicuTaskText, CutCountsCharacters) {
  EXPECT_EQ(cut("héllo", 2), "hé");
  EXPECT_EQ(cut("héllo", 5), "héllo");
  EXPECT_EQ(cut("日本語", 10), "日本語");
  EXPECT_EQ(cut("日本語", 1), "日");
  EXPECT_EQ(cut("", 3), "");
  EXPECT_EQ(cut("abc", 0), "");
  // An invalid byte counts as one character.
  EXPECT_EQ(cut("a\xff" "bc", 2), "a\xEF\xBF\xBD");
  EXPECT_EQ(cut("a\xff", 5), "a\xff");
}

using AicuTask = TaskFixture;

TEST_F(AicuTask, HistoryBeginsWithTheInstruction) {
  model->push(reply({textBlock("finished")}));
  start();
  waitEnd();
  const auto calls = model->calls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  EXPECT_EQ(*calls[0][0], R"({"content":[{"text":"<owner_instruction>open the mail</owner_instruction>","type":"text"}],"role":"user"})");
  // The reply is stored unchanged as the assistant message.
  const auto msgs = task->Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(*msgs[1], R"({"content":[{"text":"finished","type":"text"}],"role":"assistant"})");
}

TEST_F(AicuTask, OneStepWithToolsEndsAtTheStepLimit) {
  cfg.MaxSteps = 1;
  model->push(reply({textBlock("clicking"), computer("c1", "left_click")}, "tool_use"));
  start();
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "step_limit");
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(s.Step, 1);
  EXPECT_EQ(model->callCount(), 1u);
  ASSERT_EQ(s.Log.size(), 1u);
  EXPECT_EQ(s.Log[0].Say, "clicking");
  ASSERT_EQ(s.Log[0].Acts.size(), 1u);
  EXPECT_EQ(s.Log[0].Acts[0].A, "left_click");
  EXPECT_TRUE(s.Log[0].Acts[0].OK);
  // The tool result is in the history for a next turn that never comes.
  const Json last = lastContent(task->Messages());
  ASSERT_EQ(last.size(), 1u);
  EXPECT_EQ(last[0]["tool_use_id"], "c1");
  EXPECT_EQ(last[0]["toolset_name"], "computer");
}

TEST_F(AicuTask, TextOnlyReplyEndsDoneAndDropsQueuedMessages) {
  make();
  ASSERT_TRUE(task->Say("", "also check spam"));
  model->push(reply({textBlock("  "), textBlock(" The mail is open. "), textBlock("Nothing else.\n")}));
  start();
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "done");
  EXPECT_EQ(s.State, "done");
  EXPECT_EQ(s.Summary, "The mail is open.\nNothing else.");
  EXPECT_FALSE(s.Success.has_value());
  ASSERT_EQ(s.Log.size(), 1u);
  EXPECT_TRUE(s.Log[0].Acts.empty());
  for (const auto& m : task->Messages()) EXPECT_EQ(m->find("also check spam"), std::string::npos);
}

TEST_F(AicuTask, EndingsOfOneTurn) {
  struct Case {
    const char* name;
    Reply r;
    const char* result;
    const char* state;
    const char* summary;
    std::size_t calls;  // calls that reached the screen
  } cases[] = {
      {"max_tokens without tools", reply({textBlock("I was cut")}, "max_tokens"), "failed", "failed", "", 0},
      {"refusal with tools", reply({textBlock("I will not"), computer("c1", "left_click")}, "refusal"), "refused",
       "failed", "I will not", 0},
      {"task_done failed", reply({toolUse("d1", "task_done", Json::object({{"success", false}, {"summary", "no luck"}}))}),
       "done", "failed", "no luck", 0},
      {"task_done without success", reply({toolUse("d1", "task_done", Json::object({{"summary", "hm"}}))}), "done",
       "failed", "hm", 0},
      {"task_done success", reply({toolUse("d1", "task_done", Json::object({{"success", true}, {"summary", "sent"}}))}),
       "done", "done", "sent", 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    model = std::make_shared<FakeModel>();
    cfg.Model = model;
    model->push(c.r);
    task.reset();
    start();
    const Snapshot s = waitEnd();
    EXPECT_EQ(s.Result, c.result);
    EXPECT_EQ(s.State, c.state);
    EXPECT_EQ(s.Summary, c.summary);
    EXPECT_EQ(model->callCount(), 1u);
  }
  // task_done's success shows in the snapshot.
  EXPECT_EQ(task->Snapshot().toJson()["success"], true);
}

TEST_F(AicuTask, FailedComputerActionSkipsTheRestOfTheTurn) {
  exec.failing = {"left_click"};
  model->push(reply({textBlock("trying"), computer("c1", "left_click"), computer("c2", "type", Json::object({{"text", "hi"}})),
                     toolUse("c3", "ask_owner", Json::object({{"question", "which?"}}))},
                    "tool_use"));
  model->push(reply({textBlock("giving up")}));
  start();
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "done");
  EXPECT_EQ(model->callCount(), 2u);
  ASSERT_EQ(s.Log.size(), 2u);
  ASSERT_EQ(s.Log[0].Acts.size(), 1u);
  EXPECT_FALSE(s.Log[0].Acts[0].OK);
  EXPECT_EQ(s.Log[0].Acts[0].Err, "input failed");

  const Json results = lastContent(model->calls()[1]);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(resultText(results[0]), "Error: input failed");
  EXPECT_EQ(results[0]["is_error"], true);
  for (int i : {1, 2}) {
    EXPECT_EQ(resultText(results[i]), kNotExecuted);
    EXPECT_EQ(results[i]["is_error"], true);
  }
  EXPECT_EQ(results[1]["toolset_name"], "computer");
  EXPECT_FALSE(results[2].contains("toolset_name"));
  EXPECT_FALSE(task->Snapshot().Pending.has_value());
}

TEST_F(AicuTask, FailedCustomToolDoesNotSkipTheTurn) {
  model->push(reply({toolUse("c1", "confirm_action", Json::object({{"category", "Payment"}, {"summary", "pay"}})),
                     computer("c2", "mouse_move")},
                    "tool_use"));
  start();
  waitEnd();
  const Json results = lastContent(model->calls()[1]);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(resultText(results[0]), "Error: category and summary needed");
  EXPECT_EQ(results[0]["is_error"], true);
  EXPECT_EQ(resultText(results[1]), "OK");
  EXPECT_FALSE(results[1].contains("is_error"));
}

TEST_F(AicuTask, SixtyFirstStepDropsTheFirst) {
  cfg.MaxSteps = 61;
  for (int i = 1; i <= 61; ++i)
    model->push(reply({computer("c" + std::to_string(i), "mouse_move")}, "tool_use"));
  start();
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "step_limit");
  ASSERT_EQ(s.Log.size(), 60u);
  EXPECT_EQ(s.Log.front().N, 2);
  EXPECT_EQ(s.toJson()["log"][0]["n"], 2);
}

TEST_F(AicuTask, OwnerMessagesFollowTheToolResults) {
  make();
  for (int i = 1; i <= 8; ++i) ASSERT_TRUE(task->Say("", "note " + std::to_string(i))) << i;
  auto ninth = task->Say("", "note 9");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error(), "bad_request");
  model->push(reply({computer("c1", "mouse_move")}, "tool_use"));
  start();
  waitEnd();
  const Json content = lastContent(model->calls()[1]);
  ASSERT_EQ(content.size(), 9u);
  EXPECT_EQ(content[0]["type"], "tool_result");
  for (int i = 1; i <= 8; ++i) {
    EXPECT_EQ(content[i]["type"], "text");
    EXPECT_EQ(content[i]["text"], "note " + std::to_string(i));
  }
  // The queue is empty again: the next user message carries none.
  EXPECT_EQ(task->Messages().size(), 4u);
}

TEST_F(AicuTask, SayChecksItsText) {
  make();
  EXPECT_EQ(task->Say("", "").error(), "bad_request");
  EXPECT_EQ(task->Say("", std::string(2001, 'a')).error(), "bad_request");
  EXPECT_TRUE(task->Say("", std::string(2000, 'a')));
  // 2000 characters of two bytes each are within the limit.
  std::string wide;
  for (int i = 0; i < 2000; ++i) wide += "é";
  EXPECT_TRUE(task->Say("", wide));
  EXPECT_EQ(task->Say("", wide + "é").error(), "bad_request");
}

TEST_F(AicuTask, FirstStopReasonIsKept) {
  make();
  ASSERT_TRUE(task->Stop("stopped"));
  ASSERT_TRUE(task->Stop("off"));
  start();
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "stopped");
  EXPECT_EQ(s.State, "stopped");
  // Stopped before the start: the loop ends at its first gate.
  EXPECT_EQ(model->callCount(), 0u);
  EXPECT_EQ(s.Step, 0);
}

TEST_F(AicuTask, OffEndsStoppedState) {
  make();
  ASSERT_TRUE(task->Stop("off"));
  start();
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "off");
  EXPECT_EQ(s.State, "stopped");
}

TEST_F(AicuTask, StopDuringModelCallEndsStopped) {
  model->block();
  start();
  ASSERT_TRUE(eventually([&] { return model->blocked(); }));
  ASSERT_TRUE(task->Stop("stopped"));
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "stopped");
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.Summary, "");
}

TEST_F(AicuTask, PausedTaskTimesOutAtItsDeadline) {
  make();
  ASSERT_TRUE(task->Pause());
  EXPECT_EQ(task->Snapshot().State, "paused");
  start();
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "timeout");
  EXPECT_EQ(s.State, "failed");
  EXPECT_EQ(model->callCount(), 0u);
  EXPECT_EQ(*s.Ended - s.Started, 15 * 60 * 1000);
  EXPECT_EQ(s.Deadline - s.Started, 15 * 60 * 1000);
  EXPECT_GE(clock.made(), 15 * 60 * 5);  // a poll every 200 ms
}

TEST_F(AicuTask, PauseHoldsTheTurnBetweenActions) {
  clock.setAuto(false);
  model->push(reply({toolUse("c1", "ask_owner", Json::object({{"question", "go on?"}})), computer("c2", "mouse_move")},
                    "tool_use"));
  start();
  const Pending p = waitPending();
  ASSERT_TRUE(task->Pause());
  EXPECT_EQ(task->Snapshot().State, "waiting");  // a pause during a wait leaves it waiting
  ASSERT_TRUE(task->Say(p.QID, "yes"));
  ASSERT_TRUE(eventually([&] { return task->Snapshot().State == "paused"; }));
  EXPECT_THAT(exec.ran->names(), ElementsAre("ask_owner"));  // the second action waits at the gate
  ASSERT_TRUE(task->Resume());
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "done");
  ASSERT_EQ(s.Log[0].Acts.size(), 2u);
}

TEST_F(AicuTask, ControlsAfterTheEndAnswerGone) {
  model->push(reply({textBlock("ok")}));
  start();
  waitEnd();
  EXPECT_EQ(task->Pause().error(), "gone");
  EXPECT_EQ(task->Resume().error(), "gone");
  EXPECT_EQ(task->Stop("stopped").error(), "gone");
  EXPECT_EQ(task->Say("", "more").error(), "gone");
  EXPECT_EQ(task->Say("0000000000000001", "more").error(), "gone");
  EXPECT_EQ(task->Confirm("0000000000000001", true, "").error(), "gone");
  EXPECT_EQ(task->Snapshot().Result, "done");
}

TEST_F(AicuTask, ModelErrors) {
  struct Case {
    const char* name;
    std::function<void(FakeModel&)> script;
    Duration timeout;
    const char* result;
    const char* summary;
  } cases[] = {
      {"bad key", [](FakeModel& m) { m.fail(StepError::of({"bad_key", "the provider refused the key"})); },
       Duration::zero(), "bad_key", "the provider refused the key"},
      {"silent agent", [](FakeModel& m) { m.fail(StepError::of({"timeout", "the agent did not answer"})); },
       Duration::zero(), "timeout", "the agent did not answer"},
      {"other word", [](FakeModel& m) { m.fail(StepError::of({"too_large", "request too large"})); }, Duration::zero(),
       "too_large", "request too large"},
      {"error without a word", [](FakeModel& m) { m.fail(StepError::of({"", "odd"})); }, Duration::zero(),
       "model_error", "odd"},
      {"plain error is redacted",
       [](FakeModel& m) { m.fail(StepError::plain("dial failed for key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123")); },
       Duration::zero(), "model_error", ""},
      {"own limit", [](FakeModel& m) { m.block(); }, std::chrono::milliseconds(20), "model_error", "timeout"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    model = std::make_shared<FakeModel>();
    cfg.Model = model;
    cfg.ModelTimeout = c.timeout;
    c.script(*model);
    task.reset();
    start();
    const Snapshot s = waitEnd();
    EXPECT_EQ(s.Result, c.result);
    EXPECT_EQ(s.State, "failed");
    if (std::string_view(c.name) == "plain error is redacted") {
      EXPECT_EQ(s.Summary.find("abcdefghijklmnop"), std::string::npos) << s.Summary;
      EXPECT_NE(s.Summary.find("dial failed"), std::string::npos) << s.Summary;
    } else {
      EXPECT_EQ(s.Summary, c.summary);
    }
  }
}

TEST_F(AicuTask, AuditEventsAndRecorder) {
  struct Rec : Recorder {
    std::mutex mu;
    std::vector<std::string> calls;
    void End(std::string_view result, int steps) override {
      std::lock_guard lk(mu);
      calls.push_back("end " + std::string(result) + " " + std::to_string(steps));
    }
    void Step(const StepRec& r) override {
      std::lock_guard lk(mu);
      calls.push_back("step " + std::to_string(r.N) + " " + r.Say + " acts=" + std::to_string(r.Acts.size()) +
                      " shots=" + std::to_string(r.Shots.size()));
    }
  };
  auto rec = std::make_shared<Rec>();
  cfg.Rec = rec;
  cfg.Driver = "mcp";
  cfg.Client = "agent-1";
  cfg.Thumb = [](const JPEG& j) { return JPEG(j.begin(), j.begin() + 2); };
  const std::string longSay(600, 'x');
  model->push(reply({textBlock(longSay), computer("c1", "screenshot"), computer("c2", "mouse_move"),
                     computer("c3", "screenshot")},
                    "tool_use"));
  model->push(reply({textBlock("bye")}));
  screen->set([](FakeScreen::Settings& s) {
    s.shotW = 64;
    s.shotH = 40;
  });
  start();
  const Snapshot s = waitEnd();

  EXPECT_THAT(auditNames(), ElementsAre("aicu_start", "aicu_step", "aicu_step", "aicu_end"));
  EXPECT_EQ(audits("aicu_start")[0].fields.dump(), R"({"id":"t1","max_steps":40,"driver":"mcp"})");
  EXPECT_EQ(audits("aicu_step")[0].fields.dump(), R"({"id":"t1","n":1,"actions":3})");
  EXPECT_EQ(audits("aicu_step")[1].fields.dump(), R"({"id":"t1","n":2,"actions":0})");
  EXPECT_EQ(audits("aicu_end")[0].fields.dump(), R"({"id":"t1","result":"done","steps":2})");
  {
    std::lock_guard lk(rec->mu);
    EXPECT_THAT(rec->calls, ElementsAre("step 1 " + longSay + " acts=3 shots=2", "step 2 bye acts=0 shots=0",
                                        "end done 2"));
  }
  EXPECT_EQ(s.Log[0].Say, std::string(500, 'x'));
  EXPECT_EQ(s.Thumb, (JPEG{0xff, 0xd8}));
  EXPECT_EQ(task->shotW, 64);
  EXPECT_EQ(task->shotH, 40);
  EXPECT_EQ(task->curSay, longSay);
}

TEST_F(AicuTask, SnapshotJSON) {
  cfg.Client = "phone";
  clock.setAuto(false);
  model->push(reply({textBlock("look"), toolUse("q1", "ask_owner", Json::object({{"question", "which one?"}}))},
                    "tool_use"));
  make();
  const Json before = task->Snapshot().toJson();
  EXPECT_EQ(before.dump(),
            R"({"id":"t1","state":"running","text":"open the mail","step":0,"max_steps":40,"started":0,"deadline":0,"log":null,"client":"phone"})");
  start();
  const Pending p = waitPending();
  const std::int64_t start = FakeClock::kStartUnix * 1000;
  const Json open = task->Snapshot().toJson();
  EXPECT_EQ(open.dump(), R"({"id":"t1","state":"waiting","text":"open the mail","step":1,"max_steps":40,"started":)" +
                             std::to_string(start) + R"(,"deadline":)" + std::to_string(start + 15 * 60000) +
                             R"(,"pending":{"kind":"ask","qid":")" + p.QID + R"(","question":"which one?","until":)" +
                             std::to_string(start + 600000) + R"(},"log":null,"client":"phone"})");
  ASSERT_TRUE(task->Say(p.QID, "the first"));
  const Snapshot s = waitEnd();
  const Json end = s.toJson();
  EXPECT_EQ(end["ended"], start);
  EXPECT_EQ(end["result"], "done");
  EXPECT_EQ(end["summary"], "all done");
  EXPECT_FALSE(end.contains("pending"));
  EXPECT_FALSE(end.contains("success"));
  EXPECT_EQ(end["log"][0].dump(), R"({"n":1,"ts":)" + std::to_string(start) +
                                      R"(,"say":"look","acts":[{"a":"ask_owner","text":"which one?","ok":true}]})");
  EXPECT_EQ(end["log"][1].dump(), R"({"n":2,"ts":)" + std::to_string(start) + R"(,"say":"all done","acts":null})");
}

TEST_F(AicuTask, ActLogJSON) {
  ActLog a{"left_click", 12, 7, "", false, "input failed"};
  EXPECT_EQ(a.toJson().dump(), R"({"a":"left_click","x":12,"y":7,"ok":false,"err":"input failed"})");
  ActLog b{"scroll", std::nullopt, std::nullopt, "down", true, ""};
  EXPECT_EQ(b.toJson().dump(), R"({"a":"scroll","text":"down","ok":true})");
}

TEST_F(AicuTask, StartApproval) {
  struct Case {
    const char* name;
    std::function<void(Task&, const Pending&)> answer;
    const char* result;
    const char* choice;
  } cases[] = {
      {"approved", [](Task& t, const Pending& p) { ASSERT_TRUE(t.Confirm(p.CID, true, "")); }, "done", "approve"},
      {"denied", [](Task& t, const Pending& p) { ASSERT_TRUE(t.Confirm(p.CID, false, "no")); }, "refused", "deny"},
      {"stopped", [](Task& t, const Pending&) { ASSERT_TRUE(t.Stop("off")); }, "off", "deny"},
  };
  Pending approval;
  approval.Kind = "ask";  // the task makes it a confirmation
  approval.Category = "start";
  approval.Summary = "run: open the mail";
  cfg.ApproveStart = approval;
  clock.setAuto(false);
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    model = std::make_shared<FakeModel>();
    cfg.Model = model;
    events.clear();
    task.reset();
    start();
    const Pending p = waitPending();
    EXPECT_EQ(p.Kind, "confirm");
    EXPECT_EQ(p.Category, "start");
    EXPECT_EQ(p.CID, "0000000000000001");
    c.answer(*task, p);
    const Snapshot s = waitEnd();
    EXPECT_EQ(s.Result, c.result);
    ASSERT_EQ(audits("aicu_confirm").size(), 1u);
    EXPECT_EQ(audits("aicu_confirm")[0].fields.dump(),
              std::string(R"({"id":"t1","category":"start","choice":")") + c.choice + "\"}");
    if (std::string_view(c.result) == "refused") {
      EXPECT_EQ(s.Summary, "the owner did not allow it");
      EXPECT_EQ(model->callCount(), 0u);
    }
  }
}

TEST_F(AicuTask, UnansweredStartApprovalIsRefused) {
  cfg.ApproveStart = Pending{};
  cfg.ApproveStart->Category = "start";
  start();  // automatic clock: the 300 s pass at once
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "refused");
  EXPECT_EQ(s.Summary, "the owner did not allow it");
  EXPECT_EQ(model->callCount(), 0u);
}

TEST_F(AicuTask, SecondStartDoesNothing) {
  model->block();
  start();
  ASSERT_TRUE(eventually([&] { return model->blocked(); }));
  task->Start(base::Context::background());
  EXPECT_EQ(audits("aicu_start").size(), 1u);
  ASSERT_TRUE(task->Stop("stopped"));
  EXPECT_EQ(waitEnd().Result, "stopped");
  EXPECT_EQ(model->callCount(), 1u);
}

TEST_F(AicuTask, EndOfTheCallersContextWhilePausedEndsStopped) {
  clock.setAuto(false);
  make();
  ASSERT_TRUE(task->Pause());
  auto ctx = base::Context::withCancel(base::Context::background());
  task->Start(ctx);
  ASSERT_TRUE(eventually([&] { return clock.waiting() > 0; }));
  ctx->cancel();
  EXPECT_EQ(waitEnd().Result, "stopped");
}

TEST_F(AicuTask, StopWakesAPausedGate) {
  clock.setAuto(false);  // the gate's 200 ms polls never fire: only the wake-up ends it
  make();
  ASSERT_TRUE(task->Pause());
  start();
  ASSERT_TRUE(eventually([&] { return clock.waiting() > 0; }));
  ASSERT_TRUE(task->Stop("off"));
  EXPECT_EQ(waitEnd().Result, "off");
  EXPECT_EQ(model->callCount(), 0u);
}

TEST_F(AicuTask, DestroyingARunningTaskStopsIt) {
  model->block();
  start();
  ASSERT_TRUE(eventually([&] { return model->blocked(); }));
  auto done = task->Done();
  task.reset();  // cancels and joins
  auto [status, v] = done->recv(std::chrono::steady_clock::now());
  EXPECT_EQ(status, base::ChanStatus::Closed);
}

TEST_F(AicuTask, SleepRunsOutUnlessStopped) {
  std::vector<std::string> got;
  std::vector<Time> times;
  exec.onRun = [&](Task& t, const base::ContextPtr& ctx, const block& b) {
    if (b.Name == "pause_then_wait") {
      ASSERT_TRUE(t.Pause());  // a pause does not hold a sleep
    }
    if (b.Name == "stop_then_wait") {
      ASSERT_TRUE(t.Stop("off"));
    }
    times.push_back(t.now());
    got.push_back(t.sleep(ctx, std::chrono::seconds(3)));
    times.push_back(t.now());
    clock.setAuto(false);  // the paused gate that follows waits for the resume
  };
  model->push(reply({computer("c1", "pause_then_wait")}, "tool_use"));
  make();
  // The pause holds the next turn at its gate; resume it from outside once it waits there.
  start();
  ASSERT_TRUE(eventually([&] { return task->Snapshot().Log.size() == 1; }));
  EXPECT_EQ(task->Snapshot().State, "paused");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], "");
  EXPECT_EQ(times[1] - times[0], std::chrono::seconds(3));
  model->push(reply({computer("c2", "stop_then_wait")}, "tool_use"));
  ASSERT_TRUE(task->Resume());
  const Snapshot s = waitEnd();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], "off");
  EXPECT_EQ(times[3], times[2]);
  EXPECT_EQ(s.Result, "off");
}

TEST(AicuTaskFakes, ScreenPartsAndShots) {
  struct Case {
    unsigned parts;
    bool insp, def, clip, middle;
  } cases[] = {
      {kNoParts, false, false, false, false},
      {kInspector, true, false, false, false},
      {kClipboard | kMiddlePaster, false, false, true, true},
      {kDefaultButton, false, true, false, false},
      {kAllParts, true, true, true, true},
  };
  for (const auto& c : cases) {
    auto s = FakeScreen::make(c.parts);
    EXPECT_EQ(asInspector(*s) != nullptr, c.insp) << c.parts;
    EXPECT_EQ(asDefaultButtonReader(*s) != nullptr, c.def) << c.parts;
    EXPECT_EQ(asClipboardReader(*s) != nullptr, c.clip) << c.parts;
    EXPECT_EQ(asMiddlePaster(*s) != nullptr, c.middle) << c.parts;
  }
  auto s = FakeScreen::make();
  auto ctx = base::Context::background();
  s->set([](FakeScreen::Settings& st) {
    st.shotW = 96;
    st.shotH = 48;
    st.focus = {FocusState::FocusPassword, FocusState::FocusNormal};
    st.elements = {Element{"AXWindow", "Mail", Rect{0, 0, 1, 1}, "Mail", EditFlag::EditUnset, LineFlag::LinesUnset},
                   Element{"AXButton", "Send", Rect{0.1, 0.1, 0.2, 0.2}, "Mail", EditFlag::EditNo, LineFlag::LinesUnset}};
  });
  auto shot = s->Shot(ctx, std::nullopt);
  ASSERT_TRUE(shot);
  EXPECT_EQ(imageNote("image/jpeg", base::encodeBase64(shot->JPEG, base::Base64::Std)), "Screenshot: 96 x 48 pixels.");
  auto part = s->Shot(ctx, Rect{0, 0, 0.5, 0.5});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->W, 48);
  EXPECT_EQ(part->H, 24);
  EXPECT_EQ(s->Focus(ctx), FocusState::FocusPassword);
  EXPECT_EQ(s->Focus(ctx), FocusState::FocusNormal);
  EXPECT_EQ(s->Focus(ctx), FocusState::FocusNormal);  // the last answer stays
  EXPECT_EQ(asInspector(*s)->ElementAt(ctx, 0.15, 0.15)->Name, "Send");
  EXPECT_EQ(asInspector(*s)->ElementAt(ctx, 0.5, 0.5)->Name, "Mail");
  ASSERT_TRUE(s->Move(ctx, 0.25, 0.75));
  EXPECT_THAT(s->calls(), ElementsAre("shot", "shot 0 0 0.5 0.5", "focus", "focus", "focus", "element_at 0.15 0.15",
                                      "element_at 0.5 0.5", "move 0.25 0.75"));
}

TEST(AicuTaskContent, Blocks) {
  EXPECT_EQ(marshal(textContent("a<b")), R"([{"text":"a<b","type":"text"}])");
  EXPECT_EQ(marshal(imageContent(JPEG{0xff, 0xd8, 0xff})),
            R"([{"source":{"data":"/9j/","media_type":"image/jpeg","type":"base64"},"type":"image"}])");
  EXPECT_EQ(marshal(toolResult("t1", textContent("OK"), "", false)),
            R"({"content":[{"text":"OK","type":"text"}],"tool_use_id":"t1","type":"tool_result"})");
  EXPECT_EQ(marshal(toolResult("t1", textContent("x"), "computer", true)),
            R"({"content":[{"text":"x","type":"text"}],"is_error":true,"tool_use_id":"t1","toolset_name":"computer","type":"tool_result"})");
}

}  // namespace
}  // namespace mossgate::aicu::testing
