/*
 * Checks that a connection wrapped with a node ID adds the ID header to the first handshake answer
 * sent through it and leaves other traffic alone. The wrapper takes ownership of a FakeConn, while
 * the test keeps a raw pointer to that fake to compare what reached it with what was written. The
 * header goes in once per connection, so table cases that send answers build a new wrapper each
 * time. The last two tests use a connected socket pair instead, with the dialler on a second
 * thread, and read the ID back from the parsed headers.
 */
#include "gnutella/node_id_conn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "base/temp_dir_testing.h"
#include "gnutella/handshake_incoming.h"
#include "gnutella/handshake_outgoing.h"
#include "gnutella/handshake_refusal.h"
#include "gnutella/handshake_testing.h"

namespace marlix::gnutella {
namespace {

using namespace std::chrono_literals;
using testutil::FakeConn;

// Already in normal form, 32 upper-case hex digits without dashes, so results can be compared with
// it directly.
constexpr std::string_view kNodeIDText = "0123456789ABCDEF0123456789ABCDEF";
constexpr std::string_view kAnswer = "GNUTELLA/0.6 200 OK\r\nUser-Agent: Marlix/1.0.2\r\n\r\n";
// The added header stands after the existing ones, just before the blank line; the byte-for-byte
// comparisons below depend on that place.
constexpr std::string_view kAnswerWithID =
    "GNUTELLA/0.6 200 OK\r\nUser-Agent: Marlix/1.0.2\r\n"
    "X-Marlix-Node-ID: 0123456789ABCDEF0123456789ABCDEF\r\n\r\n";

TEST(MarlixNodeIDFromHeaders, NormalisedValueOrEmpty) {
  struct Case {
    std::string_view value;  // "" for no header
    std::string_view want;
  };
  // The comma case is 20 bytes long, inside the 16 to 128 byte limits, so its comma alone gets it
  // refused; "too short" has 9 bytes and fails on length.
  const Case cases[] = {
      {"0123456789abcdef-0123456789ABCDEF", "0123456789ABCDEF0123456789ABCDEF"},
      {" some-other-node-id-format ", "some-other-node-id-format"},
      {"too short", ""},
      {"has,comma-in-it-0123", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    HandshakeHeaders h;
    // A second header keeps the block from being empty, so the "" case tests a missing node ID
    // header; the empty set is checked after the loop.
    h.Add("User-Agent", "Marlix/1.0.2");
    if (!c.value.empty()) h.Add("X-MARLIX-NODE-ID", c.value);
    EXPECT_EQ(MarlixNodeIDFromHeaders(h), c.want) << c.value;
  }
  EXPECT_EQ(MarlixNodeIDFromHeaders(HandshakeHeaders()), "");
}

TEST(WithHandshakeNodeID, WrapsOnlyForAValidID) {
  EXPECT_EQ(WithHandshakeNodeID(nullptr, kNodeIDText), nullptr);

  auto plain = std::make_unique<FakeConn>();
  // Taken before the move, so the comparison below proves that an invalid ID hands back the very
  // same object, with no wrapper around it.
  net::Conn* raw = plain.get();
  auto same = WithHandshakeNodeID(std::move(plain), "not an id");
  EXPECT_EQ(same.get(), raw);

  auto wrapped =
      WithHandshakeNodeID(std::make_unique<FakeConn>(), " 01234567-89ab-cdef-0123-456789abcdef ");
  auto* identity = dynamic_cast<handshakeIdentityConn*>(wrapped.get());
  // ASSERT rather than EXPECT: a failed cast yields null, which the next line would dereference.
  ASSERT_NE(identity, nullptr);
  EXPECT_EQ(identity->NodeID(), kNodeIDText);
}

TEST(HandshakeIdentityConn, AddsTheHeaderToTheFirstAnswerOnly) {
  struct Case {
    std::string name;
    // Each string is one Write call, and `want` lists the writes the inner connection received, so
    // write boundaries are checked as well as bytes.
    std::vector<std::string> writes;
    std::vector<std::string> want;
  };
  const std::string answer(kAnswer), with_id(kAnswerWithID);
  const std::string request = "GNUTELLA CONNECT/0.6\r\nUser-Agent: Marlix/1.0.2\r\n\r\n";
  const std::string refusal = "GNUTELLA/0.6 503 Busy\r\nX-Ultrapeer: True\r\n\r\n";
  // What uses up the single chance is a recognised answer, not an inserted header. The cut answer
  // has a whole status line but no blank line, so it passes unchanged and still counts: the
  // complete answer in the third write gets nothing. An answer that already has the header counts
  // too. Text without a line end, requests and binary data are not recognised, so the answer after
  // them still gets the header.
  const Case cases[] = {
      {"first answer, then a later one", {answer, answer}, {with_id, answer}},
      {"refusal",
       {refusal},
       {"GNUTELLA/0.6 503 Busy\r\nX-Ultrapeer: True\r\nX-Marlix-Node-ID: " +
        std::string(kNodeIDText) + "\r\n\r\n"}},
      {"answer with bytes after its block",
       {answer + "payload\r\n\r\n"},
       {with_id + "payload\r\n\r\n"}},
      {"header already there, any case",
       {"GNUTELLA/0.6 200 OK\r\nx-marlix-node-id: OTHER-ID-0123456789\r\n\r\n", answer},
       {"GNUTELLA/0.6 200 OK\r\nx-marlix-node-id: OTHER-ID-0123456789\r\n\r\n", answer}},
      {"requests pass and do not count", {request, answer}, {request, with_id}},
      {"answer cut before its end marks done",
       {"GNUTELLA/0.6 200 OK\r\nUser-Agent: M", "\r\n\r\n", answer},
       {"GNUTELLA/0.6 200 OK\r\nUser-Agent: M", "\r\n\r\n", answer}},
      {"lower case and blanks still an answer",
       {"  gnutella/0.6 200 OK\r\n\r\n"},
       {"  gnutella/0.6 200 OK\r\nX-Marlix-Node-ID: " + std::string(kNodeIDText) + "\r\n\r\n"}},
      {"no line end: not an answer",
       {"GNUTELLA/0.6 200 OK", answer},
       {"GNUTELLA/0.6 200 OK", with_id}},
      {"binary data passes",
       {std::string("\x00\x01\r\n", 4), answer},
       {std::string("\x00\x01\r\n", 4), with_id}},
  };
  for (const Case& c : cases) {
    auto inner = std::make_unique<FakeConn>();
    FakeConn* fake = inner.get();
    auto conn = WithHandshakeNodeID(std::move(inner), kNodeIDText);
    for (const std::string& w : c.writes) ASSERT_TRUE(conn->Write(AsBytes(w))) << c.name;
    EXPECT_EQ(fake->Writes(), c.want) << c.name;
  }
}

TEST(HandshakeIdentityConn, PassesEverythingElseThrough) {
  auto inner = std::make_unique<FakeConn>("incoming");
  FakeConn* fake = inner.get();
  fake->remote = *net::Endpoint::Parse("11.0.0.9:1234");
  auto conn = WithHandshakeNodeID(std::move(inner), kNodeIDText);
  // 8 is the whole length of "incoming".
  EXPECT_EQ(testutil::ReadText(*conn, 8), "incoming");
  EXPECT_EQ(conn->RemoteEndpoint(), fake->remote);
  EXPECT_EQ(conn->LocalEndpoint(), fake->local);
  ASSERT_TRUE(conn->SetDeadline(net::kNoDeadline));
  EXPECT_EQ(fake->Deadlines().size(), 1u);
  ASSERT_TRUE(conn->SetWriteDeadline(net::kNoDeadline));
  EXPECT_EQ(fake->WriteDeadlines().size(), 1u);

  const Error boom("boom");
  fake->write_error = boom;
  // A first answer takes the path that inserts the header, so this shows that the inner
  // connection's error comes back unchanged from there too.
  auto w = conn->Write(AsBytes(kAnswer));
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().SameAs(boom));
}

// Bytes that do not come through Write, a file send or a vectored write before the first
// answer, still meet the header rule.
TEST(HandshakeIdentityConn, FileSendsAndEarlyVectoredWritesGetTheHeaderToo) {
  marlix::testing::TempDir dir;
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is opened for reading.
  std::ofstream(dir / "answer", std::ios::binary) << kAnswer;
  const int fd = ::open((dir / "answer").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string payload = "payload";
  // Both parts are views, so `payload` has to be a named string that outlives the sends.
  const std::array<ByteView, 2> parts{AsBytes(kAnswer), AsBytes(payload)};
  struct Case {
    std::string_view name;
    std::function<Result<std::size_t>(net::Conn&)> send;
    // Counts the caller's bytes without the inserted header: 49 for the file and 49 + 7 = 56 for
    // the vectored write, although the 52-byte header line makes the output 101 and 108 bytes
    // long.
    std::size_t want_sent;
    std::string want_written;
  };
  const Case cases[] = {
      {"file", [fd](net::Conn& c) { return c.SendFile(fd, 0, kAnswer.size()); }, kAnswer.size(),
       std::string(kAnswerWithID)},
      {"vectored", [&parts](net::Conn& c) { return c.TryWritev(parts); },
       kAnswer.size() + payload.size(), std::string(kAnswerWithID) + payload},
  };
  for (const Case& c : cases) {
    auto inner = std::make_unique<FakeConn>();
    FakeConn* fake = inner.get();
    auto conn = WithHandshakeNodeID(std::move(inner), kNodeIDText);
    auto sent = c.send(*conn);
    ASSERT_TRUE(sent) << c.name << ": " << sent.error().message();
    EXPECT_EQ(*sent, c.want_sent) << c.name;
    EXPECT_EQ(fake->Written(), c.want_written) << c.name;
  }
  ::close(fd);
}

TEST(HandshakeIdentityConn, ConcurrentFirstAnswersGetTheHeaderOnce) {
  auto inner = std::make_unique<FakeConn>();
  FakeConn* fake = inner.get();
  auto conn = WithHandshakeNodeID(std::move(inner), kNodeIDText);
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&] { EXPECT_TRUE(conn->Write(AsBytes(kAnswer))); });
  }
  // Joining first makes sure that all eight writes are recorded before they are counted.
  for (auto& t : writers) t.join();
  auto writes = fake->Writes();
  ASSERT_EQ(writes.size(), std::size_t{kWriters});
  // Which thread comes first is not fixed, so the test counts instead of checking positions: one
  // answer with the header, seven without.
  EXPECT_EQ(std::count(writes.begin(), writes.end(), std::string(kAnswerWithID)), 1);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), std::string(kAnswer)), kWriters - 1);
}

TEST(NodeIDHeaderText, AnswerAndHeaderRecognition) {
  struct AnswerCase {
    std::string_view bytes;
    bool want;
  };
  // Leading blanks and letter case do not matter, but something must follow the version, and the
  // line must end in CR LF; a bare LF is not enough.
  const AnswerCase answers[] = {
      {"GNUTELLA/0.6 200 OK\r\n", true},
      {"\tGnutella/0.6 503 Busy\r\n\r\n", true},
      {"GNUTELLA/0.6\r\n", false},
      {"GNUTELLA/0.6 \r\n", false},  // trimmed, the blank is gone
      {"GNUTELLA CONNECT/0.6\r\n", false},
      {"GNUTELLA/0.6 200 OK\n", false},
      {"HTTP/1.1 200 OK\r\n", false},
      {"", false},
  };
  for (const AnswerCase& c : answers) {
    EXPECT_EQ(isGnutellaHandshakeResponse(AsBytes(c.bytes)), c.want) << c.bytes;
  }

  struct HeaderCase {
    std::string_view block, name;
    bool want;
  };
  // Names are compared whole, ignoring case and surrounding blanks on both sides, hence the miss
  // on "X-Marlix-Node-IDs". The text before a line's first colon is the name, so the same words
  // inside a User-Agent value do not count. The first line is searched like the others.
  const HeaderCase headers[] = {
      {"GNUTELLA/0.6 200 OK\r\nX-Marlix-Node-ID: a", "x-marlix-node-id", true},
      {"GNUTELLA/0.6 200 OK\r\n x-MARLIX-node-id : a", " X-Marlix-Node-ID ", true},
      {"GNUTELLA/0.6 200 OK\r\nX-Marlix-Node-IDs: a", "X-Marlix-Node-ID", false},
      {"GNUTELLA/0.6 200 OK\r\nUser-Agent: X-Marlix-Node-ID: a", "X-Marlix-Node-ID", false},
      {"X-Marlix-Node-ID: in the status line", "X-Marlix-Node-ID", true},
      {"GNUTELLA/0.6 200 OK", "X-Marlix-Node-ID", false},
  };
  for (const HeaderCase& c : headers) {
    EXPECT_EQ(handshakeBlockHasHeader(c.block, c.name), c.want) << c.block;
  }
}

// Over loopback: the listener wraps the accepted connection of a same-client peer, and the
// dialler reads the node ID from the 200 answer; nothing else written later carries it.
TEST(HandshakeIdentityConn, NodeIDReachesTheDiallerInTheAnswerOnly) {
  testutil::SocketPair p = testutil::ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::unique_ptr<net::Conn> server = WithHandshakeNodeID(std::move(p.server), kNodeIDText);

  // The two sides wait for each other, so the dialler needs its own thread; a deferred task would
  // not start until get(), after the server had already waited for the request. The future is
  // declared after `p` and its destructor waits for the thread, so the socket outlives the dialler
  // even if an ASSERT returns early.
  auto dialler = std::async(std::launch::async, [&] {
    // The 21 bytes read afterwards are exactly the status line the server writes below: 19
    // characters plus CR LF.
    auto out = performOutgoingHandshake(*p.client, testutil::kTestTimeout, false, 0, "", 0);
    // Pass on whatever arrives after the handshake.
    std::string later = out.ok() ? testutil::ReadText(*out.result.Reader, 21) : "";
    return std::make_pair(std::move(out), later);
  });
  auto up = performIncomingUltrapeerHandshakeWithCapabilitiesReader(
      *server, nullptr, testutil::kTestTimeout, 0, "", 0, false, {});
  ASSERT_TRUE(up.ok()) << testutil::ErrorText(up.error);
  // A later answer-shaped write goes out untouched.
  ASSERT_TRUE(server->Write(AsBytes("GNUTELLA/0.6 200 OK\r\n")));
  auto [out, later] = dialler.get();
  ASSERT_TRUE(out.ok()) << testutil::ErrorText(out.error);
  EXPECT_EQ(MarlixNodeIDFromHeaders(out.result.Headers), kNodeIDText);
  EXPECT_EQ(later, "GNUTELLA/0.6 200 OK\r\n");
}

TEST(HandshakeIdentityConn, NodeIDReachesTheDiallerInARefusal) {
  testutil::SocketPair p = testutil::ConnectedPair();
  ASSERT_TRUE(p.client && p.server);
  std::unique_ptr<net::Conn> server = WithHandshakeNodeID(std::move(p.server), kNodeIDText);
  auto dialler = std::async(std::launch::async, [&] {
    return performOutgoingHandshake(*p.client, testutil::kTestTimeout, true, 0, "", 32);
  });
  net::BufferedReader reader(server.get());
  // The refusal is sent directly, without the incoming handshake that would read the request, so
  // the test takes the dialler's request off the connection itself.
  ASSERT_TRUE(readHandshakeBlock(reader));
  ASSERT_TRUE(RejectIncomingUltrapeer(*server, 2s, kRefuseBusy, {}));
  auto out = dialler.get();
  // The result is checked without asserting ok(), since this handshake is refused; the status and
  // headers must be filled in all the same.
  EXPECT_EQ(out.result.StatusCode, 503);
  EXPECT_EQ(MarlixNodeIDFromHeaders(out.result.Headers), kNodeIDText);
}

}  // namespace
}  // namespace marlix::gnutella
