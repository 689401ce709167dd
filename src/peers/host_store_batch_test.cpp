// The host store's operations for the pool: batched additions and the quarantine's
// deferral of a banned host.
#include <gtest/gtest.h>

#include "peers/host_store.h"
#include "peers/host_store_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Opens a store in the test's folder on the fake clock. A failure is recorded here and gives
// nullptr, so callers assert on the result before using it. The store keeps a pointer to the
// clock, so tests declare the clock before the store.
std::unique_ptr<Store> openStore(const TempDir& dir, const FakeClock& clock,
                                 std::vector<std::string> seeds = {}) {
  StoreOptions o;
  o.clock = &clock;
  auto s = OpenStore(dir / "peers.json", seeds, o);
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// Goes through the GUESS selection because it ignores back-off, so a host deferred into the future
// is still found. The limit of 10000 is far above the size at which additions prune.
std::optional<Record> find(const Store& s, std::string_view address) {
  ExclusionSet none;
  for (Record& r : s.GuessCandidates(10000, &none))
    if (r.Address == address) return r;
  return std::nullopt;
}

TEST(AddCandidateBatchesTest, CountsPerGroupAndReachesTheFile) {
  TempDir dir;
  FakeClock clock;
  auto store = openStore(dir, clock, {"8.8.8.8:6346"});
  ASSERT_TRUE(store);
  const std::vector<CandidateBatch> batches = {
      {{"1.1.1.1:6346", "10.0.0.1:6346", "8.8.8.8:6346", "bogus"}, " pong-host-vector "},
      {{"1.1.1.1:6346", "9.9.9.9:6346", "[2a00:1450::1]:6346"}, "guess-ipp"},
      {{}, "pong-host-vector"},
  };
  auto added = store->AddCandidateBatches(batches);
  ASSERT_TRUE(added) << added.error().message();
  // The private and malformed addresses are skipped, a known one only refreshed, and an
  // address in two groups counts for the first.
  EXPECT_EQ(*added, (std::vector<int>{1, 2, 0}));
  EXPECT_EQ(find(*store, "1.1.1.1:6346")->Source, "pong-host-vector");
  EXPECT_EQ(find(*store, "9.9.9.9:6346")->Source, "guess-ipp");

  // What the file holds is what a new store reads back.
  ASSERT_TRUE(store->Flush());
  auto reopened = openStore(dir, clock);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(reopened->Count(), 4);
}

TEST(AddCandidateBatchesTest, ABlankSourceChangesNothing) {
  TempDir dir;
  FakeClock clock;
  auto store = openStore(dir, clock);
  ASSERT_TRUE(store);
  const std::vector<CandidateBatch> batches = {{{"1.1.1.1:6346"}, "guess-ipp"},
                                               {{"9.9.9.9:6346"}, "  "}};
  auto added = store->AddCandidateBatches(batches);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(), "peer source is empty");
  // The first group is valid on its own, so a count of zero shows that the sources are checked
  // before anything is inserted.
  EXPECT_EQ(store->Count(), 0);
}

TEST(AdjustNextAttemptTest, DecidesUnderTheLockAndPersists) {
  TempDir dir;
  FakeClock clock;
  auto store = openStore(dir, clock, {"8.8.8.8:6346"});
  ASSERT_TRUE(store);
  const Time later = clock.Now() + 1h;

  int calls = 0;
  store->AdjustNextAttempt("9.9.9.9:6346", [&](Time) -> std::optional<Time> {
    ++calls;
    return later;
  });
  EXPECT_EQ(calls, 0) << "an unknown address is not decided on";

  // A seeded host has no back-off yet, so the callback must be handed the zero time.
  store->AdjustNextAttempt("8.8.8.8:6346", [&](Time current) -> std::optional<Time> {
    EXPECT_TRUE(IsZero(current));
    return later;
  });
  EXPECT_EQ(find(*store, "8.8.8.8:6346")->NextAttempt, later);
  // Flushing writes the change at once, so the test need not advance the clock by an interval
  // before opening a second store on the same file.
  ASSERT_TRUE(store->Flush());
  auto reopened = openStore(dir, clock);
  ASSERT_TRUE(reopened);
  EXPECT_EQ(find(*reopened, "8.8.8.8:6346")->NextAttempt, later);

  // The callback sees the time stored by the previous call, and returning nothing must leave that
  // time as it is.
  store->AdjustNextAttempt("8.8.8.8:6346", [&](Time current) -> std::optional<Time> {
    EXPECT_EQ(current, later);
    return std::nullopt;  // keep it
  });
  EXPECT_EQ(find(*store, "8.8.8.8:6346")->NextAttempt, later);
}

}  // namespace
}  // namespace marlix::peers
