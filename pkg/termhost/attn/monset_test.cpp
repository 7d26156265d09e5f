#include "pkg/termhost/attn/monset.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/termhost/attn/settings.h"

namespace mossgate::termhost {
namespace {

AttnSettings parsed(const std::string& text) {
  auto s = parseAttnSettings(text);
  EXPECT_TRUE(s) << s.error();
  return s ? *s : AttnSettings{};
}

TEST(AttnMonSettings, MaxAgentsRangeIsTestedAsWrittenThenRounded) {
  struct Case {
    const char* raw;
    std::int64_t want;
  } cases[] = {
      {"65", 0},    {"0", 0},    {"64.4", 0}, {"true", 0}, {"\"3\"", 0}, {"-1", 0},
      {"2.5", 3},   {"2.4", 2},  {"1", 1},    {"64", 64},  {"1e1", 10}, {"null", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(parsed(std::string(R"({"max_agents":)") + c.raw + "}").MaxAgents, c.want);
  }
}

TEST(AttnMonSettings, FloorPressureAndLimit) {
  struct Case {
    const char* json;
    std::optional<std::int64_t> floorMB;
    std::uint64_t floorBytes;
    std::string level;
    double limit;
  } cases[] = {
      {R"({})", std::nullopt, 1ULL << 30, "high", 0},
      {R"({"mem_free_min_mb":0,"mem_alert_pressure":"off"})", 0, 0, "off", 0},
      {R"({"mem_free_min_mb":1048576.4,"mem_alert_pressure":"critical"})", std::nullopt, 1ULL << 30,
       "critical", 0},
      {R"({"mem_free_min_mb":512.5,"mem_alert_pressure":"HIGH","daily_cost_limit":0})", 513,
       513ULL * 1048576, "high", 0},
      {R"({"mem_free_min_mb":-0.4,"daily_cost_limit":100000})", std::nullopt, 1ULL << 30, "high", 100000},
      {R"({"daily_cost_limit":100000.01})", std::nullopt, 1ULL << 30, "high", 0},
      {R"({"daily_cost_limit":0.5,"mem_alert_pressure":7})", std::nullopt, 1ULL << 30, "high", 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    AttnMonSettings m = attnMonOf(parsed(c.json));
    EXPECT_EQ(m.MemFreeMinMB, c.floorMB);
    EXPECT_EQ(m.MemFreeMin(), c.floorBytes);
    EXPECT_EQ(m.AlertLevel(), c.level);
    EXPECT_EQ(m.DailyCostLimit, c.limit);
  }
}

TEST(AttnMonSettings, SwitchesNeedTheLiteralTrue) {
  AttnMonSettings m = attnMonOf(parsed(R"({"monitor":"true","usage":1})"));
  EXPECT_FALSE(m.Monitor);
  EXPECT_FALSE(m.Usage);
  m = attnMonOf(parsed(R"({"monitor":true,"usage":true})"));
  EXPECT_TRUE(m.Monitor);
  EXPECT_TRUE(m.Usage);
}

TEST(AttnMonSettings, PricesAreCheckedMemberByMember) {
  AttnMonSettings m = attnMonOf(parsed(
      R"({"prices":{"zero":{"in":0,"out":0},"big":{"in":10001},"neg":{"in":1,"cache_read":-1},)"
      R"("text":{"in":"1"},"arr":[1],"":{"in":1},"ok":{"in":3,"out":15,"cache_read":0.3},)"
      R"("outonly":{"out":10000},"edge":{"in":10000,"cache_write_1h":10000}}})"));
  EXPECT_EQ(m.Prices.size(), 3u);
  EXPECT_TRUE(m.Prices.contains("ok"));
  EXPECT_TRUE(m.Prices.contains("outonly"));
  EXPECT_TRUE(m.Prices.contains("edge"));

  // A name longer than 64 bytes is refused; exactly 64 is kept.
  const std::string n64(64, 'm'), n65(65, 'm');
  m = attnMonOf(parsed(R"({"prices":{")" + n64 + R"(":{"in":1},")" + n65 + R"(":{"in":1}}})"));
  EXPECT_EQ(m.Prices.size(), 1u);
  EXPECT_TRUE(m.Prices.contains(n64));
}

TEST(AttnMonSettings, The65thValidPriceIsDropped) {
  std::string json = R"({"prices":{"bad":{"in":0},)";
  for (int i = 0; i < 65; ++i) {
    char name[8];
    std::snprintf(name, sizeof name, "m%02d", i);
    json += std::string(i ? "," : "") + "\"" + name + R"(":{"in":1})";
  }
  json += "}}";
  AttnMonSettings m = attnMonOf(parsed(json));
  EXPECT_EQ(m.Prices.size(), 64u);
  EXPECT_FALSE(m.Prices.contains("m64"));
  EXPECT_TRUE(m.Prices.contains("m63"));
}

TEST(AttnMonSettings, OneBadKeyLosesOnlyItself) {
  AttnSettings s = parsed(
      R"({"mode":"on","monitor":true,"max_agents":99,"daily_cost_limit":"5","mem_free_min_mb":256,)"
      R"("prices":{"a":{"in":1}},"uploads":true})");
  EXPECT_TRUE(s.Monitor);
  EXPECT_EQ(s.MaxAgents, 0);
  EXPECT_EQ(s.DailyCostLimit, 0);
  EXPECT_EQ(s.MemFreeMinMB, 256);
  EXPECT_EQ(s.Prices.size(), 1u);
  EXPECT_TRUE(s.Uploads);
}

TEST(AttnMonSettings, RawNumbers) {
  EXPECT_EQ(attnRawNum(base::Json(2.5)), (std::pair<bool, double>{true, 2.5}));
  EXPECT_FALSE(attnRawNum(base::Json("2")).first);
  EXPECT_FALSE(attnRawNum(std::nullopt).first);
  EXPECT_FALSE(attnRawNum(base::Json(true)).first);
}

}  // namespace
}  // namespace mossgate::termhost
