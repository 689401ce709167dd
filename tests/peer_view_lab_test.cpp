// What other clients see of a node, in the lab: unchanged marlix-node processes and Gnutella
// links the test itself holds to them, made of the project's own handshake and session code
// (which announce BYE as deployed clients do).
//
//   N 11.0.0.1  ultrapeer, no seeds: the test dials it from P
//   P 11.0.0.2  the test's link to N
//   D 11.0.0.3  ultrapeer, no seeds: only ever dialled
//   E 11.0.0.4  ultrapeer seeded with D
//   L 11.0.0.5  leaf seeded with D
//   U 11.0.0.6  the test, as an ultrapeer R dials
//   V 11.0.0.7  the test, as R's second ultrapeer
//   R 11.0.0.8  leaf seeded with U and V; stopped and started again
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/queue.h"
#include "gnutella/bye.h"
#include "gnutella/handshake_incoming.h"
#include "gnutella/handshake_outgoing.h"
#include "gnutella/session.h"
#include "lab/marlix_nodes_testing.h"
#include "net/dial.h"
#include "net/tcp_listener.h"

namespace marlix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr int kN = 0, kP = 1, kD = 2, kE = 3, kL = 4, kU = 5, kV = 6, kR = 7;

// A node listens within seconds; a session is proven after 10 s; the sanitizers slow
// everything down. Every wait ends early when its event comes.
constexpr auto kStartWait = 30s;
constexpr auto kLinkWait = 30s;
constexpr auto kAddressWait = 60s;
constexpr auto kHandshakeTimeout = 10s;

// One Gnutella link the test holds: the other side's handshake headers, the messages that
// arrive, and how the link ended.
class Link {
 public:
  ~Link() { Close(); }

  // Dials `address` from `host` as an ultrapeer, announcing `own_ip` and the lab's port.
  static Result<std::unique_ptr<Link>> DialAsUltrapeer(lab::Lab& lab, int host,
                                                       const std::string& address) {
    auto conn = lab.RunIn(host, [&] { return net::Dial(Context(), "tcp4", address, 10s); });
    if (!conn) return Fail(conn.error());
    if (!*conn) return Fail(conn->error());
    std::unique_ptr<net::Conn> c = std::move(**conn);
    auto hs = gnutella::performOutgoingHandshake(*c, kHandshakeTimeout, true, lab::kNodePort,
                                                 lab.ipv4(host), 32);
    if (!hs.ok()) return Fail("handshake", *hs.error);
    return start(std::move(c), std::move(hs.result.Reader), std::move(hs.result.Headers),
                 hs.result.IncomingDeflate, hs.result.OutgoingDeflate);
  }

  // Takes the next connection of `listener` (in `host`) as an ultrapeer takes a leaf.
  static Result<std::unique_ptr<Link>> AcceptLeaf(lab::Lab& lab, int host,
                                                  net::TcpListener& listener, Duration timeout) {
    auto [ctx, cancel] = WithTimeout(Context(), timeout);
    auto conn = listener.Accept(ctx);
    cancel();
    if (!conn) return Fail("accept", conn.error());
    std::unique_ptr<net::Conn> c = std::move(*conn);
    auto hs = gnutella::performIncomingUltrapeerHandshakeWithCapabilitiesReader(
        *c, nullptr, kHandshakeTimeout, lab::kNodePort, lab.ipv4(host), 32,
        /*require_ultrapeer=*/false, {});
    if (!hs.ok()) return Fail("handshake", *hs.error);
    return start(std::move(c), std::move(hs.result.Reader), std::move(hs.result.Headers),
                 hs.result.IncomingDeflate, hs.result.OutgoingDeflate);
  }

  // The other side's handshake headers (names in lower case).
  const gnutella::HandshakeHeaders& headers() const { return headers_; }

  Result<> Send(const gnutella::Message& m) { return session_->Send(m); }

  // The next message of `type` that arrives within `timeout`.
  Result<gnutella::Message> Next(std::uint8_t type, Duration timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      auto m = received_.PopUntil(Context(), deadline);
      if (!m) return Fail(fmt::format("no message of type {:#04x}", type), m.error());
      if (m->Header.Type == type) return std::move(*m);
    }
  }

  // How the other side ended the link, waiting up to `timeout`: the session's error.
  Result<Error> End(Duration timeout) {
    auto ended = ended_.PopUntil(Context(), std::chrono::steady_clock::now() + timeout);
    if (!ended) return Fail("the link did not end", ended.error());
    return std::move(*ended);
  }

  void Close() {
    if (!runner_.joinable()) return;
    cancel_();
    runner_.join();
  }

 private:
  static Result<std::unique_ptr<Link>> start(std::unique_ptr<net::Conn> conn,
                                             std::unique_ptr<net::BufferedReader> reader,
                                             gnutella::HandshakeHeaders headers, bool incoming,
                                             bool outgoing) {
    std::unique_ptr<Link> link(new Link());
    link->conn_ = std::move(conn);
    link->headers_ = std::move(headers);
    gnutella::SessionConfig sc;
    sc.KeepAliveInterval = 15s;
    sc.ReadIdleTimeout = 120s;
    sc.WriteTimeout = 5s;
    sc.MaxPayloadBytes = 1 << 20;
    sc.IncomingDeflate = incoming;
    sc.OutgoingDeflate = outgoing;
    Link* raw = link.get();
    auto session = gnutella::NewSession(
        *link->conn_, std::move(reader),
        [raw](const gnutella::Message& m) { (void)raw->received_.TryPush(m); }, sc);
    if (!session) return Fail(session.error());
    link->session_ = std::move(*session);
    auto [ctx, cancel] = WithCancel(Context());
    link->cancel_ = cancel;
    link->runner_ = std::thread([raw, ctx = ctx] {
      Result<> r = raw->session_->Run(ctx);
      (void)raw->ended_.TryPush(r ? Error("the test closed the link") : r.error());
    });
    return link;
  }
  Link() = default;

  std::unique_ptr<net::Conn> conn_;
  gnutella::HandshakeHeaders headers_;
  std::unique_ptr<gnutella::Session> session_;
  // Plenty for what a node sends an idle link (route tables, vendor messages, pongs).
  BoundedQueue<gnutella::Message> received_{4096};
  BoundedQueue<Error> ended_{1};
  CancelFunc cancel_;
  std::thread runner_;
};

class PeerViewLabTest : public lab::MarlixNodesSuite<PeerViewLabTest> {
 protected:
  static void SetUpTestSuite() {
    MakeLab(8, "marlix-peer-view", {"N", "", "D", "E", "L", "", "", "R"});
  }

  static std::string ipv4(int host) { return lab_->ipv4(host); }
  static std::string address(int host) { return fmt::format("{}:{}", ipv4(host), lab::kNodePort); }

  void startNode(int i, const json& config) {
    auto started = nodes_->Start(i, config);
    ASSERT_TRUE(started) << started.error().message();
    auto listening = nodes_->WaitListening(i, kStartWait);
    ASSERT_TRUE(listening) << listening.error().message();
  }

  // A listener of the test on the lab's port of `host`.
  static Result<std::unique_ptr<net::TcpListener>> listenOn(int host) {
    auto l = lab_->RunIn(host, [&] { return net::TcpListener::Listen("tcp4", address(host)); });
    if (!l) return Fail(l.error());
    if (!*l) return Fail(l->error());
    return std::move(**l);
  }
};

// The node's first handshake is the test's: the pong that answers the test's first ping
// already carries the node's address (never 0.0.0.0), and the node's stop ends the link
// with a goodbye that says why.
TEST_F(PeerViewLabTest, TheFirstPongCarriesTheAddressAndAStopSaysGoodbye) {
  ASSERT_NO_FATAL_FAILURE(startNode(kN, nodes_->UltrapeerConfig(kN)));
  auto link = Link::DialAsUltrapeer(*lab_, kP, address(kN));
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ((*link)->headers().Get("remote-ip"), ipv4(kP));
  EXPECT_EQ((*link)->headers().Get("bye-packet"), "0.1") << "deployed clients say BYE only to "
                                                            "peers that announce it";

  auto id = gnutella::NewMessageID();
  ASSERT_TRUE(id);
  ASSERT_TRUE((*link)->Send(gnutella::MakeMessage(*id, gnutella::kTypePing, 1, 0, {})));
  auto pong = (*link)->Next(gnutella::kTypePong, kLinkWait);
  ASSERT_TRUE(pong) << pong.error().message() << "\n" << nodes_->Outputs();
  EXPECT_EQ(pong->Header.ID, *id);
  // Port 6346 little-endian, then N's address.
  const net::IpAddr n_ip = net::IpAddr::Parse(ipv4(kN)).value();
  const auto ip = n_ip.Bytes();  // a view into n_ip
  Bytes want = {0xCA, 0x18};
  want.insert(want.end(), ip.begin(), ip.end());
  ASSERT_GE(pong->Payload.size(), want.size());
  EXPECT_EQ(Bytes(pong->Payload.begin(), pong->Payload.begin() + 6), want);

  auto stopped = nodes_->Stop(kN, kStopWait);
  EXPECT_TRUE(stopped) << stopped.error().message();
  auto ended = (*link)->End(kLinkWait);
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(ended->Is(gnutella::ErrPeerSaidBye())) << ended->message();
  EXPECT_EQ(ended->message(), "peer said goodbye: 200 Servent shutdown");
}

// D dials nobody: what E (an ultrapeer on its backbone) and L (its leaf) report of it in
// their handshakes is all it can learn, and two of them agreeing confirms its address.
TEST_F(PeerViewLabTest, AnUltrapeerThatIsOnlyDialledLearnsItsAddress) {
  ASSERT_NO_FATAL_FAILURE(startNode(kD, nodes_->UltrapeerConfig(kD)));
  ASSERT_NO_FATAL_FAILURE(startNode(kE, nodes_->UltrapeerConfig(kE, {kD})));
  ASSERT_NO_FATAL_FAILURE(startNode(kL, nodes_->LeafConfig(kL, {kD})));
  auto confirmed = nodes_->WaitForRecord(
      kD, "public IPv4 Gnutella endpoint verified by backbone peers", kAddressWait);
  ASSERT_TRUE(confirmed) << "D never learned its address";
  EXPECT_EQ(confirmed->value("ip", ""), ipv4(kD)) << confirmed->dump();
  EXPECT_EQ(confirmed->value("port", 0), lab::kNodePort) << confirmed->dump();
  EXPECT_EQ(confirmed->value("agreeing_peers", 0), 2) << confirmed->dump();
  EXPECT_TRUE(nodes_->Records(kD, "ultrapeer session proven").empty()) << "D dialled someone";
}

// R's ultrapeers (the test) confirm its address; stopped, R says goodbye to both; started
// again, it announces where it listens in its first handshakes, from the address it kept.
TEST_F(PeerViewLabTest, ALeafHandshakeCarriesListenIPAfterARestart) {
  auto u = listenOn(kU);
  ASSERT_TRUE(u) << u.error().message();
  auto v = listenOn(kV);
  ASSERT_TRUE(v) << v.error().message();
  const json config = nodes_->LeafConfig(kR, {kU, kV});
  ASSERT_NO_FATAL_FAILURE(startNode(kR, config));

  const std::string r_endpoint = address(kR);
  {
    auto to_u = Link::AcceptLeaf(*lab_, kU, **u, kLinkWait);
    ASSERT_TRUE(to_u) << to_u.error().message();
    auto to_v = Link::AcceptLeaf(*lab_, kV, **v, kLinkWait);
    ASSERT_TRUE(to_v) << to_v.error().message();
    for (const auto* link : {&*to_u, &*to_v}) {
      EXPECT_EQ((*link)->headers().Get("x-ultrapeer"), "False");
      EXPECT_EQ((*link)->headers().Get("listen-ip"), r_endpoint);
      EXPECT_EQ((*link)->headers().Get("bye-packet"), "0.1");
    }
    auto confirmed = nodes_->WaitForRecord(
        kR, "public IPv4 Gnutella endpoint verified by backbone peers", kAddressWait);
    ASSERT_TRUE(confirmed) << "R's address was never confirmed";
    EXPECT_EQ(confirmed->value("ip", ""), ipv4(kR));
    // The goodbye goes out on a link whose session runs: a stop that came while the session
    // was still being set up closes it without one. Each link has carried R's route table
    // once R says it published it there.
    for (int up : {kU, kV}) {
      const std::string prefix = ipv4(up) + ":";
      ASSERT_TRUE(nodes_->WaitForRecord(
          kR, "leaf QRP published",
          [&](const lab::LogRecord& r) { return r.value("peer", "").starts_with(prefix); },
          kAddressWait))
          << "R never published its route table to " << prefix;
    }

    auto stopped = nodes_->Stop(kR, kStopWait);
    EXPECT_TRUE(stopped) << stopped.error().message();
    for (const auto* link : {&*to_u, &*to_v}) {
      auto ended = (*link)->End(kLinkWait);
      ASSERT_TRUE(ended) << ended.error().message();
      EXPECT_EQ(ended->message(), "peer said goodbye: 200 Servent shutdown");
    }
  }

  // The address the peers confirmed is kept with R's state for its next start.
  auto kept = ReadFileText(nodes_->data(kR) / "public-address.json", 4096);
  ASSERT_TRUE(kept) << kept.error().message();
  const json doc = json::parse(*kept, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << *kept;
  EXPECT_EQ(doc.value("ipv4", ""), ipv4(kR)) << *kept;

  ASSERT_NO_FATAL_FAILURE(startNode(kR, config));
  auto again = Link::AcceptLeaf(*lab_, kU, **u, kLinkWait);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ((*again)->headers().Get("listen-ip"), r_endpoint);
  EXPECT_EQ((*again)->headers().Get("x-my-address"), r_endpoint);
}

}  // namespace
}  // namespace marlix
