// The main function of every test program.
//
// CTest reports a test as skipped when its output holds gtest's "[  SKIPPED ]" mark.
// gtest's own printer prints that mark also for the tests of a suite whose set-up
// failed, which would hide a broken fixture (a harness that did not start, say) as a
// skip. This printer marks those tests "[  FAILED  ]" instead, and prints the skip mark
// only for tests that skipped themselves. A run whose selected tests were all skipped,
// with nothing failed, exits with 77, the code CTest is also told means "skipped".
#include <gtest/gtest.h>

#include <cstdio>

namespace {

using ::testing::TestInfo;
using ::testing::TestPartResult;
using ::testing::UnitTest;

class Printer : public ::testing::EmptyTestEventListener {
 public:
  void OnTestSuiteStart(const ::testing::TestSuite& suite) override {
    std::printf("[----------] %s\n", suite.name());
    std::fflush(stdout);
  }
  void OnTestStart(const TestInfo& test) override {
    std::printf("[ RUN      ] %s.%s\n", test.test_suite_name(), test.name());
    std::fflush(stdout);
  }
  void OnTestPartResult(const TestPartResult& part) override {
    if (part.type() == TestPartResult::kSuccess) return;
    std::printf("%s:%d: %s\n%s\n", part.file_name() ? part.file_name() : "unknown file",
                part.line_number(), part.skipped() ? "Skipped" : "Failure", part.message());
    std::fflush(stdout);
  }
  void OnTestEnd(const TestInfo& test) override {
    const auto* result = test.result();
    const auto* suite = UnitTest::GetInstance()->current_test_suite();
    bool suiteFailed = suite && suite->ad_hoc_test_result().Failed();
    const char* mark = "[       OK ]";
    const char* note = "";
    if (result->Failed()) {
      mark = "[  FAILED  ]";
    } else if (result->Skipped() && suiteFailed) {
      mark = "[  FAILED  ]";
      note = " (its suite's set-up failed)";
    } else if (result->Skipped()) {
      mark = "[  SKIPPED ]";
    }
    std::printf("%s %s.%s (%lld ms)%s\n", mark, test.test_suite_name(), test.name(),
                static_cast<long long>(result->elapsed_time()), note);
    std::fflush(stdout);
  }
  void OnTestIterationEnd(const UnitTest& unit, int) override {
    std::printf("[==========] %d ran: %d passed, %d failed, %d skipped%s\n",
                unit.test_to_run_count(), unit.successful_test_count(),
                unit.failed_test_count(), unit.skipped_test_count(),
                unit.ad_hoc_test_result().Failed() ? ", program-level failure" : "");
    std::fflush(stdout);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  auto& listeners = UnitTest::GetInstance()->listeners();
  delete listeners.Release(listeners.default_result_printer());
  listeners.Append(new Printer);
  int rc = RUN_ALL_TESTS();
  const auto* unit = UnitTest::GetInstance();
  if (rc == 0 && unit->skipped_test_count() > 0 && unit->successful_test_count() == 0) return 77;
  return rc;
}
