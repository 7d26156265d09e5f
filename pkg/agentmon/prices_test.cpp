#include "pkg/agentmon/prices.h"

#include <date/tz.h>
#include <gtest/gtest.h>

#include <set>

#include "pkg/agentmon/prices_data.h"

namespace mossgate::agentmon {
namespace {

TEST(NormModel, PrefixesOnceInOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {"US.Anthropic.Claude-Opus-4-1", "claude-opus-4-1"},
      {"  anthropic.claude-haiku-4-5\t", "claude-haiku-4-5"},
      {"openai/gpt-5", "gpt-5"},
      {"anthropic/claude-sonnet-4", "claude-sonnet-4"},
      {"models/gemini-2.5-pro", "gemini-2.5-pro"},
      {"google/gemini-3-pro", "gemini-3-pro"},
      {"google/models/x", "models/x"},  // "models/" was tested before "google/"
      {"anthropic.anthropic.x", "anthropic.x"},  // each prefix once
      {"openai/anthropic/models/google/x", "x"},
      {"gpt-5.1-codex", "gpt-5.1-codex"},
      {"", ""},
  };
  for (auto [in, want] : cases) EXPECT_EQ(NormModel(in), want) << in;
}

TEST(PriceTable, RowsAreNormalizedAndDistinct) {
  EXPECT_EQ(kBuiltinPrices.size(), 48u);
  EXPECT_EQ(kPriceTableDate, "2026-11-26");
  std::set<std::string_view> seen;
  for (const auto& row : kBuiltinPrices) {
    EXPECT_EQ(NormModel(row.Prefix), row.Prefix);
    EXPECT_TRUE(seen.insert(row.Prefix).second) << row.Prefix;
    auto m = Lookup(row.Prefix, {});  // every row is reachable by its own name
    ASSERT_TRUE(m) << row.Prefix;
    EXPECT_EQ(m->Prefix, row.Prefix);
  }
}

TEST(Lookup, LongestPrefixAtABoundary) {
  struct Case {
    const char* model;
    const char* prefix;  // nullptr: no price
    double in, out;
  } cases[] = {
      {"claude-opus-4-1-20250805", "claude-opus-4-1", 15, 75},
      {"claude-opus-4-20250514", "claude-opus-4", 15, 75},
      {"claude-opus-4@latest", "claude-opus-4", 15, 75},
      {"claude-opus-4:thinking", "claude-opus-4", 15, 75},
      {"claude-sonnet-4[1m]", "claude-sonnet-4", 3, 15},
      {"claude-opus-40", nullptr, 0, 0},
      {"gpt-5.1-codex-max", "gpt-5.1-codex", 1.25, 10},
      {"gpt-5.1-codex-mini-2", "gpt-5.1-codex-mini", 0.25, 2},
      {"gpt-50", nullptr, 0, 0},
      {"gpt-5", "gpt-5", 1.25, 10},
      {"GPT-5-Mini", "gpt-5-mini", 0.25, 2},
      {"openai/o3", "o3", 2, 8},
      {"o3.5", nullptr, 0, 0},
      {"models/gemini-2.5-flash-lite-001", "gemini-2.5-flash-lite", 0.1, 0.4},
      {"", nullptr, 0, 0},
  };
  for (const auto& c : cases) {
    auto m = Lookup(c.model, {});
    ASSERT_EQ(m.has_value(), c.prefix != nullptr) << c.model;
    if (!m) continue;
    EXPECT_EQ(m->Prefix, c.prefix) << c.model;
    EXPECT_EQ(m->P.In, c.in) << c.model;
    EXPECT_EQ(m->P.Out, c.out) << c.model;
  }
}

TEST(Lookup, DerivedCachePricesAndMultiplier) {
  auto opus = Lookup("claude-opus-4-1", {});
  ASSERT_TRUE(opus);
  EXPECT_DOUBLE_EQ(opus->P.CacheRd, 1.5);
  EXPECT_DOUBLE_EQ(opus->P.CacheW5m, 18.75);
  EXPECT_DOUBLE_EQ(opus->P.CacheW1h, 30);
  EXPECT_EQ(opus->LongMult, 0);
  // Given cache prices stay; the ones left at 0 are derived.
  auto fable = Lookup("claude-fable-5-2", {});
  ASSERT_TRUE(fable);
  EXPECT_EQ(fable->P.CacheRd, 0.2);
  EXPECT_EQ(fable->P.CacheW5m, 10);
  EXPECT_EQ(fable->P.CacheW1h, 16);
  auto sonnet55 = Lookup("claude-sonnet-5-5", {});
  ASSERT_TRUE(sonnet55);
  EXPECT_EQ(sonnet55->P.CacheRd, 0.1);
  EXPECT_DOUBLE_EQ(sonnet55->P.CacheW5m, 2.5);
  auto haiku = Lookup("claude-haiku-5-5-20261001", {});
  ASSERT_TRUE(haiku);
  EXPECT_EQ(haiku->LongMult, 5);
}

TEST(Lookup, OwnerPricesWin) {
  const OwnerPrices owner{{"claude-opus-4", Price{.In = 3, .Out = 15}},
                          {"Anthropic/My-Model", Price{.In = 1, .Out = 2, .CacheRd = 0.5}},
                          {"my-model-large", Price{.In = 7, .Out = 9}}};
  // A matching owner's price wins over every built-in row, even a longer one.
  auto m = Lookup("claude-opus-4-1-20250805", owner);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Prefix, "claude-opus-4");
  EXPECT_EQ(m->P.In, 3);
  EXPECT_EQ(m->P.Out, 15);
  EXPECT_DOUBLE_EQ(m->P.CacheRd, 0.3);
  EXPECT_DOUBLE_EQ(m->P.CacheW1h, 6);
  // Owner names are normalized; the longest owner's name wins; the multiplier is 0.
  m = Lookup("my-model@v2", owner);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Prefix, "my-model");
  EXPECT_EQ(m->P.CacheRd, 0.5);
  m = Lookup("my-model-large-1", owner);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Prefix, "my-model-large");
  m = Lookup("claude-haiku-5-5", OwnerPrices{{"claude-haiku", Price{.In = 1, .Out = 1}}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->LongMult, 0);
  // Without a matching owner's name the built-in table answers.
  m = Lookup("gpt-5", owner);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Prefix, "gpt-5");
  // An empty owner's name matches nothing.
  EXPECT_FALSE(Lookup("gpt-50", OwnerPrices{{"", Price{.In = 1}}}));
}

// A fixture of usage buckets summarized at a fixed time in a named zone.
class SummarizeTest : public ::testing::Test {
 protected:
  // 2026-11-27 03:00 UTC: still 2026-11-26 in New York.
  const base::SysTime now = base::SysTime(std::chrono::seconds(1795748400));
  const date::time_zone* ny = date::locate_zone("America/New_York");
  State st;

  Bucket& add(const std::string& day, const std::string& model, Tokens t = {},
              const std::string& agent = "claude", const std::string& project = "proj") {
    Bucket b;
    static_cast<Tokens&>(b) = t;
    b.Day = day;
    b.Agent = agent;
    b.Project = project;
    b.Model = model;
    const std::string key = day + "|" + agent + "|" + project + "|" + model + "|" +
                            (t.Long ? "L" : "") + (t.Fast ? "F" : "");
    return st.Buckets[key] = b;
  }
  Summary sum(const OwnerPrices& owner = {}) { return Summarize(st, now, ny, owner); }
};

TEST_F(SummarizeTest, TokenCosts) {
  struct Case {
    const char* name;
    const char* model;
    Tokens t;
    double usd;
  } cases[] = {
      {"input", "claude-sonnet-4", {.In = 1000000}, 3},
      {"output", "claude-sonnet-4", {.Out = 1000000}, 15},
      {"cache read", "claude-sonnet-4", {.CacheRd = 1000000}, 0.3},
      {"5-minute write", "claude-sonnet-4", {.CacheW5 = 1000000}, 3.75},
      {"1-hour write", "claude-sonnet-4", {.CacheW1 = 1000000}, 6},
      {"long context", "claude-haiku-5-5", {.In = 1000000, .Out = 1000000, .Long = true}, 3},
      {"not long", "claude-haiku-5-5", {.In = 1000000, .Out = 1000000}, 0.6},
      {"fast", "claude-haiku-5-5", {.In = 1000000, .Out = 1000000, .Fast = true}, 1.2},
      {"long and fast", "claude-haiku-5-5", {.In = 1000000, .Long = true, .Fast = true}, 1},
      {"long without multiplier", "claude-sonnet-4", {.In = 1000000, .Long = true}, 3},
      {"rounded up", "claude-sonnet-4", {.In = 60}, 0.0002},       // 0.00018
      {"rounded down", "claude-sonnet-4", {.In = 40}, 0.0001},     // 0.00012
      {"below the last decimal", "claude-sonnet-4", {.In = 16}, 0},  // 0.000048
      {"negative counts", "claude-sonnet-4", {.In = -1000000}, 0},
  };
  for (const auto& c : cases) {
    st.Buckets.clear();
    add("2026-11-26", c.model, c.t);
    Summary s = sum();
    ASSERT_EQ(s.Rows.size(), 1u) << c.name;
    EXPECT_DOUBLE_EQ(s.Rows[0].USD, c.usd) << c.name;
    EXPECT_DOUBLE_EQ(s.TodayUSD, c.usd) << c.name;
    ASSERT_EQ(s.ByDay.size(), 1u);
    EXPECT_DOUBLE_EQ(s.ByDay[0].USD, c.usd) << c.name;
    EXPECT_TRUE(s.Rows[0].Priced);
    EXPECT_FALSE(s.Unknown);
  }
}

TEST_F(SummarizeTest, RowsMergeFlagsAndUnpricedUsage) {
  add("2026-11-26", "claude-sonnet-4", {.In = 1000000, .CacheW5 = 10, .CacheW1 = 5});
  add("2026-11-26", "claude-sonnet-4", {.In = 1000000, .CacheRd = 7, .Long = true});
  add("2026-11-26", "claude-sonnet-4", {.Out = 1, .Fast = true});
  add("2026-11-26", "gpt-50", {.In = 500}, "codex");
  add("2026-11-25", "mystery", {.In = 1});
  Summary s = sum();
  EXPECT_EQ(s.Day, "2026-11-26");
  ASSERT_EQ(s.Rows.size(), 3u);
  const Row& r = s.Rows[0];
  EXPECT_EQ(r.Model, "claude-sonnet-4");
  EXPECT_EQ(r.In, 2000000);
  EXPECT_EQ(r.Out, 1);
  EXPECT_EQ(r.CacheRd, 7);
  EXPECT_EQ(r.CacheWr, 15);
  EXPECT_TRUE(r.Priced);
  EXPECT_EQ(s.Rows[1].Model, "gpt-50");
  EXPECT_FALSE(s.Rows[1].Priced);
  EXPECT_EQ(s.Rows[1].USD, 0);
  EXPECT_TRUE(s.Unknown);  // today's usage without a price
  EXPECT_EQ(s.Rows[2].Day, "2026-11-25");
  // A day with only unpriced usage still has its total.
  ASSERT_EQ(s.ByDay.size(), 2u);
  EXPECT_EQ(s.ByDay[1].Day, "2026-11-25");
  EXPECT_EQ(s.ByDay[1].USD, 0);

  // Unpriced usage of an earlier day does not mark today.
  st.Buckets.clear();
  add("2026-11-25", "mystery", {.In = 1});
  EXPECT_FALSE(sum().Unknown);
}

TEST_F(SummarizeTest, SevenDayWindowInTheZone) {
  add("2026-11-27", "gpt-5", {.In = 1000000});  // tomorrow in New York
  add("2026-11-26", "gpt-5", {.In = 1000000});
  add("2026-11-20", "gpt-5", {.In = 2000000});  // six days before today
  add("2026-11-19", "gpt-5", {.In = 4000000});  // seven days before: gone
  add("2026-11-18", "gpt-5", {.In = 8000000});  // eight days old: gone
  Summary s = sum();
  ASSERT_EQ(s.ByDay.size(), 2u);
  EXPECT_EQ(s.ByDay[0].Day, "2026-11-26");
  EXPECT_EQ(s.ByDay[1].Day, "2026-11-20");
  EXPECT_EQ(s.ByDay[1].USD, 2.5);
  EXPECT_EQ(s.TodayUSD, 1.25);
  ASSERT_EQ(s.Rows.size(), 2u);

  // In Tokyo the same instant is already 2026-11-27: that day counts, 2026-11-20 is
  // seven days old there.
  Summary tokyo = Summarize(st, now, date::locate_zone("Asia/Tokyo"), {});
  EXPECT_EQ(tokyo.Day, "2026-11-27");
  ASSERT_EQ(tokyo.ByDay.size(), 2u);
  EXPECT_EQ(tokyo.ByDay[0].Day, "2026-11-27");
  EXPECT_EQ(tokyo.ByDay[1].Day, "2026-11-26");
  EXPECT_EQ(DayOf(now, date::locate_zone("UTC")), "2026-11-27");
}

TEST_F(SummarizeTest, SortOrderAndRowCap) {
  // 250 rows over five days, costs rising with the project number.
  for (int d = 0; d < 5; ++d)
    for (int p = 0; p < 50; ++p) {
      char day[16], proj[16];
      std::snprintf(day, sizeof day, "2026-11-%02d", 22 + d);
      std::snprintf(proj, sizeof proj, "p%02d", p);
      add(day, "gpt-5", {.In = 1000 * (p + 1)}, "codex", proj);
    }
  Summary s = sum();
  ASSERT_EQ(s.Rows.size(), 200u);
  EXPECT_EQ(s.Rows.front().Day, "2026-11-26");
  EXPECT_EQ(s.Rows.front().Project, "p49");  // most expensive first
  // The oldest day's 50 rows are the ones left out; its total stays.
  EXPECT_EQ(s.Rows.back().Day, "2026-11-23");
  EXPECT_EQ(s.Rows.back().Project, "p00");
  EXPECT_EQ(s.ByDay.size(), 5u);
  for (std::size_t i = 1; i < s.Rows.size(); ++i) {
    const Row& a = s.Rows[i - 1];
    const Row& b = s.Rows[i];
    EXPECT_TRUE(a.Day > b.Day || (a.Day == b.Day && a.USD >= b.USD)) << i;
  }

  // Equal costs: agent + project + model ascending, joined without separators.
  st.Buckets.clear();
  add("2026-11-26", "m-b", {}, "claude", "x");
  add("2026-11-26", "m-a", {}, "claude", "x");
  add("2026-11-26", "m", {}, "claude", "xa");  // "claudexam" sorts before "claudexm-a"
  add("2026-11-26", "m", {}, "codex", "");
  s = sum();
  ASSERT_EQ(s.Rows.size(), 4u);
  EXPECT_EQ(s.Rows[0].Project, "xa");
  EXPECT_EQ(s.Rows[1].Model, "m-a");
  EXPECT_EQ(s.Rows[2].Model, "m-b");
  EXPECT_EQ(s.Rows[3].Agent, "codex");
}

TEST_F(SummarizeTest, JSONShape) {
  Summary empty = sum();
  EXPECT_EQ(base::marshalJSON(toJSON(empty)),
            R"({"day":"2026-11-26","today_usd":0,"rows":[],"totals_by_day":[],)"
            R"("price_table":"2026-11-26","estimate":true})");

  st.Gemini = true;
  add("2026-11-26", "gemini-2.5-pro", {.In = 1000000, .Out = 100, .CacheRd = 2, .CacheW5 = 3},
      "gemini", "");
  add("2026-11-26", "unknown-model", {.In = 1}, "gemini", "");
  EXPECT_EQ(base::marshalJSON(toJSON(sum())),
            R"({"day":"2026-11-26","today_usd":1.251,"unknown":true,"rows":[)"
            R"({"day":"2026-11-26","agent":"gemini","project":"","model":"gemini-2.5-pro",)"
            R"("in":1000000,"out":100,"cache_read":2,"cache_write":3,"usd":1.251,"priced":true},)"
            R"({"day":"2026-11-26","agent":"gemini","project":"","model":"unknown-model",)"
            R"("in":1,"out":0,"cache_read":0,"cache_write":0,"usd":0,"priced":false}],)"
            R"("totals_by_day":[{"day":"2026-11-26","usd":1.251}],)"
            R"("price_table":"2026-11-26","estimate":true,"gemini":true})");

  EXPECT_EQ(base::marshalJSON(toJSON(Price{.In = 3, .Out = 15})), R"({"in":3,"out":15})");
  EXPECT_EQ(base::marshalJSON(toJSON(Price{.In = 0.1, .Out = 0.5, .CacheRd = 0.01, .CacheW5m = 0.125,
                                           .CacheW1h = 0.2})),
            R"({"in":0.1,"out":0.5,"cache_read":0.01,"cache_write_5m":0.125,"cache_write_1h":0.2})");
}

TEST_F(SummarizeTest, LocalZoneWhenNoneGiven) {
  Summary s = Summarize(st, now, nullptr, {});
  EXPECT_EQ(s.Day, DayOf(now, nullptr));
  EXPECT_EQ(s.Day.size(), 10u);
}

}  // namespace
}  // namespace mossgate::agentmon
