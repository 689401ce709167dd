// How every test binary runs its tests: as gtest's own main does, with one difference: a
// run in which nothing failed but some test was skipped ends with 77, which ctest reports
// as Skipped (SKIP_RETURN_CODE) where gtest's 0 would read as Passed. A skipped lab test is
// a proof that did not happen, and the run's summary has to say so. A failure still ends
// with gtest's 1 whatever else was skipped.
//
// The skipped tests are listed once more at the end, one "skipped: <test>: <reason>" line
// each, so the reasons stand together where scripts/ctest-skips finds them.
#include "support/test_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int kSkippedExitCode = 77;

class SkipReasons : public testing::EmptyTestEventListener {
 public:
  const std::vector<std::string>& Lines() const { return lines_; }

 private:
  void OnTestStart(const testing::TestInfo& info) override {
    current_ = std::string(info.test_suite_name()) + "." + info.name();
  }
  void OnTestPartResult(const testing::TestPartResult& result) override {
    if (!result.skipped()) return;
    std::string reason = result.message();
    if (reason.empty()) reason = "(no reason given)";
    for (char& c : reason) {
      if (c == '\n') c = ' ';
    }
    // A skip in a suite's set-up comes before any test of the suite has started.
    lines_.push_back((current_.empty() ? std::string("set-up") : current_) + ": " + reason);
  }
  void OnTestEnd(const testing::TestInfo&) override { current_.clear(); }

  std::string current_;
  std::vector<std::string> lines_;
};

}  // namespace

namespace marlix::testing {

int RunTestsReportingSkips(int argc, char** argv) {
  ::testing::InitGoogleMock(&argc, argv);
  auto* reasons = new SkipReasons;  // the listener list owns it
  ::testing::UnitTest::GetInstance()->listeners().Append(reasons);
  const int status = RUN_ALL_TESTS();
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  if (status != 0 || unit.skipped_test_count() == 0) return status;
  std::fflush(stdout);
  for (const std::string& line : reasons->Lines()) std::printf("skipped: %s\n", line.c_str());
  std::printf("skipped: %d of %d tests; ctest counts this binary as skipped\n",
              unit.skipped_test_count(), unit.test_to_run_count());
  std::fflush(stdout);
  return kSkippedExitCode;
}

}  // namespace marlix::testing
