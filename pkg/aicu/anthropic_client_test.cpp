// The Messages client against the fake model server: what it sends, what it keeps of an
// answer, which failures it retries and how it tells failures apart.
#include "pkg/aicu/anthropic_client.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/aicu/anthropic_client_test_support.h"
#include "pkg/aicu/conv.h"

namespace mossgate::aicu {
namespace {

using namespace std::chrono_literals;
using base::Json;
using std::chrono::milliseconds;

class AnthropicClientFake : public anthtest::FakeModelTest {
 protected:
  // A client whose base is the fake's prefix (requests go to prefix + "/v1/messages").
  AnthropicClient client(const std::string& prefix, const std::string& fake = "model") const {
    return AnthropicClient("sk-ant-test-key-0123456789", url(prefix + "/", fake), 2,
                           ModelHTTPClient(nullptr, DialLoopback));
  }
  static MessagesParams params(const History& h) {
    MessagesParams p;
    p.Model = "m-1";
    p.MaxTokens = 77;
    p.System = {{"be brief", true}, {"plain", false}};
    p.Effort = "high";
    p.Messages = &h;
    p.Tools = R"([{"type":"computer_toolset_20260801"}])";
    return p;
  }
  static std::string header(const Json& ev, const std::string& name) {
    const Json& h = ev["headers"];
    return h.contains(name) && h[name].is_string() ? h[name].get<std::string>() : "";
  }
};

// An answer whose blocks are written with unusual spacing, key order and number forms.
constexpr std::string_view kAnswer =
    R"({"id":"msg_1","model":"m-1-0101","content":[ {"type":"text","text":"Looking.\u00e9 <ok> &"} ,)"
    R"({"type":"tool_use","id":"toolu_1","name":"screenshot","input":{},"toolset_name":"computer"},)"
    R"({"z":1.50,"type":"mystery_block","a":[1e2, 2]}],"stop_reason":"tool_use",)"
    R"("usage":{"input_tokens":11,"output_tokens":22,"cache_read_input_tokens":33,"cache_creation_input_tokens":44}})";

TEST_F(AnthropicClientFake, SendsItsHeadersAndBodyAndKeepsBlocksAsSent) {
  // The environment changes nothing.
  ::setenv("ANTHROPIC_API_KEY", "sk-from-environment", 1);
  ::setenv("ANTHROPIC_BASE_URL", "http://127.0.0.1:9/", 1);
  script("/c-ok/v1/messages", Json::array({{{"status", 200}, {"body", std::string(kAnswer)}}}));
  const History h{rawText(R"({"role":"user","content":"<owner_instruction>go & see</owner_instruction>"})"),
                  rawText(R"({ "role" : "assistant", "content" : [ {"type":"text","text":"x"} ] })")};
  auto r = client("/c-ok").Create(base::Context::background(), params(h));
  ::unsetenv("ANTHROPIC_API_KEY");
  ::unsetenv("ANTHROPIC_BASE_URL");
  ASSERT_TRUE(r) << r.error().Text;
  ASSERT_EQ(r->Content.size(), 3u);
  EXPECT_EQ(r->Content[0], R"({"type":"text","text":"Looking.\u00e9 <ok> &"})");
  EXPECT_EQ(r->Content[1], R"({"type":"tool_use","id":"toolu_1","name":"screenshot","input":{},"toolset_name":"computer"})");
  EXPECT_EQ(r->Content[2], R"({"z":1.50,"type":"mystery_block","a":[1e2, 2]})");
  EXPECT_EQ(r->StopReason, "tool_use");
  EXPECT_EQ(r->Model, "m-1-0101");
  EXPECT_EQ(r->Usage.InputTokens, 11);
  EXPECT_EQ(r->Usage.OutputTokens, 22);
  EXPECT_EQ(r->Usage.CacheReadInputTokens, 33);
  EXPECT_EQ(r->Usage.CacheCreationInputTokens, 44);

  auto seen = requests("/c-ok/v1/messages");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"], "POST");
  EXPECT_EQ(header(seen[0], "x-api-key"), "sk-ant-test-key-0123456789");
  EXPECT_EQ(header(seen[0], "anthropic-version"), "2023-06-01");
  EXPECT_EQ(header(seen[0], "content-type"), "application/json");
  EXPECT_EQ(header(seen[0], "authorization"), "");
  const std::string body = seen[0]["body"];
  EXPECT_EQ(body,
            R"({"max_tokens":77,"messages":[{"role":"user","content":"<owner_instruction>go & see</owner_instruction>"},)"
            R"({ "role" : "assistant", "content" : [ {"type":"text","text":"x"} ] }],"model":"m-1",)"
            R"("output_config":{"effort":"high"},"system":[{"cache_control":{"type":"ephemeral"},"text":"be brief",)"
            R"("type":"text"},{"text":"plain","type":"text"}],"tools":[{"type":"computer_toolset_20260801"}]})");
  EXPECT_EQ(AnthropicClient::Body(params(h)), body);
  EXPECT_TRUE(waits_.waits().empty());
}

TEST_F(AnthropicClientFake, RetriesTransientAnswersWithinTheWaits) {
  struct Case {
    std::string name;
    Json answers;
    std::vector<milliseconds> waits;
    bool ok;
    int requests;
  };
  const Json ok = {{"status", 200}, {"body", R"({"content":[],"stop_reason":"end_turn"})"}};
  auto st = [](int s, Json headers = Json::object()) {
    return Json{{"status", s}, {"headers", std::move(headers)}, {"body", R"({"type":"error","error":{"type":"x"}})"}};
  };
  const std::vector<Case> cases{
      {"retry-after-1", Json::array({st(429, {{"retry-after", "1"}}), ok}), {1000ms}, true, 2},
      {"retry-after-ms", Json::array({st(529, {{"retry-after-ms", "250"}}), ok}), {250ms}, true, 2},
      {"retry-after-long", Json::array({st(503, {{"retry-after", "30"}}), st(503, {{"retry-after", "30"}}), ok}),
       {2000ms, 6000ms}, true, 3},
      {"retry-after-date", Json::array({st(500, {{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}), ok}), {2000ms},
       true, 2},
      {"timeout-408", Json::array({st(408), ok}), {2000ms}, true, 2},
      {"conflict-409", Json::array({st(409), ok}), {2000ms}, true, 2},
      {"cut-body", Json::array({{{"bodyBytes", 100000}, {"closeMidBody", true}}, ok}), {2000ms}, true, 2},
      {"three-busy", Json::array({st(503), st(502), st(500), ok}), {2000ms, 6000ms}, false, 3},
      {"bad-request", Json::array({st(400), ok}), {}, false, 1},
      {"not-found", Json::array({st(404), ok}), {}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    waits_.seen.clear();
    const std::string prefix = "/c-retry-" + c.name;
    script(prefix + "/v1/messages", c.answers);
    const History h{rawText(R"({"role":"user","content":"hi"})")};
    auto r = client(prefix).Create(base::Context::background(), params(h));
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Text);
    EXPECT_EQ(waits_.waits(), c.waits);
    EXPECT_EQ(requests(prefix + "/v1/messages").size(), static_cast<std::size_t>(c.requests));
  }
}

TEST_F(AnthropicClientFake, KeepsFourKindsOfFailureApart) {
  const History h{rawText(R"({"role":"user","content":"hi"})")};
  // An HTTP status with the body's error type.
  script("/c-err/v1/messages",
         Json::array({{{"status", 400}, {"body", R"({"type":"error","error":{"type":"Invalid-Request_x","message":"m"}})"}}}));
  auto r = client("/c-err").Create(base::Context::background(), params(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Fault, MessagesFault::Status);
  EXPECT_EQ(r.error().Status, 400);
  EXPECT_EQ(r.error().ErrorType, "Invalid-Request_x");
  EXPECT_EQ(r.error().Text.find("sk-ant"), std::string::npos);

  // The deadline, also when it passes during a hanging request.
  script("/c-hang/v1/messages", Json::array({{{"hang", true}}}), true);
  auto deadline = base::Context::withTimeout(base::Context::background(), 300ms);
  r = client("/c-hang").Create(deadline, params(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Fault, MessagesFault::Deadline);

  // A cancellation, before anything is sent.
  auto stopped = base::Context::withCancel(base::Context::background());
  stopped->cancel();
  r = client("/c-hang").Create(stopped, params(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Fault, MessagesFault::Canceled);
  EXPECT_EQ(requests("/c-hang/v1/messages").size(), 1u);

  // Everything else: a refused redirect (not followed, not retried), an unreadable 2xx
  // answer, an address with nothing listening.
  script("/c-moved/v1/messages", Json::array({{{"status", 302}, {"location", url("/c-ok2/v1/messages")}}}), true);
  r = client("/c-moved").Create(base::Context::background(), params(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Fault, MessagesFault::Other);
  EXPECT_EQ(requests("/c-moved/v1/messages").size(), 1u);
  EXPECT_TRUE(requests("/c-ok2/v1/messages").empty());

  for (const std::string body : {"not json", R"({"content":{}})", R"([1])", R"({"stop_reason":"end_turn"})"}) {
    script("/c-garbled/v1/messages", Json::array({{{"status", 200}, {"body", body}}}));
    r = client("/c-garbled").Create(base::Context::background(), params(h));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Fault, MessagesFault::Other) << body;
  }

  AnthropicClient nowhere("sk-ant-test-key-0123456789", "http://127.0.0.1:1/", 2, ModelHTTPClient(nullptr, DialLoopback));
  waits_.seen.clear();
  r = nowhere.Create(base::Context::background(), params(h));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Fault, MessagesFault::Other);
  EXPECT_EQ(waits_.waits().size(), 2u);  // no connection is retried
}

TEST_F(AnthropicClientFake, AttemptLimitEndsEachAttemptAndRetries) {
  script("/c-slow/v1/messages", Json::array({{{"hang", true}}}), true);
  const History h{rawText(R"({"role":"user","content":"hi"})")};
  // Each attempt must last long enough for its request to reach the server on a loaded
  // machine; the server never answers, so every attempt ends at the limit.
  auto r = client("/c-slow").Create(base::Context::background(), params(h), 1s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Fault, MessagesFault::Deadline);
  EXPECT_EQ(requests("/c-slow/v1/messages").size(), 3u);
}

TEST(AnthropicAnswer, NonObjectBlocksComeBackEmpty) {
  auto r = parseMessagesAnswer(R"({"content":[{"type":"text","text":"a"},null,7],"stop_reason":"end_turn"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Content, (std::vector<std::string>{R"({"type":"text","text":"a"})", "", ""}));
}

}  // namespace
}  // namespace mossgate::aicu
