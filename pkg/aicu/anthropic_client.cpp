#include "pkg/aicu/anthropic_client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

#include "pkg/aicu/conv.h"
#include "pkg/base/json.h"

namespace mossgate::aicu {

namespace {

using base::Json;
using std::chrono::milliseconds;

bool retriedStatus(int status) { return status == 408 || status == 409 || status == 429 || status >= 500; }

// The wait an answer asks for through "retry-after-ms" or "retry-after" (seconds);
// nullopt when it names none that reads as a number of zero or more.
std::optional<milliseconds> askedWait(const HTTPAnswer& a) {
  auto number = [](std::string_view v) -> std::optional<double> {
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
    double d = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
    if (ec != std::errc() || p != v.data() + v.size() || !std::isfinite(d) || d < 0) return std::nullopt;
    return d;
  };
  for (const auto& [k, v] : a.headers) {
    if (k == "retry-after-ms") {
      if (auto d = number(v)) return milliseconds(static_cast<std::int64_t>(std::min(*d, 1e9)));
    }
  }
  for (const auto& [k, v] : a.headers) {
    if (k == "retry-after") {
      if (auto d = number(v)) return milliseconds(static_cast<std::int64_t>(std::min(*d, 1e6) * 1000));
    }
  }
  return std::nullopt;
}

std::string errorType(std::string_view body) {
  auto doc = base::parseJSON(body);
  if (!doc || !doc->is_object()) return "";
  const Json* e = base::member(*doc, "error");
  if (e == nullptr || !e->is_object()) return "";
  const std::string* t = base::stringMember(*e, "type");
  return t ? *t : "";
}

std::int64_t intMember(const Json& obj, std::string_view key) {
  const Json* m = base::member(obj, key);
  if (m == nullptr || !m->is_number()) return 0;
  if (m->is_number_integer()) return m->get<std::int64_t>();
  return 0;
}

}  // namespace

AnthropicClient::AnthropicClient(std::string key, std::string base, int maxRetries, std::shared_ptr<HTTPClient> hc)
    : key_(std::move(key)), base_(std::move(base)), maxRetries_(std::clamp(maxRetries, 0, 2)), hc_(std::move(hc)) {}

std::string AnthropicClient::Body(const MessagesParams& p) {
  // The members written by marshal, with a one-byte stand-in for "messages", whose text
  // (megabytes of screenshots) is then spliced in place once instead of passing through
  // the writer. Keys are sorted, so "messages" follows the number "max_tokens" at once.
  Json body = Json::object();
  body["model"] = p.Model;
  body["max_tokens"] = p.MaxTokens;
  if (!p.System.empty()) {
    Json sys = Json::array();
    for (const auto& b : p.System) {
      Json o = {{"type", "text"}, {"text", b.Text}};
      if (b.Cache) o["cache_control"] = Json{{"type", "ephemeral"}};
      sys.push_back(std::move(o));
    }
    body["system"] = std::move(sys);
  }
  if (!p.Effort.empty()) body["output_config"] = Json{{"effort", p.Effort}};
  body["messages"] = base::rawJSON("0");
  if (!p.Tools.empty()) body["tools"] = base::rawJSON(p.Tools);
  const std::string frame = marshal(body);
  constexpr std::string_view kStandIn = "\"messages\":0";
  const std::size_t at = frame.find(kStandIn);
  std::size_t n = frame.size() + 2;
  if (p.Messages != nullptr)
    for (const auto& m : *p.Messages) n += (m && !m->empty() ? m->size() : 4) + 1;
  std::string out;
  out.reserve(n);
  out.append(frame, 0, at + kStandIn.size() - 1);
  out += '[';
  if (p.Messages != nullptr) {
    bool first = true;
    for (const auto& m : *p.Messages) {
      if (!first) out += ',';
      first = false;
      out += (m && !m->empty()) ? std::string_view(*m) : std::string_view("null");
    }
  }
  out += ']';
  out.append(frame, at + kStandIn.size());
  return out;
}

std::optional<MessagesResult> parseMessagesAnswer(std::string_view body) {
  auto doc = base::parseJSON(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json* content = base::member(*doc, "content");
  if (content == nullptr || !content->is_array()) return std::nullopt;
  auto raw = rawElements(rawMemberFold(body, "content"));
  if (!raw || raw->size() != content->size()) return std::nullopt;
  MessagesResult r;
  r.Content.reserve(raw->size());
  for (std::size_t i = 0; i < raw->size(); ++i)
    r.Content.emplace_back((*content)[i].is_object() ? std::string((*raw)[i]) : std::string());
  if (const std::string* s = base::stringMember(*doc, "stop_reason")) r.StopReason = *s;
  if (const std::string* s = base::stringMember(*doc, "model")) r.Model = *s;
  if (const Json* u = base::member(*doc, "usage"); u != nullptr && u->is_object()) {
    r.Usage.InputTokens = intMember(*u, "input_tokens");
    r.Usage.OutputTokens = intMember(*u, "output_tokens");
    r.Usage.CacheReadInputTokens = intMember(*u, "cache_read_input_tokens");
    r.Usage.CacheCreationInputTokens = intMember(*u, "cache_creation_input_tokens");
  }
  return r;
}

std::expected<MessagesResult, MessagesError> AnthropicClient::Create(
    const base::ContextPtr& ctxIn, const MessagesParams& p, std::optional<milliseconds> attemptLimit) const {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::background();
  auto fail = [](MessagesFault f, std::string text, int status = 0, std::string type = "") {
    return std::unexpected(MessagesError{f, status, std::move(type), std::move(text)});
  };
  auto ended = [&]() {
    return ctx->err() == base::Context::kDeadlineExceeded ? fail(MessagesFault::Deadline, "deadline exceeded")
                                                          : fail(MessagesFault::Canceled, "canceled");
  };
  if (!hc_) return fail(MessagesFault::Other, "no HTTP client");
  if (ctx->done()) return ended();
  const std::string body = Body(p);
  HTTPRequest req;
  req.method = "POST";
  req.url = base_ + "v1/messages";
  req.headers = {{"x-api-key", key_}, {"anthropic-version", std::string(kAnthropicVersion)},
                 {"content-type", "application/json"}};
  req.body = body;
  const modelhttp_testing::Settings seams = modelhttp_testing::current();

  std::unexpected<MessagesError> last = fail(MessagesFault::Other, "no attempt");
  for (int attempt = 0;; ++attempt) {
    bool retry = false;
    std::optional<milliseconds> asked;
    const base::ContextPtr actx = attemptLimit ? base::Context::withTimeout(ctx, *attemptLimit) : ctx;
    auto ans = hc_->Do(actx, req, kMaxAnswer);
    if (!ans) {
      const HTTPFailure& f = ans.error();
      switch (f.fault) {
        case HTTPFault::Canceled:
        case HTTPFault::Deadline:
          if (ctx->done()) return ended();
          // Only this attempt's own limit passed.
          last = fail(MessagesFault::Deadline, "attempt timed out");
          retry = true;
          break;
        case HTTPFault::Transport:
        case HTTPFault::Read:
          last = fail(MessagesFault::Other, f.text);
          retry = true;
          break;
        case HTTPFault::BadRequest:
        case HTTPFault::DialRefused:
        case HTTPFault::Redirect:
          return fail(MessagesFault::Other, f.text);
      }
    } else if (ans->body.size() > kMaxAnswer) {
      return fail(MessagesFault::Other, "the answer is too large");
    } else if (ans->status >= 200 && ans->status <= 299) {
      auto r = parseMessagesAnswer(ans->body);
      if (!r) return fail(MessagesFault::Other, "unreadable answer");
      return std::move(*r);
    } else {
      last = fail(MessagesFault::Status, "status " + std::to_string(ans->status), ans->status, errorType(ans->body));
      retry = retriedStatus(ans->status);
      asked = askedWait(*ans);
    }
    if (!retry || attempt >= maxRetries_ || attempt >= static_cast<int>(std::size(kRetryWaits))) return last;
    milliseconds wait = std::chrono::duration_cast<milliseconds>(kRetryWaits[attempt]);
    if (asked && *asked < wait) wait = *asked;
    const bool waited = seams.retryWait ? seams.retryWait(ctx, wait) : !ctx->waitFor(wait);
    if (!waited || ctx->done()) return ended();
  }
}

}  // namespace mossgate::aicu
