#include "peers/detail/peer_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "peers/detail/pool.h"
#include "peers/fanout_testing.h"

namespace marlix::peers::detail {
namespace {

std::shared_ptr<activePeer> provenEntry() {
  auto e = std::make_shared<activePeer>();
  e->proven = true;
  e->session = idleSession(std::make_shared<RecordingConn>());
  return e;
}

// Under the table's lock, the view holds exactly the table's proven entries with their
// sessions, and the online time is set exactly while the view is not empty. Returns what
// differs, "" when nothing does.
std::string mismatch(const PeerTable& table) {
  MutexLock lock(table.mu());
  const auto view = table.Proven();
  const PeerTable::Entries& entries = table.EntriesLocked();
  for (const ProvenItem& item : *view) {
    auto it = entries.find(item.address);
    if (it == entries.end()) return "view holds " + item.address + " the table dropped";
    if (it->second != item.entry) return "view holds a replaced entry at " + item.address;
  }
  std::size_t proven = 0;
  for (const auto& [address, entry] : entries) {
    if (entry->proven && entry->session) ++proven;
  }
  if (proven != view->size()) return "view and table disagree on the proven count";
  if (view->empty() != IsZero(table.OnlineSinceLocked())) return "online time off the view";
  return "";
}

// Sessions proven, entries replaced under the same address and entries taken out (some with a
// stale expected entry, as an inbound session's end after its place was reused) on several
// threads at once: a checker that looks under the table's lock never sees the view hold an
// entry the table dropped or replaced, nor miss one it holds.
TEST(PeerTableTest, ProvenViewFollowsTheTableUnderConcurrentChanges) {
  const FakeClock clock;
  PeerTable table(clock);
  const std::vector<std::string> addresses = {"1.1.1.1:6346", "2.2.2.2:6346", "3.3.3.3:6346",
                                              "4.4.4.4:6346"};
  constexpr int kRounds = 300;
  std::atomic<bool> done{false};
  std::atomic<int> checks{0};
  std::string first_mismatch;

  std::thread checker([&] {
    while (!done.load() || checks.load() == 0) {
      std::string m = mismatch(table);
      checks.fetch_add(1);
      if (!m.empty() && first_mismatch.empty()) first_mismatch = std::move(m);
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string& address = addresses[(round + w) % addresses.size()];
        auto dial = std::make_shared<activePeer>();
        {
          MutexLock lock(table.mu());
          table.InsertLocked(address, dial);
          table.MarkProvenLocked(address, idleSession(std::make_shared<RecordingConn>()));
        }
        if (w == 2) table.Put(address, provenEntry());  // a fixture's replacement
        // Only the entry this thread put in may leave; a replaced one stays.
        table.Take(address, dial.get());
      }
    });
  }
  for (std::thread& t : writers) t.join();
  done = true;
  checker.join();

  EXPECT_EQ(first_mismatch, "");
  EXPECT_GT(checks.load(), 0);
  EXPECT_EQ(mismatch(table), "");
}

TEST(PeerTableTest, TakingAReplacedEntryLeavesTheNewOneAndTheOnlineTimeFollowsTheView) {
  FakeClock clock;
  PeerTable table(clock);
  const Time start = clock.Now();
  auto first = provenEntry();
  table.Put("1.1.1.1:6346", first);
  {
    MutexLock lock(table.mu());
    EXPECT_EQ(table.OnlineSinceLocked(), start);
  }

  clock.Advance(std::chrono::minutes(1));
  auto second = provenEntry();
  table.Put("1.1.1.1:6346", second);  // the same place, reused
  table.Put("2.2.2.2:6346", provenEntry());
  EXPECT_EQ(table.Take("1.1.1.1:6346", first.get()), nullptr);
  ASSERT_EQ(table.Proven()->size(), 2u);
  EXPECT_EQ(table.Proven()->front().entry, second);
  {
    MutexLock lock(table.mu());
    EXPECT_EQ(table.OnlineSinceLocked(), start) << "online since the first proof, not the last";
  }

  EXPECT_EQ(table.Take("1.1.1.1:6346", second.get()), second);
  EXPECT_NE(table.Take("2.2.2.2:6346"), nullptr);
  EXPECT_TRUE(table.Proven()->empty());
  clock.Advance(std::chrono::minutes(1));
  table.Put("3.3.3.3:6346", provenEntry());
  MutexLock lock(table.mu());
  EXPECT_EQ(table.OnlineSinceLocked(), clock.Now()) << "a new online period after going offline";
}

}  // namespace
}  // namespace marlix::peers::detail
