/*
 * Tests how the node settles on the endpoint it announces and on the one it treats as public, for
 * IPv4 and IPv6. Most tests drive an EndpointVotes room directly through MakeVotes, while those
 * that need the pool's own gates or its snapshot build a whole Manager through Make. Both hand
 * over closures that read shared fakes, so a test can change the port mapping or the local IPv6
 * address after construction. Peer reports go in through ObservePublicIP, and results come back as
 * pairs of endpoint text and source to be compared whole. Log records collect in one sink until
 * TakeLogs drains it, so a step's records must be taken before the next step is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/log_records_testing.h"
#include "base/mutex.h"
#include "gnutella/handshake_testing.h"
#include "netmode/mode.h"
#include "peers/detail/endpoint_votes.h"
#include "peers/detail/pool.h"
#include "peers/host_store_testing.h"
#include "peers/manager.h"
#include "peers/public_endpoint.h"
#include "quarantine/quarantine.h"

namespace marlix::peers {

namespace {

// A local IPv6 source the test sets, counting the look-ups.
struct FakeLocalIPv6 {
  // Guards the two fields below. The provider closure takes it as well, so the code under test may
  // call from another thread.
  Mutex mu;
  std::optional<net::IpAddr> address;
  // Counts provider calls, not calls of Set, so a test can tell a refused look-up from one that
  // found nothing.
  int calls = 0;

  // Passing nothing plays an interface without a usable address. The change shows at the next
  // look-up, since the closure reads the field on each call.
  void Set(std::optional<std::string_view> text) {
    MutexLock lock(mu);
    address = text ? net::IpAddr::Parse(*text) : std::nullopt;
  }
  int Calls() {
    MutexLock lock(mu);
    return calls;
  }
};

// A port mapping the test sets.
struct FakeMapping {
  Mutex mu;
  // A full endpoint instead of an address, because a mapping brings its own external port, which
  // may differ from the listen port.
  std::optional<net::Endpoint> external;

  // The text must parse as an endpoint, port included, because the parse result is unwrapped
  // unchecked. Passing nothing removes the mapping.
  void Set(std::optional<std::string_view> text) {
    MutexLock lock(mu);
    // The explicit optional gives both arms of the conditional a common type; a plain Endpoint and
    // nullopt have none.
    external = text ? std::optional(net::Endpoint::Parse(*text).value()) : std::nullopt;
  }
};

// Settings shared by both builders, with defaults for a dual-stack leaf that accepts inbound
// connections. Make does not read local_ipv4, remembered_ipv4 or on_confirmed, and MakeVotes does
// not read accept_inbound or ultrapeer, so setting one of these for the wrong builder has no
// effect. Tests use designated initialisers, which must follow the declaration order, so
// reordering fields breaks them.
struct Options {
  std::string mode = "dual";
  int listen_port = 6346;
  bool accept_inbound = true;
  bool ultrapeer = false;
  bool with_mapping = true;
  bool with_local_ipv6 = true;
  // The interface's public IPv4 address; nothing: none is guessed.
  std::optional<std::string> local_ipv4 = std::nullopt;
  // Handed on as plain text without parsing, so a test can pass a private address or something
  // that is no address at all.
  std::string remembered_ipv4 = "";
  // Receives the bare IP text, without a port, when the peers newly confirm an IPv4 address.
  std::function<void(const std::string&)> on_confirmed = nullptr;
};

// GoogleTest builds a new fixture for each test, so fakes, sink and directory start fresh there.
// Rooms built in a loop within one test do share them, so such loops must reset whatever an
// earlier row changed.
class ManagerEndpointTest : public ::testing::Test {
 protected:
  // The fake mapping and local address source, as the pool and the room call them.
  ExternalEndpointFunc mappingFunc() {
    // Captures the shared pointer by value instead of `this`, so the closure owns a share of the
    // fake and stays valid however long the pool or room keeps it.
    return [m = mapping_] {
      MutexLock lock(m->mu);
      return m->external;
    };
  }
  LocalIPv6ProviderFunc localIPv6Func() {
    // Binds to the fake held at this moment. A test that replaces local_ must do so before
    // building, or the pool would go on reading the old one.
    return [l = local_] {
      MutexLock lock(l->mu);
      // Counted under the same lock as the read, and also when there is no address to return.
      ++l->calls;
      return l->address;
    };
  }

  // Builds a whole pool over a store in the fixture's directory. A failure is recorded and gives
  // null, so callers assert the pointer before using it.
  std::unique_ptr<Manager> Make(const Options& o = {}) {
    auto store = OpenStore(dir_ / "peers.json", {});
    // EXPECT instead of ASSERT, since GoogleTest's fatal assertions return without a value and
    // cannot stand in a function that returns one. The explicit return below does the stopping.
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return nullptr;
    ManagerConfig cfg;
    cfg.ActAsUltrapeer = o.ultrapeer;
    cfg.Target = o.ultrapeer ? 32 : 3;
    cfg.BootstrapRetryMin = std::chrono::seconds(15);
    cfg.BootstrapRetryMax = std::chrono::seconds(600);
    cfg.BootstrapRefresh = std::chrono::seconds(3600);
    cfg.AcceptInbound = o.accept_inbound;
    cfg.ListenPort = o.listen_port;
    cfg.NetworkMode = o.mode;
    if (o.with_mapping) cfg.ExternalEndpoint = mappingFunc();
    // With the option off the field keeps its default, which is how a test gets a pool without an
    // injected address source.
    if (o.with_local_ipv6) cfg.LocalIPv6Provider = localIPv6Func();
    auto m = NewManager(std::shared_ptr<Store>(std::move(*store)), Logger(sink_), cfg,
                        {.quarantine = &quarantine_});
    EXPECT_TRUE(m) << m.error().message();
    return m ? std::move(*m) : nullptr;
  }

  // The endpoint room alone, set up as Make sets up the pool's.
  std::unique_ptr<detail::EndpointVotes> MakeVotes(const Options& o = {}) {
    // The room takes a ready-made IPv6 permission instead of a mode, so it is derived here with
    // the same netmode call Manager::BootstrapLocalIPv6 uses. The pool's inbound and ultrapeer
    // gates play no part in a room built this way.
    detail::EndpointVotes::Config cfg{.listen_port = o.listen_port,
                                      .ipv6_allowed = netmode::Mode(o.mode).AllowsIPv6(),
                                      .external_endpoint = nullptr,
                                      .local_ipv6 = nullptr,
                                      .logger = Logger(sink_)};
    if (o.with_mapping) cfg.external_endpoint = mappingFunc();
    if (o.with_local_ipv6) cfg.local_ipv6 = localIPv6Func();
    if (o.local_ipv4) {
      // Copies the address text, because the Options argument is often a temporary that is gone
      // before the room first calls this. The counter is shared, so the test can read it
      // afterwards.
      cfg.local_ipv4 = [ip = *o.local_ipv4, calls = local_ipv4_calls_] {
        ++*calls;
        return net::IpAddr::Parse(ip);
      };
    }
    cfg.remembered_ipv4 = o.remembered_ipv4;
    cfg.on_ipv4_confirmed = o.on_confirmed;
    return std::make_unique<detail::EndpointVotes>(std::move(cfg));
  }

  // Flattens a missing endpoint to two empty strings, so one comparison with kNone covers endpoint
  // and source without dereferencing an empty optional.
  static std::pair<std::string, std::string> pairOf(const std::optional<sourcedEndpoint>& e) {
    if (!e) return {"", ""};
    return {e->endpoint.String(), e->source};
  }
  // The endpoint text and source of `family`, "" and "" when none.
  static std::pair<std::string, std::string> Advertised(const detail::EndpointVotes& v,
                                                        std::string_view family) {
    // Reads the room's Public, not its Advertised. This helper therefore shows what counts as a
    // public endpoint, and Announced is the counterpart that shows guesses and single reports as
    // well.
    return pairOf(v.Public(family));
  }
  // What pongs and handshakes announce of `family`: endpoint text and source, "" and ""
  // when nothing.
  static std::pair<std::string, std::string> Announced(const detail::EndpointVotes& v,
                                                       std::string_view family) {
    return pairOf(v.Advertised(family));
  }
  // The pool's public endpoint of `family` with the source its snapshot shows; the
  // snapshot's endpoint text must agree.
  static std::pair<std::string, std::string> Advertised(Manager& m, std::string_view family) {
    // Endpoint and snapshot come from two separate calls, so nothing may report an address or
    // change the mapping in between, or the comparison below would mix two states.
    std::optional<net::Endpoint> pub = m.PublicEndpointForFamily(family);
    const peers::Snapshot snap = m.Summary();
    // An exact comparison: the family must be spelled "ipv6" here, though the pool itself accepts
    // other case and surrounding blanks. Any other spelling would be checked against the IPv4
    // fields.
    const bool v6 = family == "ipv6";
    const std::string& shown = v6 ? snap.AdvertisedIPv6Endpoint : snap.AdvertisedIPv4Endpoint;
    // Checked before the early return, so a snapshot that shows an endpoint while the pool reports
    // none also fails.
    EXPECT_EQ(shown, pub ? formatAdvertisedEndpoint(*pub) : "") << family;
    if (!pub) return {"", ""};
    return {pub->String(), v6 ? snap.IPv6Source : snap.IPv4Source};
  }

  // The records logged since the last call, as {msg, attributes}.
  std::vector<nlohmann::json> TakeLogs() {
    // The time differs from run to run, so it is dropped to let tests compare complete records.
    // Clearing the sink afterwards makes a later empty result mean that nothing was logged since
    // this call.
    std::vector<nlohmann::json> out = marlix::testing::LogRecords(*sink_);
    for (nlohmann::json& j : out) j.erase("time");
    sink_->Clear();
    return out;
  }

  // Must stay ahead of quarantine_, whose path is built from it: members are initialised in
  // declaration order and destroyed in reverse, so the directory also outlives the quarantine.
  testing::TempDir dir_;
  std::shared_ptr<CaptureLogSink> sink_ = std::make_shared<CaptureLogSink>();
  // Make passes its address on, so a pool must not outlive the fixture. Pools held in a test
  // body's local variables meet this.
  quarantine::Quarantine quarantine_{{.path = dir_ / "peer-quarantine.json"}};
  std::shared_ptr<FakeMapping> mapping_ = std::make_shared<FakeMapping>();
  std::shared_ptr<FakeLocalIPv6> local_ = std::make_shared<FakeLocalIPv6>();
  std::shared_ptr<std::atomic<int>> local_ipv4_calls_ = std::make_shared<std::atomic<int>>(0);
};

using Pair = std::pair<std::string, std::string>;
const Pair kNone{"", ""};

TEST_F(ManagerEndpointTest, TwoDistinctVotersMakeTheIPv4Endpoint) {
  auto m = MakeVotes();
  ASSERT_TRUE(m);
  EXPECT_EQ(Advertised(*m, "ipv4"), kNone);

  m->ObservePublicIP("11.0.0.2:6346", "11.0.0.1");
  m->ObservePublicIP("11.0.0.2:6346", "11.0.0.1:1234");
  m->ObservePublicIP(" 11.0.0.2:6346 ", "[::ffff:11.0.0.1]:6346");
  EXPECT_EQ(Advertised(*m, "ipv4"), kNone) << "one voter counts once, however often it reports";
  EXPECT_TRUE(TakeLogs().empty());

  m->ObservePublicIP("11.0.0.3:6346", "11.0.0.1:40000");
  EXPECT_EQ(Advertised(*m, "ipv4"), Pair("11.0.0.1:6346", "peer consensus"));
  EXPECT_EQ(m->Public("ipv4")->endpoint, net::Endpoint::Parse("11.0.0.1:6346").value());
  // Comparing the whole list also proves that exactly one record was written.
  EXPECT_EQ(TakeLogs(), std::vector<nlohmann::json>{nlohmann::json::parse(R"({
      "level":"INFO","msg":"public IPv4 Gnutella endpoint verified by backbone peers",
      "ip":"11.0.0.1","port":6346,"agreeing_peers":2})")});

  // A third agreeing voter changes nothing and logs nothing.
  m->ObservePublicIP("11.0.0.4:6346", "11.0.0.1");
  EXPECT_EQ(Advertised(*m, "ipv4"), Pair("11.0.0.1:6346", "peer consensus"));
  EXPECT_TRUE(TakeLogs().empty());
  EXPECT_EQ(Advertised(*m, "ipv6"), kNone) << "an IPv4 consensus is no IPv6 endpoint";
}

// Pongs, handshakes and hits announce what one peer saw until two agree; the public
// endpoint (alternate locations, status) waits for the second vote.
TEST_F(ManagerEndpointTest, OnePeersReportIsAnnouncedButIsNoPublicEndpoint) {
  auto m = MakeVotes();
  ASSERT_TRUE(m);
  EXPECT_EQ(Announced(*m, "ipv4"), kNone);
  EXPECT_EQ(m->Advertised("ipv4"), std::nullopt);

  m->ObservePublicIP("11.0.0.2:6346", "11.0.0.1:40000");
  EXPECT_EQ(Announced(*m, "ipv4"), Pair("11.0.0.1:6346", "peer report"));
  EXPECT_EQ(m->Advertised("ipv4")->endpoint, net::Endpoint::Parse("11.0.0.1:6346").value());
  EXPECT_EQ(Advertised(*m, "ipv4"), kNone);
  EXPECT_TRUE(TakeLogs().empty()) << "nothing is verified yet";

  // The latest report is the best guess; ignored reports change nothing.
  m->ObservePublicIP("11.0.0.3:6346", "11.0.0.9");
  m->ObservePublicIP("11.0.0.4:6346", "192.168.1.7");
  EXPECT_EQ(Announced(*m, "ipv4"), Pair("11.0.0.9:6346", "peer report"));

  // A confirmed address wins over a later single report.
  m->ObservePublicIP("11.0.0.5:6346", "11.0.0.1");
  m->ObservePublicIP("11.0.0.6:6346", "11.0.0.77");
  EXPECT_EQ(Announced(*m, "ipv4"), Pair("11.0.0.1:6346", "peer consensus"));
  EXPECT_EQ(Advertised(*m, "ipv4"), Pair("11.0.0.1:6346", "peer consensus"));

  // A port mapping wins over both.
  mapping_->Set("11.0.0.50:40000");
  // The mapping was set after the votes and without a new report, so this also shows that it is
  // consulted when the endpoint is asked for.
  EXPECT_EQ(Announced(*m, "ipv4"), Pair("11.0.0.50:40000", "UPnP"));
  EXPECT_EQ(Announced(*m, "ipv6"), kNone) << "IPv4 reports announce no IPv6 endpoint";
}

// Before any peer reported an address the node announces a public address of its own
// interface, else the one the peers confirmed in the last run; a peer's report wins over
// both, and none of them is a public endpoint.
TEST_F(ManagerEndpointTest, WithoutAReportTheInterfaceThenTheLastRunsAddressIsAnnounced) {
  struct Case {
    std::string_view name;
    std::optional<std::string> local;
    std::string remembered;
    Pair want;
  };
  const Case cases[] = {
      {"nothing known", std::nullopt, "", kNone},
      {"interface", "11.0.0.8", "", {"11.0.0.8:6346", "local interface"}},
      {"interface before the last run",
       "11.0.0.8",
       "11.0.0.9",
       {"11.0.0.8:6346", "local interface"}},
      {"private interface gives way to the last run",
       "192.168.1.5",
       "11.0.0.9",
       {"11.0.0.9:6346", "previous run"}},
      {"last run alone", std::nullopt, "11.0.0.9", {"11.0.0.9:6346", "previous run"}},
      {"a last run that is no public address", std::nullopt, "10.1.2.3", kNone},
      {"a last run that is no address", std::nullopt, "garbage", kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new room for each row, because the report at the end of the loop body would otherwise
    // outrank the next row's guess.
    auto m = MakeVotes({.local_ipv4 = c.local, .remembered_ipv4 = c.remembered});
    ASSERT_TRUE(m);
    EXPECT_EQ(Announced(*m, "ipv4"), c.want);
    EXPECT_EQ(Advertised(*m, "ipv4"), kNone) << "a guess is no public endpoint";
    EXPECT_EQ(Announced(*m, "ipv6"), kNone);
    m->ObservePublicIP("11.0.0.2:6346", "11.0.0.1");
    EXPECT_EQ(Announced(*m, "ipv4"), Pair("11.0.0.1:6346", "peer report"));
  }
  // Without a listening port there is nothing to announce.
  auto closed =
      MakeVotes({.listen_port = 0, .local_ipv4 = "11.0.0.8", .remembered_ipv4 = "11.0.0.9"});
  EXPECT_EQ(Announced(*closed, "ipv4"), kNone);
}

TEST_F(ManagerEndpointTest, TheInterfaceIsLookedUpOnceForManyAnnouncements) {
  auto m = MakeVotes({.local_ipv4 = "11.0.0.8"});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Announced(*m, "ipv4").second, "local interface");
  // The closure adds one per call, so 1 after five announcements means the room kept the first
  // answer.
  EXPECT_EQ(local_ipv4_calls_->load(), 1);
}

// One host votes once, on whichever link and from whichever port it reports; each address
// the peers newly confirm is handed on to be kept for the next run.
TEST_F(ManagerEndpointTest, OneHostVotesOnceAndEachNewConsensusIsKept) {
  std::vector<std::string> kept;
  // The callback holds a reference to `kept`, which is declared first so that it outlives the
  // room.
  auto m = MakeVotes({.on_confirmed = [&](const std::string& ip) { kept.push_back(ip); }});
  m->ObservePublicIP("11.0.0.2:6346", "11.0.0.1");   // a host the node dialled
  m->ObservePublicIP("11.0.0.2", "11.0.0.1");        // the same host dialling in
  m->ObservePublicIP("11.0.0.2:40000", "11.0.0.1");  // and again from another port
  EXPECT_EQ(Advertised(*m, "ipv4"), kNone);
  EXPECT_TRUE(kept.empty());
  m->ObservePublicIP("11.0.0.3", "11.0.0.1");
  EXPECT_EQ(Advertised(*m, "ipv4"), Pair("11.0.0.1:6346", "peer consensus"));
  EXPECT_EQ(kept, std::vector<std::string>{"11.0.0.1"});
  m->ObservePublicIP("11.0.0.4:6346", "11.0.0.1");
  EXPECT_EQ(kept.size(), 1u) << "the same address again is nothing new";
  m->ObservePublicIP("11.0.0.5:6346", "11.0.0.9");
  m->ObservePublicIP("11.0.0.6:6346", "11.0.0.9");
  EXPECT_EQ(kept, (std::vector<std::string>{"11.0.0.1", "11.0.0.9"}));
  // IPv6 consensus is not kept: the stable local address serves the next run.
  m->ObservePublicIP("[2a0b:1a6::2]:6346", "2a0b:1a6::1");
  m->ObservePublicIP("[2a0b:1a6::3]:6346", "2a0b:1a6::1");
  EXPECT_EQ(kept.size(), 2u);
}

TEST_F(ManagerEndpointTest, AnnouncedReportNeedsAListenPortAndYieldsToTheLocalIPv6) {
  auto closed = MakeVotes({.listen_port = 0});
  ASSERT_TRUE(closed);
  // The report itself is public and acceptable; with listen port 0 there is no port to announce it
  // with. The voter "a" shows that a voter need not be an address.
  closed->ObservePublicIP("a", "11.0.0.1");
  EXPECT_EQ(Announced(*closed, "ipv4"), kNone);

  auto m = MakeVotes();
  ASSERT_TRUE(m);
  m->ObservePublicIP("[2a0b:1a6::2]:6346", "2a0b:1a6::1");
  EXPECT_EQ(Announced(*m, "ipv6"), Pair("[2a0b:1a6::1]:6346", "peer report"));
  EXPECT_EQ(Advertised(*m, "ipv6"), kNone);
  // Once the stable local address is looked up it alone decides, even when there is none.
  local_->Set(std::nullopt);
  // False says that no stable address was found. From here on the single peer report is no longer
  // announced, although it was before the look-up.
  EXPECT_FALSE(m->RefreshStableLocalIPv6());
  EXPECT_EQ(Announced(*m, "ipv6"), kNone);
  local_->Set("2a0b:1a6::5");
  EXPECT_TRUE(m->RefreshStableLocalIPv6());
  EXPECT_EQ(Announced(*m, "ipv6"), Pair("[2a0b:1a6::5]:6346", "local interface"));
}

TEST_F(ManagerEndpointTest, IgnoresNonPublicReportsAndBlankVoters) {
  auto m = MakeVotes();
  ASSERT_TRUE(m);
  for (std::string_view reported :
       {"192.168.1.10", "10.0.0.1:6346", "100.64.0.1", "169.254.1.1", "127.0.0.1", "0.0.0.0",
        "224.0.0.1", "fe80::1", "[fd00::2]:6346", "2001:db8::1", "::1", "example.com", ""}) {
    // Two different voters report each value, so one that was wrongly accepted would reach
    // consensus and show up below. The list covers private, shared, link-local, loopback,
    // unspecified, multicast and documentation addresses, then text that is no address.
    m->ObservePublicIP("11.0.0.2:6346", reported);
    m->ObservePublicIP("11.0.0.3:6346", reported);
  }
  m->ObservePublicIP("", "11.0.0.1");
  m->ObservePublicIP("  ", "11.0.0.1");
  m->ObservePublicIP("11.0.0.2:6346", "11.0.0.1");
  EXPECT_EQ(Advertised(*m, "ipv4"), kNone) << "blank voters are no second voter";
  EXPECT_EQ(Advertised(*m, "ipv6"), kNone);
  EXPECT_TRUE(TakeLogs().empty());
}

TEST_F(ManagerEndpointTest, LastAddressToGainAVoteWithTwoVotersWins) {
  auto m = MakeVotes();
  ASSERT_TRUE(m);
  m->ObservePublicIP("a", "11.0.0.1");
  m->ObservePublicIP("b", "11.0.0.1");
  m->ObservePublicIP("c", "11.0.0.9");
  EXPECT_EQ(Advertised(*m, "ipv4").first, "11.0.0.1:6346");
  m->ObservePublicIP("d", "11.0.0.9");
  EXPECT_EQ(Advertised(*m, "ipv4").first, "11.0.0.9:6346");
  // The earlier address wins back with its next vote; votes are never removed.
  m->ObservePublicIP("a", "11.0.0.1");
  EXPECT_EQ(Advertised(*m, "ipv4").first, "11.0.0.1:6346");
  auto logs = TakeLogs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1]["ip"], "11.0.0.9");
  EXPECT_EQ(logs[2]["ip"], "11.0.0.1");
  EXPECT_EQ(logs[2]["agreeing_peers"], 2);
}

TEST_F(ManagerEndpointTest, UPnPEndpointPreferredWhenPublic) {
  struct Case {
    std::string_view name;
    std::optional<std::string_view> mapping;
    bool consensus;
    int listen_port;
    Pair want;
  };
  const Case cases[] = {
      {"public mapping wins over consensus",
       "11.0.0.50:40000",
       true,
       6346,
       {"11.0.0.50:40000", "UPnP"}},
      {"public mapping alone", "11.0.0.50:40000", false, 6346, {"11.0.0.50:40000", "UPnP"}},
      {"mapping in IPv4-mapped form",
       "[::ffff:11.0.0.50]:40000",
       false,
       6346,
       {"11.0.0.50:40000", "UPnP"}},
      {"second NAT: private mapping gives way to consensus",
       "192.168.1.2:40000",
       true,
       6346,
       {"11.0.0.1:6346", "peer consensus"}},
      {"shared-space mapping gives way",
       "100.64.0.7:40000",
       true,
       6346,
       {"11.0.0.1:6346", "peer consensus"}},
      {"mapping without a port gives way",
       "11.0.0.50:0",
       true,
       6346,
       {"11.0.0.1:6346", "peer consensus"}},
      {"private mapping and no consensus", "192.168.1.2:40000", false, 6346, {"", ""}},
      {"no mapping", std::nullopt, true, 6346, {"11.0.0.1:6346", "peer consensus"}},
      {"listen port 0 suppresses consensus", std::nullopt, true, 0, {"", ""}},
      {"listen port above 65535 suppresses consensus", std::nullopt, true, 65536, {"", ""}},
      {"a mapping carries its own port", "11.0.0.50:40000", true, 0, {"11.0.0.50:40000", "UPnP"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = MakeVotes({.listen_port = c.listen_port});
    ASSERT_TRUE(m);
    // The fake is shared by all rows, so it is set even when the row has no mapping; otherwise the
    // previous row's mapping would still apply.
    mapping_->Set(c.mapping);
    if (c.consensus) {
      m->ObservePublicIP("11.0.0.2:6346", "11.0.0.1");
      m->ObservePublicIP("11.0.0.3:6346", "11.0.0.1");
    }
    EXPECT_EQ(Advertised(*m, "ipv4"), c.want);
    EXPECT_EQ(Advertised(*m, "ipv6"), kNone) << "a mapping is IPv4 only";
  }
}

TEST_F(ManagerEndpointTest, FamilyTextIsTrimmedAndCaseBlind) {
  auto m = Make();
  ASSERT_TRUE(m);
  mapping_->Set("11.0.0.50:40000");
  local_->Set("2a0b:1a6::5");
  // Without this look-up the pool would have no IPv6 endpoint, and the IPv6 rows below would come
  // back empty.
  ASSERT_TRUE(m->BootstrapLocalIPv6());
  struct Case {
    std::string_view family, want;
  };
  const Case cases[] = {
      {"ipv4", "11.0.0.50:40000"},
      {" IPv4 ", "11.0.0.50:40000"},
      {"IPV6", "[2a0b:1a6::5]:6346"},
      {"\tipv6\n", "[2a0b:1a6::5]:6346"},
      {"dns", ""},
      {"", ""},
      {"ipv46", ""},
      {"4", ""},
  };
  for (const Case& c : cases) {
    std::optional<net::Endpoint> e = m->PublicEndpointForFamily(c.family);
    EXPECT_EQ(e ? e->String() : "", c.want) << "'" << c.family << "'";
    // With both endpoints confirmed, pongs and handshakes announce the same ones.
    std::optional<net::Endpoint> announced = m->AdvertisedEndpointForFamily(c.family);
    EXPECT_EQ(announced ? announced->String() : "", c.want) << "'" << c.family << "'";
  }
  EXPECT_EQ(Advertised(*m, "ipv4"), Pair("11.0.0.50:40000", "UPnP"));
  EXPECT_EQ(Advertised(*m, "ipv6"), Pair("[2a0b:1a6::5]:6346", "local interface"));
  // Both forms without a family ask for IPv4. They agree here because a mapping is in place; with
  // a lone peer report just the advertised one would have a value.
  EXPECT_EQ(m->AdvertisedEndpoint(), m->PublicEndpoint());
}

TEST_F(ManagerEndpointTest, IPv6ConsensusBeforeAnyLocalLookUp) {
  auto m = MakeVotes();
  ASSERT_TRUE(m);
  m->ObservePublicIP("[2a0b:1a6::2]:6346", "[2a0b:1a6::1]:55555");
  EXPECT_EQ(Advertised(*m, "ipv6"), kNone);
  // The same address as in the first report, in upper case and with its zeros written out. Votes
  // must be counted on the parsed address, or these would be two addresses with one vote each.
  m->ObservePublicIP("[2a0b:1a6::3]:6346", "2A0B:1A6:0:0::1");
  EXPECT_EQ(Advertised(*m, "ipv6"), Pair("[2a0b:1a6::1]:6346", "peer consensus"));
  EXPECT_EQ(Advertised(*m, "ipv4"), kNone);
  EXPECT_EQ(TakeLogs(), std::vector<nlohmann::json>{nlohmann::json::parse(R"({
      "level":"INFO","msg":"public IPv6 Gnutella endpoint verified by backbone peers",
      "ip":"2a0b:1a6::1","port":6346,"agreeing_peers":2})")});
  EXPECT_EQ(local_->Calls(), 0) << "votes never trigger the local look-up";
}

// Each refusal comes from one of the gates in Manager::BootstrapLocalIPv6: reachability, network
// mode, then listen port. An ultrapeer passes the first one even with inbound connections off, and
// 65535 and 65536 sit on either side of the port limit.
TEST_F(ManagerEndpointTest, BootstrapLocalIPv6OnlyForAReachableIPv6Node) {
  struct Case {
    std::string_view name;
    Options options;
    bool want;
  };
  const Case cases[] = {
      {"dual, accepting inbound", {}, true},
      {"ipv6 only", {.mode = "ipv6"}, true},
      {"ipv4 only", {.mode = "ipv4"}, false},
      {"ipv4 only ultrapeer", {.mode = "ipv4", .ultrapeer = true}, false},
      {"leaf not accepting inbound", {.accept_inbound = false}, false},
      {"ultrapeer not accepting inbound", {.accept_inbound = false, .ultrapeer = true}, true},
      {"listen port 0", {.listen_port = 0}, false},
      {"listen port 65536", {.listen_port = 65536}, false},
      {"listen port 65535", {.listen_port = 65535}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fake starts the call count at zero for this row. It has to be in place before Make,
    // whose closure captures the pointer held at that time.
    local_ = std::make_shared<FakeLocalIPv6>();
    local_->Set("2a0b:1a6::5");
    // The pool lives for one pass of the loop, so the previous one is destroyed before the same
    // store file is opened again.
    auto m = Make(c.options);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->BootstrapLocalIPv6(), c.want);
    EXPECT_EQ(local_->Calls(), c.want ? 1 : 0) << "nothing is looked up when refused";
    if (c.want) {
      const std::string port = std::to_string(c.options.listen_port);
      EXPECT_EQ(Advertised(*m, "ipv6"), Pair("[2a0b:1a6::5]:" + port, "local interface"));
    } else {
      EXPECT_EQ(Advertised(*m, "ipv6"), kNone);
    }
  }
}

TEST_F(ManagerEndpointTest, StableLocalIPv6FollowsTheInterfaceAndPeersOnlyConfirmIt) {
  auto m = MakeVotes();
  ASSERT_TRUE(m);
  // Reused further down with another address, so the two selection records are required to be
  // identical apart from the IP.
  const nlohmann::json kSelected = nlohmann::json::parse(R"({"level":"INFO",
      "msg":"stable public IPv6 Gnutella endpoint selected from local interface",
      "ip":"2a0b:1a6::5","port":6346})");

  local_->Set("2a0b:1a6::5");
  EXPECT_TRUE(m->RefreshStableLocalIPv6());
  EXPECT_EQ(Advertised(*m, "ipv6"), Pair("[2a0b:1a6::5]:6346", "local interface"));
  EXPECT_EQ(TakeLogs(), std::vector<nlohmann::json>{kSelected});

  EXPECT_TRUE(m->RefreshStableLocalIPv6());
  EXPECT_TRUE(TakeLogs().empty()) << "the same address again is not news";

  // Peers agreeing on another address cannot replace the stable one.
  m->ObservePublicIP("[2a0b:1a6::2]:6346", "2a0b:1a6::77");
  // Two distinct voters, so this would be a consensus if no stable address had been selected.
  m->ObservePublicIP("[2a0b:1a6::3]:6346", "2a0b:1a6::77");
  EXPECT_EQ(Advertised(*m, "ipv6"), Pair("[2a0b:1a6::5]:6346", "local interface"));
  EXPECT_TRUE(TakeLogs().empty());

  // Peers agreeing on the stable address confirm it.
  m->ObservePublicIP("[2a0b:1a6::2]:6346", "2a0b:1a6::5");
  // The same two hosts that voted for ::77 above. A vote for one address does not use up the
  // voter, so both count here too.
  m->ObservePublicIP("[2a0b:1a6::3]:6346", "2a0b:1a6::5");
  EXPECT_EQ(Advertised(*m, "ipv6"), Pair("[2a0b:1a6::5]:6346", "peer consensus"));
  // The endpoint text stays the same and just the source changes, yet the confirmation is logged
  // once.
  ASSERT_EQ(TakeLogs().size(), 1u);
  // A later refresh keeps the confirmation and says nothing.
  EXPECT_TRUE(m->RefreshStableLocalIPv6());
  EXPECT_EQ(Advertised(*m, "ipv6"), Pair("[2a0b:1a6::5]:6346", "peer consensus"));
  EXPECT_TRUE(TakeLogs().empty());

  // The interface gets another stable address.
  local_->Set("2a0b:1a6::6");
  EXPECT_TRUE(m->RefreshStableLocalIPv6());
  // The confirmation belonged to ::5 and does not carry over, so the source falls back to the
  // interface.
  EXPECT_EQ(Advertised(*m, "ipv6"), Pair("[2a0b:1a6::6]:6346", "local interface"));
  nlohmann::json selected6 = kSelected;
  selected6["ip"] = "2a0b:1a6::6";
  EXPECT_EQ(TakeLogs(), std::vector<nlohmann::json>{selected6});

  // The address disappears: the endpoint is withdrawn.
  local_->Set(std::nullopt);
  EXPECT_FALSE(m->RefreshStableLocalIPv6());
  EXPECT_EQ(Advertised(*m, "ipv6"), kNone);
  EXPECT_EQ(TakeLogs(), std::vector<nlohmann::json>{nlohmann::json::parse(R"({"level":"INFO",
      "msg":"stable public IPv6 Gnutella endpoint is no longer available",
      "previous_ip":"2a0b:1a6::6","port":6346})")});
  EXPECT_FALSE(m->RefreshStableLocalIPv6());
  EXPECT_TRUE(TakeLogs().empty()) << "withdrawn once";

  // Without a stable address the peers' agreement stays unused.
  m->ObservePublicIP("[2a0b:1a6::2]:6346", "2a0b:1a6::6");
  // Two voters agree on an address that was stable earlier. Once a look-up has decided that there
  // is none, their votes cannot bring it back.
  m->ObservePublicIP("[2a0b:1a6::3]:6346", "2a0b:1a6::6");
  EXPECT_EQ(Advertised(*m, "ipv6"), kNone);

  // A provider answer that is not public counts as none.
  for (std::string_view bad : {"fd00::2", "fe80::1", "2001:db8::5", "::ffff:11.0.0.1", "::1"}) {
    local_->Set(bad);
    // Checked together with the endpoint, because a rejected answer must neither report success
    // nor leave anything selected.
    EXPECT_FALSE(m->RefreshStableLocalIPv6()) << bad;
    EXPECT_EQ(Advertised(*m, "ipv6"), kNone) << bad;
  }
}

// The counterpart of the withdrawal case: here no stable address was ever selected, so the empty
// look-up has nothing to withdraw.
TEST_F(ManagerEndpointTest, AConsensusFoundBeforeTheFirstLookUpSurvivesAnEmptyOne) {
  auto m = MakeVotes();
  ASSERT_TRUE(m);
  m->ObservePublicIP("a", "2a0b:1a6::1");
  m->ObservePublicIP("b", "2a0b:1a6::1");
  // Discards the record of the consensus, so the final check covers the look-up alone.
  TakeLogs();
  local_->Set(std::nullopt);
  // The result speaks of the stable local address alone; false does not mean that the room has no
  // IPv6 endpoint.
  EXPECT_FALSE(m->RefreshStableLocalIPv6());
  // Only a withdrawn stable address clears the endpoint; this one came from the peers.
  EXPECT_EQ(Advertised(*m, "ipv6"), Pair("[2a0b:1a6::1]:6346", "peer consensus"));
  EXPECT_TRUE(TakeLogs().empty());
}

// The connection's local address serves as a trigger. It must be public IPv6 and the mode must
// allow IPv6 before the provider is asked. The rows use ::9 for the connection and ::5 for the
// provider, so the resulting endpoint reveals which of the two was taken.
TEST_F(ManagerEndpointTest, ADialFromAPublicIPv6AddressTriggersTheLookUp) {
  struct Case {
    std::string_view name;
    std::string_view mode;
    std::string_view local;
    bool looks_up;
  };
  const Case cases[] = {
      {"dual, public IPv6", "dual", "[2a0b:1a6::9]:40000", true},
      {"ipv6, public IPv6", "ipv6", "[2a0b:1a6::9]:40000", true},
      {"ipv4 mode", "ipv4", "[2a0b:1a6::9]:40000", false},
      {"IPv4 connection", "dual", "11.0.0.1:40000", false},
      {"link-local", "dual", "[fe80::1]:40000", false},
      {"unique local", "dual", "[fd00::2]:40000", false},
      {"documentation", "dual", "[2001:db8::1]:40000", false},
      {"unknown local address", "dual", "0.0.0.0:0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaced before MakeVotes, so that this row's room reads the new fake and its count starts
    // at zero.
    local_ = std::make_shared<FakeLocalIPv6>();
    local_->Set("2a0b:1a6::5");
    auto m = MakeVotes({.mode = std::string(c.mode)});
    ASSERT_TRUE(m);
    gnutella::testutil::FakeConn conn;
    conn.local = net::Endpoint::Parse(c.local).value();
    m->ObserveLocalIPv6(conn);
    EXPECT_EQ(local_->Calls(), c.looks_up ? 1 : 0);
    // The connection's own address is never taken: the look-up decides.
    EXPECT_EQ(Advertised(*m, "ipv6").first, c.looks_up ? "[2a0b:1a6::5]:6346" : "");
  }
}

TEST_F(ManagerEndpointTest, WithoutAProviderTheMachinesInterfacesAreRead) {
  // Whatever this machine has, the look-up must not fail loudly, and anything it selects
  // must be a public IPv6 address.
  auto m = Make({.with_local_ipv6 = false});
  ASSERT_TRUE(m);
  const bool found = m->BootstrapLocalIPv6();
  std::optional<net::Endpoint> e = m->PublicEndpointForFamily("ipv6");
  // No peer has reported to this new pool, so an IPv6 endpoint can come just from the look-up, and
  // its result must match whether one exists. The test holds on machines with and without public
  // IPv6.
  EXPECT_EQ(found, e.has_value());
  if (e) {
    EXPECT_TRUE(publicIPv6(e->ip).has_value()) << e->String();
  }
}

}  // namespace
}  // namespace marlix::peers
