// One outbound session (runPeer) against scripted fake ultrapeers on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>

#include "gnutella/bye.h"
#include "gnutella/qrp_update.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"
#include "peers/pool_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeUltrapeer;
using testing::FakeUltrapeerScript;
using testing::kOwnNodeID;
using testing::PoolFixture;
using testing::TestConfig;

// Flattens an absent error to an empty string, so a test can compare the outcome with one string
// and an unexpected error shows its message in the failure output.
std::string errText(const sessionResult& r) { return r.err ? r.err->message() : ""; }

// Sets the address and leaves the rest of the record at its defaults, so RunPeer sees a host with
// no past success. A test that needs history fills it in afterwards, as the reconnect test does
// with LastSuccess.
Record recordFor(std::string address) {
  Record r;
  r.Address = std::move(address);
  return r;
}

// A pool and a reserved entry for one session to `up`, run on a thread of its own.
struct sessionRun {
  // The entry is reserved on the calling thread, before the session thread starts. RunPeer ends
  // gracefully at once when its address has no entry, so reserving later could turn the run into a
  // no-op.
  explicit sessionRun(PoolFixture& fx, const FakeUltrapeer& up, ManagerConfig cfg = TestConfig(),
                      Record record = {})
      : address(up.Address()) {
    m = fx.MustBuild(std::move(cfg));
    if (!m) return;
    ManagerTestPeer(*m).Reserve(address);
    // A caller's record keeps its own fields and address; only an empty address is filled in, so
    // the record and the reserved entry name the same host.
    if (record.Address.empty()) record.Address = address;
    auto [c, cancel_fn] = WithCancel(Context::Background());
    // The context and its cancel function are kept as members because both the session lambda,
    // through `this`, and the destructor need them after the constructor has returned.
    ctx = c;
    cancel = cancel_fn;
    // The async policy forces a real thread; a deferred task would never become ready in a timed
    // wait. The record is captured by value because the parameter dies with the constructor, and
    // the captured `this` means the object must stay where it was built.
    result = std::async(std::launch::async,
                        [this, record] { return ManagerTestPeer(*m).RunPeer(ctx, record); });
  }
  // Cancels first, then gives the session a bounded time to finish. The destructor of a future
  // from std::async blocks until its task ends, so a stuck session would hang the whole test
  // binary without the abort. The future is no longer valid once Wait has taken the result, and
  // then there is nothing left to wait for.
  ~sessionRun() {
    cancel();
    if (result.valid() && !marlix::testing::ReadyWithin(result))
      marlix::testing::AbortOnHang("a session");
  }
  // Waits for the session's end (bounded).
  std::optional<sessionResult> Wait(Duration bound = testing::kWaitBound) {
    // On a timeout the future is left untouched, so the destructor can still wait for the session.
    if (result.wait_for(bound) != std::future_status::ready) return std::nullopt;
    // Taking the result invalidates the future, so Wait must not be called again after it has
    // returned a value.
    return result.get();
  }
  // Reads the flag through the entry for this address and gives false when that entry is gone,
  // which lets tests poll it while the session is still starting or already ending.
  bool Proven() {
    return ManagerTestPeer(*m).WithEntry(address, [](activePeer* e) { return e && e->proven; });
  }

  std::string address;
  std::unique_ptr<Manager> m;
  Context ctx;
  CancelFunc cancel;
  // Declared last so that it is destroyed first: its destructor joins the session thread while the
  // manager, context and address that thread uses still exist.
  std::future<sessionResult> result;
};

// Runs each scripted handshake to its end and checks the error text, the result flags and what is
// left in the store. The error's prefix tells the stage: "handshake:" for a refusal, "session:"
// for a link lost after acceptance.
TEST(RunPeerTest, HandshakeOutcomesThatEndTheSession) {
  struct Case {
    std::string name;
    FakeUltrapeerScript script;
    std::string want_err;
    // The defaults describe a plain refusal: the host is not discarded, its handshake was not
    // accepted and its record stays for a later attempt.
    bool discarded = false;
    bool handshake_accepted = false;
    bool record_kept = true;
  };
  FakeUltrapeerScript refuse;
  refuse.status = 503;
  refuse.status_text = "Busy";
  FakeUltrapeerScript foxy;
  // The padding and capitals check the match on the vendor; the expected error shows the name
  // trimmed but with its case kept, as "FOXY/2.0".
  foxy.user_agent = " FOXY/2.0 ";
  FakeUltrapeerScript leaf_only;
  leaf_only.ultrapeer = false;
  FakeUltrapeerScript self;
  // The node ID counts only together with this user agent. Another client that sends our ID is let
  // through, as AnotherClientEchoingOurNodeIDIsNotTurnedAway shows.
  self.user_agent = "Marlix/1.0.2";
  self.headers = {{"X-Marlix-Node-ID", "0123456789abcdef0123456789abcdef"}};
  FakeUltrapeerScript gone;
  gone.close_after_handshake = true;

  // The trailing flags are discarded, handshake_accepted and record_kept. An unsupported vendor is
  // turned away before acceptance (true, false, false), our own node only after it (true, true,
  // false); both lose their record. A hang-up after acceptance discards nothing, so the host can
  // be tried again.
  const std::vector<Case> cases = {
      {"refused", refuse, "handshake: remote rejected handshake with status 503 Busy"},
      {"unsupported client", foxy, "unsupported peer vendor \"FOXY/2.0\"", true, false, false},
      {"not an ultrapeer", leaf_only, "handshake: remote did not identify as an ultrapeer"},
      {"our own node", self, "self Marlix connection rejected by Node ID", true, true, false},
      {"hung up before the proof", gone, "session: EOF", false, true, true},
  };
  for (const Case& c : cases) {
    FakeUltrapeer up(c.script);
    // The proof time never comes: whatever ends a session here ends it before its proof.
    FakeClock clock;
    PoolFixture fx({up.Address()}, &clock);
    sessionRun run(fx, up);
    ASSERT_TRUE(run.m) << c.name;
    auto got = run.Wait();
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(errText(*got), c.want_err) << c.name;
    EXPECT_EQ(got->address, up.Address()) << c.name;
    EXPECT_FALSE(got->graceful) << c.name;
    EXPECT_EQ(got->discarded, c.discarded) << c.name;
    EXPECT_EQ(got->handshake_accepted, c.handshake_accepted) << c.name;
    // The fixture put this address in the store at the start, so an absent record here means the
    // session removed it.
    auto record = fx.StoreRecord(up.Address());
    EXPECT_EQ(record.has_value(), c.record_kept) << c.name;
    if (record) {
      EXPECT_EQ(record->SuccessCount, 0u) << c.name << ": nothing proven";
    }
    // A dial counts as an attempt whatever the handshake brings, so even the refused and discarded
    // hosts add one.
    EXPECT_EQ(run.m->Summary().ConnectionAttempts, 1u) << c.name;
  }
}

TEST(RunPeerTest, LogsWhyAHostWasDiscarded) {
  FakeUltrapeerScript foxy;
  foxy.user_agent = "Foxy 1.9";
  FakeUltrapeer up(foxy);
  PoolFixture fx({up.Address()});
  {
    sessionRun run(fx, up);
    ASSERT_TRUE(run.Wait());
  }
  auto lines = fx.LogLines("unsupported peer discarded");
  ASSERT_EQ(lines.size(), 1u);
  // The two fields are matched as one piece of text, so their order in the log line is part of the
  // check.
  EXPECT_NE(lines[0].find("\"user_agent\":\"Foxy 1.9\",\"removed_from_pool\":true"),
            std::string::npos)
      << lines[0];
}

TEST(IsUnsupportedVendorTest, OnlyThatClient) {
  struct Case {
    std::string_view ua;
    bool want;
  };
  // The name must stand alone: after trimming, and whatever its case, it has to be followed by the
  // end, a space or a slash. "Foxy 1.9.9" therefore matches, while "foxyz" and "foxy-" are other
  // names.
  for (const Case& c : {Case{"foxy", true}, Case{" FOXY/2.0 ", true}, Case{"Foxy 1.9.9", true},
                        Case{"foxyz", false}, Case{"foxy-", false}, Case{"gtk-gnutella/1.2", false},
                        Case{"", false}}) {
    EXPECT_EQ(isUnsupportedVendor(c.ua), c.want) << Quote(c.ua);
  }
}

TEST(RunPeerTest, RefusalReferralsAreStoredEvenThoughTheSessionFails) {
  FakeUltrapeerScript script;
  script.status = 503;
  // With no reason text the error must end right after the number, without a trailing space.
  script.status_text = "";
  // Both header names feed the store, and one header can carry several comma-separated hosts.
  script.headers = {{"X-Try-Ultrapeers", "1.2.3.4:6346,127.0.0.9:6346"}, {"X-Try", "5.6.7.8:6346"}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  sessionRun run(fx, up);
  auto got = run.Wait();
  ASSERT_TRUE(got);
  EXPECT_EQ(errText(*got), "handshake: remote rejected handshake with status 503");
  for (std::string a : {"1.2.3.4:6346", "5.6.7.8:6346"}) {
    auto r = fx.StoreRecord(a);
    ASSERT_TRUE(r) << a;
    EXPECT_EQ(r->Source, "handshake-referral");
  }
  // A loopback address offered by a peer is dropped, although this very pool dials a loopback host
  // that the fixture gave it.
  EXPECT_FALSE(fx.StoreRecord("127.0.0.9:6346"));
}

// A peer that answers with thousands of hosts gets only the first few into the store.
TEST(RunPeerTest, OnePeersReferralsAreCapped) {
  std::string list;
  constexpr int kOffered = 3000;
  for (int i = 0; i < kOffered; ++i) {
    if (i > 0) list += ",";
    list += fmt::format("8.{}.{}.1:{}", i / 256, i % 256, 20000 + i);
  }
  FakeUltrapeerScript script;
  script.status = 503;
  script.headers = {{"X-Try-Ultrapeers", list}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  sessionRun run(fx, up);
  ASSERT_TRUE(run.Wait());
  // The extra one is the fake ultrapeer itself, which the fixture stored before the session.
  EXPECT_EQ(fx.store()->Count(), 1 + static_cast<int>(kHandshakeReferralLimit));
  // The first ones, in the peer's order.
  for (std::size_t i = 0; i < kHandshakeReferralLimit; ++i) {
    // Matches the generator above only while i stays under 256, where i / 256 is 0. A limit above
    // 256 would need the same split into two octets here.
    const std::string a = fmt::format("8.0.{}.1:{}", i, 20000 + i);
    EXPECT_TRUE(fx.StoreRecord(a)) << a;
  }
  auto lines = fx.LogLines("learned peers from handshake referral");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("\"added\":{}", kHandshakeReferralLimit)), std::string::npos)
      << lines[0];
}

TEST(RunPeerTest, GracefulEndsNeedNoDial) {
  // Banned: no connection at all, and the host waits for the ban's end.
  {
    FakeUltrapeer up({});
    PoolFixture fx({up.Address()});
    quarantine::Evidence ev;
    // The ban is on the IP alone, so it covers the fake ultrapeer whatever port it listens on.
    ev.IP = "127.0.0.1";
    ev.TriggerReason = "test flood";
    auto ban = fx.quarantine().Apply(ev);
    ASSERT_TRUE(ban) << ban.error().message();
    auto m = fx.MustBuild();
    ASSERT_TRUE(m);
    ManagerTestPeer peer(*m);
    peer.Reserve(up.Address());
    // Called directly on the test's thread: a banned host makes RunPeer return without a dial, so
    // there is no running session to cancel.
    std::optional<sessionResult> got = peer.RunPeer(Context::Background(), recordFor(up.Address()));
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->graceful);
    EXPECT_FALSE(got->err);
    EXPECT_EQ(up.Handshakes(), 0);
    auto record = fx.StoreRecord(up.Address());
    ASSERT_TRUE(record);
    // The next attempt falls a quarter of a second after the ban ends, so the retry does not meet
    // the ban's last moment.
    EXPECT_EQ(record->NextAttempt, ban->BanUntil + 250ms);
  }
  // The entry went away before the dial completed: graceful, nothing recorded.
  {
    FakeUltrapeer up({});
    PoolFixture fx({up.Address()});
    auto m = fx.MustBuild();
    ASSERT_TRUE(m);
    // No Reserve comes before this call, and that is the case under test: RunPeer finds no entry
    // for the address and treats the session as no longer wanted.
    sessionResult got = ManagerTestPeer(*m).RunPeer(Context::Background(), recordFor(up.Address()));
    EXPECT_TRUE(got.graceful);
    EXPECT_FALSE(got.handshake_accepted);
  }
}

TEST(RunPeerTest, DialFailures) {
  PoolFixture fx;
  auto m = fx.MustBuild();
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  // Nobody listens on a port a listener just gave up.
  std::string closed_port;
  {
    // Port 0 lets the system pick a free port. The listener closes at the end of this block, and
    // the later dial to that port is then refused.
    auto l = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
    ASSERT_TRUE(l);
    closed_port = (*l)->LocalEndpoint().String();
  }
  peer.Reserve(closed_port);
  sessionResult refused = peer.RunPeer(Context::Background(), recordFor(closed_port));
  // Only the start is compared, because the rest of the message comes from the operating system.
  EXPECT_TRUE(errText(refused).starts_with("dial: dial tcp4 " + closed_port)) << errText(refused);
  EXPECT_FALSE(refused.graceful);

  // A test pool never dials anything but loopback.
  peer.Reserve("1.2.3.4:6346");
  sessionResult outside = peer.RunPeer(Context::Background(), recordFor("1.2.3.4:6346"));
  EXPECT_EQ(errText(outside), "dial: test pool dials loopback hosts only, not 1.2.3.4:6346");
}

TEST(RunPeerTest, ALeafProvesAfterTheProofDurationAndSendsItsOwnTable) {
  FakeUltrapeerScript script;
  script.headers = {{"X-Query-Routing", "0.1"}, {"X-Ultrapeer-Needed", "TRUE"}};
  FakeUltrapeer up(script);
  FakeClock clock;
  // Read before the session starts. The fake clock moves only when the test advances it, so the
  // session's deadline must be exactly this time plus the proof duration.
  const SteadyTime t0 = clock.SteadyNow();
  PoolFixture fx({up.Address()}, &clock);
  ManagerConfig cfg = TestConfig();
  cfg.ProofDuration = 300ms;
  const std::vector<std::string> tokens = {"holiday songs",
                                           "urn:sha1:ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"};
  auto want = gnutella::BuildLeafQRP(tokens);
  ASSERT_TRUE(want);
  // The session calls this from its own thread and it refers to the test's tokens, so they must
  // outlive the run; being declared before it, they are destroyed after it.
  cfg.LeafQRP = [&tokens] { return gnutella::BuildLeafQRP(tokens); };
  sessionRun run(fx, up, cfg);
  ASSERT_TRUE(run.m);

  ASSERT_TRUE(up.WaitSession());
  // The session waits for its proof time, and only for that.
  ASSERT_TRUE(Eventually([&] { return clock.NextWaitDeadline() == t0 + cfg.ProofDuration; }));
  EXPECT_FALSE(run.Proven());
  // Stops one nanosecond short, at 299.999999 ms, so the next step of 1 ns lands exactly on the
  // deadline and shows that the boundary itself is enough.
  clock.Advance(cfg.ProofDuration - 1ns);
  EXPECT_FALSE(run.Proven()) << "proven only after the proof time";
  clock.Advance(1ns);
  ASSERT_TRUE(Eventually([&] { return run.Proven(); }));
  ASSERT_TRUE(up.WaitReceived(gnutella::kTypeRouteTableUpdate, want->size()));
  auto got = up.ReceivedOfType(gnutella::kTypeRouteTableUpdate);
  ASSERT_EQ(got.size(), want->size());
  // Payloads are compared one by one in order, as the table is split over several messages that
  // build on each other.
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].Payload, (*want)[i].Payload) << i;
  // The header value "TRUE" is accepted whatever its case. The last-hop flag stays off because the
  // peer offered only X-Query-Routing, not X-Ultrapeer-Query-Routing.
  EXPECT_TRUE(ManagerTestPeer(*run.m).WithEntry(run.address, [](activePeer* e) {
    return e->ultrapeer_needed && e->query_routing && !e->last_hop_qrp && !e->as_ultrapeer;
  }));
  auto lines = fx.LogLines("leaf QRP published");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(fmt::format("\"messages\":{}", want->size())), std::string::npos);

  // The pool's end is no failure of the session.
  run.cancel();
  auto result = run.Wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->graceful);
  EXPECT_TRUE(result->handshake_accepted);
  EXPECT_FALSE(result->err);
  EXPECT_TRUE(up.WaitSessionsEnded(1));
}

TEST(RunPeerTest, WithoutQueryRoutingNoTableIsSentAndTheSessionStillProves) {
  FakeUltrapeer up({});
  PoolFixture fx({up.Address()});
  Record known = recordFor(up.Address());
  // A past success in the record handed to RunPeer is what makes this proof count as a reconnect;
  // the success counter in the store still starts from zero and goes to 1.
  known.LastSuccess = FromUnixSeconds(1'700'000'000);
  sessionRun run(fx, up, TestConfig(), known);
  ASSERT_TRUE(Eventually([&] { return run.Proven(); }));
  EXPECT_TRUE(up.ReceivedOfType(gnutella::kTypeRouteTableUpdate).empty());
  auto record = fx.StoreRecord(up.Address());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->SuccessCount, 1u);
  EXPECT_EQ(run.m->Summary().Reconnects, 1u) << "the host had succeeded before";
}

TEST(RunPeerTest, AnUltrapeerNeitherSendsALeafTableNorTakesUltrapeerNeeded) {
  FakeUltrapeerScript script;
  script.headers = {{"X-Query-Routing", "0.1"},
                    {"X-Ultrapeer-Query-Routing", "0.1"},
                    {"X-Ultrapeer-Needed", "true"}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  ManagerConfig cfg = TestConfig();
  cfg.ActAsUltrapeer = true;
  cfg.Target = 32;
  sessionRun run(fx, up, cfg);
  ASSERT_TRUE(Eventually([&] { return run.Proven(); }));
  EXPECT_TRUE(EqualFold(up.Request().Get("x-ultrapeer"), "true"));
  EXPECT_TRUE(up.ReceivedOfType(gnutella::kTypeRouteTableUpdate).empty());
  // The same "needed" header that sets the flag for a leaf is ignored here, and the last-hop flag
  // comes on because the peer sent X-Ultrapeer-Query-Routing.
  EXPECT_TRUE(ManagerTestPeer(*run.m).WithEntry(run.address, [](activePeer* e) {
    return !e->ultrapeer_needed && e->last_hop_qrp && e->as_ultrapeer;
  }));
}

TEST(RunPeerTest, AnotherClientEchoingOurNodeIDIsNotTurnedAway) {
  FakeUltrapeerScript script;
  script.headers = {{"X-Marlix-Node-ID", std::string(kOwnNodeID)}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  sessionRun run(fx, up);
  ASSERT_TRUE(Eventually([&] { return run.Proven(); }));
  // The echoed ID is not kept on the entry either, so it cannot make a later connection look like
  // a duplicate.
  EXPECT_TRUE(ManagerTestPeer(*run.m)
                  .WithEntry(run.address, [](activePeer* e) { return e->node_id; })
                  .empty());
}

TEST(RunPeerTest, ASecondConnectionToOneNodeIsADuplicate) {
  const std::string other_id = "FEDCBA9876543210FEDCBA9876543210";
  FakeUltrapeerScript script;
  script.user_agent = "Marlix/1.0.2";
  script.headers = {{"X-Marlix-Node-ID", other_id}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  auto m = fx.MustBuild();
  ASSERT_TRUE(m);
  ManagerTestPeer peer(*m);
  // The same node, already connected under another address.
  auto first = peer.Put("11.0.0.7:6346");
  first->connected = true;
  first->node_id = other_id;
  peer.Reserve(up.Address());
  sessionResult got = peer.RunPeer(Context::Background(), recordFor(up.Address()));
  EXPECT_EQ(errText(got), "duplicate Marlix Node ID already connected as 11.0.0.7:6346");
  // The ID is known only from the peer's handshake, so a duplicate is both accepted and discarded,
  // and its address leaves the store.
  EXPECT_TRUE(got.discarded);
  EXPECT_TRUE(got.handshake_accepted);
  EXPECT_FALSE(fx.StoreRecord(up.Address()));
  auto lines = fx.LogLines("duplicate Marlix connection rejected after handshake");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"existing_peer\":\"11.0.0.7:6346\",\"removed_from_pool\":true"),
            std::string::npos)
      << lines[0];

  // A retiring entry holds its node ID no longer.
  first->retiring = true;
  FakeUltrapeer again(script);
  peer.Reserve(again.Address());
  auto [ctx, cancel] = WithCancel(Context::Background());
  // The context is copied into the lambda under its own name, so the session thread does not
  // depend on the structured binding.
  auto result = std::async(
      std::launch::async, [&, ctx = ctx] { return peer.RunPeer(ctx, recordFor(again.Address())); });
  ASSERT_TRUE(Eventually([&] {
    return peer.WithEntry(again.Address(), [](activePeer* e) { return e && e->proven; });
  }));
  EXPECT_EQ(peer.WithEntry(again.Address(), [](activePeer* e) { return e->node_id; }), other_id);
  // This session is proven and would go on running, so it has to be cancelled before get(), which
  // otherwise blocks.
  cancel();
  EXPECT_TRUE(result.get().graceful);
}

TEST(RunPeerTest, ARetiredSessionEndsGracefully) {
  FakeUltrapeer up({});
  PoolFixture fx({up.Address()});
  sessionRun run(fx, up);
  ASSERT_TRUE(Eventually([&] { return run.Proven(); }));
  // What trimming does: mark, then close.
  auto conn = ManagerTestPeer(*run.m).WithEntry(run.address, [](activePeer* e) {
    e->retiring = true;
    return e->conn;
  });
  ASSERT_TRUE(conn);
  (void)conn->Close();
  auto got = run.Wait();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->graceful);
  EXPECT_TRUE(got->handshake_accepted);
}

TEST(RunPeerTest, TheSessionsEndIsAFailureWhenNobodyAskedForIt) {
  FakeUltrapeer up({});
  PoolFixture fx({up.Address()});
  sessionRun run(fx, up);
  ASSERT_TRUE(Eventually([&] { return run.Proven(); }));
  // Closes the link without marking the entry as retiring, the one difference from the test above,
  // so the session cannot tell it from a lost connection.
  auto conn = ManagerTestPeer(*run.m).WithEntry(run.address, [](activePeer* e) { return e->conn; });
  (void)conn->Close();
  auto got = run.Wait();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->graceful);
  EXPECT_TRUE(errText(*got).starts_with("session: ")) << errText(*got);
}

// A leaf under one ultrapeer never has two votes: its pongs still carry the address that
// ultrapeer saw, with the listening port.
TEST(RunPeerTest, PongsCarryTheAddressTheOnlyUltrapeerReported) {
  FakeUltrapeerScript script;
  script.headers = {{"Remote-IP", "11.0.0.7"}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  sessionRun run(fx, up);
  ASSERT_TRUE(Eventually([&] { return run.Proven(); }));
  // The advertised address needs one report, the public one more than one. A leaf with a single
  // ultrapeer therefore has an address to send while PublicEndpoint stays empty.
  ASSERT_TRUE(Eventually([&] { return run.m->AdvertisedEndpoint().has_value(); }));
  EXPECT_EQ(run.m->PublicEndpoint(), std::nullopt) << "one vote confirms nothing";

  auto ping = gnutella::NewMessageID();
  ASSERT_TRUE(ping);
  ASSERT_TRUE(up.Send(gnutella::MakeMessage(*ping, gnutella::kTypePing, 1, 0, {})));
  ASSERT_TRUE(up.WaitReceived(gnutella::kTypePong, 1));
  const gnutella::Message pong = up.ReceivedOfType(gnutella::kTypePong).at(0);
  // The pong must repeat the ping's ID, as replies find their way back by it.
  EXPECT_EQ(pong.Header.ID, *ping);
  // Port 6346 little-endian, then 11.0.0.7.
  EXPECT_EQ(Bytes(pong.Payload.begin(), pong.Payload.begin() + 6),
            (Bytes{0xCA, 0x18, 11, 0, 0, 7}));
}

TEST(RunPeerTest, AGoodbyeEndsTheSessionWithItsCodeAndReason) {
  FakeUltrapeer up({});
  PoolFixture fx({up.Address()});
  sessionRun run(fx, up);
  ASSERT_TRUE(Eventually([&] { return run.Proven(); }));
  auto bye = gnutella::NewByeMessage(406, "No reply to alive pings");
  ASSERT_TRUE(bye);
  ASSERT_TRUE(up.Send(*bye));
  auto got = run.Wait();
  ASSERT_TRUE(got);
  // A goodbye from the peer is not an end we asked for, so even a polite close counts as a
  // failure; its code and reason go into the error text.
  EXPECT_FALSE(got->graceful);
  EXPECT_EQ(errText(*got), "session: peer said goodbye: 406 No reply to alive pings");
}

TEST(RunPeerTest, HostnameFromTheReverseLookup) {
  FakeUltrapeer up({});
  PoolFixture fx({up.Address()});
  // The first name wins. Its surrounding spaces and the final dot of a full DNS name are removed,
  // while its capitals are kept.
  fx.resolver().SetReverse(net::IpAddr::V4Loopback(), {" Fake-UP.example. ", "other."});
  sessionRun run(fx, up);
  ASSERT_TRUE(Eventually([&] {
    return ManagerTestPeer(*run.m).WithEntry(run.address,
                                             [](activePeer* e) { return !e->hostname.empty(); });
  }));
  EXPECT_EQ(
      ManagerTestPeer(*run.m).WithEntry(run.address, [](activePeer* e) { return e->hostname; }),
      "Fake-UP.example");
}

// The peer's report counts as soon as its handshake answer is read: the first pongs and
// hits of the run carry the address, long before the session is proven.
TEST(RunPeerTest, TheReportedAddressCountsAtTheHandshake) {
  FakeUltrapeerScript script;
  script.headers = {{"Remote-IP", "11.0.0.7"}};
  FakeUltrapeer up(script);
  PoolFixture fx({up.Address()});
  ManagerConfig cfg = TestConfig();
  // One hour puts the proof far beyond the test's run, so an address seen here can only have come
  // from the handshake.
  cfg.ProofDuration = std::chrono::hours(1);
  sessionRun run(fx, up, cfg);
  ASSERT_TRUE(Eventually([&] { return run.m->AdvertisedEndpoint().has_value(); }));
  // The peer reports an IP without a port; the port is the one we listen on.
  EXPECT_EQ(run.m->AdvertisedEndpoint(), net::Endpoint::Parse("11.0.0.7:6346").value());
  EXPECT_FALSE(run.Proven());
}

// A leaf announces where it listens ("Listen-IP", "X-My-Address") once it knows an address:
// an interface's, or the one the peers confirmed in the last run. Every handshake announces
// that it reads BYE.
TEST(RunPeerTest, ALeafAnnouncesWhereItListensOnceAnAddressIsKnown) {
  struct Case {
    std::string_view name;
    std::optional<std::string> local;
    std::string remembered;
    std::string want;  // "" when nothing is announced
  };
  const Case cases[] = {
      {"nothing known", std::nullopt, "", ""},
      {"the interface's address", "11.0.0.8", "", "11.0.0.8:6346"},
      {"the last run's address", std::nullopt, "11.0.0.9", "11.0.0.9:6346"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUltrapeer up({});
    PoolFixture fx({up.Address()});
    ManagerConfig cfg = TestConfig();
    if (c.local) cfg.LocalIPv4Provider = [ip = *c.local] { return net::IpAddr::Parse(ip); };
    cfg.RememberedIPv4 = c.remembered;
    sessionRun run(fx, up, cfg);
    // The fake has read our whole request by the time its session starts, so the headers can be
    // checked without polling.
    ASSERT_TRUE(up.WaitSession());
    const gnutella::HandshakeHeaders request = up.Request();
    EXPECT_EQ(request.Get("x-ultrapeer"), "False");
    // A header that was not sent reads as an empty string, so one comparison covers both the
    // announced address and the case where nothing may be announced.
    EXPECT_EQ(request.Get("listen-ip"), c.want);
    EXPECT_EQ(request.Get("x-my-address"), c.want);
    EXPECT_EQ(request.Get("bye-packet"), "0.1");
  }
}

// A link the pool closes on purpose ends with a goodbye that says why, when the peer
// announced BYE: the user's disconnect, the pool's stop, and a peer refused after its
// handshake. A peer that did not announce it gets the close alone.
TEST(RunPeerTest, ALinkClosedOnPurposeSaysGoodbye) {
  struct Case {
    std::string_view name;
    bool announce_bye;
    bool self;                       // the peer presents our own node ID
    // A plain function pointer is enough because the lambdas below capture nothing. It is null
    // when the pool ends the link itself, before any proof, and the test then has nothing to wait
    // for or trigger.
    void (*close)(sessionRun& run);  // how the pool closes a proven session
    std::string want;
  };
  auto disconnect = [](sessionRun& run) { ASSERT_TRUE(run.m->DisconnectPeer(run.address)); };
  auto stop = [](sessionRun& run) { run.cancel(); };
  const Case cases[] = {
      {"disconnected by the user", true, false, disconnect,
       "peer said goodbye: 200 Closed by the user"},
      {"the pool stops", true, false, stop, "peer said goodbye: 200 Servent shutdown"},
      {"refused after the handshake", true, true, nullptr,
       "peer said goodbye: 409 Connected to self"},
      {"peer without BYE", false, false, disconnect, "EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeUltrapeerScript script;
    // The announcement alone decides between a goodbye and a bare close: the same user disconnect
    // gives "200 Closed by the user" with it and "EOF" without it.
    if (c.announce_bye) script.headers.push_back({"Bye-Packet", "0.1"});
    if (c.self) {
      script.user_agent = "Marlix/1.0.2";
      script.headers.push_back({"X-Marlix-Node-ID", "0123456789abcdef0123456789abcdef"});
    }
    FakeUltrapeer up(script);
    PoolFixture fx({up.Address()});
    sessionRun run(fx, up);
    if (c.close) {
      ASSERT_TRUE(Eventually([&] { return run.Proven(); }));
      c.close(run);
    }
    ASSERT_TRUE(up.WaitSessionsEnded(1));
    // The end is checked from the peer's side, since only there can one see whether the goodbye
    // arrived before the close. Comparing the whole list also rules out a second session.
    EXPECT_EQ(up.SessionEnds(), std::vector<std::string>{c.want});
    ASSERT_TRUE(run.Wait());
  }
}

}  // namespace
}  // namespace marlix::peers
