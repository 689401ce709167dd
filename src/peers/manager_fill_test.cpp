// Dial selection, the leaf's slot rotations and the user's slots.
#include <gtest/gtest.h>

#include "peers/detail/pool.h"
#include "peers/manager.h"
#include "peers/pool_policy_testing.h"
#include "peers/pool_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using testing::addressesOf;
using testing::ErrorText;
using testing::Eventually;
using testing::FakeUltrapeer;
using testing::FakeUltrapeerScript;
using testing::liveSession;
using testing::Nanos;
using testing::PolicyPool;
using testing::PoolFixture;
using testing::putSession;
using testing::RunningPool;
using testing::StepDriver;
using testing::TestConfig;

using Strings = std::vector<std::string>;

constexpr std::string_view kMarlixUA = "Marlix/1.0.2";
constexpr std::string_view kOtherUA = "gtk-gnutella/1.2.3";

// Gives the store's records a vendor by recording a proven session for each, one minute
// apart in the given order (so the later ones come first in dial order).
void prove(PolicyPool& p, const Strings& addresses, std::string_view user_agent) {
  // The clock moves before each success so that no two share a time, and it stays moved: session
  // ages must be computed from p.now() after this call. A failed assertion leaves only this
  // helper, and the calling test goes on.
  for (const std::string& a : addresses) {
    p.clock().Advance(1min);
    ASSERT_TRUE(p.fx().store()->MarkSuccessIdentity(a, user_agent, kRoleUltrapeer)) << a;
  }
}

// `n` connected outbound sessions of another client, 11.0.1.1 upwards, connected one
// minute apart (the last the newest); the first `proven` of them are proven. Their hosts
// are in the store, so that a deferral shows.
void fillTable(PolicyPool& p, int n, int proven) {
  ManagerTestPeer table = p.table();
  for (int i = 0; i < n; ++i) {
    const std::string a = "11.0.1." + std::to_string(i + 1) + ":6346";
    ASSERT_TRUE(p.fx().store()->AddManualCandidate(a));
    putSession(table, a,
               {.proven = i < proven, .connected_at = p.now() - std::chrono::minutes(n - i)});
  }
}

// An address with no entry counts as 0, so a result of 1 for one address shows that its entry is
// still in the table and marked.
int retiringCount(PolicyPool& p, const Strings& addresses) {
  int n = 0;
  for (const std::string& a : addresses)
    n += p.table().WithEntry(a, [](activePeer* e) { return e != nullptr && e->retiring; });
  return n;
}

Strings tableAddresses(int n) {
  Strings out;
  for (int i = 0; i < n; ++i) out.push_back("11.0.1." + std::to_string(i + 1) + ":6346");
  return out;
}

// The time until which the store holds a host back. A host without a record gives kZeroTime, which
// matches none of the deferrals expected here.
Time nextAttempt(PolicyPool& p, const std::string& address) {
  auto r = p.fx().StoreRecord(address);
  return r ? r->NextAttempt : kZeroTime;
}

// ---- The order of a fill ----

const Strings kMarlixHosts = {"11.0.5.1:6346", "11.0.5.2:6346", "11.0.5.3:6346",
                              "11.0.5.4:6346", "11.0.5.5:6346", "11.0.5.6:6346"};
// Proven after the Marlix hosts, so plain dial order would put these first; a Marlix host ahead of
// them in a result was pulled forward.
const Strings kOtherHosts = {"11.0.6.1:6346", "11.0.6.2:6346", "11.0.6.3:6346"};
// Neither this host nor the IPv6 one is marked successful by the fill test, so their records have
// no known vendor.
constexpr std::string_view kUnknownHost = "11.0.7.1:6346";
constexpr std::string_view kIPv6Host = "[2600::1]:6346";

// The quota is half the target, rounded up: 8 gives 4, 3 gives 2 and 32 gives 16. Live and
// retiring same-client sessions are taken off it, and once it is met the rest of the need follows
// in plain store order, where same-client hosts may appear again.
TEST(FillOrderTest, ManualThenOneIPv6HostThenSameClientUpToItsQuota) {
  struct Case {
    std::string name;
    std::string mode;
    bool ultrapeer;
    int target;
    Strings manual;
    struct session {
      std::string address;
      std::string_view user_agent;
      // A retiring session uses up quota but no slot: with target 8 it leaves 8 hosts to dial,
      // while a live one leaves 7. Both leave a quota of 4 - 1 = 3.
      bool retiring = false;
    };
    std::vector<session> sessions;
    Strings want;
  };
  // Dial order of the store: 11.0.6.3, .2, .1 (newest successes), 11.0.5.6 ... 11.0.5.1,
  // then the hosts that never succeeded.
  const Case cases[] = {
      {"dual leaf, two manual hosts",
       "dual",
       false,
       8,
       {"11.0.8.1:6346", "11.0.8.2:6346"},
       {},
       {"11.0.8.1:6346", "11.0.8.2:6346", "[2600::1]:6346", "11.0.5.6:6346", "11.0.5.5:6346",
        "11.0.5.4:6346", "11.0.5.3:6346", "11.0.6.3:6346"}},
      {"a same-client session lowers the quota",
       "ipv4",
       false,
       8,
       {},
       {{"11.0.9.1:6346", kMarlixUA}},
       {"11.0.5.6:6346", "11.0.5.5:6346", "11.0.5.4:6346", "11.0.6.3:6346", "11.0.6.2:6346",
        "11.0.6.1:6346", "11.0.5.3:6346"}},
      {"a retiring same-client session still counts",
       "ipv4",
       false,
       8,
       {},
       {{"11.0.9.1:6346", kMarlixUA, true}},
       {"11.0.5.6:6346", "11.0.5.5:6346", "11.0.5.4:6346", "11.0.6.3:6346", "11.0.6.2:6346",
        "11.0.6.1:6346", "11.0.5.3:6346", "11.0.5.2:6346"}},
      {"the default target of 3: two same-client hosts first",
       "ipv4",
       false,
       3,
       {},
       {},
       {"11.0.5.6:6346", "11.0.5.5:6346", "11.0.6.3:6346"}},
      {"an IPv6 session makes the IPv6 step unneeded",
       "dual",
       false,
       8,
       {},
       {{"[2600::9]:6346", kOtherUA}},
       {"11.0.5.6:6346", "11.0.5.5:6346", "11.0.5.4:6346", "11.0.5.3:6346", "11.0.6.3:6346",
        "11.0.6.2:6346", "11.0.6.1:6346"}},
      {"an ultrapeer: quota 16, no host of unknown vendor pulled forward",
       "ipv4",
       true,
       32,
       {},
       {},
       {"11.0.5.6:6346", "11.0.5.5:6346", "11.0.5.4:6346", "11.0.5.3:6346", "11.0.5.2:6346",
        "11.0.5.1:6346", "11.0.6.3:6346", "11.0.6.2:6346", "11.0.6.1:6346", "11.0.7.1:6346"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerConfig cfg = TestConfig();
    cfg.NetworkMode = c.mode;
    cfg.ActAsUltrapeer = c.ultrapeer;
    cfg.Target = c.target;
    Strings seeds = kMarlixHosts;
    seeds.insert(seeds.end(), kOtherHosts.begin(), kOtherHosts.end());
    seeds.emplace_back(kUnknownHost);
    seeds.emplace_back(kIPv6Host);
    // Each case seeds the IPv6 host; the ipv4 cases expect it to be left out, which checks the
    // mode filter too.
    PolicyPool p(seeds, cfg, false);
    ASSERT_TRUE(p.ok());
    prove(p, kMarlixHosts, kMarlixUA);
    prove(p, kOtherHosts, kOtherUA);
    for (const std::string& a : c.manual) ASSERT_TRUE(p.m().AddManualUltrapeer(a));
    ManagerTestPeer table = p.table();
    for (const auto& s : c.sessions) {
      putSession(table, s.address,
                 {.user_agent = std::string(s.user_agent),
                  .connected_at = p.now(),
                  .retiring = s.retiring});
    }

    EXPECT_EQ(addressesOf(p.policy().FillList()), c.want);
    EXPECT_TRUE(p.policy().ManualPending().empty());
  }
}

// With no same-client host in the store, a leaf's fill moves the first host of unknown vendor to
// the front, once; RefillDiscoveryAttempted tells that this has been done.
TEST(FillOrderTest, ALeafWithoutSameClientHostsTriesOneHostOfUnknownVendorFirst) {
  ManagerConfig cfg = TestConfig();
  cfg.Target = 4;
  const Strings others = {"11.0.6.1:6346", "11.0.6.2:6346"};
  PolicyPool p({"11.0.6.1:6346", "11.0.6.2:6346", "11.0.7.1:6346", "11.0.7.2:6346"}, cfg, false);
  ASSERT_TRUE(p.ok());
  prove(p, others, kOtherUA);
  auto policy = p.policy();

  EXPECT_EQ(addressesOf(policy.FillList()),
            (Strings{"11.0.7.1:6346", "11.0.6.2:6346", "11.0.6.1:6346", "11.0.7.2:6346"}));
  EXPECT_TRUE(policy.RefillDiscoveryAttempted());
  // One such host until the pool is full of proven sessions: then plain order.
  EXPECT_EQ(addressesOf(policy.FillList()),
            (Strings{"11.0.6.2:6346", "11.0.6.1:6346", "11.0.7.1:6346", "11.0.7.2:6346"}));

  // Four proven sessions meet the target of 4. The next pass sees the full pool and clears the
  // flag, so a later refill may try an unknown vendor first again.
  fillTable(p, 4, 4);
  policy.FillList();
  EXPECT_FALSE(policy.RefillDiscoveryAttempted());
}

// A fill takes manual hosts up to its need and leaves the rest pending. A host of a family the
// mode does not use is kept without blocking those behind it; one that already has a session is
// dropped.
TEST(FillOrderTest, ManualHostsStayPendingUntilTheirTurn) {
  struct Case {
    std::string name;
    std::string mode;
    int target;
    Strings manual;
    std::string in_table;  // a session under this address, when not empty
    Strings want;
    Strings want_pending;
  };
  const Case cases[] = {
      {"ipv4 keeps an IPv6 host pending",
       "ipv4",
       2,
       {"[2600::5]:6346", "11.0.8.1:6346"},
       "",
       {"11.0.8.1:6346"},
       {"[2600::5]:6346"}},
      {"dual dials it first",
       "dual",
       2,
       {"[2600::5]:6346", "11.0.8.1:6346"},
       "",
       {"[2600::5]:6346", "11.0.8.1:6346"},
       {}},
      {"beyond the need they wait",
       "ipv4",
       1,
       {"11.0.8.1:6346", "11.0.8.2:6346"},
       "",
       {"11.0.8.1:6346"},
       {"11.0.8.2:6346"}},
      {"one already in the table is dropped",
       "ipv4",
       2,
       {"11.0.8.1:6346"},
       "11.0.8.1:6346",
       {},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerConfig cfg = TestConfig();
    cfg.NetworkMode = c.mode;
    cfg.Target = c.target;
    PolicyPool p({}, cfg, false);
    ASSERT_TRUE(p.ok());
    for (const std::string& a : c.manual) ASSERT_TRUE(p.m().AddManualUltrapeer(a));
    // The session appears after the host was queued; had it been there before, AddManualUltrapeer
    // would only have logged the address.
    if (!c.in_table.empty()) {
      ManagerTestPeer table = p.table();
      putSession(table, c.in_table, {.connected_at = p.now()});
    }
    EXPECT_EQ(addressesOf(p.policy().FillList()), c.want);
    EXPECT_EQ(p.policy().ManualPending(), c.want_pending);
  }
}

// StartDials compares the role it is given with the pool's present role and does nothing on a
// mismatch. Otherwise it reserves a table entry for each address not yet there and starts its
// dial.
TEST(FillOrderTest, DialsStartOnlyForThePassesRole) {
  PolicyPool p({}, TestConfig(), false);
  ASSERT_TRUE(p.ok());
  StepDriver d(p.m());
  auto policy = p.policy();
  ManagerTestPeer table = p.table();
  auto records = [](Strings addresses) {
    std::vector<Record> out;
    for (std::string& a : addresses) out.push_back(testing::makeRecord(std::move(a)));
    return out;
  };

  // The pool became an ultrapeer after the pass chose its hosts as a leaf.
  ASSERT_TRUE(p.m().SetRole(true, 32));
  policy.StartDials(d.ctx(), d.tasks(), d.results(), false, records({"11.0.0.1:6346"}));
  EXPECT_EQ(table.Size(), 0u);
  EXPECT_EQ(p.m().Summary().ConnectionAttempts, 0u);

  // Without a connected session every dial belongs to the outage wave.
  policy.StartDials(d.ctx(), d.tasks(), d.results(), true,
                    records({"11.0.0.1:6346", "11.0.0.2:6346"}));
  EXPECT_EQ(table.Size(), 2u);
  EXPECT_EQ(
      table.WithEntry("11.0.0.1:6346",
                      [](activePeer* e) { return e->direction + " " + e->advertised_address; }),
      "OUT 11.0.0.1:6346");
  EXPECT_EQ(policy.OutageAttempted(), (Strings{"11.0.0.1:6346", "11.0.0.2:6346"}));

  putSession(table, "11.0.1.1:6346", {.connected_at = p.now()});
  policy.StartDials(d.ctx(), d.tasks(), d.results(), true,
                    records({"11.0.0.1:6346", "11.0.0.3:6346"}));
  EXPECT_EQ(table.Size(), 4u) << "a reserved address is not dialled twice";
  EXPECT_EQ(policy.OutageAttempted(), (Strings{"11.0.0.1:6346", "11.0.0.2:6346"}));
  ASSERT_TRUE(Eventually([&] { return p.m().Summary().ConnectionAttempts == 3; }));
}

// ---- Rotations ----

TEST(LeafRotationTest, AffinitySwapsTheNewestUnprovenSessionForASameClientHost) {
  ManagerConfig cfg = TestConfig();
  cfg.Target = 8;
  PolicyPool p({"11.0.5.1:6346", "11.0.5.2:6346"}, cfg, false);
  ASSERT_TRUE(p.ok());
  prove(p, {"11.0.5.2:6346", "11.0.5.1:6346"}, kMarlixUA);
  // Added while there was room; the pool filled up before it was dialled.
  ASSERT_TRUE(p.m().AddManualUltrapeer("11.0.8.1:6346"));
  fillTable(p, 8, 6);
  auto policy = p.policy();
  const Time t0 = p.now();
  auto victim_conn =
      std::dynamic_pointer_cast<testing::CountingConn>(p.table().Entry("11.0.1.8:6346")->conn);

  // The reserved host is the pass's only dial: the manual one waits for a free slot.
  EXPECT_EQ(addressesOf(policy.FillList()), Strings{"11.0.5.1:6346"});
  EXPECT_EQ(policy.ManualPending(), Strings{"11.0.8.1:6346"});
  // The pool is full at 8, so the one dial comes from retiring a session: 7 and 8 are unproven,
  // and 8 is the newer.
  EXPECT_EQ(retiringCount(p, tableAddresses(8)), 1);
  EXPECT_EQ(retiringCount(p, {"11.0.1.8:6346"}), 1);
  EXPECT_EQ(victim_conn->closes.load(), 1);
  // The victim's host is held back for ten minutes so that it is not dialled straight back into
  // the slot it gave up.
  EXPECT_EQ(nextAttempt(p, "11.0.1.8:6346"), t0 + 10min);
  EXPECT_EQ(policy.NextAffinityRotation(), t0 + 10min);
  auto lines = p.fx().LogLines("peer retired for Marlix Leaf affinity");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"peer\":\"11.0.1.8:6346\",\"marlix_peer\":\"11.0.5.1:6346\""),
            std::string::npos)
      << lines[0];

  // The same-client host failed; another session took the slot. The next swap waits.
  ASSERT_TRUE(p.fx().store()->MarkFailure("11.0.5.1:6346", 2s, 120s, 3));
  policy.Remove("11.0.1.8:6346");
  ManagerTestPeer table = p.table();
  // This session refills the pool; with a free slot the pass could dial the waiting manual host
  // instead.
  putSession(table, "11.0.1.9:6346", {.connected_at = p.now()});
  p.clock().Advance(9min);
  // t0 + 9 min is one minute short of the next allowed swap; the pass a minute later is exactly at
  // the limit and may rotate.
  EXPECT_TRUE(policy.FillList().empty());
  p.clock().Advance(1min);
  EXPECT_EQ(addressesOf(policy.FillList()), Strings{"11.0.5.2:6346"});
  EXPECT_EQ(retiringCount(p, {"11.0.1.9:6346"}), 1) << "the newest unproven session goes";
}

// Discovery applies to a full leaf with no same-client session and no same-client host to dial.
// The first such pass only sets the time of the first swap, ten minutes on.
TEST(LeafRotationTest, DiscoverySwapsASessionForAHostOfUnknownVendorEveryTenMinutes) {
  ManagerConfig cfg = TestConfig();
  cfg.Target = 8;
  PolicyPool p({"11.0.7.1:6346", "11.0.7.2:6346"}, cfg, false);
  ASSERT_TRUE(p.ok());
  fillTable(p, 8, 8);
  auto policy = p.policy();
  const Time t0 = p.now();

  EXPECT_TRUE(policy.FillList().empty());
  EXPECT_EQ(policy.NextDiscoveryRotation(), t0 + 10min) << "the first sight arms the schedule";
  p.clock().Advance(9min);
  EXPECT_TRUE(policy.FillList().empty());
  p.clock().Advance(1min);
  EXPECT_EQ(addressesOf(policy.FillList()), Strings{"11.0.7.1:6346"});
  // All proven: the most recently connected goes.
  EXPECT_EQ(retiringCount(p, tableAddresses(8)), 1);
  EXPECT_EQ(retiringCount(p, {"11.0.1.8:6346"}), 1);
  // Discovery holds its victim back for 30 minutes, three swap periods, against 10 after an
  // affinity swap.
  EXPECT_EQ(nextAttempt(p, "11.0.1.8:6346"), p.now() + 30min);
  EXPECT_EQ(policy.NextDiscoveryRotation(), p.now() + 10min);
  auto lines = p.fx().LogLines("peer retired for Marlix Leaf discovery");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"peer\":\"11.0.1.8:6346\",\"unknown_vendor_candidate\":\"11.0.7.1:"
                          "6346\",\"retry_peer_after\":" +
                          Nanos(30min) + ",\"next_discovery_in\":" + Nanos(10min)),
            std::string::npos)
      << lines[0];

  // The new host turned out to run another client too; ten minutes later the next one.
  policy.Remove("11.0.1.8:6346");
  ManagerTestPeer table = p.table();
  // The new session has no same-client agent and fills the pool again, so the schedule goes on: 5
  // + 5 minutes reach the next swap.
  putSession(table, "11.0.7.1:6346", {.proven = true, .connected_at = p.now()});
  p.clock().Advance(5min);
  EXPECT_TRUE(policy.FillList().empty());
  p.clock().Advance(5min);
  EXPECT_EQ(addressesOf(policy.FillList()), Strings{"11.0.7.2:6346"});

  // A same-client host in the store ends the discovery for good.
  policy.Remove("11.0.7.1:6346");
  putSession(table, "11.0.7.3:6346", {.proven = true, .connected_at = p.now()});
  ASSERT_TRUE(p.fx().store()->MarkSuccessIdentity("11.0.5.1:6346", kMarlixUA, kRoleUltrapeer));
  p.clock().Advance(10min);
  policy.FillList();
  EXPECT_TRUE(IsZero(policy.NextDiscoveryRotation()));
}

// The usual victim is the newest unproven session, else the newest proven one. A dual-stack leaf
// exempts its single IPv6 session while another victim exists, as losing it would leave no IPv6
// neighbour.
TEST(LeafRotationTest, TheOnlyIPv6SessionOfADualStackLeafGoesLast) {
  struct Case {
    std::string name;
    int target;
    std::vector<std::tuple<std::string, bool, Duration>> sessions;  // address, proven, age
    std::string want_victim;
  };
  const Case cases[] = {
      {"an IPv4 victim exists",
       3,
       {{"[2600::9]:6346", false, 1min},
        {"11.0.1.1:6346", true, 3min},
        {"11.0.1.2:6346", true, 2min}},
       "11.0.1.2:6346"},
      {"no other victim", 1, {{"[2600::9]:6346", true, 1min}}, "[2600::9]:6346"},
      {"two IPv6 sessions are not protected",
       3,
       {{"[2600::9]:6346", false, 1min},
        {"[2600::8]:6346", false, 2min},
        {"11.0.1.1:6346", true, 3min}},
       "[2600::9]:6346"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerConfig cfg = TestConfig();
    cfg.NetworkMode = "dual";
    cfg.Target = c.target;
    PolicyPool p({"11.0.5.1:6346"}, cfg, false);
    ASSERT_TRUE(p.ok());
    // The same-client host in the store is what makes the full leaf rotate on the first pass.
    prove(p, {"11.0.5.1:6346"}, kMarlixUA);
    ManagerTestPeer table = p.table();
    Strings all;
    for (const auto& [address, proven, age] : c.sessions) {
      putSession(table, address, {.proven = proven, .connected_at = p.now() - age});
      all.push_back(address);
    }
    EXPECT_EQ(addressesOf(p.policy().FillList()), Strings{"11.0.5.1:6346"});
    EXPECT_EQ(retiringCount(p, all), 1);
    EXPECT_EQ(retiringCount(p, {c.want_victim}), 1);
  }
}

// Both pools are full of unproven sessions and have a same-client host at hand, so only the role
// or the existing same-client session can hold the rotation back.
TEST(LeafRotationTest, NeitherAnUltrapeerNorALeafWithASameClientSessionRotates) {
  struct Case {
    std::string name;
    bool ultrapeer;
    int target;
    int marlix_sessions;
  };
  const Case cases[] = {
      {"ultrapeer", true, 32, 0},
      {"leaf with a same-client session", false, 3, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerConfig cfg = TestConfig();
    cfg.ActAsUltrapeer = c.ultrapeer;
    cfg.Target = c.target;
    PolicyPool p({"11.0.5.1:6346", "11.0.7.1:6346"}, cfg, false);
    ASSERT_TRUE(p.ok());
    prove(p, {"11.0.5.1:6346"}, kMarlixUA);
    fillTable(p, c.target, 0);
    for (int i = 0; i < c.marlix_sessions; ++i) {
      p.table().Entry("11.0.1." + std::to_string(i + 1) + ":6346")->user_agent =
          std::string(kMarlixUA);
    }
    // Passes at 0, 10, 20 and 30 minutes: a schedule set by the first would have swapped by the
    // second.
    for (int pass = 0; pass < 4; ++pass) {
      EXPECT_TRUE(p.policy().FillList().empty());
      p.clock().Advance(10min);
    }
    EXPECT_EQ(retiringCount(p, tableAddresses(c.target)), 0);
    EXPECT_TRUE(IsZero(p.policy().NextDiscoveryRotation()));
  }
}

// ---- The user's slots ----

TEST(ManualUltrapeerTest, AFullPoolRetiresOneSessionAtOnce) {
  ManagerConfig cfg = TestConfig();
  cfg.Target = 2;
  PolicyPool p({}, cfg, true);
  ASSERT_TRUE(p.ok());
  fillTable(p, 2, 1);
  auto policy = p.policy();
  // Planted so that the add has something to clear: the check of RefillFailed below shows that a
  // manual add forgets the host's earlier failure.
  policy.RememberRefillFailure("11.0.8.1:6346", false);

  // The spaces and the leading zero of the port are normalised away, so pending list, store and
  // log use one form of the address.
  auto added = p.m().AddManualUltrapeer(" 11.0.8.1:06346 ");
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, "11.0.8.1:6346");
  EXPECT_EQ(retiringCount(p, {"11.0.1.1:6346"}), 0);
  EXPECT_EQ(retiringCount(p, {"11.0.1.2:6346"}), 1) << "the unproven session goes";
  EXPECT_EQ(nextAttempt(p, "11.0.1.2:6346"), p.now() + 10min);
  EXPECT_EQ(policy.ManualPending(), Strings{"11.0.8.1:6346"});
  EXPECT_TRUE(policy.RefillFailed().empty());
  EXPECT_EQ(p.fx().StoreRecord("11.0.8.1:6346")->Source, "manual");
  auto retired = p.fx().LogLines("peer retired for manual ultrapeer slot");
  ASSERT_EQ(retired.size(), 1u);
  EXPECT_NE(retired[0].find("\"peer\":\"11.0.1.2:6346\",\"manual_peer\":\"11.0.8.1:6346\""),
            std::string::npos);
  EXPECT_EQ(addressesOf(policy.FillList()), Strings{"11.0.8.1:6346"});

  // The pool is no longer full, so adding again retires nothing; an address already in
  // the table only logs.
  ASSERT_TRUE(p.m().AddManualUltrapeer("11.0.8.1:6346"));
  ASSERT_TRUE(p.m().AddManualUltrapeer("11.0.1.1:6346"));
  EXPECT_EQ(retiringCount(p, tableAddresses(2)), 1);
  EXPECT_EQ(p.fx().LogLines("peer retired for manual ultrapeer slot").size(), 1u);
  auto lines = p.fx().LogLines("manual ultrapeer added");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("\"already_connected\":false"), std::string::npos);
  EXPECT_NE(lines[2].find("\"peer\":\"11.0.1.1:6346\",\"already_connected\":true"),
            std::string::npos)
      << lines[2];
}

TEST(ManualUltrapeerTest, AnAddressTheStoreRefusesChangesNothing) {
  PolicyPool p({}, TestConfig(), false);
  ASSERT_TRUE(p.ok());
  auto added = p.m().AddManualUltrapeer("11.0.8.1:0");
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().message(),
            "invalid ultrapeer endpoint: port must be between 1 and 65535");
  EXPECT_TRUE(p.policy().ManualPending().empty());
  EXPECT_EQ(p.fx().store()->Count(), 0);
}

// Retires the entry, closes its connection if it has one, and defers the host by ten minutes. An
// entry already retiring is reported as not connected, so a repeated request has no second effect.
TEST(DisconnectPeerTest, RetiresALiveEntryAndHoldsTheHostBack) {
  PolicyPool p({}, TestConfig(), false);
  ASSERT_TRUE(p.ok());
  fillTable(p, 1, 1);
  ManagerTestPeer table = p.table();
  table.Reserve("11.0.2.1:6346");  // still dialling: no connection yet
  auto conn = std::dynamic_pointer_cast<testing::CountingConn>(table.Entry("11.0.1.1:6346")->conn);

  struct Case {
    std::string address;
    std::string want_error;
  };
  // The rows run in order against one table: the fourth depends on the third having retired the
  // entry. The third and fifth succeed, hence 2 retiring entries and 2 log lines below.
  const Case cases[] = {
      {"11.0.1.1:0", "port must be between 1 and 65535"},
      {"11.0.3.1:6346", "peer 11.0.3.1:6346 is not connected"},
      {" 11.0.1.1:6346 ", ""},
      {"11.0.1.1:6346", "peer 11.0.1.1:6346 is not connected"},  // retiring by now
      {"11.0.2.1:6346", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(ErrorText(p.m().DisconnectPeer(c.address)), c.want_error) << c.address;
  EXPECT_EQ(conn->closes.load(), 1);
  EXPECT_EQ(retiringCount(p, {"11.0.1.1:6346", "11.0.2.1:6346"}), 2);
  EXPECT_EQ(nextAttempt(p, "11.0.1.1:6346"), p.now() + 10min);
  EXPECT_EQ(p.fx().LogLines("peer manually disconnected").size(), 2u);
}

// ---- Through the loop, against fake ultrapeers ----

TEST(SlotPolicyRunTest, AManualUltrapeerTakesTheSlotOfALiveSession) {
  // The pool runs its loop here with room for one session, so the second host can take the slot
  // only after the first has given way.
  FakeUltrapeer first({});
  FakeUltrapeer second({});
  PoolFixture fx({first.Address()});
  auto m = fx.MustBuild();
  ASSERT_TRUE(m);
  RunningPool run(*m);
  ASSERT_TRUE(Eventually([&] { return m->Summary().ProvenPeers == 1; }));

  auto added = m->AddManualUltrapeer(second.Address());
  ASSERT_TRUE(added) << added.error().message();
  ASSERT_TRUE(Eventually([&] {
    const Snapshot s = m->Snapshot();
    return s.Peers.size() == 1 && s.Peers[0].Address == second.Address() && s.Peers[0].Proven;
  }));
  EXPECT_TRUE(first.WaitSessionsEnded(1));
  auto record = fx.StoreRecord(first.Address());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->FailureCount, 0) << "a retired session is nobody's fault";
  // The deferral is ten minutes; 9 leaves a margin for time that passes between the retirement and
  // this check.
  EXPECT_GT(record->NextAttempt, fx.clock().Now() + 9min);
  EXPECT_EQ(first.Handshakes(), 1);
  ASSERT_TRUE(run.Stop());
}

TEST(SlotPolicyRunTest, AFullLeafSwapsItsSessionForASameClientUltrapeer) {
  FakeUltrapeer other({});
  FakeUltrapeerScript marlix_script;
  marlix_script.user_agent = std::string(kMarlixUA);
  FakeUltrapeer marlix(marlix_script);
  PoolFixture fx({other.Address()});
  auto m = fx.MustBuild();
  ASSERT_TRUE(m);
  RunningPool run(*m);
  ASSERT_TRUE(Eventually([&] { return m->Summary().ProvenPeers == 1; }));

  // The store learns of a same-client ultrapeer: the full leaf swaps its only session.
  ASSERT_TRUE(fx.store()->MarkSuccessIdentity(marlix.Address(), kMarlixUA, kRoleUltrapeer));
  ASSERT_TRUE(Eventually([&] {
    const Snapshot s = m->Snapshot();
    return s.Peers.size() == 1 && s.Peers[0].Address == marlix.Address() && s.Peers[0].Proven;
  }));
  EXPECT_EQ(m->Snapshot().Peers[0].VendorCode, "MRLX");
  EXPECT_TRUE(other.WaitSessionsEnded(1));
  // One line and no more: the new session is of the same client, so no further swap is due.
  EXPECT_EQ(fx.LogLines("peer retired for Marlix Leaf affinity").size(), 1u);
  ASSERT_TRUE(run.Stop());
}

}  // namespace
}  // namespace marlix::peers
