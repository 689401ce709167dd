// The run of a test binary's tests, for a main of its own that must do something first
// (before any thread starts); every other test binary gets tests/support/test_main.cpp.
#pragma once

namespace marlix::testing {

// Runs the tests as gtest's main does; a run that skipped a test and failed none returns
// 77, which ctest shows as Skipped.
int RunTestsReportingSkips(int argc, char** argv);

}  // namespace marlix::testing
