#include "pkg/aicu/chat.h"

#include <utility>

#include "pkg/base/strings.h"

#include "pkg/aicu/prompt.h"

namespace mossgate::aicu {

using base::Json;

std::string strItoa(std::int64_t n) { return std::to_string(n); }

namespace {

Json imagePart(const histImageSrc& src, bool imgString) {
  std::string url = imageDataURL(src);
  if (imgString) return Json{{"type", "image_url"}, {"image_url", std::move(url)}};
  return Json{{"type", "image_url"}, {"image_url", Json{{"url", std::move(url)}}}};
}



}  // namespace

std::expected<Json, std::string> chatMessages(const History& history, std::string_view systemText, bool imgString) {
  auto msgs = parseHistory(history);
  if (!msgs) return std::unexpected(std::move(msgs.error()));
  Json out = Json::array();
  out.push_back(Json{{"role", "system"}, {"content", std::string(systemText)}});
  for (const histMsg& m : *msgs) {
    if (m.Role == "assistant") {
      if (m.Native.size() == 1) {
        out.push_back(base::rawJSON(m.Native[0]));
        continue;
      }
      std::string content;
      bool first = true;
      for (const histBlock& b : m.Blocks) {
        if (b.Type != "text") continue;
        if (!first) content += '\n';
        content += b.Text;
        first = false;
      }
      out.push_back(Json{{"role", "assistant"}, {"content", std::move(content)}});
      continue;
    }
    Json parts = Json::array();
    for (const histBlock& b : m.Blocks) {
      if (b.Type == "text") {
        parts.push_back(Json{{"type", "text"}, {"text", b.Text}});
      } else if (b.Type == "image" && b.Source) {
        parts.push_back(imagePart(*b.Source, imgString));
      } else if (b.Type == "tool_result") {
        auto [text, images] = resultParts(b);
        if (!images.empty()) {
          text += '\n';
          text += kScreenshotFollows;
        }
        out.push_back(Json{{"role", "tool"}, {"tool_call_id", b.ToolUseID}, {"content", std::move(text)}});
        for (const histImageSrc& img : images) parts.push_back(imagePart(img, imgString));
      }
    }
    if (!parts.empty()) out.push_back(Json{{"role", "user"}, {"content", std::move(parts)}});
  }
  return out;
}

Json chatModel::tools() const {
  Json out = Json::array();
  for (const neutralTool& t : neutralTools()) {
    out.push_back(Json{{"type", "function"},
                       {"function", Json{{"name", t.Name},
                                         {"description", t.Description},
                                         {"parameters", base::rawJSON(t.Parameters)}}}});
  }
  return out;
}

std::expected<std::string, std::string> chatModel::body(const History& history) const {
  auto messages = chatMessages(history, systemPrompt(true), imgString_);
  if (!messages) return std::unexpected(std::move(messages.error()));
  Json b{{"model", model_}, {"messages", std::move(*messages)}, {"tools", tools()}, {"max_tokens", kMaxOutputTokens}};
  return marshal(b);
}

std::expected<Reply, StepError> chatModel::Step(const base::ContextPtr& ctx, const History& history) {
  return translatedStep(call_, ctx, url_, body(history), parseChat);
}

std::expected<parsedAnswer, ModelError> parseChat(std::string_view answer) {
  const ModelError unreadable{"model_error", "unreadable answer"};
  auto parsed = base::parseJSON(answer);
  if (!parsed || !parsed->is_object()) return std::unexpected(unreadable);
  const Json* choices = base::member(*parsed, "choices");
  if (!choices || !choices->is_array() || choices->empty() || !(*choices)[0].is_object()) {
    return std::unexpected(unreadable);
  }
  const Json& choice = (*choices)[0];
  static const Json kNone = Json::object();
  const Json* msgp = base::member(choice, "message");
  const Json& msg = msgp && msgp->is_object() ? *msgp : kNone;

  parsedAnswer out;
  Json native{{"role", "assistant"}, {"content", nullptr}};
  if (const std::string* content = base::stringMember(msg, "content")) {
    native["content"] = *content;
    if (!base::trimSpace(*content).empty()) out.blocks.push_back(marshal(Json{{"type", "text"}, {"text", *content}}));
  }
  out.stop = "end_turn";
  if (const std::string* refusal = base::stringMember(msg, "refusal"); refusal && !refusal->empty()) {
    out.blocks.push_back(marshal(Json{{"type", "text"}, {"text", *refusal}}));
    out.stop = "refusal";
  }
  if (const Json* calls = base::member(msg, "tool_calls"); calls && calls->is_array() && !calls->empty()) {
    Json nativeCalls = Json::array();
    std::int64_t i = 0;
    for (const Json& call : *calls) {
      const Json* fn = call.is_object() ? base::member(call, "function") : nullptr;
      const Json& f = fn && fn->is_object() ? *fn : kNone;
      std::string id = call.is_object() ? memberText(call, "id") : std::string();
      if (id.empty()) id = "call_" + strItoa(i);
      ++i;
      const std::string name = memberText(f, "name");
      const std::string arguments = memberText(f, "arguments");
      nativeCalls.push_back(
          Json{{"id", id}, {"type", "function"}, {"function", Json{{"name", name}, {"arguments", arguments}}}});
      out.blocks.push_back(NeutralToBlock(id, id, name, arguments));
    }
    native["tool_calls"] = std::move(nativeCalls);
  }
  const std::string finish = memberText(choice, "finish_reason");
  if (finish == "length") out.stop = "max_tokens";
  if (finish == "content_filter") out.stop = "refusal";
  out.blocks.push_back(
      marshal(Json{{"type", "x_native"}, {"shape", kShapeChat}, {"items", Json::array({std::move(native)})}}));
  return out;
}

}  // namespace mossgate::aicu
