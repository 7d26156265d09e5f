#include "pkg/termhost/attn/report.h"

#include "pkg/base/timefmt.h"

namespace mossgate::termhost {

namespace {

const std::string* str(const AttnReportItem& it, std::string_view key) {
  return it.is_object() ? base::stringMember(it, key) : nullptr;
}

// An item that newly needs the owner: a fresh attention id of a hook or host item that
// nobody watches, waiting, done or failed.
bool alerts(const AttnReportItem& it, const std::set<std::string>& seen) {
  const std::string* id = str(it, "attn");
  if (!id || id->empty() || seen.contains(*id)) return false;
  if (const base::Json* w = base::member(it, "watched"); w && w->is_boolean() && w->get<bool>()) return false;
  const std::string* src = str(it, "src");
  if (!src || (*src != "hook" && *src != "host")) return false;
  const std::string* st = str(it, "state");
  return st && (*st == "waiting" || *st == "done" || *st == "error");
}

}  // namespace

attnReporter::attnReporter(AttnReporterConfig cfg) : cfg_(std::move(cfg)) {
  if (cfg_.MinGap.count() <= 0) cfg_.MinGap = kAttnMinGap;
  if (cfg_.Heartbeat.count() <= 0) cfg_.Heartbeat = kAttnHeartbeat;
  if (cfg_.Retry.count() <= 0) cfg_.Retry = kAttnRetry;
}

std::function<bool()> attnPushRoute(std::shared_ptr<attnState> st, std::shared_ptr<attnSink> sink,
                                    std::function<std::optional<AttnKeyInfo>()> key) {
  return [st = std::move(st), sink = std::move(sink), key = std::move(key)] {
    if (!st || !st->enabled.load() || !sink || !key) return false;
    return sink->AttnAllowed() && key().has_value();
  };
}

void attnReporter::wake() {
  {
    std::lock_guard lk(wakeMu_);
    woken_ = true;
  }
  wakeCv_.notify_one();
}

std::uint64_t attnReporter::sent() {
  std::lock_guard lk(mu_);
  return sent_;
}

void attnReporter::run(const base::ContextPtr& ctx) {
  auto reg = ctx->onDone([this] { wakeCv_.notify_all(); });
  std::chrono::nanoseconds wait{0};
  for (;;) {
    const auto d = wait.count() > 0 ? wait : cfg_.Heartbeat;
    {
      std::unique_lock lk(wakeMu_);
      wakeCv_.wait_for(lk, d, [&] { return woken_ || ctx->done(); });
      if (ctx->done()) return;
      woken_ = false;
    }
    wait = once(ctx, cfg_.Now ? cfg_.Now() : std::chrono::system_clock::now());
  }
}

std::chrono::nanoseconds attnReporter::once(const base::ContextPtr& ctx, base::SysTime now) {
  std::lock_guard lk(mu_);
  if (!cfg_.Sink->AttnAllowed()) {
    lastBody_.clear();
    return std::chrono::nanoseconds(0);
  }
  if (lastSent_ && now >= *lastSent_ && now - *lastSent_ < cfg_.MinGap) return cfg_.MinGap - (now - *lastSent_);
  const bool heartbeatDue = !lastSent_ || now - *lastSent_ >= cfg_.Heartbeat || now < *lastSent_;

  if (cfg_.Local && cfg_.Local->enabled.load()) {
    std::vector<AttnReportItem> items = cfg_.Snapshot ? cfg_.Snapshot() : std::vector<AttnReportItem>{};
    const std::string body = base::marshalJSON(base::Json(items.empty() ? base::Json::array() : base::Json(items)));
    if (body == lastBody_ && (items.empty() || !heartbeatDue)) return std::chrono::nanoseconds(0);
    bool alert = false;
    std::set<std::string> seen;
    for (const auto& it : items) {
      if (alerts(it, seen_)) alert = true;
      if (const std::string* id = str(it, "attn"); id && !id->empty()) seen.insert(*id);
    }
    auto sealed = cfg_.Seal->Seal(cfg_.Device, items, base::unixMillis(now));
    if (!sealed) return cfg_.Retry;
    if (!sendItems(ctx, sealed->Text, alert, items)) return cfg_.Retry;
    seen_ = std::move(seen);
    lastBody_ = body;
    lastSent_ = now;
    ++sent_;
    return std::chrono::nanoseconds(0);
  }

  seen_.clear();
  if (lastBody_ == kAttnLocalOffMark && !heartbeatDue) return std::chrono::nanoseconds(0);
  auto sealed = cfg_.Seal->SealLocalOff(cfg_.Device, base::unixMillis(now));
  if (!sealed) return cfg_.Retry;
  if (!cfg_.Sink->ReportAttn(ctx, sealed->Text, false)) return cfg_.Retry;
  lastBody_ = std::string(kAttnLocalOffMark);
  lastSent_ = now;
  ++sent_;
  return std::chrono::nanoseconds(0);
}

std::expected<void, std::string> attnReporter::sendItems(const base::ContextPtr& ctx, const std::string& sealed,
                                                         bool alert, const std::vector<AttnReportItem>& items) {
  if (cfg_.ShareCounts && cfg_.ShareCounts() && cfg_.Sink->HasLive()) {
    std::optional<AttnLiveCounts> counts;
    if (cfg_.Sink->CountsWanted()) counts = attnCountsFor(items);
    return cfg_.Sink->ReportAttnLive(ctx, sealed, alert, counts);
  }
  return cfg_.Sink->ReportAttn(ctx, sealed, alert);
}

}  // namespace mossgate::termhost
