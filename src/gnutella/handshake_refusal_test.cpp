/*
 * Checks the 503 answers a node writes when it turns away an incoming connection. Two of the tests
 * run the reject functions against an in-memory FakeConn and compare the bytes written, the write
 * deadline set and the error returned. The other sends a refusal across a loopback TCP pair to an
 * outgoing handshake on a second thread, so what one side writes is checked against what the other
 * side parses.
 */
#include "gnutella/handshake_refusal.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "gnutella/handshake_outgoing.h"
#include "gnutella/handshake_testing.h"

namespace marlix::gnutella {
namespace {

using namespace std::chrono_literals;
using testutil::FakeConn;

TEST(Refusal, StatusLineAndAlternatives) {
  const std::vector<std::string> two = {"1.2.3.4:6346", "[2a0b:1a6::1]:6346"};
  // Longer than the 80 bytes a reason may take, so the row that uses it expects the last 20 to be
  // dropped.
  const std::string hundred(100, 'r');
  // Who is refused: a leaf (no slot), an ultrapeer (with a reason), anyone by a leaf.
  enum Kind { kLeaf, kUltrapeer, kByLeaf };
  // `reason` reaches the call only in kUltrapeer rows; the other two reject functions take none,
  // so it is left empty there.
  struct Case {
    std::string name;
    Kind kind;
    std::string reason;
    std::vector<std::string> alternatives;
    std::string want;
  };
  const Case cases[] = {
      {"leaf", kLeaf, "", two,
       "GNUTELLA/0.6 503 No leaf slots available\r\nX-Ultrapeer: True\r\n"
       "X-Try-Ultrapeers: 1.2.3.4:6346,[2a0b:1a6::1]:6346\r\n\r\n"},
      {"leaf, no alternatives",
       kLeaf,
       "",
       {},
       "GNUTELLA/0.6 503 No leaf slots available\r\nX-Ultrapeer: True\r\n\r\n"},
      {"ultrapeer",
       kUltrapeer,
       std::string(kRefuseDuplicateUltrapeer),
       {"5.6.7.8:6346"},
       "GNUTELLA/0.6 503 Duplicate Ultrapeer\r\nX-Ultrapeer: True\r\n"
       "X-Try-Ultrapeers: 5.6.7.8:6346\r\n\r\n"},
      {"reason trimmed",
       kUltrapeer,
       "  Not an Ultrapeer\t",
       {},
       "GNUTELLA/0.6 503 Not an Ultrapeer\r\nX-Ultrapeer: True\r\n\r\n"},
      {"blank reason",
       kUltrapeer,
       " \t ",
       {},
       "GNUTELLA/0.6 503 Busy\r\nX-Ultrapeer: True\r\n\r\n"},
      {"long reason cut to 80 bytes",
       kUltrapeer,
       hundred,
       {},
       "GNUTELLA/0.6 503 " + hundred.substr(0, 80) + "\r\nX-Ultrapeer: True\r\n\r\n"},
      {"by a leaf, naming its ultrapeers", kByLeaf, "", two,
       "GNUTELLA/0.6 503 I am a shielded leaf node\r\nX-Ultrapeer: False\r\n"
       "X-Try-Ultrapeers: 1.2.3.4:6346,[2a0b:1a6::1]:6346\r\n\r\n"},
      {"by a leaf without ultrapeers",
       kByLeaf,
       "",
       {},
       "GNUTELLA/0.6 503 I am a shielded leaf node\r\nX-Ultrapeer: False\r\n\r\n"},
  };
  for (const Case& c : cases) {
    FakeConn conn;
    auto got = c.kind == kLeaf        ? RejectIncomingLeaf(conn, 2s, c.alternatives)
               : c.kind == kUltrapeer ? RejectIncomingUltrapeer(conn, 2s, c.reason, c.alternatives)
                                      : RejectIncomingAsLeaf(conn, 2s, c.alternatives);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // FakeConn records each Write call separately, so a refusal sent in several pieces would fail
    // here even if the joined bytes were right.
    ASSERT_EQ(conn.Writes().size(), 1u) << c.name;
    EXPECT_EQ(conn.Writes()[0], c.want) << c.name;
    EXPECT_EQ(conn.BytesRead(), 0u) << c.name;  // nothing is read
  }
}

TEST(Refusal, WriteDeadlineAndErrors) {
  for (Duration timeout : {Duration(5s), Duration(0s), Duration(-3s)}) {
    // Zero and negative timeouts fall back to the default: -3s expects
    // kDefaultRefusalWriteTimeout, while 5s is used as given.
    const Duration want = timeout > 0s ? timeout : kDefaultRefusalWriteTimeout;
    FakeConn conn;
    // The deadline is an absolute time computed somewhere inside the call, so clock readings on
    // both sides bound it without a tolerance: for 5s it must lie between before + 5s and after +
    // 5s.
    const auto before = std::chrono::steady_clock::now();
    ASSERT_TRUE(RejectIncomingLeaf(conn, timeout, {}));
    const auto after = std::chrono::steady_clock::now();
    auto set = conn.WriteDeadlines();
    ASSERT_EQ(set.size(), 1u);
    ASSERT_TRUE(set[0]);
    EXPECT_GE(*set[0], before + want);
    EXPECT_LE(*set[0], after + want);
    EXPECT_TRUE(conn.Deadlines().empty());  // the read side is left alone
  }

  // A deadline that cannot be set does not stop the refusal; a write error is returned as is.
  FakeConn no_deadline;
  no_deadline.deadline_error = Error("no deadline");
  EXPECT_TRUE(RejectIncomingUltrapeer(no_deadline, 2s, "Busy", {}));
  EXPECT_EQ(no_deadline.Writes().size(), 1u);

  const Error boom("boom");
  FakeConn broken;
  // writes_before_error stays 0, so the very first write fails.
  broken.write_error = boom;
  auto got = RejectIncomingUltrapeer(broken, 2s, "Busy", {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().SameAs(boom));
}

// What a dialling node makes of a refusal: the reason in the error and the offered
// ultrapeers, in order, as the next addresses to try.
TEST(Refusal, ReachesAnOutgoingHandshakeAsOrderedReferrals) {
  testutil::SocketPair p = testutil::ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  // The handshake blocks until it is answered, so it runs on its own thread while this one plays
  // the server. The future is declared after `p`, so on an early return its destructor waits for
  // the thread before the sockets go.
  auto dialler = std::async(std::launch::async, [&] {
    return performOutgoingHandshake(*p.client, testutil::kTestTimeout, true, 0, "", 32);
  });
  net::BufferedReader reader(p.server.get());
  auto request = readHandshakeBlock(reader);
  ASSERT_TRUE(request) << request.error().message();
  // The .5 address stands before .4, so a parser that sorted the list would fail the
  // SuggestedPeers comparison below.
  const std::vector<std::string> referrals = {"11.0.0.5:6346", "11.0.0.4:6346",
                                              "[2a0b:1a6::7]:6346"};
  ASSERT_TRUE(RejectIncomingUltrapeer(*p.server, 2s, kRefuseNoUltrapeerSlots, referrals));
  auto out = dialler.get();
  // A refusal fills both parts of the outcome: the error is set, and the result still carries the
  // status, headers and referrals.
  EXPECT_EQ(testutil::ErrorText(out.error),
            "remote rejected handshake with status 503 No Ultrapeer slots available");
  EXPECT_EQ(out.result.StatusCode, 503);
  EXPECT_EQ(out.result.SuggestedPeers, referrals);
  EXPECT_EQ(out.result.Headers.Get("x-ultrapeer"), "True");
}

}  // namespace
}  // namespace marlix::gnutella
