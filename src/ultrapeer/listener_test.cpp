// The listener and dispatcher over loopback: uploads, refusals, hand-overs, the node-ID
// header, bans, the in-flight bounds and how Run starts and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "net/dial.h"
#include "net/http1.h"
#include "net/tcp_listener.h"
#include "quarantine/quarantine.h"
#include "ultrapeer/server.h"
#include "ultrapeer/server_testing.h"

namespace marlix::ultrapeer {
namespace {

using namespace testing;
using namespace std::chrono_literals;

constexpr std::string_view kUltrapeerRequest =
    "GNUTELLA CONNECT/0.6\r\nUser-Agent: {}\r\nX-Ultrapeer: True\r\n\r\n";

// An upload handler that reads the first four bytes through the reader it is given and
// closes the connection.
struct UploadProbe {
  Mutex mu;
  std::vector<std::string> heads;
  std::atomic<int> calls{0};

  HTTPHandlerFunc Handler() {
    return [this](std::unique_ptr<net::Conn> conn, std::unique_ptr<net::BufferedReader> reader) {
      std::string head(4, '\0');
      auto got = ReadFull(*reader, std::span(reinterpret_cast<std::uint8_t*>(head.data()), 4));
      {
        MutexLock lock(mu);
        heads.push_back(got ? head : "read failed");
      }
      ++calls;
      (void)conn->Write(AsBytes("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"));
      (void)conn->Close();
    };
  }
};

// Whether a GET from `from` reaches the handler (its `calls`-th request) once a place is
// free again: tried until the server has noticed the place was given back.
bool ServedAgain(TestServer& ts, UploadProbe& probe, std::string_view from, int calls) {
  return Eventually([&] {
    RawClient again(from, ts.endpoint());
    if (!again.Write("GET / HTTP/1.1\r\n\r\n")) return false;
    // Served, or refused and closed at once: then another try (a late serve counts too).
    return Eventually([&] { return probe.calls.load() >= calls; }, 200ms);
  });
}

TEST(DispatchTest, UploadRequestsAndHandshakesByRoleAndUploadSwitch) {
  struct Case {
    const char* name;
    std::string first;
    bool role;
    bool uploads;
    bool want_handler;
    const char* want_record;  // role/outcome of the one diagnostic, or nullptr for none
  };
  const Case cases[] = {
      {"GET", "GET /uri-res/N2R?urn:sha1:X HTTP/1.1\r\n\r\n", true, true, true, nullptr},
      {"HEAD", "HEAD / HTTP/1.1\r\n\r\n", true, true, true, nullptr},
      {"lower-case get is not HTTP", "get / HTTP/1.1\r\n\r\n", true, true, false, "Unknown/FAILED"},
      {"uploads off: GET is previewed", "GET / HTTP/1.1\r\n\r\n", true, false, false,
       "Unknown/FAILED"},
      {"role off: GET served", "GET / HTTP/1.1\r\n\r\n", false, true, true, nullptr},
      {"role off: anything but a handshake closed", "get / HTTP/1.1\r\n\r\n", false, true, false,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadProbe probe;
    FakeBackbone backbone;
    Config cfg = TestConfig();
    cfg.Enabled = c.role;
    cfg.ListenForUploads = c.uploads;
    cfg.HTTPHandler = probe.Handler();
    TestServer ts(&backbone, cfg);
    ts.Start();
    Client client(ts.endpoint());
    client.Write(c.first);
    EXPECT_TRUE(client.ClosedWithin(kWait));
    ts.Stop();

    EXPECT_EQ(probe.calls.load(), c.want_handler ? 1 : 0);
    if (c.want_handler) {
      EXPECT_EQ(probe.heads.at(0), c.first.substr(0, 4));
    }
    auto snap = ts->Snapshot();
    EXPECT_EQ(snap.IncomingConnections, 1u);
    auto& events = *snap.InboundDiagnostics;
    if (c.want_record == nullptr) {
      EXPECT_TRUE(events.empty());
    } else {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].Role + "/" + events[0].Outcome, c.want_record);
      EXPECT_EQ(events[0].UserAgent, "");
      EXPECT_EQ(events[0].AddressFamily, "ipv4");
      EXPECT_EQ(snap.InboundUnknownRejected, 1u);
      EXPECT_EQ(snap.HandshakeFailures, 1u);
    }
  }
}

// A leaf hosts nobody, but whoever reaches it (a leaf or an ultrapeer) hears that it is a
// leaf and which ultrapeers it is under, instead of a silent close it would retry.
TEST(DispatchTest, LeafAnswersEveryHandshakeWith503NamingItsUltrapeers) {
  for (bool remote_ultrapeer : {false, true}) {
    SCOPED_TRACE(remote_ultrapeer ? "ultrapeer dials in" : "leaf dials in");
    FullBackbone backbone;
    backbone.redirects = {"198.51.100.1:6346", "198.51.100.2:6346"};
    Config cfg = TestConfig();
    cfg.Enabled = false;
    cfg.ListenForUploads = true;
    TestServer ts(&backbone, cfg);
    ts.Start();
    Client client(ts.endpoint());
    client.Write(remote_ultrapeer ? fmt::format(kUltrapeerRequest, "Up/1")
                                  : "GNUTELLA CONNECT/0.6\r\nUser-Agent: Leafy/1\r\n\r\n");
    EXPECT_EQ(client.ReadBlock(),
              "GNUTELLA/0.6 503 I am a shielded leaf node\r\nX-Ultrapeer: False\r\n"
              "X-Try-Ultrapeers: 198.51.100.1:6346,198.51.100.2:6346\r\n\r\n");
    EXPECT_TRUE(client.ClosedWithin(kWait));
    ts.Stop();

    EXPECT_EQ(backbone.AcceptedCalls(), 0);
    auto snap = ts->Snapshot();
    ASSERT_EQ(snap.InboundDiagnostics->size(), 1u);
    const auto& e = snap.InboundDiagnostics->at(0);
    EXPECT_EQ(e.Role, remote_ultrapeer ? "Ultrapeer" : "Leaf");
    EXPECT_EQ(e.UserAgent, remote_ultrapeer ? "Up/1" : "Leafy/1");
    EXPECT_EQ(e.Outcome, "DECLINED");
    EXPECT_EQ(e.Reason, "this node is a leaf");
  }
}

TEST(DispatchTest, SilentClientIsClosedAfterHandshakeTimeoutWithoutRecord) {
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.HandshakeTimeout = 300ms;
  Mutex mu;
  std::vector<std::string> inbound;
  cfg.OnInboundConnection = [&](std::string_view remote) {
    MutexLock lock(mu);
    inbound.emplace_back(remote);
  };
  TestServer ts(&backbone, cfg);
  ts.Start();
  Client client(ts.endpoint());
  EXPECT_TRUE(client.ClosedWithin(kWait));
  auto snap = ts->Snapshot();
  EXPECT_EQ(snap.IncomingConnections, 1u);
  EXPECT_TRUE(snap.InboundDiagnostics->empty());
  EXPECT_EQ(snap.HandshakeFailures, 0u);
  MutexLock lock(mu);
  ASSERT_EQ(inbound.size(), 1u);
  EXPECT_EQ(inbound[0], client.conn().LocalEndpoint().String());
}

TEST(DispatchTest, SlowClientsDoNotStallOtherConnections) {
  UploadProbe probe;
  FakeBackbone backbone;
  Config cfg = TestConfig();
  // The stalled handshake holds its thread far longer than any wait below: a connection
  // queued behind it would never be served in time.
  cfg.HandshakeTimeout = 1h;
  cfg.HTTPHandler = probe.Handler();
  TestServer ts(&backbone, cfg);
  ts.Start();

  // One client sends nothing; another starts a handshake and stalls.
  Client silent(ts.endpoint());
  Client stalled(ts.endpoint());
  stalled.Write("GNUTELLA CONNECT/0.6\r\nUser-Agent: Slow/1\r\n");
  ASSERT_TRUE(Eventually([&] { return ts->Snapshot().IncomingConnections == 2; }));

  // Served long before either stalled client's time-out runs out.
  Client upload(ts.endpoint());
  upload.Write("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return probe.calls.load() == 1; }));
  Client leaf(ts.endpoint());
  EXPECT_TRUE(leaf.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
  EXPECT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 1; }));
}

TEST(DispatchTest, InFlightBoundPerAddressRefusesTheNextConnectionAtOnce) {
  UploadProbe probe;
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.HandshakeTimeout = 20s;
  cfg.HTTPHandler = probe.Handler();
  TestServer ts(&backbone, cfg);
  ts.Start();

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kMaxDispatchInFlightPerIP; ++i)
    held.push_back(std::make_unique<RawClient>("127.0.0.3", ts.endpoint()));
  ASSERT_TRUE(Eventually([&] {
    return ts->Snapshot().IncomingConnections == std::uint64_t(kMaxDispatchInFlightPerIP);
  }));
  RawClient extra("127.0.0.3", ts.endpoint());
  // Refused, not closed by its first-bytes wait: the count tells the two apart.
  EXPECT_TRUE(extra.ClosedWithin(kWait));
  EXPECT_EQ(ts->counters().dispatchRefused.load(), 1u);

  // Another address is still served.
  RawClient other("127.0.0.4", ts.endpoint());
  EXPECT_TRUE(other.Write("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(Eventually([&] { return probe.calls.load() == 1; }));

  // Room comes back when a held connection goes.
  held.clear();
  EXPECT_TRUE(ServedAgain(ts, probe, "127.0.0.3", 2));
}

// Slow handshakes from as many addresses as there are places, one each: a newcomer still
// gets in, in place of the oldest of them. It frees its place once classified, so the next
// newcomer finds that place and displaces nobody.
TEST(DispatchTest, FullOfSingleHoldersGivesWayToNewcomers) {
  UploadProbe probe;
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.HandshakeTimeout = 60s;
  cfg.HTTPHandler = probe.Handler();
  TestServer ts(&backbone, cfg);
  ts.Start();

  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < kMaxDispatchInFlight; ++i) {
    held.push_back(std::make_unique<RawClient>(fmt::format("127.0.1.{}", i + 1), ts.endpoint()));
    EXPECT_TRUE(held.back()->Write("GNUTELLA CONNECT/0.6\r\nUser-Agent: Slow/1\r\n"));
  }
  // Accepted is not enough: a holder whose reading has not begun yet is not displaced, so
  // on a slow machine the oldest one could still be unread when the newcomer comes.
  ASSERT_TRUE(Eventually([&] { return ts->dispatchWaiting() == kMaxDispatchInFlight; }));
  RawClient upload("127.0.2.1", ts.endpoint());
  EXPECT_TRUE(upload.Write("GET / HTTP/1.1\r\n\r\n"));
  EXPECT_TRUE(Eventually([&] { return probe.calls.load() == 1; }));
  EXPECT_TRUE(held[0]->ClosedWithin(kWait));
  EXPECT_EQ(ts->counters().dispatchDisplaced.load(), 1u);
  RawClient leaf("127.0.2.2", ts.endpoint());
  EXPECT_TRUE(leaf.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
  EXPECT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 1; }));
  EXPECT_EQ(ts->counters().dispatchDisplaced.load(), 1u);
  EXPECT_EQ(ts->counters().dispatchRefused.load(), 0u);
  // The next holder was left alone: its handshake, finished now, is answered.
  EXPECT_TRUE(held[1]->Write("X-Ultrapeer: False\r\n\r\n"));
  EXPECT_TRUE(held[1]->ReadBlock().starts_with("GNUTELLA/0.6 200"));
  EXPECT_EQ(ts->counters().dispatchDisplaced.load(), 1u);
}

// Slow handshakes from a few addresses fill every place; a leaf from elsewhere still gets
// in, in place of the flood's oldest connection.
TEST(DispatchTest, ANewcomerDisplacesTheOldestClassification) {
  FakeBackbone backbone;
  backbone.proven = {"198.51.100.1:6346"};
  Config cfg = TestConfig();
  cfg.HandshakeTimeout = 20s;
  TestServer ts(&backbone, cfg);
  ts.Start();

  constexpr int kAddresses = kMaxDispatchInFlight / kMaxDispatchInFlightPerIP;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int a = 0; a < kAddresses; ++a) {
    for (int i = 0; i < kMaxDispatchInFlightPerIP; ++i) {
      flood.push_back(std::make_unique<RawClient>(fmt::format("127.0.1.{}", a + 1), ts.endpoint()));
      // A handshake that never ends.
      EXPECT_TRUE(flood.back()->Write("GNUTELLA CONNECT/0.6\r\nUser-Agent: Slow/1\r\n"));
    }
  }
  // Every holder read, as above: an unread one is not displaced.
  ASSERT_TRUE(Eventually([&] { return ts->dispatchWaiting() == kMaxDispatchInFlight; }));

  RawClient leaf("127.0.3.1", ts.endpoint());
  EXPECT_TRUE(leaf.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
  EXPECT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 1; }));
  EXPECT_EQ(ts->counters().dispatchDisplaced.load(), 1u);
  EXPECT_EQ(ts->counters().dispatchRefused.load(), 0u);
  // The flood's first connection went; its second did not: its handshake, finished now, is
  // answered.
  EXPECT_TRUE(flood[0]->ClosedWithin(kWait));
  EXPECT_TRUE(flood[1]->Write("X-Ultrapeer: False\r\n\r\n"));
  EXPECT_TRUE(flood[1]->ReadBlock().starts_with("GNUTELLA/0.6 200"));
  EXPECT_EQ(ts->counters().dispatchDisplaced.load(), 1u);
}

// A connection whose reads wait until its gate opens (or it is closed): a request that
// has arrived but that the thread of a busy machine has not got round to reading yet.
class unreadConn final : public net::Conn {
 public:
  // Shared by the test and the connection, which the server may free at any time.
  class Gate {
   public:
    void Open() {
      {
        MutexLock lock(mu_);
        open_ = true;
      }
      cv_.notify_all();
    }

   private:
    friend class unreadConn;
    Mutex mu_;
    std::condition_variable_any cv_;
    bool open_ GUARDED_BY(mu_) = false;
    bool closed_ GUARDED_BY(mu_) = false;
  };

  unreadConn(std::unique_ptr<net::Conn> conn, std::shared_ptr<Gate> gate)
      : conn_(std::move(conn)), gate_(std::move(gate)) {}

  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    {
      MutexLock lock(gate_->mu_);
      // Only a guard against a hang: the test opens the gate long before.
      gate_->cv_.wait_for(lock.Native(), kWait,
                          [this]() REQUIRES(gate_->mu_) { return gate_->open_ || gate_->closed_; });
    }
    return conn_->Read(buf);
  }
  Result<> Write(ByteView data) override { return conn_->Write(data); }
  // Read deadlines are not passed on: the wait stands for a machine slow to get round to
  // the connection, not for a client slow to send (this one sent its request at once).
  Result<> SetReadDeadline(net::Deadline) override { return {}; }
  Result<> SetWriteDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  Result<> SetDeadline(net::Deadline t) override { return conn_->SetWriteDeadline(t); }
  Result<> Close() override {
    {
      MutexLock lock(gate_->mu_);
      gate_->closed_ = true;
    }
    gate_->cv_.notify_all();
    return conn_->Close();
  }
  net::Endpoint LocalEndpoint() const override { return conn_->LocalEndpoint(); }
  net::Endpoint RemoteEndpoint() const override { return conn_->RemoteEndpoint(); }

 private:
  const std::unique_ptr<net::Conn> conn_;
  const std::shared_ptr<Gate> gate_;
};

// Two lone clients, each on its own address and waited on: an upload request that has
// arrived but is not read yet, and a handshake begun. Then slow handshakes that keep
// coming from a few addresses, hundreds in all, every place taken: the flood's addresses
// hold several places each and push out each other's. Neither lone client, older than
// all of them, is the one to go: the request is read at last and answered (not reset, as
// closing it unread would), and so is the handshake once finished.
TEST(DispatchTest, LoneClientsKeepTheirPlacesThroughAFloodFromFewAddresses) {
  UploadProbe probe;
  FakeBackbone backbone;
  Config cfg = TestConfig();
  // Far longer than the flood takes: every connection holds its place until displaced.
  cfg.HandshakeTimeout = 1h;
  cfg.HTTPHandler = probe.Handler();
  TestServer ts(&backbone, cfg);
  ts.Start();

  // The request goes through a listener of the test's own, so that its connection reaches
  // the server as one whose reads wait.
  auto side = net::TcpListener::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(side) << side.error().message();
  auto request =
      net::Dial(Context::Background(), "tcp4", fmt::format("127.0.0.1:{}", (*side)->Port()), kWait);
  ASSERT_TRUE(request) << request.error().message();
  ASSERT_TRUE((*request)->SetDeadline(std::chrono::steady_clock::now() + kWait));
  ASSERT_TRUE((*request)->Write(AsBytes("GET / HTTP/1.1\r\nConnection: close\r\n\r\n")));
  auto [accept_ctx, end_accept] = WithTimeout(Context::Background(), kWait);
  auto accepted = (*side)->Accept(accept_ctx);
  end_accept();
  ASSERT_TRUE(accepted) << accepted.error().message();
  auto gate = std::make_shared<unreadConn::Gate>();
  ts->takeAccepted(Context::Background(), std::make_unique<unreadConn>(std::move(*accepted), gate));
  ASSERT_TRUE(Eventually([&] { return ts->dispatchWaiting() == 1; }));

  RawClient handshake("127.0.2.1", ts.endpoint());
  ASSERT_TRUE(handshake.Write("GNUTELLA CONNECT/0.6\r\nUser-Agent: Lone/1\r\n"));
  ASSERT_TRUE(Eventually([&] { return ts->dispatchWaiting() == 2; }));

  constexpr int kAddresses = kMaxDispatchInFlight / kMaxDispatchInFlightPerIP;
  constexpr int kFlood = 4 * kMaxDispatchInFlight;
  std::vector<std::unique_ptr<RawClient>> flood;
  for (int i = 0; i < kFlood; ++i) {
    flood.push_back(
        std::make_unique<RawClient>(fmt::format("127.0.1.{}", i % kAddresses + 1), ts.endpoint()));
    (void)flood.back()->Write("GNUTELLA CONNECT/0.6\r\nUser-Agent: Slow/1\r\n");
    // Each is taken and read before the next comes, as a slow handshake is.
    ASSERT_TRUE(Eventually([&] {
      return ts->Snapshot().IncomingConnections == std::uint64_t(i + 3) &&
             ts->dispatchWaiting() == std::min(i + 3, kMaxDispatchInFlight);
    })) << "flood connection "
        << i;
  }
  gate->Open();
  ASSERT_TRUE((*request)->SetDeadline(std::chrono::steady_clock::now() + kWait));
  net::BufferedReader reader(request->get(), 4096);
  auto answer = net::ReadHttpReply(reader, {});
  EXPECT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer ? answer->status.code : 0, 200);
  EXPECT_EQ(probe.calls.load(), 1);
  EXPECT_TRUE(handshake.Write("X-Ultrapeer: False\r\n\r\n"));
  EXPECT_TRUE(handshake.ReadBlock().starts_with("GNUTELLA/0.6 200"));
  // Every connection after the table filled took the place of one of the flood's.
  EXPECT_EQ(ts->counters().dispatchDisplaced.load(),
            std::uint64_t(kFlood - (kMaxDispatchInFlight - 2)));
  EXPECT_EQ(ts->counters().dispatchRefused.load(), 0u);
  EXPECT_TRUE(flood[0]->ClosedWithin(kWait));
}

// A leaf's connection in memory: reads hand out `input` and then end the stream. What is
// written and every deadline set on it (read, write or both; "no deadline" left out), in
// order, go to a record that outlives the connection.
class DeadlineRecordingConn final : public net::Conn {
 public:
  struct Record {
    Mutex mu;
    std::string written GUARDED_BY(mu);
    std::vector<SteadyTime> deadlines GUARDED_BY(mu);
  };
  DeadlineRecordingConn(std::string input, std::shared_ptr<Record> record)
      : input_(std::move(input)), record_(std::move(record)) {}
  Result<std::size_t> Read(std::span<std::uint8_t> buf) override {
    MutexLock lock(mu_);
    if (closed_) return Fail(ErrClosed());
    if (pos_ == input_.size()) return Fail(ErrEndOfStream());
    const std::size_t n = std::min(buf.size(), input_.size() - pos_);
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Result<> Write(ByteView data) override {
    MutexLock lock(record_->mu);
    record_->written += AsText(data);
    return {};
  }
  Result<> SetReadDeadline(net::Deadline t) override { return note(t); }
  Result<> SetWriteDeadline(net::Deadline t) override { return note(t); }
  Result<> SetDeadline(net::Deadline t) override { return note(t); }
  Result<> Close() override {
    MutexLock lock(mu_);
    closed_ = true;
    return {};
  }
  net::Endpoint LocalEndpoint() const override { return *net::Endpoint::Parse("127.0.0.1:6346"); }
  net::Endpoint RemoteEndpoint() const override { return *net::Endpoint::Parse("127.0.0.9:40000"); }

 private:
  Result<> note(net::Deadline t) {
    MutexLock lock(record_->mu);
    if (t) record_->deadlines.push_back(*t);
    return {};
  }
  Mutex mu_;
  const std::string input_;
  std::size_t pos_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  const std::shared_ptr<Record> record_;
};

// From the accept to the leaf's acknowledgement the handshake has one deadline: the first
// bytes are waited for a shorter while, and every later deadline, the preview's and the leaf
// handshake's own, is the accept time plus HandshakeTimeout, not a fresh time-out per phase.
TEST(DispatchTest, TheWholeHandshakeEndsAtOneDeadlineFromTheAccept) {
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.HandshakeTimeout = 8s;
  TestServer ts(&backbone, cfg);
  // The acknowledgement never comes: the handshake fails once it has set its deadlines.
  auto record = std::make_shared<DeadlineRecordingConn::Record>();
  auto conn = std::make_unique<DeadlineRecordingConn>(
      "GNUTELLA CONNECT/0.6\r\nUser-Agent: Leafy/1\r\nX-Ultrapeer: False\r\n\r\n", record);
  // Accepted an hour ago as the steady clock counts: any deadline taken from "now" would
  // show.
  const SteadyTime accepted_at = std::chrono::steady_clock::now() - 1h;
  int released = 0;
  auto ctx = Context::Background();
  ts->dispatchConnection(
      ctx, ctx, "127.0.0.9", std::move(conn), [&] { ++released; }, accepted_at);
  EXPECT_EQ(released, 1);
  MutexLock lock(record->mu);
  EXPECT_TRUE(record->written.starts_with("GNUTELLA/0.6 200 OK\r\n")) << record->written;
  const std::vector<SteadyTime> deadlines = record->deadlines;
  ASSERT_GE(deadlines.size(), 3u);  // first bytes, preview, leaf handshake
  EXPECT_EQ(deadlines[0], accepted_at + Duration(kDispatchFirstBytesTimeout));
  for (std::size_t i = 1; i < deadlines.size(); ++i)
    EXPECT_EQ(deadlines[i], accepted_at + cfg.HandshakeTimeout) << "deadline " << i;
  // The failed handshake gave its slot back.
  EXPECT_EQ(ts->reserveLeafSlot("127.0.0.9").slot, Server::LeafSlot::kReserved);
  EXPECT_EQ(ts->reserveLeafSlot("127.0.0.9").slot, Server::LeafSlot::kReserved);
}

// A silent connection holds its place only for the first-bytes wait, however long the
// handshake time-out.
TEST(DispatchTest, SilentConnectionIsClosedAfterTheFirstBytesWait) {
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.HandshakeTimeout = 120s;
  TestServer ts(&backbone, cfg);
  ts.Start();
  Client silent(ts.endpoint());
  EXPECT_TRUE(silent.ClosedWithin(Duration(kDispatchFirstBytesTimeout) + kWait));
}

// An upload handler that answers each connection at once and then holds it until it ends
// (the client or the server closes it). Its read deadline only guards against a hang:
// filling every place takes a minute on a slow machine, and a held connection that timed
// out would free a place the test counts as taken.
struct HoldingUploads {
  std::atomic<int> entered{0};
  std::atomic<int> ended{0};

  HTTPHandlerFunc Handler() {
    return [this](std::unique_ptr<net::Conn> conn, std::unique_ptr<net::BufferedReader> reader) {
      ++entered;
      (void)conn->Write(AsBytes(std::string_view(kAnswer)));
      (void)conn->SetReadDeadline(std::chrono::steady_clock::now() + 10 * kWait);
      while (reader->ReadByte()) {
      }
      (void)conn->Close();
      ++ended;
    };
  }

  static constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
};

TEST(DispatchTest, HTTPHandOversAreBoundedPerAddressAndInTotal) {
  HoldingUploads uploads;
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.HTTPHandler = uploads.Handler();
  TestServer ts(&backbone, cfg);
  ts.Start();

  // One connection at a time, each once the one before is with the handler: a burst beyond
  // the places for classification (overall or from one address) would meet those bounds
  // instead of the hand-over's.
  std::vector<std::unique_ptr<RawClient>> held;
  auto get = [&](std::string_view from) {
    const int before = uploads.entered.load();
    held.push_back(std::make_unique<RawClient>(from, ts.endpoint()));
    EXPECT_TRUE(held.back()->Write("GET "));
    return Eventually([&] { return uploads.entered.load() == before + 1; });
  };
  for (int i = 0; i < kMaxHTTPHandOversPerIP; ++i) ASSERT_TRUE(get("127.0.0.3"));
  RawClient extra("127.0.0.3", ts.endpoint());
  EXPECT_TRUE(extra.Write("GET "));
  // Refused, not closed by its first-bytes wait: the count tells the two apart.
  EXPECT_TRUE(extra.ClosedWithin(kWait));
  EXPECT_EQ(ts->counters().httpRefused.load(), 1u);

  // Up to the total from other addresses, then nobody more.
  int total = kMaxHTTPHandOversPerIP;
  for (int host = 1; total < kMaxHTTPHandOvers; ++host) {
    for (int i = 0; i < kMaxHTTPHandOversPerIP && total < kMaxHTTPHandOvers; ++i, ++total)
      ASSERT_TRUE(get(fmt::format("127.0.4.{}", host))) << total;
  }
  // Full: a newcomer from an address holding none is served in the place of the oldest
  // connection of an address holding the most, whose handler sees its connection end.
  EXPECT_EQ(uploads.ended.load(), 0);
  RawClient over("127.0.5.1", ts.endpoint());
  EXPECT_TRUE(over.Write("GET "));
  EXPECT_EQ(over.ReadBlock(), HoldingUploads::kAnswer);
  EXPECT_TRUE(held.front()->ClosedWithin(kWait));
  EXPECT_TRUE(Eventually([&] { return uploads.ended.load() == 1; }));
  EXPECT_EQ(ts->counters().httpDisplaced.load(), 1u);
  // The newcomer's address holds a place now: it takes no other.
  RawClient again("127.0.5.1", ts.endpoint());
  EXPECT_TRUE(again.Write("GET "));
  EXPECT_TRUE(again.ClosedWithin(kWait));
  EXPECT_EQ(ts->counters().httpRefused.load(), 2u);
  EXPECT_EQ(ts->counters().httpDisplaced.load(), 1u);
  EXPECT_EQ(uploads.entered.load(), kMaxHTTPHandOvers + 1);
  // Gnutella handshakes are not held up by a full HTTP side.
  Client leaf(ts.endpoint());
  EXPECT_TRUE(leaf.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));

  // A place comes back when its connection ends: the same address is let in again, with
  // nobody displaced.
  held.back().reset();
  EXPECT_TRUE(Eventually([&] {
    RawClient more("127.0.5.1", ts.endpoint());
    if (!more.Write("GET ")) return false;
    return Eventually([&] { return uploads.entered.load() >= kMaxHTTPHandOvers + 2; }, 200ms);
  }));
  EXPECT_EQ(ts->counters().httpDisplaced.load(), 1u);
}

TEST(DispatchTest, OneAddressHoldsAtMostTwoLeafSlots) {
  FakeBackbone backbone;
  backbone.proven = {"198.51.100.1:6346"};
  Config cfg = TestConfig();
  cfg.LeafSlots = 4;
  TestServer ts(&backbone, cfg);
  ts.Start();

  RawClient first("127.0.0.7", ts.endpoint());
  RawClient second("127.0.0.7", ts.endpoint());
  EXPECT_TRUE(first.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
  // The second is still in its handshake: it counts for the address too.
  second.Write("GNUTELLA CONNECT/0.6\r\nUser-Agent: Leafy/1\r\n\r\n");
  ASSERT_TRUE(second.ReadBlock().starts_with("GNUTELLA/0.6 200"));

  RawClient third("127.0.0.7", ts.endpoint());
  std::string answer = third.LeafHandshake("Leafy/1");
  EXPECT_TRUE(answer.starts_with("GNUTELLA/0.6 503")) << answer;
  EXPECT_NE(answer.find("X-Try-Ultrapeers: 198.51.100.1:6346\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(third.ClosedWithin(kWait));
  EXPECT_EQ(ts->counters().leafRefusedPerIP.load(), 1u);
  // Not the last record: the server records the first leaf's completed handshake only once
  // it has read the leaf's last line, which may come after the third's refusal.
  const auto snap = ts->Snapshot();
  std::vector<std::string> declined;
  for (const auto& e : *snap.InboundDiagnostics) {
    if (e.Outcome == "DECLINED") declined.push_back(e.Reason);
  }
  EXPECT_EQ(declined, std::vector<std::string>{"too many leaves from this address"});

  // Other addresses take the slots left.
  RawClient other("127.0.0.8", ts.endpoint());
  EXPECT_TRUE(other.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
  second.Write("GNUTELLA/0.6 200 OK\r\n\r\n");
  EXPECT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 3; }));
}

TEST(DispatchTest, UltrapeerWithoutHandOverIsRefusedBusyWithRedirects) {
  FakeBackbone backbone;
  for (int i = 1; i <= 12; ++i) backbone.proven.push_back(fmt::format("198.51.100.{}:6346", i));
  TestServer ts(&backbone, TestConfig());
  ts.Start();
  Client client(ts.endpoint());
  client.Write(fmt::format(kUltrapeerRequest, "gtk-gnutella/1.2.2"));
  std::string answer = client.ReadBlock();
  EXPECT_TRUE(answer.starts_with("GNUTELLA/0.6 503 Busy\r\n")) << answer;
  std::string want_try = "X-Try-Ultrapeers: ";
  for (int i = 1; i <= 10; ++i)
    want_try += fmt::format("{}198.51.100.{}:6346", i > 1 ? "," : "", i);
  EXPECT_NE(answer.find(want_try + "\r\n"), std::string::npos) << answer;
  EXPECT_TRUE(client.ClosedWithin(kWait));

  auto snap = ts->Snapshot();
  EXPECT_EQ(snap.InboundGnutellaAttempts, 1u);
  EXPECT_EQ(snap.InboundUltrapeerAttempts, 1u);
  EXPECT_EQ(snap.InboundUltrapeerDeclined, 1u);
  ASSERT_EQ(snap.InboundDiagnostics->size(), 1u);
  const auto& e = snap.InboundDiagnostics->at(0);
  EXPECT_EQ(e.Role, "Ultrapeer");
  EXPECT_EQ(e.Outcome, "DECLINED");
  EXPECT_EQ(e.Reason, "inbound backbone handler unavailable");
  EXPECT_EQ(e.UserAgent, "gtk-gnutella/1.2.2");
}

TEST(DispatchTest, UltrapeerHandOverOutcomes) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    std::string pool_user_agent;
    std::string want_outcome;
    std::string want_reason;
    std::string want_user_agent;
  };
  const Case cases[] = {
      {"taken, pool names the agent", std::nullopt, " Pool-Seen/2 ", "ACCEPTED",
       "inbound Ultrapeer joined backbone", "Pool-Seen/2"},
      {"taken, preview's agent", std::nullopt, "  ", "ACCEPTED",
       "inbound Ultrapeer joined backbone", "Peer/1"},
      {"refused by the pool", "no inbound Ultrapeer slot available", "", "DECLINED",
       "no inbound Ultrapeer slot available", "Peer/1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FullBackbone backbone;
    backbone.accept_error = c.error;
    backbone.accept_user_agent = c.pool_user_agent;
    TestServer ts(&backbone, TestConfig());
    ts.Start();
    Client client(ts.endpoint());
    client.Write(fmt::format(kUltrapeerRequest, "Peer/1"));
    ASSERT_TRUE(Eventually([&] { return ts->Snapshot().InboundDiagnostics->size() == 1; }));
    auto snap = ts->Snapshot();
    EXPECT_EQ(backbone.AcceptedCalls(), 1);
    const auto& e = snap.InboundDiagnostics->at(0);
    EXPECT_EQ(e.Outcome, c.want_outcome);
    EXPECT_EQ(e.Reason, c.want_reason);
    EXPECT_EQ(e.UserAgent, c.want_user_agent);
    EXPECT_EQ(snap.InboundUltrapeerAccepted, c.error ? 0u : 1u);
    EXPECT_EQ(snap.InboundUltrapeerDeclined, c.error ? 1u : 0u);
    EXPECT_EQ(snap.HandshakeFailures, c.error ? 1u : 0u);
  }
}

TEST(DispatchTest, NodeIDHeaderOnlyToPeersOfThisClient) {
  struct Case {
    std::string user_agent;
    std::string node_id;
    bool want_header;
  };
  const Case cases[] = {
      {"Marlix/1.0.2", std::string(kTestNodeID), true},
      {"marlix-go/0.9", std::string(kTestNodeID), true},
      {"gtk-gnutella/1.2.2", std::string(kTestNodeID), false},
      {"Marlix/1.0.2", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_agent + " id=" + c.node_id);
    FakeBackbone backbone;
    Config cfg = TestConfig();
    cfg.NodeID = c.node_id;
    TestServer ts(&backbone, cfg);
    ts.Start();
    // In a refusal...
    Client refused(ts.endpoint());
    refused.Write(fmt::format(kUltrapeerRequest, c.user_agent));
    std::string answer = refused.ReadBlock();
    EXPECT_TRUE(answer.starts_with("GNUTELLA/0.6 503")) << answer;
    std::string header = "X-Marlix-Node-ID: " + std::string(kTestNodeID) + "\r\n";
    EXPECT_EQ(answer.find(header) != std::string::npos, c.want_header) << answer;
    // ...and in a leaf's welcome.
    Client leaf(ts.endpoint());
    answer = leaf.LeafHandshake(c.user_agent);
    EXPECT_TRUE(answer.starts_with("GNUTELLA/0.6 200")) << answer;
    EXPECT_EQ(answer.find(header) != std::string::npos, c.want_header) << answer;
  }
}

// The last slot held by a leaf still in its handshake goes to a newer leaf: the older
// handshake is cut off and recorded as failed. A leaf that has completed its handshake
// keeps its slot, and a newcomer is then refused with the redirects.
TEST(DispatchTest, ALeafInHandshakeGivesTheLastSlotToANewerOne) {
  FakeBackbone backbone;
  backbone.proven = {"198.51.100.1:6346"};
  Config cfg = TestConfig();
  cfg.LeafSlots = 1;
  TestServer ts(&backbone, cfg);
  ts.Start();

  // The first leaf gets its answer but never acknowledges.
  Client first(ts.endpoint());
  first.Write("GNUTELLA CONNECT/0.6\r\nUser-Agent: First/1\r\n\r\n");
  ASSERT_TRUE(first.ReadBlock().starts_with("GNUTELLA/0.6 200"));

  Client second(ts.endpoint());
  EXPECT_TRUE(second.LeafHandshake("Second/1").starts_with("GNUTELLA/0.6 200"));
  EXPECT_TRUE(first.ClosedWithin(kWait));
  ASSERT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 1; }));
  EXPECT_EQ(ts->counters().leafHandshakesDisplaced.load(), 1u);
  auto snap = ts->Snapshot();
  EXPECT_EQ(snap.Leaves->at(0).UserAgent, "Second/1");
  ASSERT_TRUE(Eventually([&] { return ts->Snapshot().InboundDiagnostics->size() == 2; }));
  snap = ts->Snapshot();
  // The cut-off handshake is recorded without a user agent: a failed handshake has none.
  std::vector<std::string> outcomes;
  for (const auto& e : *snap.InboundDiagnostics) outcomes.push_back(e.Outcome + " " + e.UserAgent);
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (std::vector<std::string>{"ACCEPTED Second/1", "FAILED "}));

  // The second leaf is in: it holds the slot, and a third is refused.
  Client third(ts.endpoint());
  std::string answer = third.LeafHandshake("Third/1");
  EXPECT_TRUE(answer.starts_with("GNUTELLA/0.6 503 No leaf slots available\r\n")) << answer;
  EXPECT_NE(answer.find("X-Try-Ultrapeers: 198.51.100.1:6346\r\n"), std::string::npos);
  EXPECT_TRUE(third.ClosedWithin(kWait));
  snap = ts->Snapshot();
  EXPECT_EQ(snap.InboundUnknownRejected, 2u);  // the first's failed handshake, the third
  const auto& e = snap.InboundDiagnostics->back();
  EXPECT_EQ(e.Role, "Leaf");
  EXPECT_EQ(e.Outcome, "DECLINED");
  EXPECT_EQ(e.Reason, "no shielded leaf slots available");
  EXPECT_EQ(e.UserAgent, "Third/1");
  EXPECT_EQ(ts->counters().leafHandshakesDisplaced.load(), 1u);
}

TEST(DispatchTest, BannedAddressIsClosedAtOnceAndCounted) {
  FakeBackbone backbone;
  TestServer ts(&backbone, TestConfig());
  quarantine::Evidence evidence;
  evidence.IP = "127.0.0.5";
  evidence.TriggerReason = "test flood";
  ASSERT_TRUE(ts.quarantine().Apply(evidence).has_value());
  ts.Start();

  RawClient banned("127.0.0.5", ts.endpoint());
  EXPECT_TRUE(banned.ClosedWithin(kWait));
  auto active = ts.quarantine().Active();
  ASSERT_TRUE(active.has_value());
  ASSERT_EQ(active->size(), 1u);
  EXPECT_EQ(active->at(0).BlockedAttempts, 1);
  EXPECT_EQ(ts->Snapshot().IncomingConnections, 0u);

  // Another address is registered with the quarantine while it is in use.
  RawClient allowed("127.0.0.6", ts.endpoint());
  ASSERT_TRUE(Eventually([&] { return ts->Snapshot().IncomingConnections == 1; }));
  EXPECT_TRUE(ts.quarantine().HasConnectedIP("127.0.0.6"));
  EXPECT_EQ(ts.quarantine().DisconnectIP("127.0.0.6"), 1);
  EXPECT_TRUE(allowed.ClosedWithin(kWait));
}

TEST(ListenerTest, DualModeRunsOnTheFamilyThatOpens) {
  FullBackbone backbone;
  Config cfg = TestConfig();
  cfg.NetworkMode = netmode::Mode("dual");
  // Another socket holds the IPv4 port.
  auto blocker = net::TcpListener::Listen("tcp4", fmt::format("127.0.0.1:{}", cfg.ListenPort));
  ASSERT_TRUE(blocker.has_value());
  backbone.family_endpoint = net::Endpoint{*net::IpAddr::Parse("2001:4860::8"), 6346};
  TestServer ts(&backbone, cfg);
  ts.Start();
  auto snap = ts->Snapshot();
  EXPECT_TRUE(snap.Listening);
  EXPECT_FALSE(snap.ListeningIPv4);
  EXPECT_TRUE(snap.ListeningIPv6);
  // The snapshot shows the listeners as soon as they are open; the local IPv6 bootstrap and
  // the log line follow them.
  EXPECT_TRUE(Eventually([&] { return ts.Logged("inbound listeners started"); }));
  EXPECT_EQ(backbone.BootstrapCalls(), 1);

  // Served over IPv6; the leaf is told its public address of that family.
  Client leaf(ts.endpoint());
  std::string answer = leaf.LeafHandshake("Leafy/1");
  EXPECT_TRUE(answer.starts_with("GNUTELLA/0.6 200")) << answer;
  EXPECT_EQ(backbone.FamiliesAsked(), std::vector<std::string>{"ipv6"});
}

TEST(ListenerTest, NoListenerFailsRun) {
  FakeBackbone backbone;
  Config cfg = TestConfig();
  auto blocker = net::TcpListener::Listen("tcp4", fmt::format("127.0.0.1:{}", cfg.ListenPort));
  ASSERT_TRUE(blocker.has_value());
  TestServer ts(&backbone, cfg);
  auto result = ts->Run(Context());
  ASSERT_FALSE(result.has_value());
  std::string want = fmt::format(
      "listen on TCP {} (ipv4): tcp4: listen tcp4 127.0.0.1:{}: ", cfg.ListenPort, cfg.ListenPort);
  EXPECT_TRUE(result.error().message().starts_with(want)) << result.error().message();
}

TEST(ListenerTest, RoleAndUploadsOffOpenNothing) {
  FakeBackbone backbone;
  Config cfg = TestConfig();
  cfg.Enabled = false;
  cfg.ListenForUploads = false;
  TestServer ts(&backbone, cfg);
  auto [ctx, cancel] = WithCancel(Context());
  std::promise<Result<>> done;
  auto result = done.get_future();
  std::atomic<pid_t> runner_id{0};
  std::thread runner([&, ctx = ctx] {
    runner_id = marlix::testing::CurrentThreadID();
    done.set_value(ts->Run(ctx));
  });
  // The role goes on once Run has decided what to open and only waits for its end.
  EXPECT_TRUE(
      Eventually([&] { return runner_id != 0 && marlix::testing::ThreadSleeps(runner_id); }));
  ts->SetEnabled(true);
  EXPECT_TRUE(ts->listenEndpoints().empty());
  auto probe = net::TcpListener::Listen("tcp4", fmt::format("127.0.0.1:{}", cfg.ListenPort));
  EXPECT_TRUE(probe.has_value()) << "the port was opened";
  cancel();
  if (!marlix::testing::ReadyWithin(result)) marlix::testing::AbortOnHang("the server's run");
  runner.join();
  EXPECT_TRUE(result.get().has_value());
}

TEST(ListenerTest, RunReturnsPromptlyWhenItsListenersEndWhileTheContextLives) {
  FakeBackbone backbone;
  Config cfg = TestConfig();
  // Far beyond the waits below: a Run that waited for the stalled handshake would not end.
  cfg.HandshakeTimeout = 1h;
  ServerOptions options;
  options.qrp_publish_interval = 1h;
  TestServer ts(&backbone, cfg, options);
  ts.Start();
  Client silent(ts.endpoint());
  Client stalled(ts.endpoint());
  stalled.Write("GNUTELLA CONNECT/0.6\r\nUser-Agent: Slow/1\r\n");
  Client leaf(ts.endpoint());
  ASSERT_TRUE(leaf.LeafHandshake("Leafy/1").starts_with("GNUTELLA/0.6 200"));
  ASSERT_TRUE(Eventually([&] { return ts->Snapshot().LeavesConnected == 1; }));
  ASSERT_TRUE(Eventually([&] { return ts->Snapshot().IncomingConnections == 3; }));

  ts->closeListeners();
  auto result = ts.WaitRun();
  ASSERT_TRUE(result.has_value()) << "Run kept waiting with its context still live";
  EXPECT_TRUE(result->has_value()) << result->error().message();
  EXPECT_TRUE(silent.ClosedWithin(kWait));
  EXPECT_TRUE(stalled.ClosedWithin(kWait));
  EXPECT_TRUE(leaf.ClosedWithin(kWait));
  auto snap = ts->Snapshot();
  EXPECT_FALSE(snap.Listening);
  EXPECT_EQ(snap.LeavesConnected, 0);
}

}  // namespace
}  // namespace marlix::ultrapeer
