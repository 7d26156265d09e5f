// The OpenAI Responses family ("openai_responses"): on every step the whole neutral
// history becomes the input items of one Responses request offering the neutral function
// tools, and the answer's output items become neutral blocks. The provider's own output
// items travel in an "x_native" block and are replayed unchanged in the next request
// (reasoning items with their encrypted content among them); the request asks the
// provider not to store anything, so the client carries the whole conversation.
//
// The adapter is immutable after construction and keeps no state between steps.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/aicu/conv.h"
#include "pkg/aicu/modelhttp.h"
#include "pkg/base/json.h"

namespace mossgate::aicu {

// The shape word of the Responses family, also its "x_native" blocks' "shape".
inline constexpr std::string_view kShapeResponses = "openai_responses";
// The output limit every translated request asks for.
inline constexpr int kMaxOutputTokens = 8000;

// "data:<media type>;base64,<data>", "image/jpeg" when the source names no type. The
// base64 text is copied as it stands, never decoded.
std::string imageDataURL(const histImageSrc& src);

// The text of obj's member key when that is a string (base::member's lookup), else empty.
std::string memberText(const base::Json& obj, std::string_view key);

// The Step of every translating family: the translation of the history (its failure is
// "bad history"), the POST of body through call (its ModelError unchanged), the parse of
// the answer.
struct parsedAnswer {
  std::vector<std::string> blocks;
  std::string stop;
};

class responsesModel final : public Model {
 public:
  responsesModel(providerCall call, std::string url, std::string model)
      : call_(std::move(call)), url_(std::move(url)), model_(std::move(model)) {}

  // The eleven neutral tools as Responses function tools, in their fixed order. Each says
  // "strict": false: the Responses API reads an absent "strict" as true, which demands
  // schemas that list every property as required and forbid others, and the neutral
  // tools have optional arguments.
  base::Json tools() const;
  // The request body for history; fails with parseHistory's error.
  std::expected<std::string, std::string> body(const History& history) const;

  std::expected<Reply, StepError> Step(const base::ContextPtr& ctx, const History& history) override;

  const std::string& url() const { return url_; }
  const std::string& model() const { return model_; }

 private:
  const providerCall call_;
  const std::string url_;
  const std::string model_;
};

// The input items of history, in order (see responsesModel); fails with parseHistory's error.
std::expected<base::Json, std::string> responsesInput(const History& history);

// The blocks and stop reason of a Responses answer; "unreadable answer" when the body is
// no JSON object.
std::expected<parsedAnswer, ModelError> parseResponses(std::string_view answer);

// The Step shared by the translating families: body gives the request body (or the
// history's error), parse reads the answer.
std::expected<Reply, StepError> translatedStep(
    const providerCall& call, const base::ContextPtr& ctx, std::string_view url,
    const std::expected<std::string, std::string>& body,
    std::expected<parsedAnswer, ModelError> (*parse)(std::string_view));

}  // namespace mossgate::aicu
