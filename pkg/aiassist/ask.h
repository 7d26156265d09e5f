// One-shot AI questions: a system text and a user text to the provider of the AI settings,
// one answer back with the model's name, its token counts and, for the "anthropic" shape,
// its prompt-cache counts. The errors are owner-facing texts that begin with "aiassist: "
// (kErr* below), except the settings' resolution words, passed on unchanged.
//
// Stateless: every call builds its own clients and may run in several threads at once. A
// call blocks for the request, bounded by the caller's context and, on the "anthropic"
// shape, by 150 s per attempt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/aicu/modelhttp.h"
#include "pkg/aicu/settings.h"
#include "pkg/base/context.h"

namespace mossgate::aiassist {

inline constexpr std::string_view kErrBadModel = "aiassist: bad model id";
inline constexpr std::string_view kErrNoKey = "aiassist: no key";
inline constexpr std::string_view kErrBadKey = "aiassist: the provider refused the key (401/403)";
inline constexpr std::string_view kErrNotFound = "aiassist: unknown model or endpoint (404)";
inline constexpr std::string_view kErrLimit = "aiassist: the provider's rate or spend limit (429)";
// Followed by the status's reason phrase (and, off the "anthropic" shape, the error word).
inline constexpr std::string_view kErrProviderPrefix = "aiassist: provider error ";
inline constexpr std::string_view kErrPrivate = "aiassist: the endpoint is a private address (refused)";
inline constexpr std::string_view kErrUnreachable = "aiassist: provider not reachable";
inline constexpr std::string_view kErrDeclined = "aiassist: the model declined this request";
inline constexpr std::string_view kErrCut = "aiassist: the answer was cut at the token limit";

// The token limit asked for when a request gives less than 1.
inline constexpr std::int64_t kDefaultMaxTokens = 4000;

struct Request {
  std::string System;
  std::string User;
  std::int64_t MaxTokens = 0;  // below 1: kDefaultMaxTokens
};

struct Answer {
  std::string Text;
  std::string Model;
  std::int64_t InTokens = 0;
  std::int64_t OutTokens = 0;
  std::int64_t CacheRead = 0;     // "anthropic" shape only
  std::int64_t CacheCreated = 0;  // "anthropic" shape only

  bool operator==(const Answer&) const = default;
};

// What Ask gives back. An answer may come with an error (kErrDeclined, kErrCut); every
// other error comes without one. No error and no answer never happens.
struct AskResult {
  std::optional<aiassist::Answer> Answer;
  std::string Err;  // empty: none

  bool ok() const { return Err.empty(); }
};

// Asks the provider of s. start is the optional HTTP client every client is copied from
// (tests only); the system passes nullptr.
AskResult Ask(const base::ContextPtr& ctx, std::string_view key, const Request& req, const aicu::Settings& s,
              const std::shared_ptr<aicu::HTTPClient>& start = nullptr);

// Ask for providers whose shape is not "anthropic", over aicu::TextCall; s is complete
// (aicu::Effective).
AskResult askOther(const base::ContextPtr& ctx, std::string_view key, const Request& req, const aicu::Settings& s,
                   const std::shared_ptr<aicu::HTTPClient>& start = nullptr);

}  // namespace mossgate::aiassist
