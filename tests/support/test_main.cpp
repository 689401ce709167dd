// The main of every test binary that needs nothing before its tests run.
#include "support/test_runner.h"

int main(int argc, char** argv) { return marlix::testing::RunTestsReportingSkips(argc, argv); }
