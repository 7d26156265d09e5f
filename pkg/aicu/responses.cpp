#include "pkg/aicu/responses.h"

#include <utility>

#include "pkg/aicu/prompt.h"

namespace mossgate::aicu {

using base::Json;

std::string memberText(const Json& obj, std::string_view key) {
  const std::string* s = base::stringMember(obj, key);
  return s ? *s : std::string();
}

std::string imageDataURL(const histImageSrc& src) {
  std::string url = "data:";
  url += src.MediaType.empty() ? std::string_view("image/jpeg") : std::string_view(src.MediaType);
  url += ";base64,";
  url += src.Data;
  return url;
}

std::expected<Reply, StepError> translatedStep(
    const providerCall& call, const base::ContextPtr& ctx, std::string_view url,
    const std::expected<std::string, std::string>& body,
    std::expected<parsedAnswer, ModelError> (*parse)(std::string_view)) {
  if (!body) return std::unexpected(StepError::of(ModelError{"model_error", "bad history"}));
  auto answer = call.post(ctx, url, *body);
  if (!answer) return std::unexpected(StepError::of(std::move(answer.error())));
  auto parsed = parse(*answer);
  if (!parsed) return std::unexpected(StepError::of(std::move(parsed.error())));
  return Reply{std::move(parsed->blocks), std::move(parsed->stop)};
}

namespace {

Json inputImage(const histImageSrc& src) {
  return Json{{"type", "input_image"}, {"image_url", imageDataURL(src)}, {"detail", "auto"}};
}

}  // namespace

std::expected<Json, std::string> responsesInput(const History& history) {
  auto msgs = parseHistory(history);
  if (!msgs) return std::unexpected(std::move(msgs.error()));
  Json input = Json::array();
  for (const histMsg& m : *msgs) {
    if (m.Role == "assistant") {
      if (m.HasNat) {
        for (const std::string& item : m.Native) input.push_back(base::rawJSON(item));
        continue;
      }
      for (const histBlock& b : m.Blocks) {
        if (b.Type == "text" && !b.Text.empty()) input.push_back(Json{{"role", "assistant"}, {"content", b.Text}});
      }
      continue;
    }
    Json parts = Json::array();
    for (const histBlock& b : m.Blocks) {
      if (b.Type == "text") {
        parts.push_back(Json{{"type", "input_text"}, {"text", b.Text}});
      } else if (b.Type == "image" && b.Source) {
        parts.push_back(inputImage(*b.Source));
      } else if (b.Type == "tool_result") {
        auto [text, images] = resultParts(b);
        Json output = Json::array({Json{{"type", "input_text"}, {"text", std::move(text)}}});
        for (const histImageSrc& img : images) output.push_back(inputImage(img));
        input.push_back(Json{{"type", "function_call_output"}, {"call_id", b.ToolUseID}, {"output", std::move(output)}});
      }
    }
    if (!parts.empty()) input.push_back(Json{{"role", "user"}, {"content", std::move(parts)}});
  }
  return input;
}

Json responsesModel::tools() const {
  Json out = Json::array();
  for (const neutralTool& t : neutralTools()) {
    out.push_back(Json{{"type", "function"},
                       {"name", t.Name},
                       {"description", t.Description},
                       {"parameters", base::rawJSON(t.Parameters)},
                       {"strict", false}});
  }
  return out;
}

std::expected<std::string, std::string> responsesModel::body(const History& history) const {
  auto input = responsesInput(history);
  if (!input) return std::unexpected(std::move(input.error()));
  Json b{{"model", model_},
         {"instructions", systemPrompt(true)},
         {"input", std::move(*input)},
         {"tools", tools()},
         {"max_output_tokens", kMaxOutputTokens},
         {"store", false},
         {"include", Json::array({"reasoning.encrypted_content"})}};
  return marshal(b);
}

std::expected<Reply, StepError> responsesModel::Step(const base::ContextPtr& ctx, const History& history) {
  return translatedStep(call_, ctx, url_, body(history), parseResponses);
}

std::expected<parsedAnswer, ModelError> parseResponses(std::string_view answer) {
  auto parsed = base::parseJSON(answer);
  if (!parsed || !parsed->is_object()) return std::unexpected(ModelError{"model_error", "unreadable answer"});
  const Json& obj = *parsed;
  parsedAnswer out;
  out.stop = "end_turn";
  Json native = Json::array();
  if (const Json* output = base::member(obj, "output"); output && output->is_array()) {
    for (const Json& item : *output) {
      native.push_back(item);
      if (!item.is_object()) continue;
      const std::string type = memberText(item, "type");
      if (type == "message") {
        const Json* content = base::member(item, "content");
        if (!content || !content->is_array()) continue;
        for (const Json& part : *content) {
          if (!part.is_object()) continue;
          const std::string ptype = memberText(part, "type");
          if (ptype == "output_text") {
            out.blocks.push_back(marshal(Json{{"type", "text"}, {"text", memberText(part, "text")}}));
          } else if (ptype == "refusal") {
            out.blocks.push_back(marshal(Json{{"type", "text"}, {"text", memberText(part, "refusal")}}));
            out.stop = "refusal";
          }
        }
      } else if (type == "function_call") {
        const std::string id = memberText(item, "call_id");
        out.blocks.push_back(NeutralToBlock(id, id, memberText(item, "name"), memberText(item, "arguments")));
      }
    }
  }
  if (memberText(obj, "status") == "incomplete") {
    if (const Json* d = base::member(obj, "incomplete_details"); d && d->is_object()) {
      const std::string reason = memberText(*d, "reason");
      if (reason == "content_filter") out.stop = "refusal";
      if (reason == "max_output_tokens") out.stop = "max_tokens";
    }
  }
  out.blocks.push_back(marshal(Json{{"type", "x_native"}, {"shape", kShapeResponses}, {"items", std::move(native)}}));
  return out;
}

}  // namespace mossgate::aicu
