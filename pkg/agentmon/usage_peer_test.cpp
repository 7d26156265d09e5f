// The scanner next to ccusage (test/harness/node_modules), the usage analyser that most
// users of these agents already run: on the same HOME, its daily token totals per agent
// and model equal a pass of ours. Its "cacheCreationTokens" are our two cache writes
// together; its Codex "inputTokens" are, like ours, the input not read from the cache.
#include <date/tz.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <tuple>

#include "build_config.h"
#include "pkg/agentmon/usage.h"
#include "test/support/tempdir.h"

namespace mossgate::agentmon {
namespace {

namespace fs = std::filesystem;
using base::Json;

struct Counts {
  std::int64_t in = 0, out = 0, cacheRd = 0, cacheWr = 0;
  bool operator==(const Counts&) const = default;
};
using Table = std::map<std::tuple<std::string, std::string, std::string>, Counts>;  // day, agent, model

void PrintTo(const Table& t, std::ostream* os) {
  for (const auto& [k, c] : t)
    *os << "\n  " << std::get<0>(k) << " " << std::get<1>(k) << " " << std::get<2>(k) << ": in " << c.in << " out "
        << c.out << " cache_read " << c.cacheRd << " cache_write " << c.cacheWr;
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

TEST(UsagePeer, CcusageDailyTotalsAgree) {
  const fs::path src{std::string(build::kSourceDir)};
  const fs::path ccusage = src / "test/harness/node_modules/.bin/ccusage";
  if (!fs::exists(ccusage)) {
    if (std::getenv("CI")) FAIL() << ccusage << " is missing: scripts/setup.sh runs npm ci in test/harness";
    GTEST_SKIP() << ccusage << " is missing (npm ci in test/harness)";
  }
  testsupport::TempDir dir;
  const fs::path home = dir.path() / "home";
  testsupport::ScopedEnv h("HOME", home.string()), x("XDG_CONFIG_HOME", (home / ".config").string()),
      c("CODEX_HOME", (home / ".codex").string());

  // The real agents' logs, then records with cache reads and writes, a repeated answer,
  // a day boundary and Codex running totals with cached input.
  const fs::path fx = src / "test/fixtures/agent_logs";
  for (const auto& e : fs::directory_iterator(fx / "claude"))
    write(home / ".claude/projects/-tmp-work" / e.path().filename(), testsupport::readText(e.path()));
  for (const auto& e : fs::directory_iterator(fx / "codex"))
    write(home / ".codex/sessions/2026/12/16" / e.path().filename(), testsupport::readText(e.path()));
  auto claude = [](const std::string& id, const std::string& ts, const Json& usage) {
    return Json{{"type", "assistant"}, {"timestamp", ts}, {"cwd", "/w/proj"}, {"requestId", "req-" + id},
                {"sessionId", "s1"}, {"message", {{"id", id}, {"model", "claude-sonnet-4-5"}, {"usage", usage}}}}
               .dump() + "\n";
  };
  const Json cached = {{"input_tokens", 10}, {"output_tokens", 5}, {"cache_read_input_tokens", 100},
                       {"cache_creation_input_tokens", 70},
                       {"cache_creation", {{"ephemeral_5m_input_tokens", 30}, {"ephemeral_1h_input_tokens", 40}}}};
  const std::string first = claude("m1", "2026-12-15T10:00:00Z", cached);
  write(home / ".claude/projects/p/a.jsonl",
        first + first +
            claude("m2", "2026-12-16T23:59:00Z",
                   {{"input_tokens", 7}, {"output_tokens", 3}, {"cache_creation_input_tokens", 9}}));
  write(home / ".claude/projects/q/b.jsonl", first);
  auto codex = [](const std::string& type, const Json& payload) {
    return Json{{"timestamp", "2026-12-15T10:00:00Z"}, {"type", type}, {"payload", payload}}.dump() + "\n";
  };
  auto totals = [&](int in, int cachedIn, int out, int lastIn, int lastCached, int lastOut) {
    auto use = [](int i, int c, int o) {
      return Json{{"input_tokens", i}, {"cached_input_tokens", c}, {"output_tokens", o},
                  {"reasoning_output_tokens", 0}, {"total_tokens", i + o}};
    };
    return codex("event_msg", {{"type", "token_count"},
                               {"info", {{"total_token_usage", use(in, cachedIn, out)},
                                         {"last_token_usage", use(lastIn, lastCached, lastOut)}}}});
  };
  write(home / ".codex/sessions/2026/12/15/rollout-2026-12-15T10-00-00-x.jsonl",
        codex("session_meta", {{"id", "x"}, {"cwd", "/w/beta"}, {"timestamp", "2026-12-15T10:00:00Z"}}) +
            codex("turn_context", {{"cwd", "/w/beta"}, {"model", "gpt-5"}}) + totals(100, 20, 10, 100, 20, 10) +
            totals(150, 20, 15, 50, 0, 5));

  const fs::path out = dir.path() / "ccusage.json";
  const std::string cmd = "env HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 '" + ccusage.string() +
                          "' daily --json --offline --by-agent -z UTC >'" + out.string() + "' 2>'" +
                          (dir.path() / "ccusage.err").string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << testsupport::readText(dir.path() / "ccusage.err");
  auto report = base::parseJSON(testsupport::readText(out));
  ASSERT_TRUE(report) << testsupport::readText(out);
  Table theirs;
  for (const Json& day : report->value("daily", Json::array()))
    for (const Json& agent : day.value("agents", Json::array()))
      for (const Json& m : agent.value("modelBreakdowns", Json::array())) {
        Counts& c = theirs[{day.value("period", ""), agent.value("agent", ""), m.value("modelName", "")}];
        c.in += m.value("inputTokens", std::int64_t{0});
        c.out += m.value("outputTokens", std::int64_t{0});
        c.cacheRd += m.value("cacheReadTokens", std::int64_t{0});
        c.cacheWr += m.value("cacheCreationTokens", std::int64_t{0});
      }

  State st;
  Scanner sc;
  sc.Home = home.string();
  sc.State = &st;
  sc.Loc = date::locate_zone("UTC");
  sc.Now = [] { return base::SysTime{std::chrono::seconds(1797508800)}; };  // 2026-12-17
  sc.Pass();
  Table ours;
  for (const auto& [k, b] : st.Buckets) {
    Counts& c = ours[{b.Day, b.Agent, b.Model}];
    c.in += b.In;
    c.out += b.Out;
    c.cacheRd += b.CacheRd;
    c.cacheWr += b.CacheW5 + b.CacheW1;
  }
  EXPECT_EQ(ours, theirs);
  EXPECT_EQ(ours.size(), 5u);  // both agents on two days, two Claude models on one
}

}  // namespace
}  // namespace mossgate::agentmon
