// The translation a translating model family does on every step: a 100-step computer-use
// history (each step the family's own reply with its native block, and a tool result
// with a screenshot of about 200 KB of base64) turned into the request body of the
// OpenAI Responses, Chat Completions and Gemini shapes, next to Node's JSON.parse of the
// same message texts plus JSON.stringify of the parsed history, timed inside a long-lived
// Node process in the same run. Both sides are timed by CPU time. The closing note sets
// them side by side per shape.
#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "bench/bench_support.h"
#include "pkg/aicu/chat.h"
#include "pkg/aicu/gemini.h"
#include "pkg/aicu/responses.h"
#include "pkg/base/base64.h"
#include "test/support/tempdir.h"

namespace {

namespace aicu = mossgate::aicu;
namespace bs = mossgate::benchsupport;
using mossgate::base::Json;

constexpr int kSteps = 100;
constexpr std::size_t kShotBytes = 150 * 1024;  // about 200 KB once in base64
const char* const kShapeNames[] = {"responses", "chat", "gemini"};

// One provider answer of a click, in the shape's own form.
std::string answerOf(int shape, int step) {
  const std::string n = std::to_string(step);
  const std::string args = R"({"x":640,"y":400})";
  switch (shape) {
    case 0:
      return aicu::marshal(Json{{"status", "completed"},
                                {"output", Json::array({Json{{"type", "reasoning"}, {"id", "rs_" + n},
                                                             {"encrypted_content", std::string(600, 'e')}},
                                                        Json{{"type", "function_call"}, {"call_id", "call_" + n},
                                                             {"name", "click"}, {"arguments", args}}})}});
    case 1:
      return aicu::marshal(Json{{"choices", Json::array({Json{
                                     {"finish_reason", "tool_calls"},
                                     {"message", Json{{"role", "assistant"}, {"content", "Clicking the next receipt."},
                                                      {"tool_calls", Json::array({Json{{"id", "call_" + n}, {"type", "function"},
                                                                                       {"function", Json{{"name", "click"}, {"arguments", args}}}}})}}}}})}});
    default:
      return aicu::marshal(Json{{"candidates", Json::array({Json{
                                     {"finishReason", "STOP"},
                                     {"content", Json{{"role", "model"},
                                                      {"parts", Json::array({Json{{"text", "Clicking the next receipt."}},
                                                                             Json{{"functionCall", Json{{"name", "click"}, {"args", Json::parse(args)}}},
                                                                                  {"thoughtSignature", std::string(600, 's')}}})}}}}})}});
  }
}

std::expected<aicu::parsedAnswer, aicu::ModelError> parseAnswer(int shape, std::string_view body) {
  if (shape == 0) return aicu::parseResponses(body);
  if (shape == 1) return aicu::parseChat(body);
  return aicu::parseGemini(body);
}

const aicu::History& history(int shape) {
  static const std::vector<aicu::History> all = [] {
    std::vector<aicu::History> out(3);
    for (int s = 0; s < 3; ++s) {
      std::mt19937_64 rng(103);
      aicu::History& h = out[s];
      h.push_back(aicu::rawText(aicu::marshal(
          Json{{"role", "user"}, {"content", "<owner_instruction>file the receipts</owner_instruction>"}})));
      for (int i = 0; i < kSteps; ++i) {
        auto reply = parseAnswer(s, answerOf(s, i));
        std::string assistant = R"({"role":"assistant","content":[)";
        std::string id;
        for (std::size_t k = 0; k < reply->blocks.size(); ++k) {
          if (k) assistant += ',';
          assistant += reply->blocks[k];
        }
        assistant += "]}";
        h.push_back(aicu::rawText(std::move(assistant)));
        for (const auto& b : aicu::parseBlocks(reply->blocks))
          if (b.Type == "tool_use") id = b.ID;
        std::string shot(kShotBytes, '\0');
        for (auto& c : shot) c = static_cast<char>(rng());
        shot[0] = '\xff';
        shot[1] = '\xd8';
        Json image{{"type", "image"},
                   {"source", Json{{"type", "base64"},
                                   {"media_type", "image/jpeg"},
                                   {"data", mossgate::base::encodeBase64(std::string_view(shot),
                                                                         mossgate::base::Base64::Std)}}}};
        Json result{{"type", "tool_result"},
                    {"tool_use_id", id},
                    {"content", Json::array({Json{{"type", "text"}, {"text", "OK"}}, image})}};
        h.push_back(aicu::rawText(aicu::marshal(Json{{"role", "user"}, {"content", Json::array({result})}})));
      }
    }
    return out;
  }();
  return all[shape];
}

std::size_t historyBytes(int shape) {
  std::size_t n = 0;
  for (const auto& m : history(shape)) n += m->size();
  return n;
}

std::expected<std::string, std::string> bodyOf(int shape, const aicu::History& h) {
  static const aicu::responsesModel responses({}, "http://127.0.0.1/v1/responses", "m");
  static const aicu::chatModel chat({}, "http://127.0.0.1/v1/chat/completions", "m", false);
  static const aicu::geminiModel gemini({}, "http://127.0.0.1/v1beta/models/m:generateContent", "m");
  if (shape == 0) return responses.body(h);
  if (shape == 1) return chat.body(h);
  return gemini.body(h);
}

void BM_ShapeBody100Steps(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  const aicu::History& h = history(shape);  // built once, outside the timing
  std::size_t bodyBytes = 0;
  for (auto _ : state) {
    const double t0 = bs::threadCPUSeconds();
    auto body = bodyOf(shape, h);
    if (!body) {
      state.SkipWithError(body.error().c_str());
      return;
    }
    bodyBytes = body->size();
    benchmark::DoNotOptimize(body);
    state.SetIterationTime(bs::threadCPUSeconds() - t0);
  }
  state.SetLabel(std::string(kShapeNames[shape]) + ", body " + std::to_string(bodyBytes / 1000) + " kB");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * historyBytes(shape)));
}
BENCHMARK(BM_ShapeBody100Steps)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

// The same texts in Node: JSON.parse of each message and JSON.stringify of the parsed
// list, timed by Node itself as the CPU time (process.cpuUsage) per request line.
constexpr const char* kNodeParse = R"js(
const fs = require('fs');
const lines = fs.readFileSync(process.argv[1], 'utf8').split('\n').filter(l => l.length);
const rl = require('readline').createInterface({input: process.stdin});
rl.on('line', () => {
  const t0 = process.cpuUsage();
  const msgs = lines.map(l => JSON.parse(l));
  const n = JSON.stringify({messages: msgs}).length;
  const d = process.cpuUsage(t0);
  process.stdout.write(String((d.user + d.system) * 1000) + ' ' + n + '\n');
});
)js";

void BM_NodeParseStringify100Steps(benchmark::State& state) {
  const int shape = static_cast<int>(state.range(0));
  if (::access("/usr/bin/node", X_OK) != 0) {
    state.SkipWithError("node not found");
    return;
  }
  mossgate::testsupport::TempDir dir;
  const std::string file = dir.str() + "/history.jsonl";
  {
    std::ofstream f(file, std::ios::binary);
    for (const auto& m : history(shape)) f << *m << '\n';
  }
  bs::timeChildRounds(state, {"/usr/bin/node", "-e", kNodeParse, file}, std::chrono::seconds(30));
  state.SetLabel(kShapeNames[shape]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * historyBytes(shape)));
}
BENCHMARK(BM_NodeParseStringify100Steps)->DenseRange(0, 2)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;
  std::printf("history: %d steps with a screenshot each; body: the shape's request (three screenshots kept)\n", kSteps);
  for (int s = 0; s < 3; ++s) {
    const std::string arg = "/" + std::to_string(s);
    const double ours = reporter.ns("BM_ShapeBody100Steps" + arg);
    const double node = reporter.ns("BM_NodeParseStringify100Steps" + arg);
    std::printf("%-9s (%.1f MB): body %8.2f ms CPU, node parse+stringify %8.2f ms CPU", kShapeNames[s],
                static_cast<double>(historyBytes(s)) / 1e6, ours / 1e6, node / 1e6);
    if (ours > 0 && node > 0) std::printf(", ratio %.2f x node", ours / node);
    std::printf("\n");
  }
  return 0;
}
