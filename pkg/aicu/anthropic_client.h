// The client of the Anthropic Messages API: one POST of "<base>v1/messages" over a model
// HTTP client (modelhttp.h), with the key in "x-api-key" and "anthropic-version:
// 2023-06-01". Nothing is read from the environment.
//
// Transport failures, unreadable answers, 408, 409, 429 and 5xx are retried, at most
// maxRetries times, after the waits of kRetryWaits; an answer's "retry-after" (seconds)
// or "retry-after-ms" shortens a wait, never lengthens it. A per-attempt limit applies
// only when the caller gives one; otherwise the caller's context bounds the call.
//
// The answer keeps every content block's JSON text exactly as the API sent it. Failures
// keep four kinds apart: an HTTP status (with the body's "error"."type"), the context's
// deadline, its cancellation, and everything else. Nothing here throws on outside input.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/aicu/modelhttp.h"
#include "pkg/base/context.h"

namespace mossgate::aicu {

// The API version every request names.
inline constexpr std::string_view kAnthropicVersion = "2023-06-01";

// One block of the "system" member.
struct SystemBlock {
  std::string Text;
  bool Cache = false;  // "cache_control" {"type": "ephemeral"}
};

// The members of one Messages request. Messages and Tools are raw JSON spliced into the
// body as they stand: each message one object text, Tools one array text (empty: none).
struct MessagesParams {
  std::string Model;
  std::int64_t MaxTokens = 0;
  std::vector<SystemBlock> System;
  std::string Effort;  // "output_config" {"effort"} when not empty
  const std::vector<RawText>* Messages = nullptr;
  std::string_view Tools;
};

struct MessagesUsage {
  std::int64_t InputTokens = 0;
  std::int64_t OutputTokens = 0;
  std::int64_t CacheReadInputTokens = 0;
  std::int64_t CacheCreationInputTokens = 0;
};

struct MessagesResult {
  // Each content block's JSON text as sent; empty for an entry that is no JSON object.
  std::vector<std::string> Content;
  std::string StopReason;
  std::string Model;
  MessagesUsage Usage;
};

enum class MessagesFault {
  Status,    // an HTTP error answer
  Deadline,  // the context's deadline passed
  Canceled,  // the context was cancelled
  Other,     // no connection, refused address or redirect, unreadable answer
};

struct MessagesError {
  MessagesFault Fault = MessagesFault::Other;
  int Status = 0;         // with Status
  std::string ErrorType;  // the body's "error"."type", with Status
  std::string Text;       // for logs; never holds the key
};

class AnthropicClient {
 public:
  // base ends in "/" (the request goes to base + "v1/messages").
  AnthropicClient(std::string key, std::string base, int maxRetries, std::shared_ptr<HTTPClient> hc);

  // The request body: "model", "max_tokens", "system", "output_config" written by marshal,
  // "messages" and "tools" spliced raw.
  static std::string Body(const MessagesParams& p);

  // Sends one request. attemptLimit bounds each attempt when given.
  std::expected<MessagesResult, MessagesError> Create(
      const base::ContextPtr& ctx, const MessagesParams& p,
      std::optional<std::chrono::milliseconds> attemptLimit = std::nullopt) const;

  const std::string& base() const { return base_; }
  const std::shared_ptr<HTTPClient>& http() const { return hc_; }

 private:
  std::string key_;
  std::string base_;
  int maxRetries_;
  std::shared_ptr<HTTPClient> hc_;
};

// Reads a 2xx answer body; nullopt when it is no object with a "content" list.
std::optional<MessagesResult> parseMessagesAnswer(std::string_view body);

}  // namespace mossgate::aicu
