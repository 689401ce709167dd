/*
 * Names short-lived threads and compares what the system reads back with the expected cut.
 */
#include "base/thread_name.h"

#include <gtest/gtest.h>

#include <thread>

namespace marlix {
namespace {

TEST(ThreadName, IsCutToWhatTheSystemKeepsWithoutSplittingACharacter) {
  struct Case {
    std::string given, kept;
  };
  const Case kCases[] = {
      {"runtime-status", "runtime-status"},
      {"download-source-discovery", "download-source"},
      {"abcdefghijklmn\xc3\xa9", "abcdefghijklmn"},  // é would straddle byte 15
  };
  for (const Case& c : kCases) {
    std::string seen;
    // A new thread per case leaves the test runner's own name alone, and join() completes the
    // write to seen before the comparison.
    std::thread([&] {
      SetCurrentThreadName(c.given);
      seen = CurrentThreadName();
    }).join();
    EXPECT_EQ(seen, c.kept) << c.given;
  }
}

}  // namespace
}  // namespace marlix
