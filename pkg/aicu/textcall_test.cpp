// One-shot text calls and the key test against the fake model server: HTTPS with the test
// CA for the public providers (the owner's private-address allowance lets them reach the
// loopback fake), plain http on loopback for "ollama", and a public-looking name resolved
// to 127.0.0.1 for the dial-time refusal. The answer readers are tested on fixed bodies.
#include "pkg/aicu/textcall.h"

#include <gtest/gtest.h>

#include "pkg/aicu/anthropic_client_test_support.h"

namespace mossgate::aicu {
namespace {

using base::Json;

const std::string kKey = "sk-test-0123456789abcdef";

Settings with(std::string provider, std::string model, std::string base, bool allowPrivate = true,
              std::string effort = "") {
  Settings s;
  s.Provider = std::move(provider);
  s.Model = std::move(model);
  s.BaseURL = std::move(base);
  s.Effort = std::move(effort);
  s.AllowPrivateBaseURL = allowPrivate;
  return s;
}

Json ok(const Json& body) { return Json{{"status", 200}, {"body", body}}; }

Json chatAnswer(const std::string& text, const std::string& finish, const Json& model = "chat-model") {
  Json a{{"id", "chatcmpl-1"},
         {"object", "chat.completion"},
         {"choices", Json::array({Json{{"index", 0},
                                       {"finish_reason", finish},
                                       {"message", Json{{"role", "assistant"}, {"content", text}}}}})},
         {"usage", Json{{"prompt_tokens", 7}, {"completion_tokens", 2}}}};
  if (!model.is_null()) a["model"] = model;
  return a;
}

Json anthropicAnswer(const std::string& text, const std::string& stop) {
  return Json{{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "claude-test-1"},
              {"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
              {"stop_reason", stop},
              {"usage", Json{{"input_tokens", 5}, {"output_tokens", 6}}}};
}

class TextCallFake : public anthtest::FakeModelTest {
 protected:
  static Json body(const Json& request) {
    auto b = Json::parse(request["body"].get<std::string>(), nullptr, false);
    EXPECT_FALSE(b.is_discarded());
    return b;
  }
};

TEST_F(TextCallFake, EachShapeSendsItsBodyAndReadsItsAnswer) {
  struct Case {
    std::string name;
    Settings s;  // BaseURL relative to the fake
    std::string path;
    Json answer;
    std::string wantBody;  // exact, "" for the Anthropic body (checked by member)
    TextResult want;
  };
  const std::vector<Case> cases{
      {"chat", with("deepseek", "chat-req", "/tc-chat"), "/tc-chat/chat/completions", chatAnswer("Hi <&>", "stop"),
       R"({"max_tokens":4000,"messages":[{"content":"","role":"system"},{"content":"say <hi> & go","role":"user"}],"model":"chat-req"})",
       {"Hi <&>", "chat-model", 7, 2, false, false}},
      {"responses", with("openai", "gpt-req", "/tc-resp"), "/tc-resp/responses",
       Json{{"id", "resp_1"},
            {"status", "completed"},
            {"model", "gpt-answered"},
            {"output", Json::array({Json{{"type", "message"},
                                         {"role", "assistant"},
                                         {"content", Json::array({Json{{"type", "output_text"}, {"text", "A"}},
                                                                  Json{{"type", "output_text"}, {"text", "B"}}})}}})},
            {"usage", Json{{"input_tokens", 3}, {"output_tokens", 4}}}},
       R"({"input":[{"content":[{"text":"say <hi> & go","type":"input_text"}],"role":"user"}],"instructions":"","max_output_tokens":4000,"model":"gpt-req","store":false})",
       {"AB", "gpt-answered", 3, 4, false, false}},
      {"gemini", with("gemini", "gemini-req", "/tc-gem"), "/tc-gem/v1beta/models/gemini-req:generateContent",
       Json{{"candidates", Json::array({Json{{"content", Json{{"role", "model"}, {"parts", Json::array({Json{{"text", "G"}}})}}},
                                             {"finishReason", "STOP"}}})},
            {"usageMetadata", Json{{"promptTokenCount", 9}, {"candidatesTokenCount", 1}}},
            {"modelVersion", "gemini-req-001"}},
       R"({"contents":[{"parts":[{"text":"say <hi> & go"}],"role":"user"}],"generationConfig":{"maxOutputTokens":4000},"systemInstruction":{"parts":[{"text":""}]}})",
       {"G", "gemini-req-001", 9, 1, false, false}},
      {"anthropic", with("", "claude-req", "/tc-ant", true, "xhigh"), "/tc-ant/v1/messages", anthropicAnswer("OK", "end_turn"),
       "", {"OK", "claude-test-1", 5, 6, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.path, Json::array({ok(c.answer)}));
    Settings s = c.s;
    s.BaseURL = url(s.BaseURL, "model_https");
    // A limit of 0 asks for 4000; the empty system text is sent all the same.
    auto r = TextCall(base::Context::background(), kKey, "", "say <hi> & go", 0, s);
    ASSERT_TRUE(r) << r.error().Error();
    EXPECT_EQ(*r, c.want);
    const auto seen = requests(c.path);
    ASSERT_EQ(seen.size(), 1u);
    if (!c.wantBody.empty()) {
      EXPECT_EQ(seen[0]["body"], c.wantBody);
    } else {
      const Json b = body(seen[0]);
      EXPECT_EQ(b["model"], "claude-req");
      EXPECT_EQ(b["max_tokens"], 4000);
      EXPECT_EQ(b["system"], Json::parse(R"([{"cache_control":{"type":"ephemeral"},"text":"","type":"text"}])"));
      EXPECT_EQ(b["messages"], Json::parse(R"([{"content":[{"text":"say <hi> & go","type":"text"}],"role":"user"}])"));
      EXPECT_EQ(b["output_config"], Json::parse(R"({"effort":"xhigh"})"));
      EXPECT_FALSE(b.contains("tools"));
      EXPECT_EQ(seen[0]["headers"].value("x-api-key", ""), kKey);
    }
  }
}

TEST_F(TextCallFake, ModelNameFallsBackAndIsCleaned) {
  // A Responses answer naming no model yields the requested name.
  script("/tc-nomodel/responses",
         Json::array({ok(Json{{"status", "completed"},
                              {"output", Json::array({Json{{"type", "message"},
                                                           {"content", Json::array({Json{{"type", "output_text"},
                                                                                         {"text", "x"}}})}}})}})}));
  auto r = TextCall(base::Context::background(), kKey, "s", "u", 10, with("openai", "gpt-asked", url("/tc-nomodel", "model_https")));
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->Model, "gpt-asked");
  EXPECT_EQ(r->InTokens, 0);
  EXPECT_EQ(requests("/tc-nomodel/responses").size(), 1u);
  // A Chat model name with spaces and non-ASCII characters comes back without them.
  script("/tc-odd/chat/completions", Json::array({ok(chatAnswer("y", "stop", "gpt 4\xc3\xbc-mini\t<b>"))}));
  r = TextCall(base::Context::background(), kKey, "s", "u", 10, with("xai", "grok-x", url("/tc-odd", "model_https")));
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->Model, "gpt4-minib");
}

TEST_F(TextCallFake, ResolutionAndKeyFailuresSendNothing) {
  script("/tc-none/chat/completions", Json::array({ok(chatAnswer("no", "stop"))}), true);
  const std::string base = url("/tc-none", "model_https");
  const std::string local = url("/tc-none");
  struct Case {
    std::string name;
    Settings s;
    std::string key;
    std::string result, detail;
  };
  const std::vector<Case> cases{
      {"openrouter without a model", with("openrouter", "", base), kKey, "model_error", "no_model"},
      {"unknown provider base", with("compat", "m", ""), kKey, "model_error", "bad_base_url"},
      {"public row needs a key", with("groq", "m", base), "", "no_key", "no_key"},
      {"malformed key", with("groq", "m", base), "short", "no_key", "no_key"},
      {"malformed key for ollama", with("ollama", "m", local, false), "abcde", "no_key", "no_key"},
      {"key with a space", with("groq", "m", base), "sk-test 0123456789abcdef", "no_key", "no_key"},
  };
  for (const Case& c : cases) {
    auto r = TextCall(base::Context::background(), c.key, "s", "u", 10, c.s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Result, c.result) << c.name;
    EXPECT_EQ(r.error().Detail, c.detail) << c.name;
  }
  EXPECT_TRUE(requests("/tc-none/chat/completions").empty());
}

TEST_F(TextCallFake, OllamaWithoutKeySendsNoAuthentication) {
  script("/tc-oll/v1/chat/completions", Json::array({ok(chatAnswer("local", "stop", "qwen3-vl"))}));
  auto r = TextCall(base::Context::background(), "", "s", "u", 5, with("ollama", "qwen3-vl", url("/tc-oll/v1"), false));
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->Text, "local");
  const auto seen = requests("/tc-oll/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  const Json& h = seen[0]["headers"];
  EXPECT_EQ(h.value("content-type", ""), "application/json");
  for (const char* auth : {"authorization", "api-key", "x-api-key", "x-goog-api-key"}) EXPECT_FALSE(h.contains(auth)) << auth;
  EXPECT_EQ(body(seen[0])["max_tokens"], 5);
}

TEST_F(TextCallFake, CutAndRefusedAnswersStillProveTheKey) {
  script("/tc-cut/chat/completions", Json::array({ok(chatAnswer("half an ans", "length"))}), true);
  const Settings chat = with("mistral", "mistral-t", url("/tc-cut", "model_https"));
  auto r = TextCall(base::Context::background(), kKey, "s", "u", 3, chat);
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(r->Text, "half an ans");
  EXPECT_TRUE(r->Cut);
  EXPECT_FALSE(r->Refused);
  auto model = TestKey(base::Context::background(), kKey, chat);
  ASSERT_TRUE(model) << model.error().Error();
  EXPECT_EQ(*model, "chat-model");
  // The key test's fixed prompt and limit.
  const auto seen = requests("/tc-cut/chat/completions");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1]["body"],
            R"({"max_tokens":64,"messages":[{"content":"You check that an API key works. Answer with the single word OK.","role":"system"},{"content":"Reply with OK.","role":"user"}],"model":"mistral-t"})");

  script("/tc-refuse/v1/messages", Json::array({ok(anthropicAnswer("I can't help with that.", "refusal"))}), true);
  const Settings ant = with("anthropic", "claude-t", url("/tc-refuse", "model_https"));
  r = TextCall(base::Context::background(), kKey, "s", "u", 3, ant);
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_TRUE(r->Refused);
  EXPECT_FALSE(r->Cut);
  EXPECT_EQ(r->Text, "I can't help with that.");
  model = TestKey(base::Context::background(), kKey, ant);
  ASSERT_TRUE(model) << model.error().Error();
  EXPECT_EQ(*model, "claude-test-1");
}

TEST_F(TextCallFake, RefusedKeyFailsTheKeyTest) {
  script("/tc-401/chat/completions", Json::array({Json{{"status", 401}, {"body", R"({"error":{"type":"auth"}})"}}}), true);
  auto r = TestKey(base::Context::background(), kKey, with("moonshot", "kimi", url("/tc-401", "model_https")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Result, "bad_key");
  EXPECT_EQ(r.error().Detail, "the provider refused the API key (Unauthorized)");
  EXPECT_EQ(requests("/tc-401/chat/completions").size(), 1u);  // not retried
  script("/tc-401a/v1/messages", Json::array({Json{{"anthropicError", 401}}}), true);
  r = TestKey(base::Context::background(), kKey, with("", "claude-t", url("/tc-401a", "model_https")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Result, "bad_key");
  EXPECT_EQ(r.error().Detail, "the provider refused the API key (Unauthorized)");
}

TEST_F(TextCallFake, PublicLookingNameResolvingToLoopbackIsRefused) {
  const int port = h_->port("model_https");
  const std::string host = "llm.example.test";
  seams_.reset();
  auto st = waits_.settings(ca_);
  st.resolve = {host + ":" + std::to_string(port) + ":127.0.0.1"};
  seams_ = std::make_unique<modelhttp_testing::Scoped>(st);
  script("/tc-priv/chat/completions", Json::array({ok(chatAnswer("no", "stop"))}), true);
  const std::string base = "https://" + host + ":" + std::to_string(port) + "/tc-priv";
  auto r = TextCall(base::Context::background(), kKey, "s", "u", 10, with("groq", "m", base, false));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Error(), "model_error: private_base_url");
  EXPECT_TRUE(requests("/tc-priv/chat/completions").empty());
  EXPECT_TRUE(waits_.waits().empty());
}

TEST(TextCallReaders, SafeModelName) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"gpt-4o-mini", "gpt-4o-mini"},
      {"models/gemini-2.5:flash@001", "models/gemini-2.5:flash@001"},
      {"a b\tc\n", "abc"},
      {"gr\xc3\xb6\xc3\x9f" "e", "gre"},
      {"<script>x</script>", "scriptx/script"},
      {"", ""},
      {std::string(127, 'a') + "\xc3\xa9" + "zz", std::string(127, 'a')},  // cut at 128 bytes, then filtered
      {std::string(200, 'm'), std::string(128, 'm')},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(safeModelName(in), want) << in;
}

TEST(TextCallReaders, TextOfJoinsTextBlocksOnly) {
  const std::vector<std::string> blocks{R"({"type":"text","text":"a"})", R"({"type":"tool_use","id":"t","name":"x"})",
                                        "not json", R"({"type":"text","text":"b"})",
                                        R"({"type":"x_native","shape":"openai_chat","items":[]})"};
  const TextResult r = textOf(blocks, "max_tokens", "m x", 1, 2);
  EXPECT_EQ(r, (TextResult{"ab", "mx", 1, 2, true, false}));
  EXPECT_TRUE(textOf({}, "refusal", "", 0, 0).Refused);
}

TEST(TextCallReaders, UnreadableAnswersAndOddCounts) {
  for (auto read : {responsesText, chatText, geminiText}) {
    auto r = read("not json", "m");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Result, "model_error");
  }
  // Counts that are no integers read as 0; the rest of the answer still counts.
  auto r = chatText(R"({"model":7,"choices":[{"message":{"content":"t"}}],"usage":{"prompt_tokens":"9","completion_tokens":2.5}})",
                    "asked");
  ASSERT_TRUE(r) << r.error().Error();
  EXPECT_EQ(*r, (TextResult{"t", "asked", 0, 0, false, false}));
  auto g = geminiText(R"({"candidates":[{"content":{"parts":[{"text":"g"}]},"finishReason":"MAX_TOKENS"}],"USAGEMETADATA":{"promptTokenCount":4}})",
                      "gem");
  ASSERT_TRUE(g) << g.error().Error();
  EXPECT_EQ(*g, (TextResult{"g", "gem", 4, 0, true, false}));
}

}  // namespace
}  // namespace mossgate::aicu
