#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "pkg/aicu/task.h"
#include "pkg/aicu/task_test_support.h"

namespace mossgate::aicu::testing {
namespace {

using ::testing::ElementsAre;

// Owner waits with a manual clock: a wait stays open until the test answers or advances.
class AicuOwner : public TaskFixture {
 protected:
  AicuOwner() { clock.setAuto(false); }

  // Starts a task whose first turn is one confirm_action and returns the open wait.
  Pending startConfirm(std::string category = "send", std::string summary = "send the mail") {
    model->push(reply({textBlock("about to send"),
                       toolUse("k1", "confirm_action", Json::object({{"category", category}, {"summary", summary}}))},
                      "tool_use"));
    start();
    return waitPending();
  }
  Pending startAsk(std::string question = "which account?") {
    model->push(reply({toolUse("q1", "ask_owner", Json::object({{"question", question}}))}, "tool_use"));
    start();
    return waitPending();
  }
  // The text the model got back for the first turn's tool call.
  std::string toolAnswer() {
    waitEnd();
    const auto calls = model->calls();
    if (calls.size() < 2) return task->Messages().empty() ? "" : resultText(lastContent(task->Messages())[0]);
    return resultText(lastContent(calls[1])[0]);
  }
};

TEST_F(AicuOwner, ConfirmationAnswers) {
  struct Case {
    const char* name;
    bool approve;
    std::string note;
    const char* want;
    const char* choice;
  } cases[] = {
      {"approved", true, "", "approved", "approve"},
      {"approved with a note", true, "use the work account", "approved: use the work account", "approve"},
      {"denied", false, "", "denied or no answer: do not do it", "deny"},
      {"denied with a note", false, "not now", "denied: not now", "deny"},
      {"long note is cut", false, std::string(3000, 'n'), nullptr, "deny"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    model = std::make_shared<FakeModel>();
    cfg.Model = model;
    events.clear();
    task.reset();
    const Pending p = startConfirm();
    EXPECT_EQ(p.Kind, "confirm");
    EXPECT_EQ(p.Category, "send");
    EXPECT_EQ(p.Summary, "send the mail");
    EXPECT_FALSE(p.CID.empty());
    ASSERT_TRUE(task->Confirm(p.CID, c.approve, c.note));
    const std::string got = toolAnswer();
    EXPECT_EQ(got, c.want ? std::string(c.want) : "denied: " + std::string(300, 'n'));
    const auto confirms = audits("aicu_confirm");
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(confirms[0].fields.dump(), std::string(R"({"id":"t1","category":"send","choice":")") + c.choice + "\"}");
    const Snapshot s = task->Snapshot();
    ASSERT_EQ(s.Log[0].Acts.size(), 1u);
    EXPECT_TRUE(s.Log[0].Acts[0].OK);
    EXPECT_EQ(s.Log[0].Acts[0].Text, "send the mail");
  }
}

TEST_F(AicuOwner, WrongKindOrIdIsGone) {
  Pending p = startConfirm();
  EXPECT_EQ(task->Say(p.CID, "yes").error(), "gone");  // an answer to a confirmation as a question
  EXPECT_EQ(task->Confirm("", true, "").error(), "gone");
  EXPECT_EQ(task->Confirm("0000000000000099", true, "").error(), "gone");
  EXPECT_TRUE(task->Snapshot().Pending.has_value());  // the open wait is not disturbed
  ASSERT_TRUE(task->Confirm(p.CID, true, ""));
  EXPECT_EQ(toolAnswer(), "approved");

  model = std::make_shared<FakeModel>();
  cfg.Model = model;
  task.reset();
  events.clear();
  p = startAsk();
  EXPECT_EQ(p.Kind, "ask");
  EXPECT_TRUE(p.CID.empty());
  EXPECT_EQ(task->Confirm(p.QID, true, "").error(), "gone");  // a confirmation for a question
  EXPECT_EQ(task->Say(p.QID, "").error(), "bad_request");
  EXPECT_EQ(task->Say(p.QID, std::string(3000, 'r')).error(), "bad_request");
  EXPECT_TRUE(task->Snapshot().Pending.has_value());
  ASSERT_TRUE(task->Say(p.QID, "the work one"));
  EXPECT_EQ(toolAnswer(), "The owner answered: the work one");
  EXPECT_TRUE(audits("aicu_confirm").empty());  // questions are not audited
}

TEST_F(AicuOwner, SecondQuickApprovalIsGone) {
  const Pending p = startConfirm();
  auto first = task->Confirm(p.CID, true, "one");
  auto second = task->Confirm(p.CID, true, "two");
  EXPECT_TRUE(first);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "gone");
  EXPECT_EQ(toolAnswer(), "approved: one");
  // An answer after the wait closed finds nothing either.
  EXPECT_EQ(task->Confirm(p.CID, true, "").error(), "gone");
}

TEST_F(AicuOwner, EachWaitTakesAFreshId) {
  model->push(reply({toolUse("k1", "confirm_action", Json::object({{"category", "send"}, {"summary", "a"}}))}, "tool_use"));
  model->push(reply({toolUse("k2", "confirm_action", Json::object({{"category", "send"}, {"summary", "b"}}))}, "tool_use"));
  start();
  const Pending first = waitPending();
  EXPECT_EQ(first.CID, "0000000000000001");
  ASSERT_TRUE(task->Confirm(first.CID, true, ""));
  std::optional<Pending> second;
  ASSERT_TRUE(eventually([&] {
    second = task->Snapshot().Pending;
    return second && second->Summary == "b";
  }));
  EXPECT_EQ(second->CID, "0000000000000002");
  EXPECT_EQ(task->Confirm(first.CID, true, "").error(), "gone");  // stale id
  ASSERT_TRUE(task->Confirm(second->CID, false, ""));
  waitEnd();
}

TEST_F(AicuOwner, TimedOutConfirmationIsADenial) {
  const Pending p = startConfirm("payment", "pay 10 EUR");
  EXPECT_EQ(p.Until, FakeClock::kStartUnix * 1000 + 300000);
  ASSERT_TRUE(eventually([&] { return clock.waiting() == 1; }));
  clock.Advance(std::chrono::seconds(299));
  EXPECT_TRUE(task->Snapshot().Pending.has_value());
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(toolAnswer(), "denied or no answer: do not do it");
  const auto confirms = audits("aicu_confirm");
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].fields["choice"], "deny");
  EXPECT_EQ(confirms[0].fields["category"], "payment");
  // The run time was not over: the task went on to its next step.
  EXPECT_EQ(model->callCount(), 2u);
}

TEST_F(AicuOwner, UnansweredQuestion) {
  const Pending p = startAsk("  which account?\n");
  EXPECT_EQ(p.Question, "which account?");
  EXPECT_EQ(p.Until, FakeClock::kStartUnix * 1000 + 600000);
  ASSERT_TRUE(eventually([&] { return clock.waiting() == 1; }));
  clock.Advance(std::chrono::seconds(600));
  EXPECT_EQ(toolAnswer(), "no answer from the owner");
  EXPECT_TRUE(task->Snapshot().Log[0].Acts[0].OK);
}

TEST_F(AicuOwner, StopDuringConfirmation) {
  const Pending p = startConfirm();
  ASSERT_TRUE(task->Stop("stopped"));
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "stopped");
  EXPECT_EQ(model->callCount(), 1u);
  // The turn's tool result is in the history although no further turn came.
  const Json results = lastContent(task->Messages());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(resultText(results[0]), "denied: the task was stopped");
  EXPECT_FALSE(results[0].contains("is_error"));
  EXPECT_EQ(audits("aicu_confirm")[0].fields["choice"], "deny");
  EXPECT_EQ(task->Confirm(p.CID, true, "").error(), "gone");
}

TEST_F(AicuOwner, WakeUpAfterTheRunTimeEndsTheWait) {
  cfg.Minutes = 1;
  startConfirm();
  ASSERT_TRUE(eventually([&] { return clock.waiting() == 1; }));
  // The run time (one minute) passes before the wait's own 300 s: the wait runs on ...
  clock.Advance(std::chrono::seconds(61));
  EXPECT_TRUE(task->Snapshot().Pending.has_value());
  // ... until a wake-up finds the run time over.
  ASSERT_TRUE(task->Pause());
  const Snapshot s = waitEnd();
  EXPECT_EQ(s.Result, "timeout");
  EXPECT_EQ(resultText(lastContent(task->Messages())[0]), "denied: the task was stopped");
}

TEST_F(AicuOwner, SnapshotShowsTheOpenWait) {
  std::vector<std::string> seen;
  std::mutex seenMu;
  cfg.OnChange = [&] {
    // Change notices come without the lock: the snapshot can be read from inside.
    const auto s = task->Snapshot();
    std::lock_guard lk(seenMu);
    seen.push_back(s.State + (s.Pending ? "+pending" : ""));
  };
  const Pending p = startConfirm();
  const Json open = task->Snapshot().toJson();
  EXPECT_EQ(open["state"], "waiting");
  EXPECT_EQ(open["pending"].dump(), R"({"kind":"confirm","cid":")" + p.CID +
                                        R"(","category":"send","summary":"send the mail","until":)" +
                                        std::to_string(FakeClock::kStartUnix * 1000 + 300000) + "}");
  ASSERT_TRUE(task->Confirm(p.CID, true, ""));
  ASSERT_TRUE(eventually([&] { return !task->Snapshot().Pending.has_value(); }));
  waitEnd();
  EXPECT_FALSE(task->Snapshot().toJson().contains("pending"));
  std::lock_guard lk(seenMu);
  EXPECT_THAT(seen, ::testing::Contains("waiting+pending"));
  auto it = std::find(seen.begin(), seen.end(), "waiting+pending");
  ASSERT_NE(it, seen.end());
  ASSERT_NE(it + 1, seen.end());
  EXPECT_EQ(*(it + 1), "running");
}

TEST_F(AicuOwner, BadToolInputsNeedNoWait) {
  struct Case {
    const char* name;
    std::string block;
    const char* want;
  } cases[] = {
      {"category in capitals", toolUse("k", "confirm_action", Json::object({{"category", "Payment"}, {"summary", "pay"}})),
       "Error: category and summary needed"},
      {"blank summary", toolUse("k", "confirm_action", Json::object({{"category", "payment"}, {"summary", " \n\u3000"}})),
       "Error: category and summary needed"},
      {"no category", toolUse("k", "confirm_action", Json::object({{"summary", "pay"}})),
       "Error: category and summary needed"},
      {"blank question", toolUse("k", "ask_owner", Json::object({{"question", "\t "}})), "Error: question needed"},
      {"unknown tool", toolUse("k", "make_coffee"), "Error: unknown tool make_coffee"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    model = std::make_shared<FakeModel>();
    cfg.Model = model;
    model->push(reply({c.block}, "tool_use"));
    task = Task::New(cfg);  // the engine's own executor
    task->Start(base::Context::background());
    waitEnd();
    const Json r = lastContent(model->calls()[1])[0];
    EXPECT_EQ(resultText(r), c.want);
    EXPECT_EQ(r["is_error"], true);
    EXPECT_EQ(clock.made(), 0);  // no wait was opened
    const ActLog a = task->Snapshot().Log[0].Acts[0];
    EXPECT_FALSE(a.OK);
    EXPECT_EQ("Error: " + a.Err, c.want);
  }
}

TEST_F(AicuOwner, LongTextsAreCut) {
  const std::string summary = std::string(600, 's');
  Pending p = startConfirm("other", summary);
  EXPECT_EQ(p.Summary, std::string(500, 's'));
  ASSERT_TRUE(task->Confirm(p.CID, true, ""));
  waitEnd();
  EXPECT_EQ(task->Snapshot().Log[0].Acts[0].Text, std::string(80, 's'));

  model = std::make_shared<FakeModel>();
  cfg.Model = model;
  task.reset();
  p = startAsk(std::string(1200, 'q'));
  EXPECT_EQ(p.Question, std::string(1000, 'q'));
  ASSERT_TRUE(task->Say(p.QID, std::string(2000, 'a')));
  EXPECT_EQ(toolAnswer(), "The owner answered: " + std::string(2000, 'a'));
}

TEST(AicuOwnerJSON, PendingOmitsEmptyKeys) {
  Pending p;
  p.Kind = "confirm";
  EXPECT_EQ(p.toJson().dump(), R"({"kind":"confirm"})");
  p.Element = Element{"AXButton", "Send", std::nullopt, "Mail", EditFlag::EditNo, LineFlag::LinesUnset};
  p.Text = "hello";
  p.Crop = "/9j/";
  p.AISays = "sending";
  p.CropDropped = true;
  EXPECT_EQ(p.toJson().dump(),
            R"({"kind":"confirm","text":"hello","element":{"role":"AXButton","name":"Send"},"crop":"/9j/","ai_says":"sending","crop_dropped":true})");
}

}  // namespace
}  // namespace mossgate::aicu::testing
