// Posting large request bodies to a model provider: 100 posts of a 3 MB body through one
// providerCall (one client, its connection kept) next to the curl command line posting
// the same 100 bodies over one connection, both to the fake model server on loopback in
// the same run. A computer-use step sends a whole history with its screenshots, so this
// is the daemon's common large request; the peer is what a user would script instead.
#include <unistd.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "pkg/aicu/modelhttp.h"
#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace bs = mossgate::benchsupport;
using mossgate::aicu::providerCall;

namespace {

constexpr int kPosts = 100;
constexpr std::size_t kBodyBytes = 3'000'000;

struct World {
  std::unique_ptr<mossgate::testsupport::Harness> h;
  std::unique_ptr<mossgate::testsupport::TempDir> dir;
  std::string url;
  std::string bodyFile;
  std::string body;
};
World* world = nullptr;

// A JSON body of kBodyBytes: one message whose text is base64-like filler, as a
// screenshot would be.
std::string makeBody() {
  std::string b = R"({"model":"m","input":[{"role":"user","content":")";
  const std::string tail = R"("}]})";
  while (b.size() + tail.size() < kBodyBytes) b += static_cast<char>('A' + (b.size() * 7) % 26);
  return b + tail;
}

// Runs argv and returns its standard output (empty when it failed to start or failed).
std::string capture(const std::vector<std::string>& argv) {
  bs::Child c = bs::spawn(argv, true);
  if (c.pid < 0) return "";
  close(c.in);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(c.out, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(c.out);
  int st = 0;
  waitpid(c.pid, &st, 0);
  return WIFEXITED(st) && WEXITSTATUS(st) == 0 ? out : "";
}

void BM_ProviderCall100Posts3MB(benchmark::State& state) {
  const providerCall call{mossgate::aicu::ModelHTTPClient(nullptr, mossgate::aicu::DialLoopback), "bearer", "sk-bench"};
  for (auto _ : state) {
    for (int i = 0; i < kPosts; ++i) {
      auto r = call.post(mossgate::base::Context::background(), world->url, world->body);
      if (!r) {
        state.SkipWithError(r.error().Error().c_str());
        return;
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPosts * static_cast<std::int64_t>(kBodyBytes));
}
BENCHMARK(BM_ProviderCall100Posts3MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_CurlCommandLine100Posts3MB(benchmark::State& state) {
  std::vector<std::string> argv{"curl", "-sS", "--no-progress-meter", "-w", "%{num_connects} %{http_code}\\n",
                                "-H", "Content-Type: application/json", "-H", "Authorization: Bearer sk-bench",
                                "--data-binary", "@" + world->bodyFile};
  for (int i = 0; i < kPosts; ++i) argv.insert(argv.end(), {"-o", "/dev/null", world->url});
  for (auto _ : state) {
    const std::string out = capture(argv);
    // One connection for all the posts: the first opens it, the rest reuse it.
    int connects = 0, answers = 0;
    std::size_t at = 0;
    while (at < out.size()) {
      const auto nl = out.find('\n', at);
      const std::string line = out.substr(at, nl - at);
      at = nl == std::string::npos ? out.size() : nl + 1;
      if (line.empty()) continue;
      connects += std::atoi(line.c_str());
      if (line.ends_with(" 200")) ++answers;
    }
    if (answers != kPosts || connects != 1) {
      state.SkipWithError(("curl: " + std::to_string(answers) + " answers over " + std::to_string(connects) +
                           " connections")
                              .c_str());
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPosts * static_cast<std::int64_t>(kBodyBytes));
}
BENCHMARK(BM_CurlCommandLine100Posts3MB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  World w;
  w.dir = std::make_unique<mossgate::testsupport::TempDir>();
  mossgate::testsupport::HarnessOptions o;
  o.fakes = {"model"};
  auto h = mossgate::testsupport::Harness::start(o);
  if (!h) {
    std::fprintf(stderr, "harness: %s\n", h.error().c_str());
    return 1;
  }
  w.h = std::move(*h);
  auto ok = w.h->command(mossgate::base::Json{{"cmd", "model.script"},
                                              {"path", "/v1/chat/completions"},
                                              {"answers", mossgate::base::Json::array({{{"status", 200}, {"body", "{}"}}})},
                                              {"repeat", true}});
  if (!ok) {
    std::fprintf(stderr, "harness: %s\n", ok.error().c_str());
    return 1;
  }
  w.url = w.h->url("model") + "/v1/chat/completions";
  w.body = makeBody();
  w.bodyFile = (w.dir->path() / "body.json").string();
  std::ofstream(w.bodyFile, std::ios::binary) << w.body;
  world = &w;

  bs::SummaryReporter reporter;
  if (!bs::runBenchmarks(argc, argv, reporter)) return 1;
  const double ours = reporter.ns("BM_ProviderCall100Posts3MB");
  const double curl = reporter.ns("BM_CurlCommandLine100Posts3MB");
  if (ours > 0) std::printf("providerCall, 100 posts of 3 MB:            %8.1f ms\n", ours / 1e6);
  if (curl > 0) std::printf("curl command line, same posts, 1 connection: %8.1f ms\n", curl / 1e6);
  if (ours > 0 && curl > 0) std::printf("providerCall / curl: %.2f x\n", ours / curl);
  world = nullptr;
  return 0;
}
