// The agent setup's JSON editor on a 5 MB configuration file shaped like a coding agent's
// "~/.claude.json" (a wide "projects" object of nested records, lists, number texts and
// escaped strings): the lossless check, the parse, the two-space encode and the whole
// file edit (check, parse, one key added, encode). The nlohmann rows parse and dump the
// same text with the library's ordered variant (which keeps member order, as the editor
// does) and an indent of two, measured in the same run. The goal is a parse and an encode
// of the file within 100 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "pkg/termhost/supervise/setup_json.h"

namespace {

using namespace mossgate::termhost;

const std::string& configFile() {
  static const std::string text = [] {
    std::string t = "{\n  \"numStartups\": 412,\n  \"theme\": \"dark\",\n  \"tipsHistory\": {\"new-user-warmup\": 1, "
                    "\"memory-command\": 7},\n  \"projects\": {\n";
    for (int i = 0; t.size() < 5'000'000; ++i) {
      if (i) t += ",\n";
      const std::string n = std::to_string(i);
      t += "    \"/home/owner/src/project-" + n + "\": {\n";
      t += "      \"allowedTools\": [\"Bash(git status:*)\", \"Edit\", \"Read(/home/owner/src/project-" + n +
           "/**)\"],\n";
      t += "      \"history\": [{\"display\": \"fix the \\\"flaky\\\" test in src/\\u00e9t\\u00e9.rs <now> & "
           "later\\n\", \"pastedContents\": {}}],\n";
      t += "      \"mcpServers\": {\"mossgate\": {\"type\": \"stdio\", \"command\": \"/usr/local/bin/mossgate-host\", "
           "\"args\": [\"mcp\"], \"env\": {}}},\n";
      t += "      \"lastCost\": 0.4150" + n + ", \"lastAPIDuration\": 183" + n +
           ", \"lastTotalInputTokens\": 1.5e4, \"lastSessionId\": \"5f0c6c1e-" + n + "\",\n";
      t += "      \"hasTrustDialogAccepted\": true, \"exampleFiles\": [], \"lastLinesRemoved\": -0, \"extra\": null\n";
      t += "    }";
    }
    t += "\n  }\n}\n";
    return t;
  }();
  return text;
}

void setBytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * configFile().size()));
}

void BM_OjLossless(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(ojLossless(configFile()));
  setBytes(state);
}
BENCHMARK(BM_OjLossless)->Unit(benchmark::kMillisecond);

void BM_OjParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = ojParse(configFile());
    benchmark::DoNotOptimize(v);
  }
  setBytes(state);
}
BENCHMARK(BM_OjParse)->Unit(benchmark::kMillisecond);

void BM_OjEncode(benchmark::State& state) {
  const ojVal v = *ojParse(configFile());
  for (auto _ : state) {
    std::string out = ojEncode(v);
    benchmark::DoNotOptimize(out);
  }
  setBytes(state);
}
BENCHMARK(BM_OjEncode)->Unit(benchmark::kMillisecond);

// Parse and encode together, the figure the goal names.
void BM_OjParseEncode(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = ojEncode(*ojParse(configFile()));
    benchmark::DoNotOptimize(out);
  }
  setBytes(state);
}
BENCHMARK(BM_OjParseEncode)->Unit(benchmark::kMillisecond);

// The whole file edit of the setup: lossless check, parse, one key added, encode.
void BM_AttnJSONEdit(benchmark::State& state) {
  const FileEdit edit = attnJSONEdit([](ojObj& root) -> std::expected<bool, std::string> {
    root.set("hooks", ojObj{});
    return true;
  });
  for (auto _ : state) {
    auto r = edit("/home/owner/.claude.json", configFile(), true);
    benchmark::DoNotOptimize(r);
  }
  setBytes(state);
}
BENCHMARK(BM_AttnJSONEdit)->Unit(benchmark::kMillisecond);

void BM_NlohmannParse(benchmark::State& state) {
  for (auto _ : state) {
    auto v = nlohmann::ordered_json::parse(configFile(), nullptr, false);
    benchmark::DoNotOptimize(v);
  }
  setBytes(state);
}
BENCHMARK(BM_NlohmannParse)->Unit(benchmark::kMillisecond);

void BM_NlohmannDump(benchmark::State& state) {
  const auto v = nlohmann::ordered_json::parse(configFile(), nullptr, false);
  for (auto _ : state) {
    std::string out = v.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    benchmark::DoNotOptimize(out);
  }
  setBytes(state);
}
BENCHMARK(BM_NlohmannDump)->Unit(benchmark::kMillisecond);

void BM_NlohmannParseDump(benchmark::State& state) {
  for (auto _ : state) {
    std::string out = nlohmann::ordered_json::parse(configFile(), nullptr, false)
                          .dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    benchmark::DoNotOptimize(out);
  }
  setBytes(state);
}
BENCHMARK(BM_NlohmannParseDump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
