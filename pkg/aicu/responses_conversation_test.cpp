// A conversation of each translating family with the fake model server, driven through
// Step as the step loop drives it: every reply joins the history as the assistant's turn,
// every tool call is answered with a result carrying a screenshot. Each request after
// the first must replay the provider's native items byte for byte and carry at most the
// three newest screenshots.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>

#include "pkg/aicu/chat.h"
#include "pkg/aicu/gemini.h"
#include "pkg/aicu/responses.h"
#include "pkg/aicu/responses_test_support.h"
#include "test/support/harness.h"

namespace mossgate::aicu {
namespace {

using base::Json;
using namespace shapes_testing;

// The calls of the scripted conversation, in order: name and arguments.
const std::vector<std::pair<std::string, Json>> kCalls = {
    {"screenshot", Json::object()},
    {"click", Json{{"x", 10}, {"y", 12}}},
    {"screenshot", Json::object()},
    {"click", Json{{"x", 20}, {"y", 5}, {"button", "right"}}},
    {"task_done", Json{{"success", true}, {"summary", "Opened the menu."}}},
};

Json responsesAnswer(int step, const std::string& name, const Json& args) {
  const std::string n = std::to_string(step);
  return Json{{"id", "resp_" + n},
              {"object", "response"},
              {"status", "completed"},
              {"output", Json::array({Json{{"type", "reasoning"}, {"id", "rs_" + n}, {"summary", Json::array()},
                                           {"encrypted_content", "enc<" + n + ">&"}},
                                      Json{{"type", "function_call"}, {"id", "fc_" + n}, {"call_id", "call_" + n},
                                           {"name", name}, {"arguments", marshal(args)}, {"status", "completed"}}})}};
}

Json chatAnswer(int step, const std::string& name, const Json& args) {
  return Json{{"id", "chatcmpl-" + std::to_string(step)},
              {"object", "chat.completion"},
              {"choices", Json::array({Json{{"index", 0},
                                            {"finish_reason", "tool_calls"},
                                            {"message", Json{{"role", "assistant"},
                                                             {"content", step % 2 ? Json("Step.") : Json(nullptr)},
                                                             {"tool_calls", Json::array({Json{
                                                                 {"type", "function"},
                                                                 {"function", Json{{"name", name}, {"arguments", marshal(args)}}}}})}}}}})}};
}

Json geminiAnswer(int step, const std::string& name, const Json& args) {
  Json call{{"name", name}, {"args", args}};
  if (step % 2) call["id"] = "g" + std::to_string(step);
  return Json{{"candidates", Json::array({Json{{"content", Json{{"role", "model"},
                                                                {"parts", Json::array({Json{{"text", "thinking"}, {"thought", true}},
                                                                                       Json{{"functionCall", call}, {"thoughtSignature", "c2ln"}}})}}},
                                               {"finishReason", "STOP"}}})}};
}

struct Shape {
  std::string name;
  std::string path;
  std::function<Json(int, const std::string&, const Json&)> answer;
  std::function<std::unique_ptr<Model>(const std::string& url)> make;
};

class AicuShapesConversation : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    testsupport::HarnessOptions o;
    o.fakes = {"model"};
    auto h = testsupport::Harness::start(o);
    ASSERT_TRUE(h) << h.error();
    h_ = h->release();
  }
  static void TearDownTestSuite() {
    delete h_;
    h_ = nullptr;
  }
  static inline testsupport::Harness* h_ = nullptr;
};

providerCall loopback(const std::string& auth) { return providerCall{ModelHTTPClient(nullptr, DialLoopback), auth, "k-test"}; }

const Shape& shapeOf(int i) {
  static const std::vector<Shape> shapes = {
      {"responses", "/oai/v1/responses", responsesAnswer,
       [](const std::string& url) { return std::make_unique<responsesModel>(loopback("bearer"), url, "gpt-test"); }},
      {"chat", "/oai/v1/chat/completions", chatAnswer,
       [](const std::string& url) { return std::make_unique<chatModel>(loopback("bearer"), url, "chat-test", false); }},
      {"gemini", "/g/v1beta/models/gem:generateContent", geminiAnswer,
       [](const std::string& url) { return std::make_unique<geminiModel>(loopback("x-goog-api-key"), url, "gem"); }},
  };
  return shapes[i];
}

TEST_P(AicuShapesConversation, ReplaysNativeItemsAndSendsAtMostThreeScreenshots) {
  ASSERT_NE(h_, nullptr);
  const Shape& s = shapeOf(GetParam());
  Json answers = Json::array();
  for (std::size_t i = 0; i < kCalls.size(); ++i) {
    answers.push_back(Json{{"status", 200}, {"body", s.answer(static_cast<int>(i), kCalls[i].first, kCalls[i].second)}});
  }
  ASSERT_TRUE(h_->command(Json{{"cmd", "model.script"}, {"path", s.path}, {"answers", answers}}));
  auto model = s.make(h_->url("model") + s.path);

  History history{msg("user", Json::array({text("<owner_instruction>Open the menu.</owner_instruction>")}))};
  std::vector<std::vector<std::string>> natives;  // the native items of each reply, as stored
  std::string lastFn;
  for (std::size_t step = 0; step < kCalls.size(); ++step) {
    auto r = model->Step(base::Context::background(), history);
    ASSERT_TRUE(r) << s.name << " step " << step << ": " << r.error().Text;
    history.push_back(assistant(r->Content));
    Json results = Json::array();
    for (const block& b : parseBlocks(r->Content)) {
      if (b.Type == "x_native") continue;
      if (b.Type != "tool_use") continue;
      lastFn = b.Name;
      results.push_back(toolResult(b.ID, Json::array({text("done"), image(fixtureJPEG())})));
    }
    for (const std::string& raw : r->Content) {
      const Json blk = parse(raw);
      if (blk.value("type", "") != "x_native") continue;
      std::vector<std::string> items;
      for (const Json& it : blk["items"]) items.push_back(marshal(it));
      natives.push_back(std::move(items));
    }
    ASSERT_EQ(results.size(), 1u) << s.name << " step " << step;
    if (step + 1 < kCalls.size()) history.push_back(msg("user", results));
  }
  EXPECT_EQ(lastFn, "task_done");
  ASSERT_EQ(natives.size(), kCalls.size());

  ASSERT_TRUE(h_->sync());
  std::vector<std::string> bodies;
  for (const auto& e : h_->events()) {
    if (e.value("ev", "") == "model.http" && e.value("path", "") == s.path) bodies.push_back(e.value("body", ""));
  }
  ASSERT_EQ(bodies.size(), kCalls.size());
  for (std::size_t k = 0; k < bodies.size(); ++k) {
    const std::string& body = bodies[k];
    EXPECT_LE(count(body, "/9j/"), 3u) << s.name << " request " << k;
    EXPECT_EQ(count(body, "/9j/"), std::min<std::size_t>(k, 3)) << s.name << " request " << k;
    // Every earlier reply's native items stand in the request as they were stored, once
    // for each reply that held them (id-less calls of equal arguments repeat themselves).
    std::map<std::string, std::size_t> want;
    for (std::size_t j = 0; j < k; ++j) {
      for (const std::string& item : natives[j]) ++want[item];
    }
    for (const auto& [item, n] : want) EXPECT_EQ(count(body, item), n) << s.name << " request " << k << " item " << item;
    EXPECT_TRUE(noXMembers(parse(body))) << s.name << " request " << k;
  }
}

TEST_P(AicuShapesConversation, ProviderErrorsComeBackAsPostClassifiesThem) {
  ASSERT_NE(h_, nullptr);
  const Shape& s = shapeOf(GetParam());
  const std::string path = s.path + "-err";
  const Json errBody{{"error", Json{{"message", "bad key"}, {"type", "invalid_request_error"}, {"code", "invalid_api_key"}}}};
  ASSERT_TRUE(h_->command(Json{{"cmd", "model.script"}, {"path", path},
                               {"answers", Json::array({Json{{"status", 401}, {"body", errBody}},
                                                        Json{{"status", 200}, {"body", "[]"}}})}}));
  auto model = s.make(h_->url("model") + path);
  const History history{msg("user", "go")};
  auto r = model->Step(base::Context::background(), history);
  ASSERT_FALSE(r) << s.name;
  ASSERT_TRUE(r.error().Model) << s.name;
  const ModelError want = statusError(401, marshal(errBody));
  EXPECT_EQ(r.error().Model->Result, want.Result) << s.name;
  EXPECT_EQ(r.error().Model->Detail, want.Detail) << s.name;
  // A 2xx answer that is no object of the shape is this family's own failure.
  r = model->Step(base::Context::background(), history);
  ASSERT_FALSE(r) << s.name;
  EXPECT_EQ(r.error().Text, "model_error: unreadable answer") << s.name;
}

INSTANTIATE_TEST_SUITE_P(Shapes, AicuShapesConversation, ::testing::Values(0, 1, 2),
                         [](const ::testing::TestParamInfo<int>& p) { return shapeOf(p.param).name; });

}  // namespace
}  // namespace mossgate::aicu
