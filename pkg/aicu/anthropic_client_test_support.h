// The fake model server of the Messages client and adapter tests: one harness for the
// test program (plain HTTP, HTTPS and HTTP/2 with a test CA), scripted answers per path,
// and a fake clock for the retry waits.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/aicu/modelhttp.h"
#include "pkg/base/json.h"
#include "test/support/harness.h"
#include "test/support/tempdir.h"

namespace mossgate::aicu::anthtest {

// Records each retry wait and returns at once (false when the context has ended).
struct RecordedWaits {
  std::mutex mu;
  std::vector<std::chrono::milliseconds> seen;

  modelhttp_testing::Settings settings(std::string caFile) {
    modelhttp_testing::Settings s;
    s.caFile = std::move(caFile);
    s.retryWait = [this](const base::ContextPtr& ctx, std::chrono::milliseconds d) {
      std::lock_guard lk(mu);
      seen.push_back(d);
      return !ctx->done();
    };
    return s;
  }
  std::vector<std::chrono::milliseconds> waits() {
    std::lock_guard lk(mu);
    return seen;
  }
};

class FakeModelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (h_ != nullptr) return;
    dir_ = new testsupport::TempDir();
    auto ca = testsupport::makeTestCA(dir_->path());
    ASSERT_TRUE(ca) << ca.error();
    ca_ = ca->caCert;
    testsupport::HarnessOptions o;
    o.fakes = {"model"};
    o.tlsCert = ca->serverCert;
    o.tlsKey = ca->serverKey;
    // Requests to paths without a script are written to the dump (FAKE_MODEL_DUMP).
    dump_ = (dir_->path() / "requests.jsonl").string();
    ::setenv("FAKE_MODEL_DUMP", dump_.c_str(), 1);
    auto h = testsupport::Harness::start(o);
    ::unsetenv("FAKE_MODEL_DUMP");
    ASSERT_TRUE(h) << h.error();
    h_ = h->release();
  }
  static void TearDownTestSuite() {
    delete h_;
    h_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(h_, nullptr);
    seams_ = std::make_unique<modelhttp_testing::Scoped>(waits_.settings(ca_));
  }

  // Gives path a queue of answers.
  static void script(const std::string& path, base::Json answers, bool repeat = false) {
    auto r = h_->command(
        base::Json{{"cmd", "model.script"}, {"path", path}, {"answers", std::move(answers)}, {"repeat", repeat}});
    ASSERT_TRUE(r) << r.error();
  }
  // The requests the fake saw on path so far (model.http events).
  static std::vector<base::Json> requests(const std::string& path) {
    EXPECT_TRUE(h_->sync());
    std::vector<base::Json> out;
    for (const auto& e : h_->events())
      if (e.value("ev", "") == "model.http" && e.value("path", "") == path) out.push_back(e);
    return out;
  }
  static std::string url(const std::string& path, const std::string& fake = "model") { return h_->url(fake) + path; }

  RecordedWaits waits_;
  std::unique_ptr<modelhttp_testing::Scoped> seams_;
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::Harness* h_ = nullptr;
  static inline std::string ca_;
  static inline std::string dump_;
};

}  // namespace mossgate::aicu::anthtest
