#include "downloads/detail/download_queue.h"

#include <gtest/gtest.h>

#include <future>

#include "base/eventually_testing.h"
#include "base/temp_dir_testing.h"
#include "downloads/detail/history.h"
#include "downloads/detail/transfers.h"

namespace marlix::downloads::detail {
namespace {

Job queueJob(char first) {
  std::string sha1 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  sha1[0] = first;
  Source s;
  s.Endpoint = "8.8.8.8:6346";
  return Job{std::string("file-") + first + ".bin", 1000, sha1, {s}};
}

// The parts' locks are separate: while the queue part holds its lock (here, inside the
// launch callback it calls under it), the history and the live transfer state are read and
// written from another thread without waiting for it. A part that took the queue lock
// again would never finish, and the guard would end the test.
TEST(DownloadQueueTest, HistoryAndTransfersDoNotWaitOnABusyQueue) {
  testing::TempDir dir;
  const FakeClock clock;
  History history(dir.path(), clock);
  Transfers transfers(clock);
  DownloadQueue queue(4, 0, transfers, history);

  const Job running = queueJob('A');
  const std::string running_key = ContentIDOf(running).String();
  queue.BeginActive(running, [] {});
  queue.Recover(queueJob('B'), /*paused=*/false, 0);

  bool checked = false;
  auto launched = queue.TakeLaunches([&](const Job&) -> std::function<void()> {
    auto other = std::async(std::launch::async, [&] {
      EXPECT_TRUE(history.Record(queueJob('C'), (dir.path() / "file-C.bin").string()));
      transfers.SetProgress(running_key, 400);
      history.CountCompleted();
      Snapshot snap;
      history.Fill(snap);
      EXPECT_EQ(snap.CompletedFiles.size(), 1u);
      EXPECT_EQ(snap.CompletedJobs, 1u);
      const std::vector<Transfers::LiveRow> rows = transfers.Rows();
      ASSERT_EQ(rows.size(), 1u);
      EXPECT_EQ(rows[0].completed, 400);
      EXPECT_EQ(history.Clear().value_or(-1), 1);
    });
    testing::GetWithinGuard(other, "history and transfer calls while the queue is busy");
    checked = true;
    return [] {};
  });
  EXPECT_TRUE(checked);
  ASSERT_EQ(launched.size(), 1u);
  EXPECT_EQ(launched[0].job.SHA1, queueJob('B').SHA1);

  // The queue's own view then reads all three parts at one moment.
  const Snapshot snap = queue.TakeSnapshot();
  EXPECT_EQ(snap.ActiveDownloads, 2);
  EXPECT_EQ(snap.Queued, 0);
  EXPECT_EQ(snap.CompletedJobs, 1u);
  EXPECT_TRUE(snap.CompletedFiles.empty());
  ASSERT_EQ(snap.Queue.size(), 2u);
  EXPECT_EQ(snap.Queue[0].Completed, 400);
}

}  // namespace
}  // namespace marlix::downloads::detail
