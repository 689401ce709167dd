#include "quarantine/pool_hook.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>

#include "base/mutex.h"
#include "quarantine/quarantine_testing.h"

namespace marlix::quarantine {
namespace {

using namespace std::chrono_literals;

// A host store reduced to the next-attempt times of its records.
class FakeStore final : public NextAttemptStore {
 public:
  void AdjustNextAttempt(std::string_view address,
                         const std::function<std::optional<Time>(Time)>& decide) override {
    MutexLock lock(mu_);
    auto it = next_.find(std::string(address));
    if (it == next_.end()) return;
    if (auto t = decide(it->second)) {
      it->second = *t;
      // Counts only the times decide returned, so a back-off that is kept leaves the count as it
      // was.
      ++writes_;
    }
  }
  std::map<std::string, Time> next_;
  int writes_ = 0;
  Mutex mu_;
};

class FakePool final : public QuarantinedPool {
 public:
  std::shared_ptr<NextAttemptStore> QuarantineHostStore() const override { return store; }
  // Tests fill its records directly, or set it to null to act as a pool without a host store.
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
};

class PoolHookTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Evidence e;
    e.IP = "198.51.100.7";
    e.TriggerReason = "HIGH RATE";
    auto r = q_.Apply(e);
    ASSERT_TRUE(r) << r.error().message();
    // Taken from the record, so the tests need not know how long a first strike lasts.
    ban_end_ = r->BanUntil;
  }

  // Order matters here: q_ uses tmp_'s path and clock_'s address, and hook_ refers to q_, so each
  // must be built before its user and destroyed after it.
  testing::TempDir tmp_;
  FakeClock clock_;
  Quarantine q_{{.path = tmp_.path() / "peer-quarantine.json", .clock = &clock_}};
  PoolHook hook_{q_};
  Time ban_end_;
};

TEST_F(PoolHookTest, BannedHostIsDeferredPastTheBan) {
  const Time target = ban_end_ + 250ms;
  struct Case {
    const char* name;
    Time before;
    Time want;
  };
  // One nanosecond short of ban_end_ + 250 ms is moved up; exactly at it, the time is the same
  // whether rewritten or kept.
  const Case kCases[] = {
      {"no back-off", kZeroTime, target},
      {"back-off ending during the ban", ban_end_ - 1h, target},
      {"back-off ending just before the target", target - 1ns, target},
      {"back-off ending at the target", target, target},
      {"longer back-off kept", ban_end_ + 24h, ban_end_ + 24h},
  };
  FakePool pool;
  hook_.RegisterManager(&pool);
  for (const Case& c : kCases) {
    // Refilled for each case; the second address is not banned and shows that a deferral touches
    // only the record asked about.
    pool.store->next_ = {{"198.51.100.7:6346", c.before}, {"203.0.113.1:6346", kZeroTime}};
    EXPECT_TRUE(hook_.AddressBanned("198.51.100.7:6346")) << c.name;
    EXPECT_EQ(pool.store->next_["198.51.100.7:6346"], c.want) << c.name;
    EXPECT_EQ(pool.store->next_["203.0.113.1:6346"], kZeroTime) << c.name;
  }
  // A host that is not banned is neither refused nor touched.
  EXPECT_FALSE(hook_.AddressBanned("203.0.113.1:6346"));
  EXPECT_EQ(pool.store->next_["203.0.113.1:6346"], kZeroTime);
  // Unknown to the store: still banned, nothing written.
  const int writes = pool.store->writes_;
  // The ban goes by IP, so the IPv4-mapped form with another port still matches, while the store
  // looks up the exact text.
  EXPECT_TRUE(hook_.AddressBanned("[::ffff:198.51.100.7]:7000"));
  EXPECT_EQ(pool.store->writes_, writes);
}

TEST_F(PoolHookTest, RegistrationDecidesWhoseStoreIsDeferred) {
  FakePool pool, other;
  pool.store->next_ = {{"198.51.100.7:6346", kZeroTime}};

  // No pool registered: banned, and no record changes.
  EXPECT_TRUE(hook_.AddressBanned("198.51.100.7:6346"));
  EXPECT_EQ(pool.store->writes_, 0);

  hook_.RegisterManager(&pool);
  hook_.UnregisterManager(&other);  // not the registered pool: no effect
  EXPECT_TRUE(hook_.AddressBanned("198.51.100.7:6346"));
  EXPECT_EQ(pool.store->writes_, 1);

  hook_.UnregisterManager(&pool);
  // Back to zero, since the call before moved it; a deferral after unregistering would show.
  pool.store->next_["198.51.100.7:6346"] = kZeroTime;
  EXPECT_TRUE(hook_.AddressBanned("198.51.100.7:6346"));
  EXPECT_EQ(pool.store->next_["198.51.100.7:6346"], kZeroTime);

  // A pool without a host store is registered but has nothing to defer.
  other.store = nullptr;
  hook_.RegisterManager(&other);
  // The answer comes from the quarantine alone, so a null store does not change it.
  EXPECT_TRUE(hook_.AddressBanned("198.51.100.7:6346"));
}

TEST(DeferQuarantinedPeerTest, NothingToDoForMissingInputs) {
  FakeStore store;
  store.next_ = {{"198.51.100.7:6346", kZeroTime}};
  const Time end = FakeClock().Now() + 1h;
  deferQuarantinedPeerUntil(nullptr, "198.51.100.7:6346", end);
  deferQuarantinedPeerUntil(&store, "", end);
  deferQuarantinedPeerUntil(&store, "198.51.100.7:6346", kZeroTime);
  EXPECT_EQ(store.writes_, 0);
  // The address is looked up as given, without normalisation.
  deferQuarantinedPeerUntil(&store, " 198.51.100.7:6346", end);
  EXPECT_EQ(store.writes_, 0);
  deferQuarantinedPeerUntil(&store, "198.51.100.7:6346", end);
  EXPECT_EQ(store.next_["198.51.100.7:6346"], end + 250ms);
}

}  // namespace
}  // namespace marlix::quarantine
