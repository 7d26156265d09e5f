#include "pkg/aiassist/ask.h"

#include <chrono>
#include <utility>
#include <vector>

#include "pkg/aicu/anthropic_client.h"
#include "pkg/aicu/providers.h"
#include "pkg/aicu/textcall.h"
#include "pkg/base/json.h"

namespace mossgate::aiassist {

namespace {

AskResult failed(std::string_view err) { return AskResult{std::nullopt, std::string(err)}; }

std::int64_t tokenLimit(std::int64_t n) { return n < 1 ? kDefaultMaxTokens : n; }

// The effort the "anthropic" path sends: only "low" and "high" pass; every other word,
// "xhigh" and "max" included, asks for "medium".
std::string effortWord(std::string_view effort) {
  if (effort == "low" || effort == "high") return std::string(effort);
  return "medium";
}

std::string anthropicFailure(const aicu::MessagesError& e) {
  if (e.Fault != aicu::MessagesFault::Status) return std::string(kErrUnreachable);
  if (e.Status == 401 || e.Status == 403) return std::string(kErrBadKey);
  if (e.Status == 404) return std::string(kErrNotFound);
  if (e.Status == 429) return std::string(kErrLimit);
  return std::string(kErrProviderPrefix) + std::string(aicu::StatusText(e.Status));
}

std::string otherFailure(const aicu::ModelError& e) {
  constexpr std::string_view kAnswered = "the provider answered ";
  if (e.Result == "bad_key") return std::string(kErrBadKey);
  if (e.Detail.find("Too Many Requests") != std::string::npos) return std::string(kErrLimit);
  if (e.Detail.find("Not Found") != std::string::npos) return std::string(kErrNotFound);
  if (e.Detail.starts_with("the provider answered"))
    return std::string(kErrProviderPrefix) +
           (e.Detail.starts_with(kAnswered) ? e.Detail.substr(kAnswered.size()) : std::string());
  if (e.Detail == aicu::kPrivateBaseURL) return std::string(kErrPrivate);
  return std::string(kErrUnreachable);
}

}  // namespace

AskResult askOther(const base::ContextPtr& ctx, std::string_view key, const Request& req, const aicu::Settings& s,
                   const std::shared_ptr<aicu::HTTPClient>& start) {
  const auto row = aicu::ProviderByID(s.Provider);
  if (!row) return failed(aicu::kBadProvider);
  if (key.empty() ? aicu::KeyNeeded(*row) : !aicu::KeyFormatOK(key)) return failed(kErrNoKey);
  auto r = aicu::TextCall(ctx, key, req.System, req.User, tokenLimit(req.MaxTokens), s, start);
  if (!r) return failed(otherFailure(r.error()));
  AskResult out;
  out.Answer = aiassist::Answer{std::move(r->Text), std::move(r->Model), r->InTokens, r->OutTokens, 0, 0};
  if (r->Refused)
    out.Err = kErrDeclined;
  else if (r->Cut)
    out.Err = kErrCut;
  return out;
}

AskResult Ask(const base::ContextPtr& ctxIn, std::string_view key, const Request& req, const aicu::Settings& sIn,
              const std::shared_ptr<aicu::HTTPClient>& start) {
  const base::ContextPtr ctx = ctxIn ? ctxIn : base::Context::background();
  const aicu::Settings s = aicu::Effective(sIn);
  auto ep = aicu::ResolveEndpoint(s);
  if (!ep) return failed(ep.error() == aicu::kNoModel ? kErrBadModel : std::string_view(ep.error()));
  if (ep->Provider.Shape != "anthropic") return askOther(ctx, key, req, s, start);
  if (!aicu::KeyFormatOK(key)) return failed(kErrNoKey);

  std::string base = ep->BaseURL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  base += '/';
  const aicu::AnthropicClient client(std::string(key), std::move(base), 2, aicu::ModelHTTPClient(start, ep->Dial));

  using base::Json;
  const std::vector<aicu::RawText> messages{aicu::rawText(aicu::marshal(
      Json{{"role", "user"}, {"content", Json::array({Json{{"type", "text"}, {"text", req.User}}})}}))};
  aicu::MessagesParams p;
  p.Model = s.Model;
  p.MaxTokens = tokenLimit(req.MaxTokens);
  p.System = {aicu::SystemBlock{req.System, true}};
  p.Effort = effortWord(s.Effort);
  p.Messages = &messages;
  auto r = client.Create(ctx, p, std::chrono::duration_cast<std::chrono::milliseconds>(aicu::kAnthropicTextAttempt));
  if (!r) return failed(anthropicFailure(r.error()));

  AskResult out;
  aiassist::Answer a;
  a.Model = r->Model;
  a.InTokens = r->Usage.InputTokens;
  a.OutTokens = r->Usage.OutputTokens;
  a.CacheRead = r->Usage.CacheReadInputTokens;
  a.CacheCreated = r->Usage.CacheCreationInputTokens;
  if (r->StopReason == "refusal") {
    out.Answer = std::move(a);
    out.Err = kErrDeclined;
    return out;
  }
  for (const aicu::block& b : aicu::parseBlocks(r->Content))
    if (b.Type == "text") a.Text += b.Text;
  out.Answer = std::move(a);
  if (r->StopReason == "max_tokens") out.Err = kErrCut;
  return out;
}

}  // namespace mossgate::aiassist
