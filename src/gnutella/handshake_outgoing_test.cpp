/*
 * Tests the outgoing handshake in two set-ups. Where real socket behaviour matters, the handshake
 * runs on its own thread over a loopback connection while the test reads the request and writes
 * the answer by hand. Where a failure must hit one exact step, a FakeConn supplies canned input,
 * injects errors and records the deadlines it was given. Both check the error text together with
 * how much of the result was filled.
 */
#include "gnutella/handshake_outgoing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "gnutella/handshake_testing.h"

namespace marlix::gnutella {
namespace {

using namespace std::chrono_literals;
using testutil::ErrorText;
using testutil::FakeConn;
using OutgoingOutcome = HandshakeOutcome<OutgoingHandshakeResult>;

struct Options {
  bool as_ultrapeer = false;
  int listen_port = 0;
  std::string public_ip;
  int degree = 0;
  Duration timeout = testutil::kTestTimeout;
};

// The outgoing handshake running on the dialling end of a loopback connection; the test
// plays the ultrapeer on the accepted end through `remote`.
struct OutgoingRun {
  // Declared first and so destroyed last: the reader and the handshake thread both hold plain
  // pointers to its two connections.
  testutil::SocketPair pair = testutil::ConnectedPair();
  std::unique_ptr<net::BufferedReader> remote;
  // Destroyed first. A future from std::async waits in its destructor for the task to end, so the
  // handshake is over before the connections go away, even when a test returns early on a failed
  // assertion.
  std::future<OutgoingOutcome> outcome;

  explicit OutgoingRun(const Options& o) {
    // A constructor cannot use a fatal gtest assertion, so a failed connection shows as a null
    // remote, which each test checks before using the run.
    if (!pair.client || !pair.server) return;
    remote = std::make_unique<net::BufferedReader>(pair.server.get(), kHandshakeReaderSize);
    // launch::async demands a separate thread; a deferred task would start only at get(), after
    // the test had already begun waiting for the request. The options are copied because the
    // argument is often a temporary, and the public_ip view passed on must stay valid for the
    // whole handshake.
    outcome = std::async(std::launch::async, [conn = pair.client.get(), o] {
      return performOutgoingHandshake(*conn, o.timeout, o.as_ultrapeer, o.listen_port, o.public_ip,
                                      o.degree);
    });
  }
};

TEST(OutgoingHandshake, RequestLinesAsLeafAndAsUltrapeer) {
  struct Case {
    std::string name;
    Options options;
    std::string want;
  };
  // The placeholder takes the X-Ultrapeer value. This is a run-time string, so fmt needs
  // fmt::runtime to accept it as a format.
  const std::string always =
      "GNUTELLA CONNECT/0.6\r\nUser-Agent: Marlix/1.0.2\r\nX-Ultrapeer: {}\r\n"
      "X-Query-Routing: 0.1\r\nGGEP: 0.5\r\nAccept-Encoding: deflate\r\nBye-Packet: 0.1\r\n";
  const std::string leaf = fmt::format(fmt::runtime(always), "False");
  const std::string up = fmt::format(fmt::runtime(always), "True") +
                         "X-Ultrapeer-Query-Routing: 0.1\r\nX-Dynamic-Querying: 0.1\r\n";
  // Each row gives the full request, closing empty line included, so a missing, extra or reordered
  // header fails the comparison. The rows also show when the address lines vanish: for a listen
  // port of 0 and for the shared address 100.64.1.1.
  const Case cases[] = {
      {"leaf", {}, leaf + "Remote-IP: 127.0.0.1\r\n\r\n"},
      {"leaf ignores what only an ultrapeer sends",
       {false, 0, "", 40},
       leaf + "Remote-IP: 127.0.0.1\r\n\r\n"},
      {"leaf announces where it listens",
       {false, 6346, "192.0.2.1", 0},
       leaf + "Remote-IP: 127.0.0.1\r\nListen-IP: 192.0.2.1:6346\r\n"
              "X-My-Address: 192.0.2.1:6346\r\n\r\n"},
      {"ultrapeer, small degree, documentation address announced",
       {true, 6346, "192.0.2.1", 10},
       up + "X-Degree: 32\r\nX-Max-TTL: 4\r\nRemote-IP: 127.0.0.1\r\n"
            "Listen-IP: 192.0.2.1:6346\r\nX-My-Address: 192.0.2.1:6346\r\n\r\n"},
      {"ultrapeer, degree 30, shared address space not announced",
       {true, 6346, "100.64.1.1", 30},
       up + "X-Degree: 30\r\nX-Max-TTL: 4\r\nRemote-IP: 127.0.0.1\r\n\r\n"},
      {"ultrapeer, degree 35, no listen port",
       {true, 0, "192.0.2.1", 35},
       up + "X-Degree: 35\r\nX-Max-TTL: 4\r\nRemote-IP: 127.0.0.1\r\n\r\n"},
      {"ultrapeer, IPv6 address in brackets",
       {true, 6346, "2a0b:1a6::1", 32},
       up + "X-Degree: 32\r\nX-Max-TTL: 4\r\nRemote-IP: 127.0.0.1\r\n"
            "Listen-IP: [2a0b:1a6::1]:6346\r\nX-My-Address: [2a0b:1a6::1]:6346\r\n\r\n"},
  };
  for (const Case& c : cases) {
    OutgoingRun run(c.options);
    ASSERT_TRUE(run.remote);
    EXPECT_EQ(testutil::ReadRawBlock(*run.remote), c.want) << c.name;
    // A refusal ends the handshake right after the answer, so get() returns without an
    // acknowledgement to deal with.
    testutil::WriteText(*run.pair.server, "GNUTELLA/0.6 503 Busy\r\n\r\n");
    EXPECT_EQ(ErrorText(run.outcome.get().error), "remote rejected handshake with status 503 Busy");
  }
}

TEST(OutgoingHandshake, AnswersAcceptedAndRefused) {
  // An empty want_error marks a row that must succeed. The defaults at the end let refused rows
  // stop after the error and uncompressed rows leave out both flags.
  struct Case {
    std::string name;
    std::string answer;
    std::string want_error;
    std::string want_ack = {};  // written by this node on success
    bool incoming_deflate = false;
    bool outgoing_deflate = false;
  };
  const std::string ok = "GNUTELLA/0.6 200 OK\r\nUser-Agent: Peer/2\r\n";
  const std::string plain_ack = "GNUTELLA/0.6 200 OK\r\n\r\n";
  const std::string deflate_ack = "GNUTELLA/0.6 200 OK\r\nContent-Encoding: deflate\r\n\r\n";
  // The accepted rows vary case and blanks as well as compression. For "gzip;q=0.5, deflate;q=1"
  // deflate must be found as the second list entry, which turns on only the outgoing direction and
  // puts Content-Encoding in the acknowledgement.
  const Case cases[] = {
      {"plain", ok + "X-Ultrapeer: True\r\n\r\n", "", plain_ack},
      {"ultrapeer flag in capitals with a blank", ok + "X-Ultrapeer: TRUE \r\n\r\n", "", plain_ack},
      {"remote compresses", ok + "X-Ultrapeer: true\r\nContent-Encoding:  Deflate \r\n\r\n", "",
       plain_ack, true},
      {"remote accepts compression",
       ok + "X-Ultrapeer: true\r\nAccept-Encoding: gzip;q=0.5, deflate;q=1\r\n\r\n", "",
       deflate_ack, false, true},
      {"both directions compressed",
       ok + "X-Ultrapeer: true\r\nContent-Encoding: deflate\r\nAccept-Encoding: deflate\r\n\r\n",
       "", deflate_ack, true, true},
      {"not an ultrapeer", ok + "X-Ultrapeer: yes\r\n\r\n",
       "remote did not identify as an ultrapeer"},
      {"no ultrapeer header", ok + "\r\n", "remote did not identify as an ultrapeer"},
      {"unknown encoding", ok + "X-Ultrapeer: True\r\nContent-Encoding: gzip\r\n\r\n",
       "unsupported peer content encoding \"gzip\""},
      {"refused without text", "GNUTELLA/0.6 404\r\n\r\n",
       "remote rejected handshake with status 404"},
      {"web answer", "HTTP/1.1 200 OK\r\nServer: x\r\n\r\n",
       "invalid handshake status line \"HTTP/1.1 200 OK\""},
      {"code not a number", "GNUTELLA/0.6 OK\r\n\r\n", "invalid handshake status code \"OK\""},
      {"empty status line", "\r\n\r\n", "empty handshake status line"},
  };
  for (const Case& c : cases) {
    OutgoingRun run({});
    ASSERT_TRUE(run.remote);
    // Takes the request off the stream, so that the next block read from this side can only be the
    // acknowledgement.
    testutil::ReadRawBlock(*run.remote);
    testutil::WriteText(*run.pair.server, c.answer);
    OutgoingOutcome out = run.outcome.get();
    EXPECT_EQ(ErrorText(out.error), c.want_error) << c.name;
    const OutgoingHandshakeResult& r = out.result;
    if (c.want_error.empty()) {
      EXPECT_EQ(testutil::ReadRawBlock(*run.remote), c.want_ack) << c.name;
      EXPECT_EQ(r.StatusCode, 200) << c.name;
      EXPECT_EQ(r.StatusText, "OK") << c.name;
      EXPECT_EQ(r.UserAgent, "Peer/2") << c.name;
      EXPECT_EQ(r.IncomingDeflate, c.incoming_deflate) << c.name;
      EXPECT_EQ(r.OutgoingDeflate, c.outgoing_deflate) << c.name;
      EXPECT_TRUE(r.Reader) << c.name;
    } else {
      // A refused handshake writes no acknowledgement.
      ASSERT_TRUE(run.pair.client->Close());
      // With this node's end closed, the read meets end of stream unless acknowledgement bytes
      // were sent, in which case it succeeds and the check fails.
      std::uint8_t b;
      EXPECT_TRUE(FailedWith(run.remote->Read({&b, 1}), ErrEndOfStream())) << c.name;
      // The answer was read, so the result is filled; only an unreadable block leaves it
      // empty.
      EXPECT_EQ(r.Reader != nullptr, c.name != "empty status line") << c.name;
    }
  }
}

TEST(OutgoingHandshake, RefusalCarriesTheOfferedUltrapeersInOrder) {
  OutgoingRun run({});
  ASSERT_TRUE(run.remote);
  testutil::ReadRawBlock(*run.remote);
  testutil::WriteText(*run.pair.server,
                      "GNUTELLA/0.6 503 Busy\r\nX-Try-Ultrapeers: 1.2.3.4:6346, 5.6.7.8:6346\r\n"
                      "X-Try: 5.6.7.8:6346,9.9.9.9:6346\r\nUser-Agent: Peer/2\r\n\r\n");
  OutgoingOutcome out = run.outcome.get();
  EXPECT_EQ(ErrorText(out.error), "remote rejected handshake with status 503 Busy");
  EXPECT_EQ(out.result.StatusCode, 503);
  EXPECT_EQ(out.result.StatusText, "Busy");
  EXPECT_EQ(out.result.UserAgent, "Peer/2");
  EXPECT_EQ(out.result.SuggestedPeers,
            (std::vector<std::string>{"1.2.3.4:6346", "5.6.7.8:6346", "9.9.9.9:6346"}));
}

TEST(OutgoingHandshake, BytesSentWithTheAnswerStayReadable) {
  OutgoingRun run({});
  ASSERT_TRUE(run.remote);
  testutil::ReadRawBlock(*run.remote);
  // The answer's last line and the first message bytes in one write.
  testutil::WriteText(*run.pair.server,
                      "GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\n\r\nfirst message bytes");
  OutgoingOutcome out = run.outcome.get();
  ASSERT_TRUE(out.ok()) << ErrorText(out.error);
  ASSERT_TRUE(out.result.Reader);
  // The 19 bytes may already sit in the reader's buffer, so a fresh reader on the connection could
  // miss them.
  EXPECT_EQ(testutil::ReadText(*out.result.Reader, 19), "first message bytes");
}

// The remote never answers, so the 200 ms deadline has to end the read. The error must gain its
// context text and still be recognisable as a timeout.
TEST(OutgoingHandshake, GivesUpWhenTheRemoteStaysSilent) {
  Options quick;
  quick.timeout = 200ms;
  OutgoingRun run(quick);
  ASSERT_TRUE(run.remote);
  OutgoingOutcome out = run.outcome.get();
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(ErrorCode::kTimeout)) << out.error->message();
  EXPECT_TRUE(out.error->message().starts_with("read handshake status: "));
  EXPECT_FALSE(out.result.Reader);
}

TEST(OutgoingHandshake, FailuresBeforeTheAnswerLeaveTheResultEmpty) {
  const std::string good = "GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\n\r\n";
  // Each row breaks one step. deadline_error and write_error are handed to the FakeConn, and input
  // is all the remote will ever send. The rows that fail before reading still carry a good answer,
  // so a skipped check would show up as a success.
  struct Case {
    std::string name;
    Duration timeout;
    std::optional<Error> deadline_error, write_error;
    std::string input;
    std::string want;
  };
  const Case cases[] = {
      {"zero timeout", 0s, {}, {}, good, "handshake timeout must be positive"},
      {"negative timeout", -1s, {}, {}, good, "handshake timeout must be positive"},
      {"deadline", 1s, Error("boom"), {}, good, "set handshake deadline: boom"},
      {"request write", 1s, {}, Error("boom"), good, "write handshake request: boom"},
      {"no answer", 1s, {}, {}, "", "read handshake status: EOF"},
  };
  for (const Case& c : cases) {
    FakeConn conn(c.input);
    conn.deadline_error = c.deadline_error;
    conn.write_error = c.write_error;
    OutgoingOutcome out = performOutgoingHandshake(conn, c.timeout, false, 0, "", 0);
    EXPECT_EQ(ErrorText(out.error), c.want) << c.name;
    EXPECT_FALSE(out.result.Reader) << c.name;
    EXPECT_TRUE(out.result.Headers.empty()) << c.name;
  }
}

// The handshake reads the clock itself, so the exact deadline is unknown; it must lie between 7 s
// after the time taken before the call and 7 s after the time taken afterwards. Success records
// two deadlines, the limit and its removal, while a refusal records just the first.
TEST(OutgoingHandshake, DeadlineClearedOnlyOnSuccess) {
  const auto before = std::chrono::steady_clock::now();
  FakeConn ok("GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\n\r\n");
  ASSERT_TRUE(performOutgoingHandshake(ok, 7s, false, 0, "", 0).ok());
  auto set = ok.Deadlines();
  ASSERT_EQ(set.size(), 2u);
  ASSERT_TRUE(set[0]);
  EXPECT_GE(*set[0], before + 7s);
  EXPECT_LE(*set[0], std::chrono::steady_clock::now() + 7s);
  EXPECT_EQ(set[1], net::kNoDeadline);

  FakeConn refused("GNUTELLA/0.6 503 Busy\r\n\r\n");
  EXPECT_FALSE(performOutgoingHandshake(refused, 7s, false, 0, "", 0).ok());
  EXPECT_EQ(refused.Deadlines().size(), 1u);
}

// Clearing the deadline comes after the acknowledgement, so a failed write there leaves one
// recorded deadline, with the reader and headers still in the result.
TEST(OutgoingHandshake, AcknowledgementWriteFailureKeepsTheFilledResult) {
  FakeConn conn("GNUTELLA/0.6 200 OK\r\nX-Ultrapeer: True\r\nUser-Agent: P\r\n\r\n");
  conn.write_error = Error("boom");
  conn.writes_before_error = 1;  // the request goes out, the acknowledgement fails
  OutgoingOutcome out = performOutgoingHandshake(conn, 1s, false, 0, "", 0);
  EXPECT_EQ(ErrorText(out.error), "write handshake acknowledgement: boom");
  EXPECT_EQ(out.result.UserAgent, "P");
  EXPECT_TRUE(out.result.Reader);
  EXPECT_EQ(conn.Deadlines().size(), 1u);  // left in force
}

}  // namespace
}  // namespace marlix::gnutella
