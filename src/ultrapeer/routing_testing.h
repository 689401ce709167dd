// Test helpers for query routing and the route-table publisher: a recording backbone, hosted
// leaves over in-memory connections (their sessions are never run; what the server sends
// them is captured by the session's after-send hook), and route tables to give them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "base/temp_dir_testing.h"
#include "gnutella/handshake_testing.h"
#include "gnutella/qrp_hash.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query.h"
#include "quarantine/quarantine.h"
#include "ultrapeer/routing_config_testing.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer::routing_testing {

using gnutella::Message;
using gnutella::testutil::Inbox;

// A backbone that records every call. Thread-safe: dynamic queries call it from the
// server's timer thread.
class RecordingBackbone final : public Backbone {
 public:
  struct Send {
    std::string address;
    Message message;
  };
  struct Routed {
    Message message;
    gnutella::QueryRouting routing;
    std::string except;
  };

  std::vector<std::string> ProvenAddresses(int n) override {
    MutexLock lock(mu);
    std::vector<std::string> out = proven;
    if (static_cast<int>(out.size()) > n) out.resize(static_cast<std::size_t>(std::max(n, 0)));
    return out;
  }
  std::optional<net::Endpoint> PublicEndpoint() override { return std::nullopt; }
  Result<int> PublishInterUltrapeerQRP(std::vector<Message> messages) override {
    MutexLock lock(mu);
    if (publish_error) return Fail(*publish_error);
    published.push_back(std::move(messages));
    return static_cast<int>(published.back().size()) * publish_peers;
  }
  std::vector<std::string> QueryRoutingTargets(const gnutella::QueryRouting&, std::uint8_t ttl,
                                               std::string_view except, int n) override {
    MutexLock lock(mu);
    target_asks.push_back({ttl, std::string(except), n});
    return targets;
  }
  RouteQueryResult RouteQueryToProvenExcept(const Message& m, const gnutella::QueryRouting& routing,
                                            std::string_view except) override {
    MutexLock lock(mu);
    routed.push_back({m, routing, std::string(except)});
    return route_result;
  }
  Result<> SendToProven(std::string_view address, const Message& m) override {
    MutexLock lock(mu);
    if (failing.contains(std::string(address))) return Fail("proven peer unavailable");
    sends.push_back({std::string(address), m});
    return {};
  }
  int Target() override { return 32; }

  std::vector<Send> Sends() {
    MutexLock lock(mu);
    return sends;
  }
  std::vector<Routed> RoutedQueries() {
    MutexLock lock(mu);
    return routed;
  }
  std::vector<std::vector<Message>> Published() {
    MutexLock lock(mu);
    return published;
  }
  void SetPublishError(std::optional<Error> e) {
    MutexLock lock(mu);
    publish_error = std::move(e);
  }

  struct TargetAsk {
    std::uint8_t ttl;
    std::string except;
    int n;
  };

  Mutex mu;
  // Set before use.
  std::vector<std::string> proven;
  std::vector<std::string> targets;
  std::set<std::string> failing;
  RouteQueryResult route_result{.sent = 3, .skipped = 2, .error = std::nullopt};
  int publish_peers = 1;
  std::optional<Error> publish_error;
  // Recorded.
  std::vector<Send> sends;
  std::vector<Routed> routed;
  std::vector<TargetAsk> target_asks;
  std::vector<std::vector<Message>> published;
};

// The quarantine of servers that accept no connection (the routing tests drive the server
// directly): one per test binary, on a file in a temporary folder of its own.
inline quarantine::Quarantine& RoutingQuarantine() {
  static const marlix::testing::TempDir dir;
  static quarantine::Quarantine q({.path = dir.path() / "peer-quarantine.json"});
  return q;
}

inline std::unique_ptr<Server> NewRoutingServer(Backbone& backbone, const Clock& clock,
                                                ServerOptions options = {},
                                                Config cfg = RoutingConfig(),
                                                Logger logger = Logger()) {
  options.clock = &clock;
  if (options.quarantine == nullptr) options.quarantine = &RoutingQuarantine();
  auto s = New(&backbone, std::move(logger), std::move(cfg), std::move(options));
  EXPECT_TRUE(s.has_value()) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

// A leaf registered with the server, with what it was sent.
struct TestLeaf {
  std::shared_ptr<leafPeer> peer;
  std::shared_ptr<Inbox> received;
  gnutella::testutil::FakeConn* conn = nullptr;  // owned by peer

  std::vector<Message> Received() const { return received->Messages(); }
};

// Applies route-table messages to a copy of the leaf's table and makes it the leaf's, as a
// leaf's reader does at the end of a sequence; they must all apply.
inline void ApplyTable(Server& server, leafPeer& leaf, const std::vector<Message>& messages) {
  gnutella::QRPTable table;
  {
    MutexLock lock(leaf.qrpMu);
    table = leaf.qrp;
  }
  for (const Message& m : messages) {
    auto r = table.Apply(m);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  server.publishLeafTable(leaf, table);
  table.Release();
}

// The leaf route table of the given words (65536 slots, a sparse table: pass 100 %).
inline std::vector<Message> LeafTable(std::vector<std::string> words) {
  auto msgs = gnutella::BuildLeafQRP(words);
  EXPECT_TRUE(msgs.has_value()) << msgs.error().message();
  return msgs ? *msgs : std::vector<Message>{};
}

// A one-bit table of `slots` slots with the slots of `words` set and further slots from the
// start until `present` are set.
inline std::vector<Message> PresenceTable(std::uint32_t slots, std::vector<std::string> words,
                                          std::uint32_t present) {
  Bytes bitmap(slots / 8, 0);
  const auto bits = static_cast<unsigned>(std::countr_zero(slots));
  std::set<std::uint32_t> set;
  for (const std::string& w : words) set.insert(gnutella::qrpHash(w, bits));
  for (std::uint32_t i = 0; set.size() < present && i < slots; ++i) set.insert(i);
  for (std::uint32_t slot : set) gnutella::setBit(bitmap, slot);
  auto msgs = gnutella::BuildPresenceQRP(bitmap, slots);
  EXPECT_TRUE(msgs.has_value()) << msgs.error().message();
  return msgs ? *msgs : std::vector<Message>{};
}

// Registers a leaf at `address` with a session that is never run; `table` (may be empty:
// not ready) is applied first. A negative hops_flow means none was received.
inline TestLeaf AddLeaf(Server& server, std::string address, const std::vector<Message>& table,
                        int hops_flow = -1) {
  TestLeaf leaf;
  leaf.peer = std::make_shared<leafPeer>();
  leaf.received = std::make_shared<Inbox>();
  auto conn = std::make_unique<gnutella::testutil::FakeConn>();
  leaf.conn = conn.get();
  leaf.peer->address = address;
  leaf.peer->conn = std::move(conn);
  leaf.peer->userAgent = "TestLeaf/1.0";
  gnutella::SessionConfig sc;
  sc.KeepAliveInterval = std::chrono::seconds(30);
  sc.ReadIdleTimeout = std::chrono::seconds(60);
  sc.WriteTimeout = std::chrono::seconds(5);
  sc.MaxPayloadBytes = 65536;
  sc.OnSent = leaf.received->Handler();
  auto session = gnutella::NewSession(
      *leaf.peer->conn, std::make_unique<net::BufferedReader>(leaf.peer->conn.get()),
      [](const Message&) {}, sc);
  EXPECT_TRUE(session.has_value());
  if (session) leaf.peer->session = std::move(*session);
  ApplyTable(server, *leaf.peer, table);
  if (hops_flow >= 0) {
    leaf.peer->hopsFlow.store(static_cast<std::uint32_t>(hops_flow));
    leaf.peer->hopsFlowSet.store(true);
  }
  server.registerLeaf(leaf.peer);
  return leaf;
}

// A query message with the given routing fields; the payload is flags 0, `criteria`, NUL,
// and `extension` (for URNs).
inline Message Query(std::uint8_t id_byte, std::uint8_t ttl, std::uint8_t hops,
                     std::string_view criteria, std::string_view extension = {},
                     std::uint16_t flags = 0) {
  gnutella::MessageID id{};
  id.fill(id_byte);
  id[8] = 0xFF;
  id[15] = 0;
  Bytes payload{static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags & 0xFF)};
  payload.insert(payload.end(), criteria.begin(), criteria.end());
  payload.push_back(0);
  payload.insert(payload.end(), extension.begin(), extension.end());
  return gnutella::MakeMessage(id, gnutella::kTypeQuery, ttl, hops, std::move(payload));
}

// A query hit for the query `q` with `results` in its first payload byte.
inline Message HitFor(const Message& q, std::uint8_t ttl, std::uint8_t hops, std::uint8_t results) {
  return gnutella::MakeMessage(q.Header.ID, gnutella::kTypeQueryHit, ttl, hops,
                               Bytes{results, 0x1A, 0x2B, 0x3C});
}

}  // namespace marlix::ultrapeer::routing_testing
