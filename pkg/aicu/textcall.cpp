#include "pkg/aicu/textcall.h"

#include <limits>
#include <utility>

#include "pkg/aicu/anthropic.h"
#include "pkg/aicu/anthropic_client.h"
#include "pkg/aicu/chat.h"
#include "pkg/aicu/gemini.h"
#include "pkg/aicu/responses.h"
#include "pkg/base/json.h"

namespace mossgate::aicu {

namespace {

using base::Json;

std::unexpected<ModelError> fail(std::string result, std::string detail) {
  return std::unexpected(ModelError{std::move(result), std::move(detail)});
}

// A member that is an integer in the signed 64-bit range; 0 otherwise, as a decoder that
// leaves what it cannot read at its zero value.
std::int64_t intOf(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0 : static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return 0;
}

// Reads "model" and the two token counts of an answer body; what does not decode stays
// empty or 0.
struct answerMeta {
  std::string model;
  std::int64_t in = 0, out = 0;
};
answerMeta metaOf(std::string_view body, std::string_view modelKey, std::string_view usageKey, std::string_view inKey,
                  std::string_view outKey) {
  answerMeta m;
  auto doc = base::parseJSON(body);
  if (!doc || !doc->is_object()) return m;
  if (const std::string* s = base::stringMember(*doc, modelKey)) m.model = *s;
  if (const Json* u = base::member(*doc, usageKey); u != nullptr && u->is_object()) {
    m.in = intOf(base::member(*u, inKey));
    m.out = intOf(base::member(*u, outKey));
  }
  return m;
}

std::expected<TextResult, ModelError> familyText(std::string_view body, std::string_view requested,
                                                 std::expected<parsedAnswer, ModelError> (*parse)(std::string_view),
                                                 std::string_view modelKey, std::string_view usageKey,
                                                 std::string_view inKey, std::string_view outKey) {
  auto parsed = parse(body);
  if (!parsed) return std::unexpected(parsed.error());
  const answerMeta m = metaOf(body, modelKey, usageKey, inKey, outKey);
  const std::string_view model = m.model.empty() ? requested : std::string_view(m.model);
  return textOf(parsed->blocks, parsed->stop, model, m.in, m.out);
}

}  // namespace

std::string safeModelName(std::string_view text) {
  if (text.size() > kModelNameMax) text = text.substr(0, kModelNameMax);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == ':' || c == '/' || c == '@';
    if (keep) out += c;
  }
  return out;
}

TextResult textOf(const std::vector<std::string>& blocks, std::string_view stop, std::string_view model,
                  std::int64_t inTokens, std::int64_t outTokens) {
  TextResult r;
  r.Model = safeModelName(model);
  for (const block& b : parseBlocks(blocks))
    if (b.Type == "text") r.Text += b.Text;
  r.Refused = stop == "refusal";
  r.Cut = stop == "max_tokens";
  r.InTokens = inTokens;
  r.OutTokens = outTokens;
  return r;
}

std::expected<TextResult, ModelError> responsesText(std::string_view body, std::string_view requested) {
  return familyText(body, requested, parseResponses, "model", "usage", "input_tokens", "output_tokens");
}

std::expected<TextResult, ModelError> chatText(std::string_view body, std::string_view requested) {
  return familyText(body, requested, parseChat, "model", "usage", "prompt_tokens", "completion_tokens");
}

std::expected<TextResult, ModelError> geminiText(std::string_view body, std::string_view requested) {
  return familyText(body, requested, parseGemini, "modelVersion", "usageMetadata", "promptTokenCount",
                    "candidatesTokenCount");
}

std::expected<TextResult, ModelError> anthropicText(const base::ContextPtr& ctx, std::string_view key,
                                                    std::string_view system, std::string_view user,
                                                    std::int64_t maxTokens, const Endpoint& ep,
                                                    const std::shared_ptr<HTTPClient>& hc) {
  std::string base = ep.BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += '/';
  const AnthropicClient client(std::string(key), std::move(base), 2, hc);

  const std::vector<RawText> messages{rawText(marshal(Json{
      {"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", std::string(user)}}})}}))};
  MessagesParams p;
  p.Model = ep.Model;
  p.MaxTokens = maxTokens;
  p.System = {SystemBlock{std::string(system), true}};
  p.Effort = ep.Effort;
  p.Messages = &messages;
  auto r = client.Create(ctx, p, std::chrono::duration_cast<std::chrono::milliseconds>(kAnthropicTextAttempt));
  if (!r) return std::unexpected(mapError(r.error()));

  TextResult out;
  for (const block& b : parseBlocks(r->Content))
    if (b.Type == "text") out.Text += b.Text;
  out.Model = r->Model;
  out.InTokens = r->Usage.InputTokens;
  out.OutTokens = r->Usage.OutputTokens;
  out.Cut = r->StopReason == "max_tokens";
  out.Refused = r->StopReason == "refusal";
  return out;
}

std::expected<TextResult, ModelError> TextCall(const base::ContextPtr& ctxIn, std::string_view key,
                                               std::string_view system, std::string_view user,
                                               std::int64_t maxTokens, const Settings& s,
                                               const std::shared_ptr<HTTPClient>& start) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::background();
  auto ep = ResolveEndpoint(s);
  if (!ep) return fail("model_error", ep.error());
  const Provider& row = ep->Provider;
  if (key.empty() ? KeyNeeded(row) : !KeyFormatOK(key)) return fail(std::string(kNoKey), std::string(kNoKey));
  const std::shared_ptr<HTTPClient> hc = ModelHTTPClient(start, ep->Dial);
  const std::int64_t n = maxTokens < 1 ? kTextCallDefaultTokens : maxTokens;

  if (row.Shape == "anthropic") return anthropicText(ctx, key, system, user, n, *ep, hc);

  const providerCall call{hc, std::string(row.Auth), std::string(key)};
  std::string url;
  Json body;
  std::expected<TextResult, ModelError> (*read)(std::string_view, std::string_view) = nullptr;
  if (row.Shape == kShapeChat) {
    url = ep->BaseURL + "/chat/completions";
    body = Json{{"model", ep->Model},
                {"max_tokens", n},
                {"messages", Json::array({Json{{"role", "system"}, {"content", std::string(system)}},
                                          Json{{"role", "user"}, {"content", std::string(user)}}})}};
    read = chatText;
  } else if (row.Shape == kShapeResponses) {
    url = ep->BaseURL + "/responses";
    body = Json{{"model", ep->Model},
                {"instructions", std::string(system)},
                {"input", Json::array({Json{{"role", "user"},
                                            {"content", Json::array({Json{{"type", "input_text"},
                                                                          {"text", std::string(user)}}})}}})},
                {"max_output_tokens", n},
                {"store", false}};
    read = responsesText;
  } else if (row.Shape == kShapeGemini) {
    url = ep->BaseURL + "/v1beta/models/" + ep->Model + ":generateContent";
    body = Json{{"systemInstruction", Json{{"parts", Json::array({Json{{"text", std::string(system)}}})}}},
                {"contents", Json::array({Json{{"role", "user"},
                                               {"parts", Json::array({Json{{"text", std::string(user)}}})}}})},
                {"generationConfig", Json{{"maxOutputTokens", n}}}};
    read = geminiText;
  } else {
    return fail("model_error", std::string(kBadProvider));
  }
  auto answer = call.post(ctx, url, marshal(body));
  if (!answer) return std::unexpected(answer.error());
  return read(*answer, ep->Model);
}

std::expected<std::string, ModelError> TestKey(const base::ContextPtr& ctx, std::string_view key, const Settings& s,
                                               const std::shared_ptr<HTTPClient>& start) {
  auto r = TextCall(ctx, key, kTestKeySystem, kTestKeyUser, kTestKeyTokens, s, start);
  if (!r) return std::unexpected(r.error());
  return std::move(r->Model);
}

}  // namespace mossgate::aicu
