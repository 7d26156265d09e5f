// Computer use from the phone through a manager with the attention feature: fake phones
// (the test controller joined as clients) send 0x5c and read the 0xdc replies, the
// inbox and the attention answers; the task runs a scripted model on a recording fake
// screen, with its settings in a temporary state folder and its keys in memory.
#include "pkg/termhost/assist/aic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <thread>

#include "pkg/aicu/task_test_support.h"
#include "pkg/termhost/assist/aic_test_support.h"
#include "pkg/base/json.h"
#include "pkg/termhost/attn/test_phone.h"
#include "test/support/controller.h"
#include "test/support/tempdir.h"

namespace mossgate::termhost {
namespace {

using base::Json;
using namespace std::chrono_literals;
using aicu::testing::computer;
using aicu::testing::FakeModel;
using aicu::testing::FakeScreen;
using aicu::testing::reply;
using aicu::testing::textBlock;
using aicu::testing::toolUse;
using testing::MemKeys;

constexpr char kOwner[] = "0x00000000000000000000000000000000000000a1";

class AttnAicTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeAI(R"({"enabled":true})");
    screen_ = FakeScreen::make();
    AttnAicSources src;
    src.manager = [this] { return m_.get(); };
    src.feature = [this] { return f_.get(); };
    aic_ = std::make_shared<AttnAic>(src);
    AttnCallouts co;
    co.reportKey = []() -> std::optional<AttnKeyInfo> {
      AttnKeyInfo k;
      k.Wallet = kOwner;
      return k;
    };
    installAttnAic(aic_, co);
    AttnConfig ac;
    ac.Tick = std::chrono::milliseconds(-1);
    f_ = std::make_shared<AttnFeature>(ac, "", std::move(co));
    ManagerConfig mc;
    mc.Housekeeping = std::chrono::hours(1);
    mc.Audit = [this](std::string_view line) {
      std::lock_guard lk(auditMu_);
      audit_.emplace_back(line);
    };
    mc.Features = {f_, aic_};
    m_ = Manager::NewManager(std::move(mc));

    AicConfig cfg;
    cfg.Dir = dir_.str();
    cfg.Enabled = aicu::NewSwitch(dir_.str());
    cfg.Screen = [this]() -> std::pair<std::shared_ptr<aicu::Screen>, std::string> {
      if (noScreen_) return {nullptr, "no_agent"};
      return {screen_, ""};
    };
    cfg.Keys = keys_;
    cfg.KeysFor = [this](std::string_view) { return otherKeys_; };
    cfg.Model = [this](std::string_view key, const aicu::Settings&) -> std::expected<std::shared_ptr<aicu::Model>, std::string> {
      std::lock_guard lk(auditMu_);
      lastKey_ = std::string(key);
      return model_;
    };
    aic_->SetAic(std::move(cfg));
  }
  void TearDown() override {
    keys_->hold(false);
    phones_.clear();
    m_->Stop();
    EXPECT_TRUE(m_->WaitTasks(20s));
    if (HasFailure()) {
      std::lock_guard lk(auditMu_);
      for (const auto& l : audit_) std::fprintf(stderr, "audit: %s\n", l.c_str());
    }
  }

  void writeAI(std::string_view text) {
    ASSERT_TRUE(aicu::writeAtomic(dir_.str(), "ai.json", std::string(text) + "\n"));
  }
  testing::PhoneLink& phone(Actor a) {
    phones_.push_back(testing::newPhone<testing::PhoneLink>(m_, "p" + std::to_string(phones_.size()), a,
                                                           testing::OnRefused::keep));
    return *phones_.back();
  }
  static Actor owner() { return testing::walletActor(kOwner); }
  static Actor cli() {
    Actor a;
    a.Kind = std::string(kActorCli);
    a.DelegID = "d1";
    a.Name = "ci";
    return a;
  }

  static bool isAic(const Frame& f) {
    return f.Type == kFrameError || (f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kAicRes);
  }
  void send(testing::PhoneLink& p, Json req, std::uint32_t session = 0) {
    const std::string body = req.is_string() ? req.get<std::string>() : base::marshalJSON(req);
    base::Bytes payload{kAicReq};
    payload.insert(payload.end(), body.begin(), body.end());
    p.ctl.send(kFrameAttn, 0, session, payload);
  }
  // The next 0xdc reply (or "error:<text>"), skipping events unless wanted.
  Json next(testing::PhoneLink& p, bool events = false, std::chrono::milliseconds wait = 10s) {
    for (;;) {
      auto f = p.ctl.waitFrame(isAic, wait);
      if (!f) return Json("<none>");
      if (f->Type == kFrameError) {
        auto r = DecodeErrorReport(f->Payload);
        return Json("error:" + (r ? r->Text : std::string("?")));
      }
      auto j = base::parseJSON(std::string_view(reinterpret_cast<const char*>(f->Payload.data()) + 1,
                                                f->Payload.size() - 1));
      if (!j) return Json("<bad json>");
      if (!events && j->value("op", "") == "event") continue;
      return *j;
    }
  }
  Json ask(testing::PhoneLink& p, Json req) {
    if (req.is_object()) {
      req["v"] = 1;
      if (!req.contains("req")) req["req"] = "00112233445566aa";
    }
    send(p, req);
    return next(p);
  }
  Json start(testing::PhoneLink& p, std::string text = "open the mail", Json extra = Json::object()) {
    Json r = {{"op", "start"}, {"consent", 1}, {"text", text}};
    for (auto& [k, v] : extra.items()) r[k] = v;
    return ask(p, r);
  }
  // Waits for an event whose task satisfies pred.
  Json waitEvent(testing::PhoneLink& p, const std::function<bool(const Json&)>& pred) {
    const auto end = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < end) {
      Json j = next(p, true, 15s);
      if (!j.is_object()) return j;
      if (j.value("op", "") == "event" && j.contains("task") && pred(j["task"])) return j;
    }
    return Json("<none>");
  }
  std::vector<std::string> audits(std::string_view prefix) {
    std::lock_guard lk(auditMu_);
    std::vector<std::string> out;
    for (const auto& l : audit_)
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }
  // The attention inbox as the owner's phone sees it.
  std::vector<AttnItem> inbox(Client* c) {
    std::lock_guard lk(m_->mu());
    return f_->attnItemsLocked(*m_, c, f_->config().now());
  }
  Json answer(testing::PhoneLink& p, const std::string& attn, const std::string& choice) {
    const std::string body = base::marshalJSON(Json{{"sid", kAicSid}, {"attn", attn}, {"choice", choice}});
    base::Bytes payload{kAttnOpAnswer};
    payload.insert(payload.end(), body.begin(), body.end());
    p.ctl.send(kFrameAttn, 0, 0, payload);
    auto f = p.ctl.waitFrame(
        [](const Frame& f) { return f.Type == kFrameAttn && !f.Payload.empty() && f.Payload[0] == kAttnMarkResult; },
        10s);
    if (!f) return Json("<none>");
    auto j = base::parseJSON(std::string_view(reinterpret_cast<const char*>(f->Payload.data()) + 1,
                                              f->Payload.size() - 1));
    return j ? *j : Json("<bad json>");
  }

  testsupport::TempDir dir_;
  std::shared_ptr<MemKeys> keys_ = std::make_shared<MemKeys>("sk-ant-0123456789abcdefghij");
  std::shared_ptr<MemKeys> otherKeys_ = std::make_shared<MemKeys>();
  std::shared_ptr<FakeModel> model_ = std::make_shared<FakeModel>();
  std::shared_ptr<FakeScreen> screen_;
  std::atomic<bool> noScreen_{false};
  std::string lastKey_;
  std::mutex auditMu_;
  std::vector<std::string> audit_;
  std::shared_ptr<AttnAic> aic_;
  std::shared_ptr<AttnFeature> f_;
  std::shared_ptr<Manager> m_;
  std::vector<std::unique_ptr<testing::PhoneLink>> phones_;
};

TEST_F(AttnAicTest, IntakeRefusals) {
  auto& p = phone(owner());
  // A session other than 0 gets the error frame.
  send(p, Json{{"v", 1}, {"req", "00112233445566aa"}, {"op", "status"}}, 3);
  EXPECT_EQ(next(p), "error:attn");
  // Bad bodies: no audit line, "req" and "op" echoed as read.
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"{", R"({"v":1,"ok":false,"err":"bad_request"})"},
      {R"({"v":2,"req":"00112233445566aa","op":"status"})",
       R"({"v":1,"req":"00112233445566aa","op":"status","ok":false,"err":"bad_request"})"},
      {R"({"v":1,"req":"00112233445566AA","op":"status"})",
       R"({"v":1,"req":"00112233445566AA","op":"status","ok":false,"err":"bad_request"})"},
      {R"({"v":1,"req":"00112233445566aa","op":"status","consent":1e30})",
       R"({"v":1,"req":"00112233445566aa","op":"status","ok":false,"err":"bad_request"})"},
      {R"({"v":1,"req":"00112233445566aa","op":"dance"})",
       R"({"v":1,"req":"00112233445566aa","op":"dance","ok":false,"err":"bad_request"})"},
      // The local operations read their request whole: a wrongly typed member is refused.
      {R"({"v":1,"req":"00112233445566aa","op":"settings","model":7})",
       R"({"v":1,"req":"00112233445566aa","op":"settings","ok":false,"err":"bad_request"})"},
      {R"({"v":1,"req":"00112233445566aa","op":"status","text":")" + std::string(8200, 'a') + "\"}",
       R"({"v":1,"ok":false,"err":"bad_request"})"},
  };
  for (const Case& c : cases) {
    send(p, Json(c.body));
    EXPECT_EQ(base::marshalJSON(next(p)), c.want) << c.body.substr(0, 80);
  }
  EXPECT_TRUE(audits("event=aicu_refused").empty());

  // A command-line client: "not_permitted", the op word cut to 12 bytes or "?".
  auto& c = phone(cli());
  struct OpCase {
    std::string op, word;
  } ops[] = {{"status", "status"}, {"start_a_long_op", "start_a_long"}, {"Status", "?"},
             {"key-set", "?"},      {"op1", "?"},                       {"abcdefghijkl9", "abcdefghijkl"}};
  for (const OpCase& o : ops) {
    Json r = ask(c, {{"op", o.op}});
    EXPECT_EQ(r.value("err", ""), "not_permitted") << r.dump();
    auto lines = audits("event=aicu_refused rule=not_permitted op=");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("event=aicu_refused rule=not_permitted op=" + o.word + " client=p1 actor=cli ", 0),
              0u)
        << lines.back();
  }
}

TEST_F(AttnAicTest, StartRefusalsInTheirOrder) {
  auto& p = phone(owner());
  struct Case {
    std::string name;
    Json req;
    std::string want;
  } cases[] = {
      {"consent 0", {{"op", "start"}, {"consent", 0}, {"text", "go"}}, "bad_request"},
      {"no consent", {{"op", "start"}, {"text", "go"}}, "bad_request"},
      {"blank", {{"op", "start"}, {"consent", 1}, {"text", "   "}}, "bad_request"},
      {"line feed", {{"op", "start"}, {"consent", 1}, {"text", "a\nb"}}, "bad_request"},
      {"1025 bytes", {{"op", "start"}, {"consent", 1}, {"text", std::string(1025, 'x')}}, "bad_request"},
  };
  for (auto& c : cases) {
    Json r = ask(p, c.req);
    EXPECT_EQ(r.value("err", ""), c.want) << c.name;
    EXPECT_EQ(r.value("ok", true), false) << c.name;
    auto lines = audits("event=aicu_refused rule=");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("event=aicu_refused rule=" + c.want + " client=p0 actor=wallet", 0), 0u)
        << lines.back();
  }
  // No screen.
  noScreen_ = true;
  EXPECT_EQ(start(p).value("err", ""), "no_screen");
  noScreen_ = false;
  // "anthropic" without a key, and a key store that fails.
  keys_->Clear();
  EXPECT_EQ(start(p).value("err", ""), "no_key");
  keys_->fail("keychain: damaged item");
  EXPECT_EQ(start(p).value("err", ""), "no_key");
  // A model without vision.
  writeAI(R"({"enabled":true,"provider":"openai","model":"gpt-3.5-turbo"})");
  EXPECT_EQ(start(p).value("err", ""), "no_vision");
  // A local provider without a key starts, with an empty key.
  writeAI(R"({"enabled":true,"provider":"ollama"})");
  Json ok = start(p);
  EXPECT_EQ(ok.value("ok", false), true) << ok.dump();
  ASSERT_TRUE(ok.contains("task")) << ok.dump();
  EXPECT_EQ(ok["task"]["id"].get<std::string>().size(), 16u);
  {
    std::lock_guard lk(auditMu_);
    EXPECT_EQ(lastKey_, "");
  }
  EXPECT_GE(audits("event=aicu_refused rule=no_key").size(), 2u);
  EXPECT_EQ(audits("event=aicu_refused rule=no_screen").size(), 1u);
  EXPECT_EQ(audits("event=aicu_refused rule=no_vision").size(), 1u);
}

TEST_F(AttnAicTest, BusyAndBusyShared) {
  auto& p = phone(owner());
  model_->block();  // the first model call lasts until the task stops
  Json first = start(p);
  ASSERT_EQ(first.value("ok", false), true) << first.dump();
  const std::string id = first["task"]["id"];
  EXPECT_EQ(start(p).value("err", ""), "busy");
  EXPECT_EQ(audits("event=aicu_refused rule=busy").size(), 1u);

  // Control by task id: another id or none is "gone" and the task goes on.
  EXPECT_EQ(ask(p, {{"op", "stop"}, {"id", "ffffffffffffffff"}}).value("err", ""), "gone");
  EXPECT_EQ(ask(p, {{"op", "stop"}}).value("err", ""), "gone");
  {
    std::lock_guard lk(m_->mu());
    EXPECT_FALSE(aic_->taskLocked()->Snapshot().Ended);
  }
  // A confirm with a bad choice or a long note, or with no open confirmation.
  EXPECT_EQ(ask(p, {{"op", "confirm"}, {"id", id}, {"cid", "x"}, {"choice", "yes"}}).value("err", ""), "bad_request");
  EXPECT_EQ(ask(p, {{"op", "confirm"}, {"id", id}, {"cid", "x"}, {"choice", "approve"}, {"note", std::string(301, 'n')}})
                .value("err", ""),
            "bad_request");
  EXPECT_EQ(ask(p, {{"op", "confirm"}, {"id", id}, {"cid", "x"}, {"choice", "approve"}, {"note", std::string(300, 'n')}})
                .value("err", ""),
            "gone");
  // The owner stops it.
  Json stopped = ask(p, {{"op", "stop"}, {"id", id}});
  EXPECT_EQ(stopped.value("ok", false), true) << stopped.dump();
  EXPECT_FALSE(stopped.contains("task"));
  Json ended = waitEvent(p, [](const Json& t) { return t.contains("ended"); });
  ASSERT_TRUE(ended.is_object()) << ended.dump();
  EXPECT_EQ(ended["task"]["result"], "stopped");

  // A guest anywhere: "busy_shared"; a new start after the guest left replaces the ended task.
  Actor g;
  g.Kind = std::string(kActorGuest);
  auto guest = testing::newPhone<testing::PhoneLink>(m_, "guest", g, testing::OnRefused::keep);
  ASSERT_TRUE(guest);
  EXPECT_EQ(start(p).value("err", ""), "busy_shared");
  EXPECT_EQ(audits("event=aicu_refused rule=busy_shared").size(), 1u);
  guest.reset();
  Json again = start(p);
  ASSERT_EQ(again.value("ok", false), true) << again.dump();
  EXPECT_NE(again["task"]["id"], id);
  Json st = ask(p, {{"op", "status"}});
  EXPECT_EQ(st["task"]["id"], again["task"]["id"]);
}

TEST_F(AttnAicTest, StatusSubscribesAndTheRoadThroughTheInbox) {
  auto& p = phone(owner());
  // "status" without a task: ok, no task, subscribed.
  EXPECT_EQ(base::marshalJSON(ask(p, {{"op", "status"}})), R"({"v":1,"req":"00112233445566aa","op":"status","ok":true})");
  {
    std::lock_guard lk(m_->mu());
    EXPECT_TRUE(aic_->subscribedLocked(*p.c));
  }
  // A second owner phone that only subscribed to status hears the task's changes too.
  auto& watcher = phone(owner());
  EXPECT_EQ(ask(watcher, {{"op", "status"}}).value("ok", false), true);

  screen_->set([](FakeScreen::Settings& s) {
    s.elements = {aicu::testing::element("push button", "Send", aicu::Rect{0.45, 0.45, 0.55, 0.5}, "Mail")};
  });
  model_->push(reply({textBlock("Sending the mail now."), computer("a", "screenshot"),
                      computer("b", "left_click", Json::object({{"coordinate", {640, 380}}}))},
                     "tool_use"));
  model_->push(reply({toolUse("q", "ask_owner", Json::object({{"question", "Anything else?"}}))}, "tool_use"));
  model_->push(reply({toolUse("c", "task_done", Json::object({{"success", true}, {"summary", "sent"}}))}, "tool_use"));
  Json started = start(p, "send the mail");
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  const std::string id = started["task"]["id"];

  // The risky click opens a card: the event carries it, the inbox shows the AI item.
  Json ev = waitEvent(watcher, [](const Json& t) { return t.contains("pending"); });
  ASSERT_TRUE(ev.is_object()) << ev.dump();
  const Json pend = ev["task"]["pending"];
  EXPECT_EQ(pend["kind"], "confirm");
  // A pending crop leaves no room for the log and the thumbnail.
  EXPECT_EQ(ev["task"]["log"], Json::array());
  EXPECT_FALSE(ev["task"].contains("thumb"));
  const std::string cid = pend["cid"];
  EXPECT_EQ(cid.size(), 32u);
  auto items = inbox(p.c.get());
  ASSERT_EQ(items.size(), 1u);
  const AttnItem& it = items[0];
  EXPECT_EQ(it.Sid, kAicSid);
  EXPECT_EQ(it.Name, "AI task");
  EXPECT_EQ(it.Kind, "aic");
  EXPECT_EQ(it.Src, "host");
  EXPECT_EQ(it.State, "waiting");
  EXPECT_TRUE(it.Answerable);
  EXPECT_TRUE(it.Ext);
  EXPECT_EQ(it.Attn, cid);
  EXPECT_EQ(it.Since, started["task"]["started"].get<std::int64_t>());
  EXPECT_EQ(it.Aic["id"], id);
  EXPECT_EQ(it.Aic["kind"], "confirm");
  EXPECT_EQ(it.Aic["summary"], "Click \"Send\"");
  // The report (no client) carries the item without its card; a command-line client sees none.
  auto report = inbox(nullptr);
  ASSERT_EQ(report.size(), 1u);
  EXPECT_TRUE(report[0].Aic.is_null());
  auto& c = phone(cli());
  EXPECT_TRUE(inbox(c.c.get()).empty());
  {
    const auto before = screen_->calls();  // nothing clicked while the owner decides
    EXPECT_EQ(std::find(before.begin(), before.end(), "button left down"), before.end());
  }

  // A command-line client cannot answer it; the owner approves from the inbox.
  Json denied = answer(c, cid, "approve");
  EXPECT_EQ(denied.value("ok", true), false);
  EXPECT_EQ(answer(p, cid, "maybe").value("err", ""), "gone");
  Json res = answer(p, cid, "approve");
  EXPECT_EQ(res.value("ok", false), true) << res.dump();
  EXPECT_EQ(res.value("attn", ""), cid);
  EXPECT_EQ(audits("event=aicu_confirm id=" + id + " choice=approve via=inbox client=p0").size(), 1u);
  // A second approve of the same card is stale.
  EXPECT_EQ(answer(p, cid, "approve").value("err", ""), "stale");

  // The question shows with "answerable" false and cannot be answered from the inbox.
  Json q = waitEvent(watcher, [](const Json& t) { return t.contains("pending") && t["pending"]["kind"] == "ask"; });
  ASSERT_TRUE(q.is_object()) << q.dump();
  const std::string qid = q["task"]["pending"]["qid"];
  auto asked = inbox(p.c.get());
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_FALSE(asked[0].Answerable);
  EXPECT_EQ(asked[0].Attn, qid);
  EXPECT_EQ(asked[0].Aic["kind"], "ask");
  EXPECT_FALSE(asked[0].Aic.contains("text"));
  EXPECT_EQ(answer(p, qid, "approve").value("err", ""), "stale");
  // The phone answers it with "say".
  EXPECT_EQ(ask(p, {{"op", "say"}, {"id", id}, {"qid", qid}, {"text", "no"}}).value("ok", false), true);

  Json done = waitEvent(watcher, [](const Json& t) { return t.contains("ended"); });
  ASSERT_TRUE(done.is_object()) << done.dump();
  EXPECT_EQ(done["task"]["result"], "done");
  auto calls = screen_->calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "button left down"), calls.end());
  EXPECT_TRUE(inbox(p.c.get()).empty());
  EXPECT_FALSE(audits("event=aicu_start id=" + id).empty());
  EXPECT_FALSE(audits("event=aicu_end id=" + id).empty());
}

TEST_F(AttnAicTest, SwitchOffStopsTheTaskAndTheCapabilityWord) {
  auto& p = phone(owner());
  {
    std::lock_guard lk(m_->mu());
    EXPECT_NE(m_->capsLocked().find(";attnaic=1"), std::string::npos) << m_->capsLocked();
  }
  model_->block();
  Json started = start(p);
  ASSERT_EQ(started.value("ok", false), true) << started.dump();
  writeAI(R"({"enabled":false})");
  const auto t0 = std::chrono::steady_clock::now();
  Json ended = waitEvent(p, [](const Json& t) { return t.contains("ended"); });
  ASSERT_TRUE(ended.is_object()) << ended.dump();
  EXPECT_EQ(ended["task"]["result"], "off");
  std::printf("switch off to task end: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - t0)
                                         .count()));
  // A start is refused "off" now.
  EXPECT_EQ(start(p).value("err", ""), "off");
  EXPECT_EQ(audits("event=aicu_refused rule=off").size(), 1u);
  std::lock_guard lk(m_->mu());
  const std::string caps = m_->capsLocked();
  EXPECT_NE(caps.find(";attnaic=0;aicwhy=off"), std::string::npos) << caps;
}

TEST_F(AttnAicTest, CapabilityWithoutAScreen) {
  noScreen_ = true;
  std::lock_guard lk(m_->mu());
  EXPECT_NE(m_->capsLocked().find(";attnaic=0;aicwhy=no_agent"), std::string::npos) << m_->capsLocked();
}

TEST_F(AttnAicTest, GrantStopEndsTheTaskStopped) {
  auto& p = phone(owner());
  model_->block();
  ASSERT_EQ(start(p).value("ok", false), true);
  aic_->StopTask("stopped");
  Json ended = waitEvent(p, [](const Json& t) { return t.contains("ended"); });
  ASSERT_TRUE(ended.is_object()) << ended.dump();
  EXPECT_EQ(ended["task"]["result"], "stopped");
}

TEST_F(AttnAicTest, ASlowKeyStoreDoesNotHoldTheManager) {
  auto& p = phone(owner());
  auto& other = phone(owner());
  model_->block();
  keys_->hold(true);
  Json req = {{"v", 1}, {"req", "00112233445566aa"}, {"op", "start"}, {"consent", 1}, {"text", "go"}};
  // The phone's frame is handled on the sending thread, as a connection's reader would.
  std::thread reader([&] { send(p, req); });
  struct joiner {
    std::thread& t;
    MemKeys& k;
    ~joiner() {
      k.hold(false);
      t.join();
    }
  } join{reader, *keys_};
  ASSERT_TRUE(keys_->waitGets(1));
  // While the first start waits for its key, the other phone is served and a second
  // start finds the slot taken.
  EXPECT_EQ(ask(other, {{"op", "status"}}).value("ok", false), true);
  EXPECT_EQ(start(other).value("err", ""), "busy");
  {
    std::lock_guard lk(m_->mu());  // not held by the waiting start
    EXPECT_FALSE(aic_->taskLocked());
  }
  keys_->hold(false);
  Json first = next(p);
  EXPECT_EQ(first.value("ok", false), true) << first.dump();
  std::printf("longest manager-lock hold of a start: %lld us\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(aic_->startHoldMax()).count()));
  RecordProperty("start_hold_max_us",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::microseconds>(aic_->startHoldMax()).count()));
}

// A snapshot with 60 log entries, a thumbnail and a crop.
aicu::Snapshot bigSnapshot(bool crop) {
  aicu::Snapshot s;
  s.ID = "0123456789abcdef";
  s.State = "waiting";
  s.Text = std::string(2000, 't');
  s.Started = 1;
  for (int i = 0; i < 60; ++i) {
    aicu::LogStep l;
    l.N = i + 1;
    l.Say = std::string(500, 's');
    for (int k = 0; k < 10; ++k) {
      aicu::ActLog a;
      a.A = "type";
      a.Text = std::string(200, 'x');
      a.OK = true;
      l.Acts.push_back(a);
    }
    s.Log.push_back(l);
  }
  s.Thumb = aicu::testing::makeJPEG(320, 200);
  s.Thumb.resize(30000, 0x55);
  if (crop) {
    aicu::Pending p;
    p.Kind = "confirm";
    p.CID = std::string(32, 'c');
    p.Crop = std::string(49000, 'A');
    s.Pending = p;
  }
  return s;
}

TEST(AicReply, FramesNeverExceedTheLimit) {
  for (bool crop : {false, true}) {
    AicRes r;
    r.Op = "event";
    r.OK = true;
    r.Task = bigSnapshot(crop);
    const std::string body = aicResBody(r);
    EXPECT_LE(body.size() + 1, kAicFrameMax) << crop;
    auto j = base::parseJSON(body);
    ASSERT_TRUE(j);
    EXPECT_EQ((*j)["task"]["id"], "0123456789abcdef");
    if (crop) {
      EXPECT_EQ((*j)["task"]["log"], Json::array());
      EXPECT_FALSE((*j)["task"].contains("thumb"));
      EXPECT_TRUE((*j)["task"]["pending"].contains("crop"));
    }
  }
  // A small reply keeps its order and leaves empty keys out.
  AicRes small;
  small.Req = "00112233445566aa";
  small.Op = "stop";
  small.Err = "gone";
  EXPECT_EQ(aicResBody(small), R"({"v":1,"req":"00112233445566aa","op":"stop","ok":false,"err":"gone"})");
}

TEST(AicAudit, LinesWordsAndNumbers) {
  Json f = Json::object({{"result", "Done, OK!"},
                         {"id", "abc"},
                         {"n", 3},
                         {"rule", std::string(60, 'r')},
                         {"category", true},
                         {"other", "x"},
                         {"driver", "mcp-2_x"}});
  EXPECT_EQ(aicAuditLine("aicu_end", f),
            "event=aicu_end id=abc n=3 rule=" + std::string(40, 'r') + " result=one driver=mcp-2_x");
  EXPECT_EQ(aicWord("Hello World-1_!"), "elloorld-1_");
  EXPECT_EQ(aicItoa(-12), "-12");
}

}  // namespace
}  // namespace mossgate::termhost
