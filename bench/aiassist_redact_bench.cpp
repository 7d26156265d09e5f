// Redaction of gathered text before it goes to a model: Redact over 24 KiB of adversarial
// text (long letter-and-digit runs, many password assignments, walls of 64-digit
// hexadecimal words, bearer headers, URLs with credentials, runs of lower-case words one
// short of a recovery phrase, private-key blocks). The peer is GNU sed -E applying the same
// fourteen substitutions to the same input in the same run, timed whole (process start
// included; its start over an empty file is measured too). sed cannot check the "blob"
// rule's mix of letter cases and digits, so it replaces every long run: it does more work
// there, not less. Redact at four times the size shows how its cost grows.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/aiassist/redact.h"
#include "test/support/tempdir.h"

namespace bs = mossgate::benchsupport;
namespace aiassist = mossgate::aiassist;

namespace {

std::string adversarial(std::size_t n) {
  std::string s;
  unsigned x = 4242;
  auto rnd = [&] { return x = x * 1103515245u + 12345u; };
  const char* alnum = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  const char* words[] = {"apple", "river", "stone", "cloud", "tiger", "maple", "ocean", "piano"};
  while (s.size() < n) {
    switch (rnd() % 8) {
      case 0:
        for (int i = 0; i < 300; ++i) s += alnum[rnd() % 62];
        break;
      case 1:
        for (int i = 0; i < 8; ++i) s += " password=p" + std::to_string(rnd() % 1000) + " token:";
        break;
      case 2:
        for (int i = 0; i < 3; ++i) {
          for (int j = 0; j < 64; ++j) s += "0123456789abcdef"[rnd() % 16];
          s += ' ';
        }
        break;
      case 3:
        s += "Authorization: Bearer abcdefghijklmnop0123456789 bearer bearer bearer x";
        break;
      case 4:
        s += "git clone https://bob:hunter2@example.com/r.git https://a:b:c:d:e:f/g@";
        break;
      case 5:
        for (int i = 0; i < 11; ++i) s += std::string(words[rnd() % 8]) + " ";
        break;
      case 6:
        s += "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEA\n-----END RSA PRIVATE KEY-----";
        break;
      default:
        s += "sk-ant-api03-" + std::string(30, 'k') + " ghp_" + std::string(30, 'z') + " AKIAABCDEFGHIJKLMNOP";
        break;
    }
    s += '\n';
  }
  s.resize(n);
  return s;
}

void BM_Redact(benchmark::State& state) {
  const std::string in = adversarial(static_cast<std::size_t>(state.range(0)));
  std::size_t n = 0;
  for (auto _ : state) {
    auto r = aiassist::Redact(in);
    n = r.second;
    benchmark::DoNotOptimize(r);
  }
  state.counters["replacements"] = static_cast<double>(n);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_Redact)->Arg(24 << 10)->Arg(96 << 10)->Unit(benchmark::kMicrosecond);

// The fourteen rules as one GNU sed script (ERE with GNU's \b, the I flag for the
// case-insensitive rules); the private-key rule is a line range.
const char* kSedScript = R"SED(/-----BEGIN [A-Z0-9 ]*PRIVATE KEY-----/,/-----END [A-Z0-9 ]*PRIVATE KEY-----/c\
[REDACTED:private_key]
s#\b((proxy-)?authorization[[:space:]]*[:=][[:space:]]*(bearer|basic|token)[[:space:]]+)[^[:space:]"']+#\1[REDACTED:auth]#gI
s#\b(bearer[[:space:]]+)[A-Za-z0-9._~+/-]{16,}=*#\1[REDACTED:auth]#gI
s#([A-Za-z][A-Za-z0-9+.-]*://[^[:space:]:/@"']+:)[^[:space:]@/"']+@#\1[REDACTED:url_credentials]#g
s#\bsk-ant-[A-Za-z0-9_-]{10,}#[REDACTED:anthropic_key]#g
s#\bsk-[A-Za-z0-9_-]{20,}#[REDACTED:api_key]#g
s#\b(AKIA|ASIA)[A-Z0-9]{16}\b#[REDACTED:aws_key]#g
s#\b(gh[pousr]_[A-Za-z0-9]{20,}|github_pat_[A-Za-z0-9_]{20,})#[REDACTED:github_token]#g
s#\bxox[abposr]-[A-Za-z0-9-]{10,}#[REDACTED:slack_token]#g
s#\bAIza[A-Za-z0-9_-]{35}#[REDACTED:google_key]#g
s#\beyJ[A-Za-z0-9_-]{8,}\.eyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}#[REDACTED:jwt]#g
s#((password|passwd|pwd|secret|token|apikey|(api|access|private)[_-]?key|client[_-]?secret)["']?[[:space:]]*[:=][[:space:]]*["']?)[^[:space:]"',;]{3,}#\1[REDACTED:secret]#gI
s#\b(0x)?[0-9a-fA-F]{64}\b#[REDACTED:hex64]#g
s#[A-Za-z0-9+/_-]{40,}={0,2}#[REDACTED:blob]#g
)SED";

struct SedFiles {
  mossgate::testsupport::TempDir dir;
  std::string script = dir.str() + "/redact.sed";
  std::string input = dir.str() + "/input";
  std::string empty = dir.str() + "/empty";
  SedFiles() {
    std::ofstream(script) << kSedScript;
    std::ofstream(input, std::ios::binary) << adversarial(24 << 10);
    std::ofstream{empty};
  }
};

SedFiles& sedFiles() {
  static SedFiles f;
  return f;
}

void timeSed(benchmark::State& state, const std::string& file) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = bs::run({"sed", "-E", "-f", sedFiles().script, file});
    const auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
      state.SkipWithError("sed failed");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
  }
}

void BM_SedRedactInput24K(benchmark::State& state) { timeSed(state, sedFiles().input); }
BENCHMARK(BM_SedRedactInput24K)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SedEmptyFile(benchmark::State& state) { timeSed(state, sedFiles().empty); }
BENCHMARK(BM_SedEmptyFile)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  setenv("LC_ALL", "C.UTF-8", 1);
  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;
  const double r24 = reporter.ns("BM_Redact/24576");
  const double r96 = reporter.ns("BM_Redact/98304");
  const double sed = reporter.ns("BM_SedRedactInput24K");
  const double sedStart = reporter.ns("BM_SedEmptyFile");
  if (r24 > 0) std::printf("Redact, 24 KiB adversarial:            %9.1f us\n", r24 / 1e3);
  if (sed > 0) std::printf("sed -E, same 14 substitutions:         %9.1f us (%.1f us of it starting sed)\n", sed / 1e3,
                           sedStart / 1e3);
  if (r24 > 0 && sed > sedStart) std::printf("Redact / sed's work without its start: %.2f x\n", r24 / (sed - sedStart));
  if (r24 > 0 && r96 > 0) std::printf("Redact at 96 KiB / 24 KiB: %.2f x (4.00 is linear)\n", r96 / r24);
  return 0;
}
