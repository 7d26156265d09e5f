// The secret rules on the paths that run them: SecretReason over what the model wants to
// type (2000 characters plus 200 of the text typed before it) and Redact over 24 KiB of
// adversarial text (long letter-and-digit runs, many "password=", walls of 64-digit
// hexadecimal words). The peer is GNU grep -E with the same pattern list over the same
// input in the same run, timed whole (process start included; its start over an empty
// file is measured too). Redact at four times the size shows how its cost grows.
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/aicu/providers_data.h"
#include "pkg/aicu/rules.h"
#include "pkg/aicu/rules_data.h"
#include "test/support/tempdir.h"

namespace bs = mossgate::benchsupport;
namespace aicu = mossgate::aicu;
namespace rd = mossgate::aicu::rulesdata;

namespace {

// Adversarial text of n bytes: lines that mix long alphanumeric runs, "password=" pairs,
// 64-digit hex walls, digit runs that fail Luhn and mysql and curl lines.
std::string adversarial(std::size_t n) {
  std::string s;
  unsigned x = 12345;
  auto rnd = [&] { return x = x * 1103515245u + 12345u; };
  const char* alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  while (s.size() < n) {
    switch (rnd() % 6) {
      case 0:
        for (int i = 0; i < 300; ++i) s += alnum[rnd() % 62];
        break;
      case 1:
        for (int i = 0; i < 8; ++i) s += " password=p" + std::to_string(rnd() % 1000) + " --pass";
        break;
      case 2:
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 64; ++j) s += "0123456789abcdef"[rnd() % 16];
          s += ' ';
        }
        break;
      case 3:
        s += "4111 1111 1111 1112 9999-9999-9999-9999-9999-9999";
        break;
      case 4:
        s += "mysql -u root -pS3cret db; curl -u bob:pw https://x sk-ant-api03-" + std::string(40, 'k');
        break;
      default:
        s += "seed phrase: apple banana cherry";
        break;
    }
    s += '\n';
  }
  s.resize(n);
  return s;
}

const std::string& typed() {
  static const std::string t = [] {
    std::string history = "Hello, I'd like to book a table for two on Friday at 7pm. ";
    while (history.size() < 200) history += "Thanks! ";
    history.resize(200);
    std::string text;
    const std::string line = "Meeting notes 2026-12-17: revenue 4,120,339 up 12% from Q3, ticket #88213 closed. ";
    while (text.size() < 2000) text += line;
    text.resize(2000);
    return history + text;
  }();
  return t;
}

void BM_SecretReason2000Plus200(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(aicu::SecretReason(typed()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * typed().size()));
}
BENCHMARK(BM_SecretReason2000Plus200)->Unit(benchmark::kMicrosecond);

void BM_Redact(benchmark::State& state) {
  const std::string in = adversarial(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(aicu::Redact(in));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Redact)->Arg(24 << 10)->Arg(96 << 10)->Unit(benchmark::kMicrosecond);

// ---- The peer: the same patterns as POSIX extended expressions with GNU's \b, \s, \S.

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string toERE(std::string_view re2) {
  std::string s(re2);
  s = replaceAll(s, "(?i)", "");  // grep runs with -i
  s = replaceAll(s, "(?:", "(");
  s = replaceAll(s, "\\d", "[0-9]");
  s = replaceAll(s, "[0-9 \\-]", "[-0-9 ]");
  s = replaceAll(s, "[A-Za-z0-9_\\-]", "[-A-Za-z0-9_]");
  s = replaceAll(s, "[=\\s]", "[=[:space:]]");
  s = replaceAll(s, "[\\s,]", "[[:space:],]");
  s = replaceAll(s, "[^\\s:]", "[^[:space:]:]");
  s = replaceAll(s, "[^\\n]", ".");
  return s;
}

std::vector<std::string> erePatterns() {
  const std::string prefix = RE2::QuoteMeta(aicu::kAnthropicKeyPrefix);
  std::vector<std::string> out;
  for (std::string_view p : {rd::kPatHexKey, rd::kPatPrivateKey, rd::kPatCard, rd::kPatPasswordFlag,
                             rd::kPatMysqlLine, rd::kPatCurlUser, rd::kPatPasswordLabel, rd::kPatSeedLabel,
                             rd::kPatListNumber, rd::kPatRedactFlag, rd::kPatRedactDashP, rd::kPatRedactCurlUser,
                             rd::kPatRedactLabel, rd::kPatRedactSeed, rd::kPatRedactHex})
    out.push_back(toERE(p));
  out.push_back(toERE(prefix + std::string(rd::kPatAPIKeyTail)));
  out.push_back(toERE(prefix + std::string(rd::kPatRedactKeyTail)));
  return out;
}

struct GrepFiles {
  mossgate::testsupport::TempDir dir;
  std::string patterns = dir.str() + "/patterns";
  std::string input = dir.str() + "/input";
  std::string empty = dir.str() + "/empty";
  GrepFiles() {
    std::ofstream p(patterns);
    for (const auto& e : erePatterns()) p << e << '\n';
    std::ofstream(input, std::ios::binary) << adversarial(24 << 10);
    std::ofstream{empty};
  }
};

GrepFiles& grepFiles() {
  static GrepFiles f;
  return f;
}

void timeGrep(benchmark::State& state, const std::string& file) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // grep exits 0 when some line matched, 1 when none did, 2 on an error.
    const int rc = bs::run({"grep", "-E", "-i", "-c", "-f", grepFiles().patterns, file});
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0 && rc != 1) {
      state.SkipWithError("grep failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_GrepRedactInput24K(benchmark::State& state) { timeGrep(state, grepFiles().input); }
BENCHMARK(BM_GrepRedactInput24K)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_GrepEmptyFile(benchmark::State& state) { timeGrep(state, grepFiles().empty); }
BENCHMARK(BM_GrepEmptyFile)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("LC_ALL", "C.UTF-8", 1);  // grep reads the patterns' Korean and CJK as UTF-8
  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;
  const double reason = reporter.ns("BM_SecretReason2000Plus200");
  const double r24 = reporter.ns("BM_Redact/24576");
  const double r96 = reporter.ns("BM_Redact/98304");
  const double grep = reporter.ns("BM_GrepRedactInput24K");
  const double grepStart = reporter.ns("BM_GrepEmptyFile");
  if (reason > 0) std::printf("SecretReason, 2000 + 200 characters: %9.1f us\n", reason / 1e3);
  if (r24 > 0) std::printf("Redact, 24 KiB adversarial:          %9.1f us\n", r24 / 1e3);
  if (grep > 0) std::printf("grep -E -i -c -f, same patterns:     %9.1f us (%.1f us of it starting grep)\n", grep / 1e3,
                            grepStart / 1e3);
  if (r24 > 0 && grep > grepStart)
    std::printf("Redact / grep's scan without its start: %.2f x\n", r24 / (grep - grepStart));
  if (r24 > 0 && r96 > 0) std::printf("Redact at 96 KiB / 24 KiB: %.2f x (4.00 is linear)\n", r96 / r24);
  return 0;
}
