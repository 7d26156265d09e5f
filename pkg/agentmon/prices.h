// Token prices and the daily cost summary of the coding agents' usage.
//
// Costs are estimates at the providers' API prices in US dollars per million tokens,
// from the built-in table (prices_data.h) or from the owner's own prices, which win over
// every built-in row they match. Summarize turns the usage buckets into today's cost,
// one row per day, agent, project and model for the last seven days, and a total per
// day. Pure functions: thread-safe, never throw.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "pkg/agentmon/state.h"
#include "pkg/base/json.h"
#include "pkg/base/timefmt.h"

namespace date {
class time_zone;
}

namespace mossgate::agentmon {

// Prices per million tokens. A cache price of 0 stands for one derived from In (Lookup
// fills them in).
struct Price {
  double In = 0;        // "in"
  double Out = 0;       // "out"
  double CacheRd = 0;   // "cache_read", omitted when 0
  double CacheW5m = 0;  // "cache_write_5m", omitted when 0
  double CacheW1h = 0;  // "cache_write_1h", omitted when 0
};
base::Json toJSON(const Price& p);

// Owner's prices by model name (names are normalized before matching).
using OwnerPrices = std::map<std::string, Price>;

// A model name as the buckets and the table hold it: trimmed, lower case, and without
// the provider prefixes "anthropic.", "us.anthropic.", "openai/", "anthropic/",
// "models/", "google/", each tested once in this order.
std::string NormModel(std::string_view model);

// A found price: the prefix that matched, the price with derived cache prices filled in,
// and the long-context multiplier (0: none; always 0 for an owner's price).
struct PriceMatch {
  std::string Prefix;
  Price P;
  double LongMult = 0;
};
// The price of a model: the longest matching owner's name, else the longest matching
// built-in prefix. A prefix matches when the normalized name begins with it and ends
// there or goes on with "-", ":", "@" or "[".
std::optional<PriceMatch> Lookup(std::string_view model, const OwnerPrices& owner);

struct Row {
  std::string Day, Agent, Project, Model;
  std::int64_t In = 0, Out = 0, CacheRd = 0;
  std::int64_t CacheWr = 0;  // both cache writes
  double USD = 0;            // rounded to 4 decimals
  bool Priced = true;        // every bucket of the row had a price
};
struct DayTotal {
  std::string Day;
  double USD = 0;
};

// The most rows a summary keeps.
inline constexpr std::size_t kMaxRows = 200;

struct Summary {
  std::string Day;        // today, in the summary's zone
  double TodayUSD = 0;
  bool Unknown = false;   // some of today's usage has no price
  std::vector<Row> Rows;  // newest day first, then higher cost, then agent+project+model
  std::vector<DayTotal> ByDay;  // newest day first
  std::string PriceTable;       // the built-in table's date
  bool Estimate = true;
  bool Gemini = false;
};
// {"day", "today_usd", "unknown" (omitted when false), "rows", "totals_by_day",
// "price_table", "estimate", "gemini" (omitted when false)}; empty lists are [].
base::Json toJSON(const Summary& s);

// The summary of the seven days up to the day of now in zone (null: the local zone;
// UTC when no local zone can be found).
Summary Summarize(const State& st, base::SysTime now, const date::time_zone* zone,
                  const OwnerPrices& owner);

// The "YYYY-MM-DD" text of a day.
std::string DayText(date::local_days d);

// The "YYYY-MM-DD" day of t in zone (null: the local zone, else UTC).
std::string DayOf(base::SysTime t, const date::time_zone* zone);

}  // namespace mossgate::agentmon
