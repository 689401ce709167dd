// Remote ultrapeers that connect to the pool: address helpers, the redirect list, the slot,
// duplicate and role refusals with their 503 reasons, and the accepted session's life.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <thread>

#include "base/mutex.h"
#include "base/scope_exit.h"
#include "gnutella/bye.h"
#include "gnutella/handshake_block.h"
#include "net/dial.h"
#include "net/tcp_listener.h"
#include "peers/detail/pool.h"
#include "peers/fanout_testing.h"
#include "peers/manager.h"
#include "peers/pool_testing.h"

namespace marlix::peers {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::PoolFixture;
using testing::TestConfig;
using testing::UltrapeerTestConfig;

// Covers both ways through endpointIP: a text that splits into host and port, and one that does
// not, where the brackets are stripped and the rest is parsed as an address. A host name gives
// nothing, as no look-up is made.
TEST(EndpointIPTest, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // the IP's text
    // Tells the reduced form from the mapped one: a mapped IPv4 address must come back as 4 bytes,
    // so that it compares and prints like the plain one.
    bool want_4byte = false;
  };
  // The hexadecimal row is the same host once more: 0x0102 is 1.2 and 0x0304 is 3.4, hence
  // 1.2.3.4. The bare 2001:db8::1 must not lose its last group as if that were a port.
  const std::vector<Case> cases = {
      {"1.2.3.4:6346", "1.2.3.4", true},
      {" 1.2.3.4 ", "1.2.3.4", true},
      {"[::ffff:1.2.3.4]:6346", "1.2.3.4", true},
      {"::ffff:102:304", "1.2.3.4", true},
      {"[2001:db8::1]:6346", "2001:db8::1"},
      {"[2001:db8::1]", "2001:db8::1"},
      {"2001:db8::1", "2001:db8::1"},
      {"host.example:6346", std::nullopt},
      {"", std::nullopt},
      {"1.2.3:6346", std::nullopt},
  };
  for (const Case& c : cases) {
    auto ip = endpointIP(c.text);
    // An assertion, not an expectation: past this point both sides are present or both are absent,
    // so the values below may be dereferenced.
    ASSERT_EQ(ip.has_value(), c.want.has_value()) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->String(), *c.want) << c.text;
    EXPECT_EQ(ip->Bytes().size(), c.want_4byte ? 4u : 16u) << c.text;
  }
}

// The remote port 50000 stands for the one the peer dialled from and appears in no expected
// result: an answer comes from an announced port or is empty.
TEST(AdvertisedInboundEndpointTest, OnlyThePeersOwnAddressIsBelieved) {
  struct Case {
    std::string name;
    std::string remote;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string want;
  };
  // A header that fails any test is passed over and the next one is tried; it does not end the
  // search. Port 0 parses but cannot be dialled, and 65536 is one above the largest port. The
  // mapped announcement equals the plain remote address and is returned in its plain form.
  const std::vector<Case> cases = {
      {"IPv6 listen-ip",
       "[2001:db8::1]:50000",
       {{"Listen-IP", "[2001:db8::1]:6346"}},
       "[2001:db8::1]:6346"},
      {"IPv4", "11.0.0.7:50000", {{"Listen-IP", " 11.0.0.7:6348 "}}, "11.0.0.7:6348"},
      {"mapped announcement of an IPv4 peer",
       "11.0.0.7:50000",
       {{"Listen-IP", "[::ffff:11.0.0.7]:6346"}},
       "11.0.0.7:6346"},
      {"another address is ignored, x-my-address tried next",
       "11.0.0.7:50000",
       {{"Listen-IP", "11.0.0.8:6346"}, {"X-My-Address", "11.0.0.7:7000"}},
       "11.0.0.7:7000"},
      {"port 0", "11.0.0.7:50000", {{"Listen-IP", "11.0.0.7:0"}}, ""},
      {"port 65536", "11.0.0.7:50000", {{"Listen-IP", "11.0.0.7:65536"}}, ""},
      {"bad listen-ip port, good x-my-address",
       "11.0.0.7:50000",
       {{"Listen-IP", "11.0.0.7:0"}, {"X-My-Address", "11.0.0.7:6346"}},
       "11.0.0.7:6346"},
      {"no port", "11.0.0.7:50000", {{"Listen-IP", "11.0.0.7"}}, ""},
      {"host name", "11.0.0.7:50000", {{"Listen-IP", "peer.example:6346"}}, ""},
      {"nothing announced", "11.0.0.7:50000", {}, ""},
  };
  for (const Case& c : cases) {
    gnutella::HandshakeHeaders headers;
    // The names go in with capitals while the code asks for "listen-ip" and "x-my-address", so
    // these rows also depend on the look-up ignoring case.
    for (const auto& [name, value] : c.headers) headers.Add(name, value);
    RecordingConn conn(*net::Endpoint::Parse(c.remote));
    EXPECT_EQ(advertisedInboundEndpoint(headers, conn), c.want) << c.name;
  }
}

// One entry for each reason to be left out: an inbound peer that announced nothing, a retiring
// session and an unproven one. That leaves three of the six.
TEST(RedirectAddressesTest, ProvenSessionsInByteOrder) {
  PoolFixture fx;
  auto m = fx.MustBuild(UltrapeerTestConfig());
  FanOutTestPeer peer(*m);
  EXPECT_TRUE(m->RedirectAddresses(10).empty());
  peer.PutProven("9.9.9.9:6346");
  peer.PutProven("10.0.0.1:6346");
  peer.PutProven("11.0.0.5:41234", spec().inbound("IN"));  // announced nothing
  // The direction is recognised despite its blanks and small letters, and the announced address is
  // trimmed before it is offered. The key with port 41235 must not appear in the list.
  peer.PutProven("11.0.0.6:41235", spec().inbound(" in ", " 11.0.0.6:6346 "));
  peer.PutProven("11.0.0.7:6346", spec().retired());
  peer.PutProven("11.0.0.8:6346", spec().unproven());

  EXPECT_TRUE(m->RedirectAddresses(0).empty());
  EXPECT_EQ(m->RedirectAddresses(1), std::vector<std::string>{"10.0.0.1:6346"});
  EXPECT_EQ(m->RedirectAddresses(10),
            (std::vector<std::string>{"10.0.0.1:6346", "11.0.0.6:6346", "9.9.9.9:6346"}));
  // Both inbound sessions count, whether or not they announced an address; the announcement
  // matters for the redirect list alone.
  EXPECT_EQ(peer.InboundActiveCount(), 2);
}

// A loopback connection: the client side and the side the listener would hand over.
struct loopbackPair {
  // Both ends are set together or not at all, so a test needs to check just this one.
  std::unique_ptr<net::TcpConn> client;
  std::unique_ptr<net::TcpConn> server;
};

// Connects and accepts on one thread: the system completes the connection while it waits in the
// listener's queue, so Dial returns before Accept is called. Port 0 lets the system pick a free
// one. On failure the test is marked failed and an empty pair comes back, so callers must assert
// on it before use.
loopbackPair connectLoopback() {
  loopbackPair p;
  auto l = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
  if (!l) {
    ADD_FAILURE() << l.error().message();
    return p;
  }
  auto client = net::Dial(Context::Background(), "tcp4", (*l)->LocalEndpoint().String(), 3s);
  if (!client) {
    ADD_FAILURE() << client.error().message();
    return p;
  }
  auto server = (*l)->Accept(Context::Background());
  if (!server) {
    ADD_FAILURE() << server.error().message();
    return p;
  }
  p.client = std::move(*client);
  p.server = std::move(*server);
  return p;
}

// Builds the first block of the handshake. Extra header lines are given without their line end,
// and the empty line that closes the block is added last.
std::string request(std::string_view user_agent, bool ultrapeer,
                    std::vector<std::string> extra = {}) {
  std::string r = "GNUTELLA CONNECT/0.6\r\nUser-Agent: " + std::string(user_agent) +
                  "\r\nX-Ultrapeer: " + (ultrapeer ? "True" : "False") + "\r\n";
  for (const std::string& line : extra) r += line + "\r\n";
  return r + "\r\n";
}
// The dialling side's last block. Most tests send it along with the request: the bytes wait in the
// pool's buffered reader until the handshake wants them, so the acceptance can run on the test's
// own thread with nobody answering in between.
constexpr std::string_view kAck = "GNUTELLA/0.6 200 OK\r\n\r\n";

// Everything the pool wrote until it closed the connection.
std::string readToEnd(net::TcpConn& c) {
  (void)c.SetReadDeadline(std::chrono::steady_clock::now() + marlix::testing::kHangGuard);
  std::string out;
  std::array<std::uint8_t, 4096> buf;
  for (;;) {
    auto n = c.Read(buf);
    // Any failed read ends the loop: the pool's close as well as the deadline set above. What came
    // until then is returned in both cases, so a hang shows up as a late return and not as a test
    // that stands still.
    if (!n) return out;
    out.append(reinterpret_cast<const char*>(buf.data()), *n);
  }
}

// The reader is built first because it needs the raw pointer, which the move below empties from
// the local variable. The connection itself stays where it is, so the reader's pointer remains
// valid under the new owner.
InboundUltrapeerOutcome accept(Manager& m, const Context& ctx,
                               std::unique_ptr<net::TcpConn> server) {
  auto reader = std::make_unique<net::BufferedReader>(server.get(), gnutella::kHandshakeReaderSize);
  return m.AcceptInboundUltrapeer(ctx, std::move(server), std::move(reader));
}

// Each row fills the table, sends one request and checks four things: the error kept in the
// outcome, the user agent, the table afterwards and the bytes the peer got.
TEST(InboundAcceptanceTest, RefusalsAndTheirReasons) {
  struct Case {
    std::string name;
    bool ultrapeer = true;
    std::string mode = "ipv4";
    int plain_outbound = 0;  // entries besides the proven 9.9.9.9:6346
    int retiring_outbound = 0;
    int live_inbound = 0;
    int retiring_inbound = 0;
    // Entries under keys of the row's own choice, for the duplicate tests; they are set up as
    // outbound ones.
    std::vector<std::pair<std::string, bool>> extra;  // key, retiring
    bool same_key_retiring = false;  // a retiring entry under the connection's own key
    std::string request;
    std::string want_status;  // "" when nothing may be written
    std::string want_error;   // "" when accepted
    std::string want_user_agent;
  };
  const std::string ua = "gtk-gnutella/1.4";
  // Request and acknowledgement in one piece, so that an accepted row completes its handshake
  // without a second write.
  const std::string ok = request(ua, true) + std::string(kAck);
  // Lets a row name just the fields in which it differs from the defaults, instead of listing them
  // all in order.
  const auto make = [](std::string name, const std::function<void(Case&)>& set) {
    Case c;
    c.name = std::move(name);
    set(c);
    return c;
  };
  const std::vector<Case> cases = {
      make("31 entries with one live inbound: accepted",
           [&](Case& c) {
             c.plain_outbound = 26;
             c.retiring_outbound = 2;
             c.live_inbound = 1;
             c.retiring_inbound = 1;
             c.request = ok;
             c.want_status = "GNUTELLA/0.6 200 OK";
             c.want_user_agent = ua;
           }),
      make("32 entries: full",
           [&](Case& c) {
             // One plain entry more than above makes 32. Three of them are retiring, but they
             // still count towards the total, so the pool is full with 29 live entries.
             c.plain_outbound = 27;
             c.retiring_outbound = 2;
             c.live_inbound = 1;
             c.retiring_inbound = 1;
             c.request = ok;
             c.want_status = "GNUTELLA/0.6 503 No Ultrapeer slots available";
             c.want_error = "no inbound Ultrapeer slot available";
             c.want_user_agent = ua;
           }),
      make("two live inbound entries: refused with room left",
           [&](Case& c) {
             // The table holds three entries here, far from the target: the refusal comes from the
             // separate bound on live inbound sessions.
             c.live_inbound = 2;
             c.request = ok;
             c.want_status = "GNUTELLA/0.6 503 No Ultrapeer slots available";
             c.want_error = "no inbound Ultrapeer slot available";
             c.want_user_agent = ua;
           }),
      make("same IP on another port",
           [&](Case& c) {
             c.extra = {{"127.0.0.1:7000", false}};
             c.request = ok;
             c.want_status = "GNUTELLA/0.6 503 Duplicate Ultrapeer";
             c.want_error = "duplicate Ultrapeer IP already connected";
             c.want_user_agent = ua;
           }),
      make("same IP in its mapped IPv6 form",
           [&](Case& c) {
             c.extra = {{"[::ffff:127.0.0.1]:6346", false}};
             c.request = ok;
             c.want_status = "GNUTELLA/0.6 503 Duplicate Ultrapeer";
             c.want_error = "duplicate Ultrapeer IP already connected";
             c.want_user_agent = ua;
           }),
      make("same IP in hexadecimal mapped form",
           [&](Case& c) {
             c.extra = {{"[::ffff:7f00:1]:6346", false}};
             c.request = ok;
             c.want_status = "GNUTELLA/0.6 503 Duplicate Ultrapeer";
             c.want_error = "duplicate Ultrapeer IP already connected";
             c.want_user_agent = ua;
           }),
      make("a retiring entry of the same IP does not block",
           [&](Case& c) {
             // The new connection has a key of its own, so both entries can stand in the table
             // until the old one is gone.
             c.extra = {{"127.0.0.1:7000", true}};
             c.request = ok;
             c.want_status = "GNUTELLA/0.6 200 OK";
             c.want_user_agent = ua;
           }),
      make("a retiring entry under the very same key",
           [&](Case& c) {
             // The table holds one entry per key, so the newcomer cannot be placed beside the old
             // one, retiring or not. The peer reads the same 503 reason as for a duplicate IP; the
             // error in the outcome tells the two apart.
             c.same_key_retiring = true;
             c.request = ok;
             c.want_status = "GNUTELLA/0.6 503 Duplicate Ultrapeer";
             c.want_error = "duplicate Ultrapeer address is still closing";
             c.want_user_agent = ua;
           }),
      make("leaf",
           [&](Case& c) {
             // The role is tested before the request is read, which is why no user agent is
             // expected here.
             c.ultrapeer = false;
             c.request = ok;
             c.want_status = "GNUTELLA/0.6 503 Not an Ultrapeer";
             c.want_error = "Marlix is not in Ultrapeer mode";
           }),
      make("family not allowed",
           [&](Case& c) {
             // The family is taken from the remote address, again before any reading: the loopback
             // connection is IPv4 and the node takes IPv6 alone.
             c.mode = "ipv6";
             c.request = ok;
             c.want_status = "GNUTELLA/0.6 503 Network family unavailable";
             c.want_error = "inbound ipv4 backbone family is disabled";
           }),
      make("unsupported vendor",
           [&](Case& c) {
             // This refusal comes after the preview, so the outcome already names the user agent.
             c.request = request("Foxy/2.0", true);
             c.want_status = "GNUTELLA/0.6 503 Unsupported peer";
             c.want_error = "unsupported peer vendor \"Foxy/2.0\"";
             c.want_user_agent = "Foxy/2.0";
           }),
      make("no ultrapeer claim",
           [&](Case& c) {
             // A peer that is no ultrapeer gets no answer: the connection is closed without a 503,
             // and the user agent is kept for the caller.
             c.request = request(ua, false);
             c.want_error = "incoming peer did not advertise Ultrapeer role";
             c.want_user_agent = ua;
           }),
      make("not a handshake",
           [&](Case& c) {
             // The preview itself fails, so there is neither a user agent nor anything written to
             // the other side.
             c.request = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
             c.want_error = "invalid incoming handshake line \"GET / HTTP/1.1\"";
           }),
      make("acknowledgement refused",
           [&](Case& c) {
             // The pool's 200 is already out when the peer turns it down, so the status is that of
             // a success while the outcome holds an error. By then the slot was reserved, and the
             // table must show that it was given back.
             c.request = request(ua, true) + "GNUTELLA/0.6 500 Nope\r\n\r\n";
             c.want_status = "GNUTELLA/0.6 200 OK";
             c.want_error =
                 "inbound Ultrapeer handshake: remote acknowledgement rejected with status "
                 "500 Nope";
             c.want_user_agent = ua;
           }),
  };

  for (const Case& c : cases) {
    PoolFixture fx;
    ManagerConfig cfg = c.ultrapeer ? UltrapeerTestConfig() : TestConfig();
    cfg.NetworkMode = c.mode;
    auto m = fx.MustBuild(cfg);
    ASSERT_TRUE(m);
    FanOutTestPeer peer(*m);
    // Connected before the table is filled, because one row needs an entry under this connection's
    // own key, whose port is known only now.
    auto pair = connectLoopback();
    ASSERT_TRUE(pair.client);

    // The one proven session every refusal offers instead.
    peer.PutProven("9.9.9.9:6346");
    auto plain = [&](std::string key, std::string direction, bool retiring) {
      auto e = std::make_shared<activePeer>();
      e->direction = std::move(direction);
      e->retiring = retiring;
      peer.Put(key, e);
    };
    int n = 0;
    // A new IP per entry, and none of them the loopback address, so the filler cannot trigger the
    // duplicate test.
    const auto next = [&n] { return "11.0.1." + std::to_string(++n) + ":6346"; };
    for (int i = 0; i < c.plain_outbound; ++i) plain(next(), "OUT", false);
    for (int i = 0; i < c.retiring_outbound; ++i) plain(next(), "OUT", true);
    for (int i = 0; i < c.live_inbound; ++i) plain(next(), "IN", false);
    for (int i = 0; i < c.retiring_inbound; ++i) plain(next(), "IN", true);
    for (const auto& [key, retiring] : c.extra) plain(key, "OUT", retiring);
    // The client's local endpoint is what the pool sees as the remote one, and the pool uses that
    // text as the key.
    const std::string key = pair.client->LocalEndpoint().String();
    if (c.same_key_retiring) plain(key, "IN", true);
    const std::size_t before = peer.Size();

    // Written before the acceptance starts; accept then finds all it has to read and does not
    // block this thread.
    ASSERT_TRUE(pair.client->Write(AsBytes(c.request))) << c.name;
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto out = accept(*m, ctx, std::move(pair.server));
    EXPECT_EQ(out.error ? out.error->message() : "", c.want_error) << c.name;
    EXPECT_EQ(out.user_agent, c.want_user_agent) << c.name;

    if (c.want_error.empty()) {
      // The client still holds its side open, so the session keeps running and its entry stays in
      // the table while it is inspected.
      EXPECT_EQ(peer.Size(), before + 1) << c.name;
      auto e = peer.Entry(key);
      ASSERT_TRUE(e) << c.name;
      EXPECT_EQ(ManagerTestPeer(*m).WithEntry(key,
                                              [](activePeer* a) {
                                                return a->connected && a->direction == "IN" &&
                                                       a->as_ultrapeer;
                                              }),
                true)
          << c.name;
      // An accepted session would keep the connection open, and readToEnd below waits for the
      // close. Ending the context makes the session's task release its entry and close.
      cancel();
      ASSERT_TRUE(Eventually([&] { return peer.Size() == before; })) << c.name;
    } else {
      EXPECT_EQ(peer.Size(), before) << c.name << ": the table is as it was";
    }
    const std::string answer = readToEnd(*pair.client);
    if (c.want_status.empty()) {
      EXPECT_EQ(answer, "") << c.name;
    } else {
      // The line end is part of the comparison, so a longer reason that merely starts the same
      // does not pass.
      EXPECT_TRUE(answer.starts_with(c.want_status + "\r\n")) << c.name << "\n" << answer;
      // The redirect is offered in the 200 as well as in the 503 answers, so this check holds for
      // every row that gets an answer.
      EXPECT_NE(answer.find("\r\nX-Try-Ultrapeers: 9.9.9.9:6346\r\n"), std::string::npos)
          << c.name << "\n"
          << answer;
    }
    cancel();
  }
}

// A connection that tells when the pool first reads from it (the preview is then waiting
// for the rest of the request).
class firstReadConn final : public net::Conn {
 public:
  explicit firstReadConn(std::unique_ptr<net::TcpConn> inner) : inner_(std::move(inner)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    {
      // The flag is set before the inner read, which may block until the peer sends more. The lock
      // is let go first, otherwise WaitReading could not look at the flag during that read.
      MutexLock lock(mu_);
      reading_ = true;
    }
    cv_.notify_all();
    return inner_->Read(buf);
  }
  Result<> Write(ByteView data) override { return inner_->Write(data); }
  Result<> SetReadDeadline(net::Deadline t) override { return inner_->SetReadDeadline(t); }
  Result<> SetWriteDeadline(net::Deadline t) override { return inner_->SetWriteDeadline(t); }
  Result<> SetDeadline(net::Deadline t) override { return inner_->SetDeadline(t); }
  Result<> Close() override { return inner_->Close(); }
  net::Endpoint LocalEndpoint() const override { return inner_->LocalEndpoint(); }
  net::Endpoint RemoteEndpoint() const override { return inner_->RemoteEndpoint(); }

  bool WaitReading() {
    MutexLock lock(mu_);
    // The flag stays set once the first read has begun, so a wait that starts late returns at
    // once. False means the guard time ran out.
    return cv_.wait_for(lock.Native(), marlix::testing::kHangGuard,
                        [&]() REQUIRES(mu_) { return reading_; });
  }

 private:
  // Owns the real connection. Apart from the note taken in Read, the calls are passed straight on
  // to it.
  std::unique_ptr<net::TcpConn> inner_;
  Mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
};

// The acceptance tests the role twice, before and after it reads the request. Holding back part of
// the request puts the role change exactly between the two tests.
TEST(InboundAcceptanceTest, LeavingTheUltrapeerRoleWhileTheRequestArrives) {
  PoolFixture fx;
  auto m = fx.MustBuild(UltrapeerTestConfig());
  auto pair = connectLoopback();
  ASSERT_TRUE(pair.client);
  auto conn = std::make_unique<firstReadConn>(std::move(pair.server));
  // Kept because the connection is moved into the pool. It is used just while the acceptance waits
  // for the rest of the request, when the connection surely still exists.
  firstReadConn* watch = conn.get();
  auto reader = std::make_unique<net::BufferedReader>(conn.get(), gnutella::kHandshakeReaderSize);

  const std::string req = request("gtk-gnutella/1.4", true);
  // Ten bytes, "GNUTELLA C", do not even finish the first line, so the preview has to wait for
  // more.
  ASSERT_TRUE(pair.client->Write(AsBytes(std::string_view(req).substr(0, 10))));
  InboundUltrapeerOutcome out;
  std::thread t([&] {
    out = m->AcceptInboundUltrapeer(Context::Background(), std::move(conn), std::move(reader));
  });
  // Once the pool reads, its first role test has passed. A change made any earlier could be caught
  // by that one, and the error would be a different one.
  ASSERT_TRUE(watch->WaitReading());
  ASSERT_TRUE(m->SetRole(false, 3));
  ASSERT_TRUE(pair.client->Write(AsBytes(std::string_view(req).substr(10))));
  t.join();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "Marlix left Ultrapeer mode during inbound handshake");
  EXPECT_EQ(out.user_agent, "gtk-gnutella/1.4");
  EXPECT_TRUE(readToEnd(*pair.client).starts_with("GNUTELLA/0.6 503 Not an Ultrapeer\r\n"));
  EXPECT_EQ(FanOutTestPeer(*m).Size(), 0u);
}

// Retires the entry between Reserve and Confirm, as a role change or a trimming would do, and
// checks that a completed handshake does not bring the session to life.
TEST(InboundAcceptanceTest, ReservationRetiredDuringTheHandshake) {
  PoolFixture fx;
  auto m = fx.MustBuild(UltrapeerTestConfig());
  FanOutTestPeer peer(*m);
  auto pair = connectLoopback();
  ASSERT_TRUE(pair.client);
  const std::string key = pair.client->LocalEndpoint().String();
  // The acknowledgement is held back here, so that the pool stays inside the handshake until the
  // test lets it go on.
  ASSERT_TRUE(pair.client->Write(AsBytes(request("gtk-gnutella/1.4", true))));
  InboundUltrapeerOutcome out;
  std::thread t([&] { out = accept(*m, Context::Background(), std::move(pair.server)); });
  // Reserved, and the answer is out: the pool now waits for the acknowledgement.
  net::BufferedReader client_reader(pair.client.get());
  // The pool writes its answer after it has taken the slot, so a complete answer block proves that
  // the entry exists and can be retired.
  ASSERT_TRUE(gnutella::readHandshakeBlock(client_reader));
  EXPECT_EQ(peer.Size(), 1u);
  peer.Retire(key);
  // The handshake now succeeds. It is the confirmation after it that finds the entry retired and
  // ends the acceptance.
  ASSERT_TRUE(pair.client->Write(AsBytes(kAck)));
  t.join();
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "inbound Ultrapeer reservation disappeared");
  EXPECT_EQ(peer.Size(), 0u) << "the retired reservation is given back";
}

// The payloads differ (five bytes of 0, 1 and 2), so a lost or swapped message is noticed. The ids
// are new on each call: a test that compares what arrived has to keep the list it published.
std::vector<gnutella::Message> threeInboundTableMessages() {
  std::vector<gnutella::Message> out;
  for (std::uint8_t i = 0; i < 3; ++i) {
    out.push_back(gnutella::MakeMessage(gnutella::NewMessageID().value(),
                                        gnutella::kTypeRouteTableUpdate, 1, 0, Bytes(5, i)));
  }
  return out;
}

TEST(InboundSessionTest, ProvenAfterTheProofDurationThenRemovedWhenItEnds) {
  PoolFixture fx;
  ManagerConfig cfg = UltrapeerTestConfig();
  Mutex mu;
  std::vector<std::string> connected;
  cfg.OnConnected = [&](std::string_view address) {
    MutexLock lock(mu);
    connected.emplace_back(address);
  };
  auto m = fx.MustBuild(cfg);
  FanOutTestPeer peer(*m);
  peer.PutProven("9.9.9.9:6346");
  const auto table = threeInboundTableMessages();
  // Nobody is sent the table now. The pool keeps it, and the session accepted below gets that
  // cached copy at its proof.
  ASSERT_EQ(m->PublishInterUltrapeerQRP(table).sent, 0);

  auto pair = connectLoopback();
  ASSERT_TRUE(pair.client);
  const std::string key = pair.client->LocalEndpoint().String();
  // The announced IP is the one the connection comes from, so it is believed; its port 6346 is
  // what the pool should offer to others in place of the dialling port.
  ASSERT_TRUE(pair.client->Write(
      AsBytes(request("gtk-gnutella/1.4", true,
                      {"Listen-IP: 127.0.0.1:6346", "X-Ultrapeer-Query-Routing: 0.1"}) +
              std::string(kAck))));
  // The acceptance returns once the session's task has started, so the test thread is free to play
  // the remote side from here on.
  auto out = accept(*m, Context::Background(), std::move(pair.server));
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_EQ(out.user_agent, "gtk-gnutella/1.4");
  EXPECT_EQ(m->Summary().SuccessfulHandshakes, 1u);
  {
    MutexLock lock(mu);
    // No waiting is needed: the callback is called during the acceptance, before the session
    // starts.
    EXPECT_EQ(connected, std::vector<std::string>{key});
  }

  // One reader serves both the answer and the messages after it. It may read ahead, and bytes of
  // the first message would be lost if a second reader took over.
  net::BufferedReader client_reader(pair.client.get());
  (void)pair.client->SetReadDeadline(std::chrono::steady_clock::now() + marlix::testing::kHangGuard);
  auto answer = gnutella::readHandshakeBlock(client_reader);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->Status, "GNUTELLA/0.6 200 OK");
  // The degree offered is the pool's target, and the redirect is the session that was proven
  // before this one came.
  EXPECT_EQ(answer->Headers.Get("x-degree"), "32");
  EXPECT_EQ(answer->Headers.Get("x-try-ultrapeers"), "9.9.9.9:6346");

  // At proof the cached inter-ultrapeer table follows.
  for (const gnutella::Message& want : table) {
    // The first of these reads waits out the proof duration, since the cached table is sent at the
    // proof and not at the connection.
    auto got = gnutella::ReadMessage(client_reader, 1 << 20);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want);
  }
  ASSERT_TRUE(Eventually([&] { return m->ProvenPeers() == 2; }));
  EXPECT_EQ(ManagerTestPeer(*m).WithEntry(key,
                                          [](activePeer* e) {
                                            return e->proven &&
                                                   e->advertised_address == "127.0.0.1:6346" &&
                                                   e->last_hop_qrp &&
                                                   e->user_agent == "gtk-gnutella/1.4" &&
                                                   e->address_family == "ipv4";
                                          }),
            true);
  EXPECT_EQ(m->RedirectAddresses(10), (std::vector<std::string>{"127.0.0.1:6346", "9.9.9.9:6346"}));
  EXPECT_EQ(m->ProvenAddresses(10), (std::vector<std::string>{key, "9.9.9.9:6346"}));
  EXPECT_EQ(fx.LogLines("inbound ultrapeer connected").size(), 1u);
  // Logged after the table was handed to the session, which may write it first.
  EXPECT_TRUE(
      Eventually([&] { return fx.LogLines("inbound ultrapeer session proven").size() == 1; }));

  // The peer hangs up: the entry goes.
  ASSERT_TRUE(pair.client->Close());
  // The close ends the session's Run, and its clean-up releases the entry. The one that remains is
  // 9.9.9.9.
  ASSERT_TRUE(Eventually([&] { return peer.Size() == 1; }));
  EXPECT_FALSE(peer.Entry(key));
}

TEST(InboundSessionTest, EndedBeforeProofLeavesNoTraceAndSendsNoTable) {
  // The proof time never comes.
  FakeClock clock;
  PoolFixture fx({}, &clock);
  ManagerConfig cfg = UltrapeerTestConfig();
  auto m = fx.MustBuild(cfg);
  FanOutTestPeer peer(*m);
  // A table is cached beforehand, so that its absence at the peer can be put down to the missing
  // proof and not to there being nothing to send.
  ASSERT_EQ(m->PublishInterUltrapeerQRP(threeInboundTableMessages()).sent, 0);

  auto pair = connectLoopback();
  ASSERT_TRUE(pair.client);
  ASSERT_TRUE(pair.client->Write(AsBytes(
      request("gtk-gnutella/1.4", true, {"X-Ultrapeer-Query-Routing: 0.1"}) + std::string(kAck))));
  auto out = accept(*m, Context::Background(), std::move(pair.server));
  ASSERT_FALSE(out.error);
  // Closes the sending direction alone. The pool sees the end of the stream, while the client can
  // still read to the end what the pool wrote.
  ASSERT_TRUE(pair.client->CloseWrite());
  ASSERT_TRUE(Eventually([&] { return peer.Size() == 0; }));
  EXPECT_EQ(m->ProvenPeers(), 0);
  EXPECT_EQ(m->Summary().InterQRPPublished, 0u);
  EXPECT_TRUE(fx.LogLines("inbound ultrapeer session proven").empty());
  // Nothing but the handshake answer came.
  const std::string rest = readToEnd(*pair.client);
  // The handshake answer ends with an empty line. A binary message after it would leave other
  // bytes at the end.
  EXPECT_TRUE(rest.ends_with("\r\n\r\n")) << rest;
}

// The peer keeps its side open all the time, so nothing but the cancelled context can end this
// session.
TEST(InboundSessionTest, TheEndOfTheContextEndsTheSession) {
  PoolFixture fx;
  auto m = fx.MustBuild(UltrapeerTestConfig());
  FanOutTestPeer peer(*m);
  auto pair = connectLoopback();
  ASSERT_TRUE(pair.client);
  ASSERT_TRUE(pair.client->Write(AsBytes(request("gtk-gnutella/1.4", true) + std::string(kAck))));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto out = accept(*m, ctx, std::move(pair.server));
  ASSERT_FALSE(out.error);
  // Waiting for the proof makes sure that the session is fully running before the context ends,
  // and not still in its start.
  ASSERT_TRUE(Eventually([&] { return m->ProvenPeers() == 1; }));
  cancel();
  ASSERT_TRUE(Eventually([&] { return peer.Size() == 0; }));
  // The read comes to its end because the pool closed the connection; the handshake answer at
  // least must have arrived before that.
  EXPECT_FALSE(readToEnd(*pair.client).empty());
}

// A peer that goes silent in the middle of its handshake does not hold the end of the
// context for the handshake's time-out (an hour here): the pool's stop would wait that long.
TEST(InboundAcceptanceTest, TheEndOfTheContextCutsAStalledHandshakeShort) {
  struct Case {
    std::string name;
    std::size_t request_bytes;  // of the request, sent before the peer goes silent
    bool read_answer;           // the pool's answer came: it waits for the acknowledgement
  };
  const std::string req = request("gtk-gnutella/1.4", true);
  // The two stalls lie on either side of the reservation: half a request leaves the pool in its
  // preview with no slot taken, while a whole one without the acknowledgement leaves it with a
  // slot to give back.
  const std::vector<Case> cases = {
      {"silent in its request", req.size() / 2, false},
      {"silent before its acknowledgement", req.size(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PoolFixture fx;
    ManagerConfig cfg = UltrapeerTestConfig();
    // Far longer than the guard time, so a stop that waited for the time-out could not pass by
    // luck.
    cfg.HandshakeTimeout = 1h;
    auto m = fx.MustBuild(cfg);
    ASSERT_TRUE(m);
    auto pair = connectLoopback();
    ASSERT_TRUE(pair.client);
    ASSERT_TRUE(pair.client->Write(AsBytes(std::string_view(req).substr(0, c.request_bytes))));
    auto [ctx, cancel] = WithCancel(Context::Background());
    auto out = std::async(std::launch::async,
                          [&, ctx = ctx] { return accept(*m, ctx, std::move(pair.server)); });
    // Declared after the future and therefore run before its destructor, which waits for the task.
    // If an assertion leaves the test early, the context is ended first and that wait is short.
    ScopeExit end_on_every_path([cancel = cancel] { cancel(); });
    net::BufferedReader client_reader(pair.client.get());
    if (c.read_answer) {
      (void)pair.client->SetReadDeadline(std::chrono::steady_clock::now() +
                                         marlix::testing::kHangGuard);
      // A full answer shows that the slot is taken and the pool is waiting for the
      // acknowledgement, which is the state this row is about.
      auto answer = gnutella::readHandshakeBlock(client_reader);
      ASSERT_TRUE(answer);
      EXPECT_EQ(answer->Status, "GNUTELLA/0.6 200 OK");
    }
    cancel();
    ASSERT_TRUE(marlix::testing::ReadyWithin(out)) << "the handshake held the end of the context";
    // The text is left open, as it depends on which read the closed connection cut short.
    EXPECT_TRUE(out.get().error);
    EXPECT_EQ(FanOutTestPeer(*m).Size(), 0u) << "the reservation is given back";
  }
}

// The session is accepted with a context that does not end, so it can go only because the pool's
// own run stops.
TEST(InboundSessionTest, RunClosesInboundSessionsOnExit) {
  PoolFixture fx;
  auto m = fx.MustBuild(UltrapeerTestConfig());
  FanOutTestPeer peer(*m);
  // Running before the peer comes in, so that the accepted session belongs to a pool whose loop is
  // live and can be stopped below.
  auto run = std::make_unique<testing::RunningPool>(*m);
  auto pair = connectLoopback();
  ASSERT_TRUE(pair.client);
  ASSERT_TRUE(pair.client->Write(AsBytes(request("gtk-gnutella/1.4", true) + std::string(kAck))));
  auto out = accept(*m, Context::Background(), std::move(pair.server));
  ASSERT_FALSE(out.error);
  ASSERT_TRUE(run->Stop());
  // The entry is released by the session's own task, so the test polls for it rather than
  // expecting it gone at a given moment.
  ASSERT_TRUE(Eventually([&] { return peer.Size() == 0; }));
}

// A peer that dials in reports the address it sees this node at: the report counts at once,
// since an ultrapeer that is only ever dialled has no other way to learn its address. The
// peer announced BYE, so the pool's stop tells it why the link ends.
TEST(InboundSessionTest, ThePeersReportCountsAtOnceAndTheStopSaysGoodbye) {
  PoolFixture fx;
  ManagerConfig cfg = UltrapeerTestConfig();
  // Long enough that the proof does not come during the test: the report has to count without it,
  // and no other traffic gets between the answer and the goodbye.
  cfg.ProofDuration = 30s;
  auto m = fx.MustBuild(cfg);
  FanOutTestPeer peer(*m);
  auto pair = connectLoopback();
  ASSERT_TRUE(pair.client);
  ASSERT_TRUE(pair.client->Write(
      AsBytes(request("gtk-gnutella/1.4", true, {"Remote-IP: 11.0.0.1", "Bye-Packet: 0.1"}) +
              std::string(kAck))));
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto out = accept(*m, ctx, std::move(pair.server));
  ASSERT_FALSE(out.error) << out.error->message();
  // The address comes from the peer's Remote-IP and the port from the node's own listening port.
  // It is advertised after one report, while the confirmed endpoint stays empty.
  EXPECT_EQ(m->AdvertisedEndpoint(), net::Endpoint::Parse("11.0.0.1:6346").value());
  EXPECT_EQ(m->PublicEndpoint(), std::nullopt) << "one report confirms nothing";

  net::BufferedReader client_reader(pair.client.get());
  (void)pair.client->SetReadDeadline(std::chrono::steady_clock::now() + marlix::testing::kHangGuard);
  auto answer = gnutella::readHandshakeBlock(client_reader);
  ASSERT_TRUE(answer);
  // The pool announces BYE as well; a peer that does the same may be sent one when the session
  // ends.
  EXPECT_EQ(answer->Headers.Get("bye-packet"), "0.1");
  cancel();
  // The goodbye is written before the connection is closed, so it arrives as a whole message and
  // not as a bare end of the stream.
  auto bye = gnutella::ReadMessage(client_reader, 1024);
  ASSERT_TRUE(bye) << bye.error().message();
  EXPECT_EQ(bye->Header.Type, gnutella::kTypeBye);
  auto parsed = gnutella::ParseBye(bye->Payload);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, (gnutella::Bye{200, "Servent shutdown"}));
  ASSERT_TRUE(Eventually([&] { return peer.Size() == 0; }));
}

}  // namespace
}  // namespace marlix::peers
