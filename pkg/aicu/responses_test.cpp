#include "pkg/aicu/responses.h"

#include <gtest/gtest.h>

#include "pkg/aicu/prompt.h"
#include "pkg/aicu/responses_test_support.h"

namespace mossgate::aicu {
namespace {

using base::Json;
using namespace shapes_testing;

const char* kAnswer = R"({"id":"resp_1","status":"completed","output":[
  {"type":"reasoning","id":"rs_1","summary":[],"encrypted_content":"gAAAA=="},
  {"type":"message","id":"msg_1","role":"assistant","status":"completed","content":[{"type":"output_text","text":"Opening the menu.","annotations":[]}]},
  {"type":"function_call","id":"fc_1","call_id":"call_abc","name":"click","arguments":"{\"x\":10,\"y\":20}","status":"completed"}]})";

TEST(AicuResponses, AnswerGivesTextToolUseAndNativeBlockReplayedInPlace) {
  auto r = parseResponses(kAnswer);
  ASSERT_TRUE(r) << r.error().Error();
  ASSERT_EQ(r->blocks.size(), 3u);
  EXPECT_EQ(canonText(r->blocks[0]), canonText(R"({"type":"text","text":"Opening the menu."})"));
  const Json use = parse(r->blocks[1]);
  EXPECT_EQ(use["type"], "tool_use");
  EXPECT_EQ(use["id"], "call_abc");
  EXPECT_EQ(use["x_nid"], "call_abc");
  EXPECT_EQ(use["x_fn"], "click");
  EXPECT_EQ(use["name"], "left_click");
  const Json native = parse(r->blocks[2]);
  EXPECT_EQ(native["type"], "x_native");
  EXPECT_EQ(native["shape"], "openai_responses");
  EXPECT_EQ(canon(native["items"]), canon(parse(kAnswer)["output"]));
  EXPECT_EQ(r->stop, "end_turn");

  const History h{msg("user", Json::array({text("open the menu")})), assistant(r->blocks),
                  msg("user", Json::array({toolResult("call_abc", Json::array({text("clicked")}))}))};
  auto input = responsesInput(h);
  ASSERT_TRUE(input) << input.error();
  ASSERT_EQ(input->size(), 5u);
  EXPECT_EQ(canon((*input)[0]), canonText(R"({"role":"user","content":[{"type":"input_text","text":"open the menu"}]})"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(canon((*input)[1 + i]), canon(parse(kAnswer)["output"][i]));
  EXPECT_EQ((*input)[4]["type"], "function_call_output");
  EXPECT_EQ((*input)[4]["call_id"], "call_abc");
}

TEST(AicuResponses, ToolResultsComeBeforeTheUserItemOfTheirMessage) {
  const std::string d = fixtureJPEG();
  const History h{msg("user", Json::array({toolResult("c1", Json::array({text("done"), image(d)})),
                                           toolResult("c2", Json::array()), text("also check mail")}))};
  auto input = responsesInput(h);
  ASSERT_TRUE(input) << input.error();
  const Json want = Json::parse(R"([
    {"type":"function_call_output","call_id":"c1","output":[
      {"type":"input_text","text":"done\nScreenshot: 40 x 24 pixels."},
      {"type":"input_image","image_url":"data:image/jpeg;base64,)" + d + R"(","detail":"auto"}]},
    {"type":"function_call_output","call_id":"c2","output":[{"type":"input_text","text":"OK"}]},
    {"role":"user","content":[{"type":"input_text","text":"also check mail"}]}])");
  EXPECT_EQ(canon(*input), canon(want));
}

TEST(AicuResponses, UserImagesAndAssistantWithoutNativeItems) {
  const History h{msg("user", Json::array({text(""), image("AAAA", "")})),
                  msg("assistant", Json::array({text(""), text("Looking."),
                                                parse(NeutralToBlock("c9", "c9", "screenshot", "{}"))}))};
  auto input = responsesInput(h);
  ASSERT_TRUE(input) << input.error();
  const Json want = Json::parse(R"([
    {"role":"user","content":[{"type":"input_text","text":""},
      {"type":"input_image","image_url":"data:image/jpeg;base64,AAAA","detail":"auto"}]},
    {"role":"assistant","content":"Looking."}])");
  EXPECT_EQ(canon(*input), canon(want));
}

TEST(AicuResponses, StopReasons) {
  struct Case {
    const char* name;
    const char* answer;
    const char* stop;
    std::size_t blocks;
  };
  const Case cases[] = {
      {"refusal part", R"({"status":"completed","output":[{"type":"message","content":[{"type":"refusal","refusal":"No."}]}]})",
       "refusal", 2},
      {"max tokens beats refusal",
       R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[{"type":"message","content":[{"type":"refusal","refusal":"No."}]}]})",
       "max_tokens", 2},
      {"content filter", R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"},"output":[]})", "refusal", 1},
      {"incomplete without details", R"({"status":"incomplete","output":[]})", "end_turn", 1},
      {"details while completed", R"({"status":"completed","incomplete_details":{"reason":"max_output_tokens"}})", "end_turn", 1},
      {"no output", R"({})", "end_turn", 1},
  };
  for (const Case& c : cases) {
    auto r = parseResponses(c.answer);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->stop, c.stop) << c.name;
    EXPECT_EQ(r->blocks.size(), c.blocks) << c.name;
  }
}

TEST(AicuResponses, NonObjectOutputEntryStaysOnlyInTheNativeBlock) {
  auto r = parseResponses(R"({"output":[7,"x",{"type":"message","content":[{"type":"output_text","text":"hi"},{"type":"other"}]}]})");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->blocks.size(), 2u);
  EXPECT_EQ(parse(r->blocks[0])["text"], "hi");
  EXPECT_EQ(canon(parse(r->blocks[1])["items"]), canonText(R"([7,"x",{"type":"message","content":[{"type":"output_text","text":"hi"},{"type":"other"}]}])"));
}

TEST(AicuResponses, UnreadableAnswers) {
  for (const char* body : {"", "[]", "not json", "\"text\"", "{\"output\":"}) {
    auto r = parseResponses(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Result, "model_error");
    EXPECT_EQ(r.error().Detail, "unreadable answer");
  }
}

TEST(AicuResponses, BodyCarriesTheFixedMembersAndNoNeutralExtras) {
  responsesModel m(providerCall{nullptr, "bearer", "k"}, "http://127.0.0.1:1/v1/responses", "gpt-x");
  const History h{msg("user", Json::array({text("go")})),
                  assistant({NeutralToBlock("call_1", "call_1", "screenshot", "{}")}),
                  msg("user", Json::array({toolResult("call_1", Json::array({image(fixtureJPEG())}))}))};
  auto b = m.body(h);
  ASSERT_TRUE(b) << b.error();
  const Json body = parse(*b);
  EXPECT_EQ(body["model"], "gpt-x");
  EXPECT_EQ(body["instructions"], systemPrompt(true));
  EXPECT_EQ(body["max_output_tokens"], 8000);
  EXPECT_EQ(body["store"], false);
  EXPECT_EQ(body["include"], Json::parse(R"(["reasoning.encrypted_content"])"));
  ASSERT_EQ(body["tools"].size(), 11u);
  EXPECT_EQ(body["tools"][0]["name"], "screenshot");
  EXPECT_EQ(body["tools"][0]["type"], "function");
  EXPECT_TRUE(body["tools"][10]["parameters"].is_object());
  for (const Json& t : body["tools"]) EXPECT_EQ(t["strict"], false) << t["name"];
  EXPECT_TRUE(noXMembers(body));
  // The assistant turn without native items sends no text and repeats no call.
  ASSERT_EQ(body["input"].size(), 2u);

  EXPECT_FALSE(m.body({rawText("[1]")}));
}

TEST(AicuResponses, BadHistoryFailsTheStepBeforeAnyRequest) {
  responsesModel m(providerCall{nullptr, "bearer", "k"}, "http://127.0.0.1:1/v1/responses", "gpt-x");
  auto r = m.Step(base::Context::background(), {rawText(R"({"role":"user","content":5})")});
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().Model);
  EXPECT_EQ(r.error().Model->Detail, "bad history");
  EXPECT_EQ(r.error().Text, "model_error: bad history");
}

}  // namespace
}  // namespace mossgate::aicu
