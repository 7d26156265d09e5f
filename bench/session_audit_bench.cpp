// The session audit log: what Record costs the task that logs (with the writer free, and
// with the writer held at the file so that rows only queue), and how many rows per
// second the writer appends to "audit.jsonl" on tmpfs (/dev/shm) and on disk.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "pkg/termhost/proto/audit.h"
#include "pkg/termhost/share/session_audit.h"
#include "test/support/tempdir.h"

namespace {

namespace th = mossgate::termhost;

// A temporary folder under root, removed afterwards.
class Folder {
 public:
  explicit Folder(const std::string& root) {
    std::string tmpl = root + "/mgbench.XXXXXX";
    if (::mkdtemp(tmpl.data())) path_ = tmpl;
  }
  ~Folder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& str() const { return path_; }

 private:
  std::string path_;
};

std::shared_ptr<th::SessionAudit> makeLog(const std::string& dir) {
  th::SessionAuditConfig c;
  c.Dir = dir;
  c.On = [] { return true; };
  c.Max = 64 << 20;  // rotation stays out of the figures
  return std::make_shared<th::SessionAudit>(std::move(c));
}

// A shell open as the session manager logs it: a security row of about 150 bytes.
std::string lineOf(int i) {
  return th::AuditLine("open")
      .num("id", i)
      .quoted("name", "build-" + std::to_string(i % 7))
      .word("client", "c" + std::to_string(i % 16))
      .num("pid", 4000 + i)
      .quoted("cwd", "/home/owner/src/project")
      .word("dev", "abcdef12")
      .str();
}

void BM_AuditRecord(benchmark::State& state) {
  Folder dir("/dev/shm");
  auto log = makeLog(dir.str());
  int i = 0;
  for (auto _ : state) log->Record(lineOf(i++));
  log->Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditRecord);

// Rows only queue; every 8,192 lines the writer is let go (outside the timing), so the
// queue never reaches its drop limits.
void BM_AuditRecordWriterHeld(benchmark::State& state) {
  Folder dir("/dev/shm");
  auto log = makeLog(dir.str());
  auto held = log->lockFileForTesting();
  int i = 0;
  for (auto _ : state) {
    log->Record(lineOf(i++));
    if (i % 8192 == 0) {
      state.PauseTiming();
      held.unlock();
      log->Flush();
      held.lock();
      state.ResumeTiming();
    }
  }
  held.unlock();
  log->Flush();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditRecordWriterHeld);

// 10,000 queued rows written by the writer: the time from letting it go to the flush.
void writerRows(benchmark::State& state, const std::string& root) {
  constexpr int kRows = 10000;
  Folder dir(root);
  auto log = makeLog(dir.str());
  std::int64_t rows = 0;
  for (auto _ : state) {
    std::filesystem::remove(dir.str() + "/audit.jsonl");
    auto held = log->lockFileForTesting();
    for (int i = 0; i < kRows; ++i) log->Record(lineOf(i));
    const auto start = std::chrono::steady_clock::now();
    held.unlock();
    if (!log->FlushTimeout(std::chrono::seconds(60))) state.SkipWithError("flush timed out");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    rows += kRows;
  }
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
void BM_AuditWriterTmpfs(benchmark::State& state) { writerRows(state, "/dev/shm"); }
void BM_AuditWriterDisk(benchmark::State& state) {
  const char* t = std::getenv("TMPDIR");
  writerRows(state, t && *t ? t : "/var/tmp");
}
BENCHMARK(BM_AuditWriterTmpfs)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditWriterDisk)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
