/*
 * Exercises how a pool manager is built and how it reacts when its target or role changes. The
 * construction tests feed altered configurations to the builder and check either the exact error
 * or the normalised settings. The later tests place hand-made entries straight into the table,
 * call SetTarget or SetRole, and then read back which entries were marked as retiring and which
 * connections were closed. No dialling is started here, so the table holds just what a test put
 * there and the results do not depend on timing.
 */
#include "peers/manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "gnutella/qrp_update.h"
#include "peers/bootstrap_defaults.h"
#include "peers/detail/pool.h"
#include "peers/pool_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using testing::CountingConn;
using testing::ErrorText;
using testing::PoolFixture;
using testing::TestConfig;

// ---- Construction ----

TEST(NewManagerTest, ChecksRunInOrder) {
  // A case takes a configuration that would pass and breaks it through change. An empty want means
  // the expected text is fetched from the host cache client itself.
  struct Case {
    std::string name;
    std::function<void(ManagerConfig&)> change;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"leaf target 0", [](ManagerConfig& c) { c.Target = 0; },
       "leaf ultrapeer target must be between 1 and 8"},
      {"leaf target 9", [](ManagerConfig& c) { c.Target = 9; },
       "leaf ultrapeer target must be between 1 and 8"},
      {"ultrapeer target 8",
       [](ManagerConfig& c) {
         c.ActAsUltrapeer = true;
         c.Target = 8;
       },
       "ultrapeer backbone target must be between 32 and 40"},
      {"ultrapeer target 41",
       [](ManagerConfig& c) {
         c.ActAsUltrapeer = true;
         c.Target = 41;
       },
       "ultrapeer backbone target must be between 32 and 40"},
      {"target before backoff",
       [](ManagerConfig& c) {
         // Both this target and the retry minimum below are invalid. The target's message must
         // come back, which pins the target check ahead of the backoff check.
         c.Target = 0;
         c.BootstrapRetryMin = 0s;
       },
       "leaf ultrapeer target must be between 1 and 8"},
      {"retry min 0", [](ManagerConfig& c) { c.BootstrapRetryMin = 0s; },
       "invalid bootstrap retry backoff"},
      {"retry max below min", [](ManagerConfig& c) { c.BootstrapRetryMax = 14s; },
       "invalid bootstrap retry backoff"},
      {"refresh 0", [](ManagerConfig& c) { c.BootstrapRefresh = 0s; },
       "bootstrap refresh must be positive"},
      {"negative failure limit", [](ManagerConfig& c) { c.UnprovenFailureLimit = -1; },
       "unproven failure limit must be positive"},
      {"negative proof", [](ManagerConfig& c) { c.ProofDuration = -1ms; },
       "peer proof duration must be positive"},
      {"bad mode", [](ManagerConfig& c) { c.NetworkMode = "ipx"; },
       "network mode must be ipv4, ipv6 or dual"},
      {"bad http cache",
       [](ManagerConfig& c) {
         // Enabled with no URLs is something the HTTP client refuses to be built with, so the
         // failure comes from its constructor and not from the manager's own checks.
         c.Bootstrap.Enabled = true;
         c.Bootstrap.URLs = {};
       },
       ""},  // filled below from the client's own check
  };
  PoolFixture fx;
  for (const Case& c : cases) {
    // Starts afresh for each case, so one case's broken setting cannot cause the next one's error.
    ManagerConfig cfg = TestConfig();
    c.change(cfg);
    auto m = fx.Build(cfg);
    // Stops the test here because the code below reads error(), which is only valid when the build
    // failed.
    ASSERT_FALSE(m.has_value()) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(m.error().message(), c.want) << c.name;
    } else {
      // The client's construction error is returned unchanged.
      EXPECT_EQ(m.error().message(), NewHTTPBootstrapper(cfg.Bootstrap).error().message())
          << c.name;
    }
  }

  // Calls NewManager directly, since the fixture's Build takes only a configuration and leaves no
  // way to pass a null store.
  auto none = NewManager(nullptr, Logger(), TestConfig(), fx.Options());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "peer store is empty");
  // Only the quarantine is removed from otherwise working options, so the error can come from
  // nothing else.
  ManagerOptions unguarded = fx.Options();
  unguarded.quarantine = nullptr;
  auto no_quarantine = NewManager(fx.store(), Logger(), TestConfig(), unguarded);
  ASSERT_FALSE(no_quarantine.has_value());
  EXPECT_EQ(no_quarantine.error().message(), "quarantine is empty");
}

TEST(NewManagerTest, FillsDefaultsAndNormalises) {
  PoolFixture fx;
  ManagerConfig cfg = TestConfig();
  // Zero asks for the default, here 3 failures and, for the duration below, 10 seconds. Negative
  // values are refused, as the construction cases check.
  cfg.UnprovenFailureLimit = 0;
  cfg.ProofDuration = 0s;
  // Surrounding spaces, letter case and the "-stack" ending are all removed, giving "dual". The
  // same value has to reach both host cache configurations, or a client could work with a
  // different mode from the pool.
  cfg.NetworkMode = " Dual-Stack ";
  // The dashes are dropped and the letters raised, which leaves 32 hexadecimal digits.
  cfg.NodeID = "01234567-89ab-cdef-0123-456789abcdef";
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  EXPECT_EQ(peer.Config().UnprovenFailureLimit, 3);
  EXPECT_EQ(peer.Config().ProofDuration, 10s);
  EXPECT_EQ(peer.Config().NetworkMode, "dual");
  EXPECT_EQ(peer.Config().Bootstrap.NetworkMode.text(), "dual");
  EXPECT_EQ(peer.Config().UDPBootstrap.NetworkMode.text(), "dual");
  EXPECT_EQ(peer.Config().NodeID, "0123456789ABCDEF0123456789ABCDEF");
  EXPECT_EQ(m->Target(), 1);
  EXPECT_FALSE(m->IsUltrapeer());
}

// Switches on both host cache clients with the built-in lists and limits, so that the mode is the
// only thing that varies between callers.
ManagerConfig withBuiltInCaches(std::string mode) {
  ManagerConfig cfg = TestConfig();
  cfg.NetworkMode = std::move(mode);
  cfg.Bootstrap.Enabled = true;
  cfg.Bootstrap.URLs.assign(kDefaultHTTPBootstrapURLs.begin(), kDefaultHTTPBootstrapURLs.end());
  cfg.Bootstrap.Timeout = kDefaultHTTPBootstrapTimeout;
  cfg.Bootstrap.MaxHosts = kDefaultHTTPBootstrapMaxHosts;
  cfg.Bootstrap.MaxBytes = kDefaultHTTPBootstrapMaxBytes;
  cfg.UDPBootstrap.Enabled = true;
  cfg.UDPBootstrap.Hosts.assign(kDefaultUDPHostCaches.begin(), kDefaultUDPHostCaches.end());
  cfg.UDPBootstrap.Timeout = kDefaultUDPBootstrapTimeout;
  cfg.UDPBootstrap.MaxAttempts = kDefaultUDPBootstrapMaxAttempts;
  cfg.UDPBootstrap.MaxHosts = kDefaultUDPBootstrapMaxHosts;
  cfg.UDPBootstrap.MaxDatagrams = kDefaultUDPBootstrapMaxDatagrams;
  cfg.UDPBootstrap.MaxBytes = kDefaultUDPBootstrapMaxBytes;
  return cfg;
}

TEST(NewManagerTest, HostCacheClientsByMode) {
  PoolFixture fx;
  for (std::string mode : {"ipv4", "dual", "ipv6"}) {
    auto m = fx.MustBuild(withBuiltInCaches(mode));
    ASSERT_TRUE(m) << mode;
    ManagerTestPeer peer(*m);
    // Mode "ipv6" drops the UDP caches and every built-in web cache (all IPv4-only).
    const bool want = mode != "ipv6";
    // In mode "ipv6" neither client has anything left to ask, so no bootstrapper exists and the
    // summary, which tests that pointer, reports bootstrap as disabled. The three checks therefore
    // have to agree.
    EXPECT_EQ(peer.HasBootstrap(), want) << mode;
    EXPECT_EQ(m->Summary().BootstrapEnabled, want) << mode;
    EXPECT_EQ(peer.Config().UDPBootstrap.Enabled, want) << mode;
  }
  // A web cache of another kind survives mode "ipv6".
  ManagerConfig cfg = withBuiltInCaches("ipv6");
  // Added after the built-in list, this URL is the only one to survive the filter, and one
  // remaining URL is enough for a bootstrapper to be built.
  cfg.Bootstrap.URLs.push_back("http://cache.example.org/gwc");
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  EXPECT_TRUE(peer.HasBootstrap());
  EXPECT_EQ(peer.Config().Bootstrap.URLs, std::vector<std::string>{"http://cache.example.org/gwc"});
}

TEST(FilterIPv4OnlyHTTPBootstrapURLsTest, DropsOnlyTheMarkedCaches) {
  // The second entry has odd letter case and spaces around it and must still be recognised as a
  // marked cache. The two unmarked URLs keep their relative order and their text.
  const std::vector<std::string> urls = {
      std::string(kDefaultHTTPBootstrapURLs[0]),
      " HTTP://GWEB3.4OCTETS.CO.UK/GWC.PHP ",
      "http://cache.example.org/gwc",
      std::string(kDefaultHTTPBootstrapURLs[2]),
      "https://other.example.net/list6",
  };
  EXPECT_EQ(filterIPv4OnlyHTTPBootstrapURLs(urls),
            (std::vector<std::string>{"http://cache.example.org/gwc",
                                      "https://other.example.net/list6"}));
  const std::vector<std::string> builtin(kDefaultHTTPBootstrapURLs.begin(),
                                         kDefaultHTTPBootstrapURLs.end());
  EXPECT_TRUE(filterIPv4OnlyHTTPBootstrapURLs(builtin).empty());
}

// ---- Small rules ----

TEST(PeerDirectionTest, ReadsInOrElseOut) {
  // A missing entry gives an empty string, not "OUT", so a caller can tell no peer from an
  // outbound one.
  EXPECT_EQ(peerDirection(nullptr), "");
  struct Case {
    std::string direction;
    std::string_view want;
  };
  // Spaces and letter case are ignored, but the whole word must match: "inbound" begins with "in"
  // and still reads as OUT, as does an empty direction.
  for (const Case& c : {Case{"IN", "IN"}, Case{" in ", "IN"}, Case{"OUT", "OUT"}, Case{"", "OUT"},
                        Case{"inbound", "OUT"}}) {
    activePeer e;
    e.direction = c.direction;
    EXPECT_EQ(peerDirection(&e), c.want) << Quote(c.direction);
  }
}

TEST(RetireCandidateLessTest, VictimOrder) {
  const Time t0 = FromUnixSeconds(1'700'000'000);
  // The rules show in the sorted result. Unproven come first, newest first, so .3 precedes .2. The
  // proven follow in the same way, with .5 before .4 because equal times go by descending address.
  // The last field outweighs the rest: .6 is unproven and newest, yet ends up at the back.
  std::vector<retireCandidate> got = {
      {"11.0.0.1:6346", true, t0, false},       {"11.0.0.2:6346", false, t0, false},
      {"11.0.0.3:6346", false, t0 + 5s, false}, {"11.0.0.4:6346", true, t0 + 5s, false},
      {"11.0.0.5:6346", true, t0 + 5s, false},  {"11.0.0.6:6346", false, t0 + 9s, true},
  };
  std::sort(got.begin(), got.end(), retireCandidateLess);
  std::vector<std::string> order;
  for (const auto& c : got) order.push_back(c.address);
  EXPECT_EQ(order, (std::vector<std::string>{"11.0.0.3:6346", "11.0.0.2:6346", "11.0.0.5:6346",
                                             "11.0.0.4:6346", "11.0.0.1:6346", "11.0.0.6:6346"}));
}

// ---- Target and role ----

TEST(ManagerTargetTest, SetTargetChecksTheCurrentRole) {
  PoolFixture fx;
  auto leaf = fx.MustBuild();
  ASSERT_TRUE(leaf);
  EXPECT_EQ(ErrorText(leaf->SetTarget(0)), "leaf ultrapeer target must be between 1 and 8");
  EXPECT_EQ(ErrorText(leaf->SetTarget(9)), "leaf ultrapeer target must be between 1 and 8");
  // The target is checked against the role being asked for, not the present one. Eight is valid
  // for a leaf but refused here, and the refusal must leave both role and target as they were.
  EXPECT_EQ(ErrorText(leaf->SetRole(true, 8)),
            "ultrapeer backbone target must be between 32 and 40");
  EXPECT_EQ(leaf->Target(), 1);
  EXPECT_FALSE(leaf->IsUltrapeer());
  EXPECT_EQ(ErrorText(leaf->SetTarget(8)), "");
  EXPECT_EQ(leaf->Target(), 8);
  // Three refusals came before the one accepted change, so a single line shows that refused calls
  // log no change.
  EXPECT_EQ(fx.LogLines("peer target changed").size(), 1u);

  ManagerConfig cfg = TestConfig();
  cfg.ActAsUltrapeer = true;
  cfg.Target = 32;
  auto up = fx.MustBuild(cfg);
  ASSERT_TRUE(up);
  EXPECT_EQ(ErrorText(up->SetTarget(41)), "ultrapeer backbone target must be between 32 and 40");
  // Eight was accepted for the leaf above; the same number is out of range once the manager acts
  // as an ultrapeer.
  EXPECT_EQ(ErrorText(up->SetTarget(8)), "ultrapeer backbone target must be between 32 and 40");
  EXPECT_EQ(ErrorText(up->SetRole(true, 8)), "ultrapeer backbone target must be between 32 and 40");
  EXPECT_EQ(up->Target(), 32);
  EXPECT_TRUE(up->IsUltrapeer());
  EXPECT_TRUE(up->DynamicQueryEnabled());
}

// A leaf dials for its whole target, so 3 stays 3. An ultrapeer dials for two fewer: 32 gives 30
// and 40 gives 38.
TEST(ManagerTargetTest, OutboundTargetLeavesTwoPlacesToAnUltrapeer) {
  PoolFixture fx;
  auto m = fx.MustBuild();
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  ASSERT_TRUE(m->SetTarget(3));
  EXPECT_EQ(peer.OutboundTarget(), 3);
  ASSERT_TRUE(m->SetRole(true, 32));
  EXPECT_EQ(peer.OutboundTarget(), 30);
  ASSERT_TRUE(m->SetRole(true, 40));
  EXPECT_EQ(peer.OutboundTarget(), 38);
}

// Describes one table entry in plain values. The defaults make a connected, unproven, outbound
// session, so a case spells out only what differs.
struct tableEntry {
  std::string address;
  bool connected = true;
  bool proven = false;
  int connected_after_s = 0;  // seconds after t0; ignored unless connected
  std::string direction = "OUT";
  bool retiring = false;
};

// Fills the table; returns the connections by address (none for entries still dialling).
std::map<std::string, std::shared_ptr<CountingConn>> fillTable(ManagerTestPeer& peer,
                                                               const std::vector<tableEntry>& es) {
  const Time t0 = FromUnixSeconds(1'700'000'000);
  std::map<std::string, std::shared_ptr<CountingConn>> conns;
  for (const tableEntry& te : es) {
    auto e = std::make_shared<activePeer>();
    e->direction = te.direction;
    e->advertised_address = te.address;
    e->retiring = te.retiring;
    if (te.connected) {
      auto c = std::make_shared<CountingConn>();
      conns[te.address] = c;
      // The entry and the returned map share this connection object, so a close made by the
      // manager shows up in the counter the test reads.
      e->conn = c;
      e->connected = true;
      e->connected_at = t0 + std::chrono::seconds(te.connected_after_s);
      // Proof is copied only for connected entries; a proven flag on a dialling one would be
      // ignored.
      e->proven = te.proven;
    }
    peer.Put(te.address, e);
  }
  return conns;
}

// Reads the marks through WithEntry. An address no longer in the table counts as not retiring, so
// tests that care about removal check the size separately.
std::set<std::string> retiringAddresses(ManagerTestPeer& peer, const std::vector<tableEntry>& es) {
  std::set<std::string> out;
  for (const tableEntry& te : es) {
    if (peer.WithEntry(te.address, [](activePeer* e) { return e != nullptr && e->retiring; }))
      out.insert(te.address);
  }
  return out;
}

// Covers how many entries a lower target removes, which ones, and what happens to their
// connections.
TEST(ManagerTrimTest, LoweringTheTargetRetiresInVictimOrder) {
  struct Case {
    std::string name;
    int from;
    int to;
    std::vector<tableEntry> entries;
    std::set<std::string> want_retired;  // newly marked and, with a connection, closed
  };
  // The number retired is the count of entries not yet retiring minus the new target. In the first
  // case 6 - 3 = 3: the unproven .2 and .1 go, then one proven; .4 and .5 tie at 3 seconds and the
  // higher address, .5, is taken. In the last case one of three is already retiring, so two remain
  // for a target of 2 and nobody goes.
  const std::vector<Case> cases = {
      {"two unproven, then the newest proven; equal times by address descending",
       6,
       3,
       {{"11.0.0.1:6346", true, false, 1},
        {"11.0.0.2:6346", true, false, 5},
        {"11.0.0.3:6346", true, true, 2},
        {"11.0.0.4:6346", true, true, 3},
        {"11.0.0.5:6346", true, true, 3},
        {"11.0.0.6:6346", true, true, 1}},
       {"11.0.0.1:6346", "11.0.0.2:6346", "11.0.0.5:6346"}},
      {"a dial in progress goes first and is only marked",
       3,
       2,
       {{"11.0.0.1:6346", false},
        {"11.0.0.2:6346", true, true, 1},
        {"11.0.0.3:6346", true, true, 2}},
       {"11.0.0.1:6346"}},
      {"inbound entries count too",
       3,
       1,
       {{"11.0.0.1:6346", true, true, 1, "IN"},
        {"11.0.0.2:6346", true, true, 2},
        {"11.0.0.3:6346", true, false, 3, "IN"}},
       {"11.0.0.2:6346", "11.0.0.3:6346"}},
      {"retiring entries no longer count",
       3,
       2,
       {{"11.0.0.1:6346", true, false, 1, "OUT", true},
        {"11.0.0.2:6346", true, true, 2},
        {"11.0.0.3:6346", true, true, 3}},
       {}},
  };
  for (const Case& c : cases) {
    PoolFixture fx;
    ManagerConfig cfg = TestConfig();
    cfg.Target = c.from;
    auto m = fx.MustBuild(cfg);
    ASSERT_TRUE(m);
    ManagerTestPeer peer(*m);
    auto conns = fillTable(peer, c.entries);
    // Entries that began as retiring are remembered so they can be taken out of the result,
    // leaving only those this call marked.
    std::set<std::string> already;
    for (const auto& te : c.entries)
      if (te.retiring) already.insert(te.address);

    ASSERT_TRUE(m->SetTarget(c.to)) << c.name;
    std::set<std::string> got = retiringAddresses(peer, c.entries);
    for (const auto& a : already) got.erase(a);
    EXPECT_EQ(got, c.want_retired) << c.name;
    for (const auto& [address, conn] : conns) {
      const bool closed = c.want_retired.contains(address);
      // Checks the exact count, so closing a victim twice fails just as closing a kept session
      // does. Entries still dialling have no connection in this map, so for them the mark is the
      // only thing checked.
      EXPECT_EQ(conn->closes.load(), closed ? 1 : 0) << c.name << " " << address;
    }
    // Trimming marks and closes but does not erase, so the table keeps its size right after the
    // call.
    EXPECT_EQ(peer.Size(), c.entries.size()) << c.name << ": entries stay until their result";
  }
}

TEST(ManagerTrimTest, RaisingTheTargetRetiresNothing) {
  PoolFixture fx;
  ManagerConfig cfg = TestConfig();
  cfg.Target = 2;
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  // Both entries are connected and unproven, the kind picked first when trimming, so surviving
  // here shows that no trimming took place.
  const std::vector<tableEntry> es = {{"11.0.0.1:6346"}, {"11.0.0.2:6346"}};
  fillTable(peer, es);
  ASSERT_TRUE(m->SetTarget(5));
  EXPECT_TRUE(retiringAddresses(peer, es).empty());
  EXPECT_EQ(fx.LogLines("peer target changed").size(), 1u);
}

// Unlike a lower target, a role switch spares nobody: the new target of 32 has room for all four
// entries and they are retired all the same.
TEST(ManagerRoleTest, ARoleSwitchRetiresEverySessionInboundIncluded) {
  PoolFixture fx;
  ManagerConfig cfg = TestConfig();
  cfg.Target = 3;
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  const std::vector<tableEntry> es = {
      {"11.0.0.1:6346", true, true, 1},
      {"11.0.0.2:6346", false},
      {"11.0.0.3:40000", true, true, 2, "IN"},
      {"11.0.0.4:6346", true, false, 3, "OUT", true},
  };
  auto conns = fillTable(peer, es);
  // Gives the pool a failure count from the old role, so the zero expected after the switch proves
  // a reset and not just an untouched field.
  peer.SetOutage("11.0.0.9:6346", 2);

  ASSERT_TRUE(m->SetRole(true, 32));
  EXPECT_TRUE(m->IsUltrapeer());
  EXPECT_EQ(m->Target(), 32);
  // All four are marked, but the log line below reports 3 because .4 was retiring beforehand and
  // is not counted again.
  EXPECT_EQ(retiringAddresses(peer, es).size(), 4u);
  EXPECT_EQ(conns["11.0.0.1:6346"]->closes.load(), 1);
  EXPECT_EQ(conns["11.0.0.3:40000"]->closes.load(), 1);
  // The helper set the flag without closing anything, so a count of 0 means the switch skipped
  // this entry.
  EXPECT_EQ(conns["11.0.0.4:6346"]->closes.load(), 0) << "already retiring";
  EXPECT_EQ(peer.OutageFailures(), 0);
  auto lines = fx.LogLines("network role changed");
  ASSERT_EQ(lines.size(), 1u);
  // Matching one unbroken piece of text fixes the order of the fields as well as their values.
  EXPECT_NE(lines[0].find("\"previous_ultrapeer\":false,\"ultrapeer\":true,\"previous_target\":3,"
                          "\"target\":32,\"retired_sessions\":3"),
            std::string::npos)
      << lines[0];
}

// Moves through both paths of SetRole: first the same role with another target, which must keep
// the table, then a real switch, which must drop it.
TEST(ManagerRoleTest, LeavingTheUltrapeerRoleClearsThePublishedTable) {
  PoolFixture fx;
  ManagerConfig cfg = TestConfig();
  cfg.ActAsUltrapeer = true;
  cfg.Target = 32;
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  auto table = gnutella::EmptyLeafQRPUpdate();
  ASSERT_TRUE(table);
  // A table has to be published first, otherwise the zero expected at the end would hold without
  // any clearing.
  peer.PublishInterQRP(*table);

  // The same role only changes the target.
  ASSERT_TRUE(m->SetRole(true, 34));
  EXPECT_EQ(peer.PublishedInterQRP(), table->size());
  // When the role stays the same, SetRole logs a target change and no role change, just as
  // SetTarget would.
  EXPECT_EQ(fx.LogLines("peer target changed").size(), 1u);
  EXPECT_TRUE(fx.LogLines("network role changed").empty());

  ASSERT_TRUE(m->SetRole(false, 4));
  EXPECT_EQ(peer.PublishedInterQRP(), 0u);
  EXPECT_FALSE(m->IsUltrapeer());
  EXPECT_EQ(m->Target(), 4);
}

// SetRole with an unchanged role trims like SetTarget: going from 3 to 1 retires the two newest
// sessions, .3 and .2, and keeps .1, which has been connected longest.
TEST(ManagerRoleTest, SameRoleWithALowerTargetTrims) {
  PoolFixture fx;
  ManagerConfig cfg = TestConfig();
  cfg.Target = 3;
  auto m = fx.MustBuild(cfg);
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  const std::vector<tableEntry> es = {{"11.0.0.1:6346", true, true, 1},
                                      {"11.0.0.2:6346", true, true, 2},
                                      {"11.0.0.3:6346", true, true, 3}};
  fillTable(peer, es);
  ASSERT_TRUE(m->SetRole(false, 1));
  EXPECT_EQ(retiringAddresses(peer, es), (std::set<std::string>{"11.0.0.2:6346", "11.0.0.3:6346"}));
}

}  // namespace
}  // namespace marlix::peers
