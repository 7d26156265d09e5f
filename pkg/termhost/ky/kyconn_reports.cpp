// The report calls of the Ky link: attention reports (with live counts), owner action
// results, boot hints and seat reports. Each checks its switch, connects, checks it
// again and sends one call with the host token.
#include <algorithm>

#include "pkg/termhost/ky/kyconn.h"
#include "pkg/termhost/ky/kyconn_reply.h"

namespace mossgate::termhost {

using namespace std::chrono_literals;
using kyreply::boolMember;
using kyreply::replyOK;

std::expected<base::Json, std::string> KySource::report(const base::ContextPtr& ctx,
                                                        const std::function<bool()>& allowed,
                                                        std::string_view offErr, std::string_view method,
                                                        base::Json params, std::string_view refusedErr) {
  if (allowed && !allowed()) return std::unexpected(std::string(offErr));
  auto creds = ensureOnline(ctx);
  if (!creds) return std::unexpected(creds.error().text);
  if (allowed && !allowed()) return std::unexpected(std::string(offErr));
  auto reply = call(ctx, method, creds->HostToken, std::move(params));
  if (!reply) return std::unexpected(reply.error());
  if (!replyOK(*reply)) return std::unexpected(std::string(refusedErr));
  return std::move(*reply);
}

std::expected<void, std::string> KySource::ReportAttn(const base::ContextPtr& ctx, std::string_view body, bool alert) {
  base::Json p = base::Json::object();
  p["ct"] = std::string(body);
  p["alert"] = alert;
  auto r = report(ctx, [this] { return attnOK_.load(); }, kErrAttnOff, "termAttnReport", std::move(p), kErrAttnRefused);
  if (!r) return std::unexpected(r.error());
  return {};
}

bool KySource::CountsWanted() const {
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(cfg_.Now().time_since_epoch()).count();
  return countsUntil_.load() > now;
}

std::expected<void, std::string> KySource::ReportAttnLive(const base::ContextPtr& ctx, std::string_view body,
                                                          bool alert, std::optional<LiveCounts> counts) {
  base::Json p = base::Json::object();
  p["ct"] = std::string(body);
  p["alert"] = alert;
  if (counts) p["live"] = base::Json{{"w", counts->W}, {"n", counts->N}, {"d", counts->D}};
  auto r = report(ctx, [this] { return attnOK_.load(); }, kErrAttnOff, "termAttnReport", std::move(p), kErrAttnRefused);
  if (!r) {
    if (r.error() == kErrAttnRefused || r.error() == kErrAttnOff) countsUntil_ = 0;
    return std::unexpected(r.error());
  }
  bool wanted = false;
  if (const base::Json* result = base::member(*r, "result"); result && result->is_object())
    wanted = boolMember(*result, "counts").value_or(false);
  countsUntil_ = wanted ? std::chrono::duration_cast<std::chrono::nanoseconds>((cfg_.Now() + 10min).time_since_epoch())
                              .count()
                        : 0;
  return {};
}

std::expected<void, std::string> KySource::SendAttnActionResult(const base::ContextPtr& ctx, std::string_view rid,
                                                                std::string_view result) {
  base::Json p = base::Json::object();
  p["rid"] = std::string(rid);
  p["r"] = std::string(result);
  auto r = report(ctx, nullptr, "", "termAttnActionResult", std::move(p), kErrAttnResultRefused);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> KySource::SendBootHint(const base::ContextPtr& ctx, bool on) {
  base::Json p = base::Json::object();
  p["on"] = on;
  auto r = report(ctx, [this] { return BootHintAllowed(); }, kErrBootOff, "termBootHint", std::move(p), kErrBootRefused);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> KySource::SendSeatReport(const base::ContextPtr& ctx, const SeatReport& rep) {
  if (!seatsOK_.load() || rep.Admin.empty()) return std::unexpected(std::string(kErrSeatOff));
  auto clamp = [](int n) { return std::clamp(n, 0, 99); };
  base::Json p = base::Json::object();
  p["admin"] = rep.Admin;
  p["seat"] = rep.Seat;
  if (rep.Agents) p["agents"] = clamp(*rep.Agents);
  if (rep.Sessions) p["sessions"] = clamp(*rep.Sessions);
  auto r = report(ctx, [this] { return seatsOK_.load(); }, kErrSeatOff, "termSeatReport", std::move(p), kErrSeatRefused);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace mossgate::termhost
