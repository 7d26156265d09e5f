// One-shot text calls: one system text and one user text to the provider the AI settings
// name, in that provider's request shape, without tools or images; one text answer back
// with the model's name and token counts. TestKey sends a fixed prompt to prove a key.
//
// Stateless: every call builds its own HTTP client (and, for the "anthropic" shape, its
// own Messages client), so calls from several threads are independent. A call blocks
// until the answer is read or it fails, bounded by the caller's context; the "anthropic"
// shape also limits each attempt to kAnthropicTextAttempt. Every failure is a ModelError
// ("model_error" with a resolution word or a provider detail, "no_key", "bad_key",
// "stopped"), never returned together with a result.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/aicu/conv.h"
#include "pkg/aicu/modelhttp.h"
#include "pkg/aicu/providers.h"
#include "pkg/aicu/settings.h"
#include "pkg/base/context.h"

namespace mossgate::aicu {

// The token limit a call asks for when the caller gives less than 1.
inline constexpr std::int64_t kTextCallDefaultTokens = 4000;
// The limit of each attempt of the "anthropic" shape.
inline constexpr std::chrono::seconds kAnthropicTextAttempt{150};
// The fixed prompt of TestKey.
inline constexpr std::string_view kTestKeySystem = "You check that an API key works. Answer with the single word OK.";
inline constexpr std::string_view kTestKeyUser = "Reply with OK.";
inline constexpr std::int64_t kTestKeyTokens = 64;
// How many bytes of a reported model name safeModelName keeps at most.
inline constexpr std::size_t kModelNameMax = 128;

// The answer of one call.
struct TextResult {
  std::string Text;    // the answer's text blocks, joined without separator
  std::string Model;   // the model name the provider reports
  std::int64_t InTokens = 0;
  std::int64_t OutTokens = 0;
  bool Cut = false;      // the answer stopped at the token limit
  bool Refused = false;  // the model refused the request

  bool operator==(const TextResult&) const = default;
};

// One call to the provider of s (resolved with ResolveEndpoint). maxTokens below 1 means
// kTextCallDefaultTokens. start is the optional HTTP client every client is copied from
// (tests only); the system passes nullptr and the call builds its own.
std::expected<TextResult, ModelError> TextCall(const base::ContextPtr& ctx, std::string_view key,
                                               std::string_view system, std::string_view user,
                                               std::int64_t maxTokens, const Settings& s,
                                               const std::shared_ptr<HTTPClient>& start = nullptr);

// Proves key with the fixed prompt: the model name on any answer (cut or refused
// included), else TextCall's error unchanged.
std::expected<std::string, ModelError> TestKey(const base::ContextPtr& ctx, std::string_view key, const Settings& s,
                                               const std::shared_ptr<HTTPClient>& start = nullptr);

// The "anthropic" shape: one Messages request over hc (up to 2 retries, each attempt
// limited to kAnthropicTextAttempt); failures through mapError. The model name is the
// answer's, as it came.
std::expected<TextResult, ModelError> anthropicText(const base::ContextPtr& ctx, std::string_view key,
                                                    std::string_view system, std::string_view user,
                                                    std::int64_t maxTokens, const Endpoint& ep,
                                                    const std::shared_ptr<HTTPClient>& hc);

// The answer bodies of the other shapes: the family's reply parser (its failure
// unchanged), then the model name and token counts read once more from the body (the
// requested model when the answer names none).
std::expected<TextResult, ModelError> responsesText(std::string_view body, std::string_view requested);
std::expected<TextResult, ModelError> chatText(std::string_view body, std::string_view requested);
std::expected<TextResult, ModelError> geminiText(std::string_view body, std::string_view requested);

// The result of content blocks: the "text" of every "text" block in order, refused for the
// stop word "refusal", cut for "max_tokens", the model name through safeModelName.
TextResult textOf(const std::vector<std::string>& blocks, std::string_view stop, std::string_view model,
                  std::int64_t inTokens, std::int64_t outTokens);

// The first kModelNameMax bytes of text, keeping only ASCII letters, digits and "-._:/@".
std::string safeModelName(std::string_view text);

}  // namespace mossgate::aicu
