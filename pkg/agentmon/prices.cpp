#include "pkg/agentmon/prices.h"

#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>

#include "pkg/agentmon/prices_data.h"
#include "pkg/base/strings.h"

namespace mossgate::agentmon {
namespace {

// prefix matches name: name begins with it and ends there or goes on with a boundary.
bool prefixMatches(std::string_view name, std::string_view prefix) {
  if (prefix.empty() || !name.starts_with(prefix)) return false;
  if (name.size() == prefix.size()) return true;
  const char next = name[prefix.size()];
  return next == '-' || next == ':' || next == '@' || next == '[';
}

// Negative values become 0, any other value is rounded half up to 4 decimals.
double round4(double x) {
  if (!(x >= 0)) return 0;  // also NaN
  return std::floor(x * 10000 + 0.5) / 10000;
}

// The local day of t in zone; the local zone when zone is null, UTC when there is none.
date::local_days localDay(base::SysTime t, const date::time_zone* zone) {
  if (!zone) {
    try {
      zone = date::current_zone();
    } catch (...) {
      zone = nullptr;
    }
  }
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  if (!zone) return date::local_days{std::chrono::floor<date::days>(secs).time_since_epoch()};
  try {
    return std::chrono::floor<date::days>(zone->to_local(secs));
  } catch (...) {
    return date::local_days{std::chrono::floor<date::days>(secs).time_since_epoch()};
  }
}

}  // namespace

std::string DayText(date::local_days d) {
  const date::year_month_day ymd{d};
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
  return buf;
}


base::Json toJSON(const Price& p) {
  base::Json o = base::Json::object();
  o["in"] = p.In;
  o["out"] = p.Out;
  if (p.CacheRd != 0) o["cache_read"] = p.CacheRd;
  if (p.CacheW5m != 0) o["cache_write_5m"] = p.CacheW5m;
  if (p.CacheW1h != 0) o["cache_write_1h"] = p.CacheW1h;
  return o;
}

std::string NormModel(std::string_view model) {
  std::string s = base::lowerASCII(base::trimSpace(model));
  for (std::string_view prefix :
       {"anthropic.", "us.anthropic.", "openai/", "anthropic/", "models/", "google/"}) {
    if (s.starts_with(prefix)) s.erase(0, prefix.size());
  }
  return s;
}

std::optional<PriceMatch> Lookup(std::string_view model, const OwnerPrices& owner) {
  const std::string name = NormModel(model);
  std::optional<PriceMatch> best;
  for (const auto& [ownerName, price] : owner) {
    std::string prefix = NormModel(ownerName);
    if (!prefixMatches(name, prefix)) continue;
    if (!best || prefix.size() > best->Prefix.size())
      best = PriceMatch{.Prefix = std::move(prefix), .P = price, .LongMult = 0};
  }
  if (!best) {
    for (const BuiltinPrice& row : kBuiltinPrices) {
      if (!prefixMatches(name, row.Prefix)) continue;
      if (!best || row.Prefix.size() > best->Prefix.size())
        best = PriceMatch{.Prefix = std::string(row.Prefix), .P = row.P, .LongMult = row.LongMult};
    }
  }
  if (!best) return std::nullopt;
  Price& p = best->P;
  if (p.CacheRd == 0) p.CacheRd = 0.1 * p.In;
  if (p.CacheW5m == 0) p.CacheW5m = 1.25 * p.In;
  if (p.CacheW1h == 0) p.CacheW1h = 2 * p.In;
  return best;
}

std::string DayOf(base::SysTime t, const date::time_zone* zone) {
  return DayText(localDay(t, zone));
}

Summary Summarize(const State& st, base::SysTime now, const date::time_zone* zone,
                  const OwnerPrices& owner) {
  const date::local_days today = localDay(now, zone);
  const std::string todayText = DayText(today);
  const std::string firstDay = DayText(today - date::days{6});

  Summary s;
  s.Day = todayText;
  s.Gemini = st.Gemini;
  s.PriceTable = std::string(kPriceTableDate);
  s.Estimate = true;

  // Rows by day, agent, project and model (each part length-prefixed in the key, so no
  // two rows share one).
  std::unordered_map<std::string, std::size_t> rowIndex;
  std::vector<Row> rows;
  std::map<std::string, double, std::greater<>> byDay;
  std::unordered_map<std::string, std::optional<PriceMatch>> prices;  // by model

  for (const auto& [key, b] : st.Buckets) {
    if (b.Day < firstDay || b.Day > todayText) continue;
    auto found = prices.find(b.Model);
    if (found == prices.end()) found = prices.emplace(b.Model, Lookup(b.Model, owner)).first;
    const std::optional<PriceMatch>& m = found->second;

    double cost = 0;
    if (m) {
      cost = (static_cast<double>(b.In) * m->P.In + static_cast<double>(b.Out) * m->P.Out +
              static_cast<double>(b.CacheRd) * m->P.CacheRd +
              static_cast<double>(b.CacheW5) * m->P.CacheW5m +
              static_cast<double>(b.CacheW1) * m->P.CacheW1h) /
             1000000;
      if (b.Long && m->LongMult > 0) cost *= m->LongMult;
      if (b.Fast) cost *= 2;
    }

    std::string rowKey;
    rowKey.reserve(b.Day.size() + b.Agent.size() + b.Project.size() + b.Model.size() + 16);
    for (const std::string* part : {&b.Day, &b.Agent, &b.Project, &b.Model})
      rowKey.append(std::to_string(part->size())).append(":").append(*part);
    auto [ri, fresh] = rowIndex.try_emplace(std::move(rowKey), rows.size());
    if (fresh) rows.push_back(Row{.Day = b.Day, .Agent = b.Agent, .Project = b.Project, .Model = b.Model});
    Row& r = rows[ri->second];
    r.In += b.In;
    r.Out += b.Out;
    r.CacheRd += b.CacheRd;
    r.CacheWr += b.CacheW5 + b.CacheW1;
    r.USD += cost;
    r.Priced = r.Priced && m.has_value();

    byDay[b.Day] += cost;
    if (b.Day == todayText) {
      s.TodayUSD += cost;
      if (!m) s.Unknown = true;
    }
  }

  s.TodayUSD = round4(s.TodayUSD);
  for (Row& r : rows) r.USD = round4(r.USD);

  // Newer day first, then higher cost, then agent + project + model ascending. The row
  // order before sorting follows the usage file's sorted bucket keys, so ties beyond
  // these (equal joined texts) still come out the same every time.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i)
    order.emplace_back(rows[i].Agent + rows[i].Project + rows[i].Model, i);
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    const Row& x = rows[a.second];
    const Row& y = rows[b.second];
    if (x.Day != y.Day) return x.Day > y.Day;
    if (x.USD != y.USD) return x.USD > y.USD;
    return a.first < b.first;
  });
  const std::size_t keep = std::min(order.size(), kMaxRows);
  s.Rows.reserve(keep);
  for (std::size_t i = 0; i < keep; ++i) s.Rows.push_back(std::move(rows[order[i].second]));

  s.ByDay.reserve(byDay.size());
  for (const auto& [day, usd] : byDay) s.ByDay.push_back(DayTotal{.Day = day, .USD = round4(usd)});
  return s;
}

base::Json toJSON(const Summary& s) {
  base::Json o = base::Json::object();
  o["day"] = s.Day;
  o["today_usd"] = s.TodayUSD;
  base::putTrue(o, "unknown", s.Unknown);
  base::Json rows = base::Json::array();
  for (const Row& r : s.Rows) {
    base::Json j = base::Json::object();
    j["day"] = r.Day;
    j["agent"] = r.Agent;
    j["project"] = r.Project;
    j["model"] = r.Model;
    j["in"] = r.In;
    j["out"] = r.Out;
    j["cache_read"] = r.CacheRd;
    j["cache_write"] = r.CacheWr;
    j["usd"] = r.USD;
    j["priced"] = r.Priced;
    rows.push_back(std::move(j));
  }
  o["rows"] = std::move(rows);
  base::Json days = base::Json::array();
  for (const DayTotal& d : s.ByDay) {
    base::Json j = base::Json::object();
    j["day"] = d.Day;
    j["usd"] = d.USD;
    days.push_back(std::move(j));
  }
  o["totals_by_day"] = std::move(days);
  o["price_table"] = s.PriceTable;
  o["estimate"] = s.Estimate;
  base::putTrue(o, "gemini", s.Gemini);
  return o;
}

}  // namespace mossgate::agentmon
