#include "pkg/aicu/anthropic.h"

#include <algorithm>
#include <array>
#include <map>
#include <utility>

#include "pkg/aicu/prompt.h"
#include "pkg/aicu/rules.h"
#include "pkg/base/json.h"

namespace mossgate::aicu {

namespace {

using base::Json;

constexpr std::array<std::string_view, 5> kEfforts = {"low", "medium", "high", "xhigh", "max"};

// The members of an object text as a table of keys to raw values (a repeated key: the
// last one); nullopt when the text is no JSON object.
std::optional<std::map<std::string, std::string_view>> rawObject(std::string_view t) {
  auto doc = base::parseJSON(t);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, std::string_view> out;
  std::size_t i = skipSpace(t, 0);
  if (i >= t.size() || t[i] != '{') return std::nullopt;
  i = skipSpace(t, i + 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t keyEnd = skipString(t, i);
    if (keyEnd == std::string_view::npos) return std::nullopt;
    auto name = base::jsonString(t.substr(i, keyEnd - i));
    i = skipSpace(t, keyEnd);
    if (!name || i >= t.size() || t[i] != ':') return std::nullopt;
    const std::size_t start = skipSpace(t, i + 1);
    const std::size_t end = skipValue(t, start);
    if (end == std::string_view::npos) return std::nullopt;
    out[*name] = t.substr(start, end - start);
    i = skipSpace(t, end);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
  }
  return out;
}

Json rawTable(const std::map<std::string, std::string_view>& m) {
  Json o = Json::object();
  for (const auto& [k, v] : m) o[k] = base::rawJSON(v);
  return o;
}

}  // namespace

const std::string& anthropicTools() {
  static const std::string tools = [] {
    Json list = Json::array();
    list.push_back(base::rawJSON(R"({"type":"computer_toolset_20260801"})"));
    for (const auto& t : neutralTools()) {
      if (!isCustomTool(t.Name)) continue;
      auto schema = base::parseJSON(t.Parameters);
      Json s = schema && schema->is_object() ? std::move(*schema) : Json::object();
      s["additionalProperties"] = false;
      Json tool = Json::object();
      tool["name"] = t.Name;
      tool["description"] = t.Description;
      tool["strict"] = true;
      tool["input_schema"] = std::move(s);
      list.push_back(std::move(tool));
    }
    return marshal(list);
  }();
  return tools;
}

std::expected<History, std::string> withLastCache(const History& history) {
  History copy = history;
  if (copy.empty()) return copy;
  const std::string_view last = copy.back() ? std::string_view(*copy.back()) : std::string_view();
  auto msg = rawObject(last);
  if (!msg) return std::unexpected("the last message is not a JSON object");
  auto content = msg->find("content");
  if (content == msg->end()) return copy;
  auto list = base::parseJSON(content->second);
  if (!list || !list->is_array() || list->empty()) return copy;
  for (const auto& e : *list)
    if (!e.is_object()) return copy;
  auto elems = rawElements(content->second);
  if (!elems || elems->size() != list->size()) return copy;
  Json blocks = Json::array();
  for (std::size_t i = 0; i < elems->size(); ++i) {
    auto b = rawObject((*elems)[i]);
    if (!b) return copy;
    Json o = rawTable(*b);
    if (i + 1 == elems->size()) o["cache_control"] = base::rawJSON(R"({"type":"ephemeral"})");
    blocks.push_back(std::move(o));
  }
  const std::string contentText = marshal(blocks);
  Json m = rawTable(*msg);
  m["content"] = base::rawJSON(contentText);
  copy.back() = rawText(marshal(m));
  return copy;
}

ModelError mapError(const MessagesError& e) {
  switch (e.Fault) {
    case MessagesFault::Status: {
      const std::string phrase(StatusText(e.Status));
      if (e.Status == 401 || e.Status == 403) return {"bad_key", "the provider refused the API key (" + phrase + ")"};
      std::string detail = "the provider answered " + phrase;
      const std::string word = safeWord(e.ErrorType);
      if (!word.empty()) detail += " (" + word + ")";
      return {"model_error", std::move(detail)};
    }
    case MessagesFault::Deadline: return {"model_error", "timeout"};
    case MessagesFault::Canceled: return {"stopped", "stopped"};
    case MessagesFault::Other: break;
  }
  return {"model_error", "could not reach the provider"};
}

std::expected<std::shared_ptr<AnthropicModel>, std::string> NewAnthropicOpt(
    std::string_view key, std::string_view base, std::string_view model, std::string_view effort,
    const std::shared_ptr<HTTPClient>& start, bool anyAddress) {
  bool keyOK = key.size() >= 20 && key.size() <= 400;
  for (const char c : key) keyOK = keyOK && c >= 0x21 && c <= 0x7e;
  if (!keyOK) return std::unexpected("no_key");
  auto norm = NormBaseURL(base);
  if (!norm) return std::unexpected(norm.error());
  if (!anyAddress) {
    if (auto ok = CheckBaseHost(*norm, false); !ok) return std::unexpected(ok.error());
  }
  std::string eff(effort);
  if (std::find(kEfforts.begin(), kEfforts.end(), effort) == kEfforts.end()) eff = "medium";
  std::string name = model.empty() ? std::string(kDefaultAnthropicModel) : std::string(model);
  auto client = std::make_shared<const AnthropicClient>(std::string(key), *norm + "/", 2,
                                                        modelHTTPClient(start, anyAddress));
  return std::make_shared<AnthropicModel>(std::move(client), std::move(name), std::move(eff));
}

namespace {

MessagesParams stepParams(const AnthropicModel& m, const History& h) {
  MessagesParams p;
  p.Model = m.model;
  p.MaxTokens = kAnthropicStepTokens;
  p.System = {SystemBlock{std::string(kSystemPrompt), true}};
  p.Effort = m.effort;
  p.Messages = &h;
  p.Tools = anthropicTools();
  return p;
}

}  // namespace

std::expected<std::string, ModelError> AnthropicModel::StepBody(const History& history) const {
  auto h = withLastCache(history);
  if (!h) return std::unexpected(ModelError{"model_error", "bad history"});
  return AnthropicClient::Body(stepParams(*this, *h));
}

std::expected<Reply, StepError> AnthropicModel::Step(const base::ContextPtr& ctx, const History& history) {
  auto h = withLastCache(history);
  if (!h) return std::unexpected(StepError::of({"model_error", "bad history"}));
  if (!client) return std::unexpected(StepError::of({"model_error", "could not reach the provider"}));
  auto r = client->Create(ctx, stepParams(*this, *h));
  if (!r) return std::unexpected(StepError::of(mapError(r.error())));
  Reply reply;
  reply.StopReason = std::move(r->StopReason);
  reply.Content.reserve(r->Content.size());
  for (auto& b : r->Content) {
    if (b.empty()) return std::unexpected(StepError::of({"model_error", "empty content block"}));
    reply.Content.push_back(std::move(b));
  }
  return reply;
}

}  // namespace mossgate::aicu
