// One-shot questions against the fake model server: the Messages path ("anthropic") and
// the other shapes over the text calls, HTTPS with the test CA (the owner's
// private-address allowance lets the public rows reach the loopback fake), plain http for
// "ollama", and a public-looking name resolved to 127.0.0.1 for the refused address.
#include "pkg/aiassist/ask.h"

#include <gtest/gtest.h>

#include "pkg/aicu/anthropic_client_test_support.h"

namespace mossgate::aiassist {
namespace {

using base::Json;

const std::string kKey = "sk-test-0123456789abcdef";

aicu::Settings with(std::string provider, std::string model, std::string base, bool allowPrivate = true,
                    std::string effort = "") {
  aicu::Settings s;
  s.Provider = std::move(provider);
  s.Model = std::move(model);
  s.BaseURL = std::move(base);
  s.Effort = std::move(effort);
  s.AllowPrivateBaseURL = allowPrivate;
  return s;
}

Json ok(const Json& body) { return Json{{"status", 200}, {"body", body}}; }

Json anthropicAnswer(const Json& content, const std::string& stop) {
  return Json{{"id", "msg_1"},
              {"type", "message"},
              {"role", "assistant"},
              {"model", "claude-answered"},
              {"content", content},
              {"stop_reason", stop},
              {"usage", Json{{"input_tokens", 21},
                             {"output_tokens", 8},
                             {"cache_read_input_tokens", 1500},
                             {"cache_creation_input_tokens", 320}}}};
}

Json chatAnswer(const std::string& text, const std::string& finish) {
  return Json{{"model", "chat-answered"},
              {"choices", Json::array({Json{{"finish_reason", finish},
                                            {"message", Json{{"role", "assistant"}, {"content", text}}}}})},
              {"usage", Json{{"prompt_tokens", 7}, {"completion_tokens", 2}}}};
}

const Request kReq{"You summarise terminals.", "What failed?", 0};

class AskFake : public aicu::anthtest::FakeModelTest {
 protected:
  static Json lastBody(const std::string& path) {
    const auto seen = requests(path);
    if (seen.empty()) return Json();
    return Json::parse(seen.back()["body"].get<std::string>(), nullptr, false);
  }
};

TEST_F(AskFake, AnthropicAnswerWithCacheCounts) {
  script("/ask-ant/v1/messages",
         Json::array({ok(anthropicAnswer(Json::parse(R"([{"type":"text","text":"The build "},{"type":"thinking","thinking":"x"},{"type":"text","text":"failed."}])"),
                                         "end_turn"))}));
  const AskResult r = Ask(base::Context::background(), kKey, kReq, with("", "claude-q", url("/ask-ant/", "model_https")));
  ASSERT_TRUE(r.ok()) << r.Err;
  ASSERT_TRUE(r.Answer);
  EXPECT_EQ(*r.Answer, (Answer{"The build failed.", "claude-answered", 21, 8, 1500, 320}));
  const Json b = lastBody("/ask-ant/v1/messages");
  EXPECT_EQ(b["model"], "claude-q");
  EXPECT_EQ(b["max_tokens"], 4000);
  EXPECT_EQ(b["system"],
            Json::parse(R"([{"cache_control":{"type":"ephemeral"},"text":"You summarise terminals.","type":"text"}])"));
  EXPECT_EQ(b["messages"], Json::parse(R"([{"content":[{"text":"What failed?","type":"text"}],"role":"user"}])"));
  EXPECT_EQ(b["output_config"], Json::parse(R"({"effort":"medium"})"));
}

TEST_F(AskFake, EffortWordsOnTheAnthropicPath) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "medium"}, {"low", "low"}, {"medium", "medium"}, {"high", "high"}, {"xhigh", "medium"}, {"max", "medium"}};
  script("/ask-eff/v1/messages", Json::array({ok(anthropicAnswer(Json::parse(R"([{"type":"text","text":"k"}])"), "end_turn"))}),
         true);
  for (const auto& [effort, sent] : cases) {
    const AskResult r = Ask(base::Context::background(), kKey, Request{"s", "u", 50},
                            with("anthropic", "claude-q", url("/ask-eff", "model_https"), true, effort));
    ASSERT_TRUE(r.ok()) << r.Err;
    const Json b = lastBody("/ask-eff/v1/messages");
    EXPECT_EQ(b["output_config"]["effort"], sent) << effort;
    EXPECT_EQ(b["max_tokens"], 50);
  }
}

TEST_F(AskFake, CutAndDeclinedAnswers) {
  // Anthropic: the cut answer keeps its text; a refusal keeps no text but its model and counts.
  script("/ask-cut/v1/messages", Json::array({ok(anthropicAnswer(Json::parse(R"([{"type":"text","text":"partial"}])"), "max_tokens"))}));
  AskResult r = Ask(base::Context::background(), kKey, kReq, with("", "claude-q", url("/ask-cut", "model_https")));
  EXPECT_EQ(r.Err, kErrCut);
  ASSERT_TRUE(r.Answer);
  EXPECT_EQ(r.Answer->Text, "partial");

  script("/ask-ref/v1/messages", Json::array({ok(anthropicAnswer(Json::parse(R"([{"type":"text","text":"I won't."}])"), "refusal"))}));
  r = Ask(base::Context::background(), kKey, kReq, with("", "claude-q", url("/ask-ref", "model_https")));
  EXPECT_EQ(r.Err, kErrDeclined);
  ASSERT_TRUE(r.Answer);
  EXPECT_EQ(*r.Answer, (Answer{"", "claude-answered", 21, 8, 1500, 320}));

  // The other shapes: the same two errors, with whatever text came and no cache counts.
  script("/ask-ocut/chat/completions", Json::array({ok(chatAnswer("half", "length"))}));
  r = Ask(base::Context::background(), kKey, kReq, with("deepseek", "ds", url("/ask-ocut", "model_https")));
  EXPECT_EQ(r.Err, kErrCut);
  ASSERT_TRUE(r.Answer);
  EXPECT_EQ(*r.Answer, (Answer{"half", "chat-answered", 7, 2, 0, 0}));
  script("/ask-oref/chat/completions", Json::array({ok(chatAnswer("filtered", "content_filter"))}));
  r = Ask(base::Context::background(), kKey, kReq, with("deepseek", "ds", url("/ask-oref", "model_https")));
  EXPECT_EQ(r.Err, kErrDeclined);
  ASSERT_TRUE(r.Answer);
  EXPECT_EQ(r.Answer->Text, "filtered");
  script("/ask-ook/chat/completions", Json::array({ok(chatAnswer("fine", "stop"))}));
  r = Ask(base::Context::background(), kKey, kReq, with("deepseek", "ds", url("/ask-ook", "model_https")));
  EXPECT_TRUE(r.ok()) << r.Err;
  EXPECT_EQ(lastBody("/ask-ook/chat/completions")["max_tokens"], 4000);
}

TEST_F(AskFake, SettingsAndKeyRefusalsSendNothing) {
  script("/ask-none/chat/completions", Json::array({ok(chatAnswer("no", "stop"))}), true);
  script("/ask-none/v1/messages", Json::array({ok(anthropicAnswer(Json::array(), "end_turn"))}), true);
  const std::string base = url("/ask-none", "model_https");
  struct Case {
    std::string name;
    aicu::Settings s;
    std::string key, err;
  };
  const std::vector<Case> cases{
      {"openrouter without a model", with("openrouter", "", base), kKey, std::string(kErrBadModel)},
      {"compat without a base address", with("compat", "m", ""), kKey, "bad_base_url"},
      {"private literal without the allowance", with("compat", "m", "https://10.0.0.8/v1", false), kKey,
       "private_base_url"},
      {"malformed key, anthropic", with("", "claude-q", base), "sk-ant-short", std::string(kErrNoKey)},
      {"empty key, anthropic", with("", "claude-q", base), "", std::string(kErrNoKey)},
      {"malformed key, chat", with("deepseek", "ds", base), "bad key with spaces in it", std::string(kErrNoKey)},
      {"empty key, chat", with("deepseek", "ds", base), "", std::string(kErrNoKey)},
      {"malformed key, ollama", with("ollama", "q", url("/ask-none"), false), "abcde", std::string(kErrNoKey)},
  };
  for (const Case& c : cases) {
    const AskResult r = Ask(base::Context::background(), c.key, kReq, c.s);
    EXPECT_EQ(r.Err, c.err) << c.name;
    EXPECT_FALSE(r.Answer) << c.name;
  }
  EXPECT_TRUE(requests("/ask-none/chat/completions").empty());
  EXPECT_TRUE(requests("/ask-none/v1/messages").empty());
}

TEST_F(AskFake, OllamaWithoutKeyAsksWithoutAuthentication) {
  script("/ask-oll/v1/chat/completions", Json::array({ok(chatAnswer("local answer", "stop"))}));
  const AskResult r = Ask(base::Context::background(), "", kReq, with("ollama", "qwen3-vl", url("/ask-oll/v1"), false));
  ASSERT_TRUE(r.ok()) << r.Err;
  EXPECT_EQ(r.Answer->Text, "local answer");
  const auto seen = requests("/ask-oll/v1/chat/completions");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0]["headers"].contains("authorization"));
}

TEST_F(AskFake, ProviderFailuresOnBothPaths) {
  struct Case {
    std::string name;
    bool anthropic;
    Json answer;
    std::string err;
    std::size_t attempts;
  };
  const std::vector<Case> cases{
      {"chat 503 three times", false, Json{{"status", 503}, {"body", R"({"error":{"type":"overloaded_error"}})"}},
       "aiassist: provider error Service Unavailable (overloaded_error)", 3},
      {"chat 402", false, Json{{"status", 402}}, std::string(kErrUnreachable), 1},
      {"chat 401", false, Json{{"status", 401}}, std::string(kErrBadKey), 1},
      {"chat 403", false, Json{{"status", 403}}, std::string(kErrBadKey), 1},
      {"chat 404", false, Json{{"status", 404}}, std::string(kErrNotFound), 1},
      {"chat 429", false, Json{{"status", 429}}, std::string(kErrLimit), 3},
      {"chat 400 with a word", false, Json{{"status", 400}, {"body", R"({"error":{"code":"context_length_exceeded"}})"}},
       "aiassist: provider error Bad Request (context_length_exceeded)", 1},
      {"chat unreadable answer", false, Json{{"status", 200}, {"body", "<html>"}}, std::string(kErrUnreachable), 1},
      {"anthropic 402", true, Json{{"anthropicError", 402}}, "aiassist: provider error Payment Required", 1},
      {"anthropic 401", true, Json{{"anthropicError", 401}}, std::string(kErrBadKey), 1},
      {"anthropic 403", true, Json{{"anthropicError", 403}}, std::string(kErrBadKey), 1},
      {"anthropic 404", true, Json{{"anthropicError", 404}}, std::string(kErrNotFound), 1},
      {"anthropic 429", true, Json{{"anthropicError", 429}}, std::string(kErrLimit), 3},
      {"anthropic 529", true, Json{{"anthropicError", 529}}, "aiassist: provider error ", 3},
      {"anthropic 400", true, Json{{"anthropicError", 400}}, "aiassist: provider error Bad Request", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string prefix = "/ask-fail" + std::to_string(++n);
    const std::string path = prefix + (c.anthropic ? "/v1/messages" : "/chat/completions");
    script(path, Json::array({c.answer}), true);
    const aicu::Settings s = c.anthropic ? with("", "claude-q", url(prefix, "model_https"))
                                         : with("qwen", "qwen-q", url(prefix, "model_https"));
    const AskResult r = Ask(base::Context::background(), kKey, kReq, s);
    EXPECT_EQ(r.Err, c.err) << c.name;
    EXPECT_FALSE(r.Answer) << c.name;
    EXPECT_EQ(requests(path).size(), c.attempts) << c.name;
  }
  // An endpoint nothing listens on.
  const std::string dead = "https://127.0.0.1:" + std::to_string(testsupport::freeLoopbackPort());
  EXPECT_EQ(Ask(base::Context::background(), kKey, kReq, with("qwen", "q", dead)).Err, kErrUnreachable);
  EXPECT_EQ(Ask(base::Context::background(), kKey, kReq, with("", "claude-q", dead)).Err, kErrUnreachable);
}

TEST_F(AskFake, NameResolvingToLoopbackIsRefusedOnBothPaths) {
  const int port = h_->port("model_https");
  const std::string host = "assist.example.test";
  seams_.reset();
  auto st = waits_.settings(ca_);
  st.resolve = {host + ":" + std::to_string(port) + ":127.0.0.1"};
  seams_ = std::make_unique<aicu::modelhttp_testing::Scoped>(st);
  const std::string base = "https://" + host + ":" + std::to_string(port) + "/ask-priv";
  script("/ask-priv/chat/completions", Json::array({ok(chatAnswer("no", "stop"))}), true);
  script("/ask-priv/v1/messages", Json::array({ok(anthropicAnswer(Json::array(), "end_turn"))}), true);
  EXPECT_EQ(Ask(base::Context::background(), kKey, kReq, with("zhipu", "glm", base, false)).Err, kErrPrivate);
  EXPECT_EQ(Ask(base::Context::background(), kKey, kReq, with("", "claude-q", base, false)).Err, kErrUnreachable);
  EXPECT_TRUE(requests("/ask-priv/chat/completions").empty());
  EXPECT_TRUE(requests("/ask-priv/v1/messages").empty());
}

TEST_F(AskFake, CancelledOrExpiredContextIsNotReachable) {
  script("/ask-hang/chat/completions", Json::array({Json{{"hang", true}}}), true);
  script("/ask-hang/v1/messages", Json::array({Json{{"hang", true}}}), true);
  for (const auto& s : {with("qwen", "q", url("/ask-hang", "model_https")), with("", "claude-q", url("/ask-hang", "model_https"))}) {
    auto cancelled = base::Context::withCancel(base::Context::background());
    cancelled->cancel();
    EXPECT_EQ(Ask(cancelled, kKey, kReq, s).Err, kErrUnreachable);
    // The fake never answers: the deadline ends the request.
    auto expiring = base::Context::withTimeout(base::Context::background(), std::chrono::milliseconds(200));
    EXPECT_EQ(Ask(expiring, kKey, kReq, s).Err, kErrUnreachable);
  }
}

}  // namespace
}  // namespace mossgate::aiassist
