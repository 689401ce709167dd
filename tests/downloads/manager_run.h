// A download manager's run on a thread of its own, as the program runs it, for tests that
// start, stop and start again managers on the same folders.
#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "base/context.h"
#include "downloads/manager.h"
#include "lab/process.h"

namespace marlix::testing {

// Runs `manager` until cancelled. The destructor cancels the run and joins its thread,
// against a hang only. The manager must outlive it.
//
// Thread-safety: one test thread.
class ManagerRun {
 public:
  explicit ManagerRun(downloads::Manager& manager)
      : run_(WithCancel(Context::Background())),
        loop_([this, &manager] { EXPECT_TRUE(manager.Run(run_.first)); }) {}
  ~ManagerRun() {
    Cancel();
    loop_.Join(lab::kGuardedJoinWait, "the download manager's run after its cancellation");
  }
  ManagerRun(const ManagerRun&) = delete;
  ManagerRun& operator=(const ManagerRun&) = delete;

  // Ends the run as a shutdown does; the destructor still joins it.
  void Cancel() { run_.second(); }

 private:
  std::pair<Context, CancelFunc> run_;  // set before the thread starts
  lab::GuardedThread loop_;
};

}  // namespace marlix::testing
