// The OpenAI Chat Completions family ("openai_chat"), the shape most providers speak: on
// every step the whole neutral history becomes a Chat Completions message list offering
// the neutral function tools, and the first choice of the answer becomes neutral blocks.
// The assistant message as the provider sent it (content and tool calls) travels in an
// "x_native" block and is replayed in the next request.
//
// The adapter is immutable after construction and keeps no state between steps.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pkg/aicu/conv.h"
#include "pkg/aicu/modelhttp.h"
#include "pkg/aicu/responses.h"
#include "pkg/base/json.h"

namespace mossgate::aicu {

inline constexpr std::string_view kShapeChat = "openai_chat";
// Appended, after a line break, to a tool message whose screenshots follow.
inline constexpr std::string_view kScreenshotFollows = "(The screenshot follows in the next user message.)";

class chatModel final : public Model {
 public:
  // imgString: image parts carry the data URL itself under "image_url" instead of
  // {"url": data URL} (the one provider that wants it so).
  chatModel(providerCall call, std::string url, std::string model, bool imgString)
      : call_(std::move(call)), url_(std::move(url)), model_(std::move(model)), imgString_(imgString) {}

  // The eleven neutral tools as Chat Completions function tools, in their fixed order.
  base::Json tools() const;
  // The request body for history; fails with parseHistory's error.
  std::expected<std::string, std::string> body(const History& history) const;

  std::expected<Reply, StepError> Step(const base::ContextPtr& ctx, const History& history) override;

  const std::string& url() const { return url_; }
  const std::string& model() const { return model_; }
  bool imgString() const { return imgString_; }

 private:
  const providerCall call_;
  const std::string url_;
  const std::string model_;
  const bool imgString_;
};

// The message list of history, the system message with systemText first; fails with
// parseHistory's error.
std::expected<base::Json, std::string> chatMessages(const History& history, std::string_view systemText,
                                                    bool imgString);

// The blocks and stop reason of the first choice of a Chat Completions answer;
// "unreadable answer" when the body does not decode or holds no choice.
std::expected<parsedAnswer, ModelError> parseChat(std::string_view answer);

// The decimal text of n.
std::string strItoa(std::int64_t n);

}  // namespace mossgate::aicu
