// The pool's internal records, shared by its files (manager*.cpp) and its test fixtures:
// the session table's entry, a session task's result, the victims of trimming and
// rotations, and the route test of one session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "gnutella/ggep.h"
#include "gnutella/handshake_outgoing.h"
#include "gnutella/message.h"
#include "gnutella/qrp_hash.h"
#include "gnutella/qrp_table.h"
#include "gnutella/session.h"
#include "net/conn.h"
#include "net/endpoint.h"
#include "peers/bootstrap.h"
#include "peers/host_store.h"

namespace marlix::peers {

// One entry of the session table: an outbound dial in progress, a session, or an inbound
// backbone session. Every field is guarded by the table's lock (detail/peer_table.h), except qrp
// (qrp_mu), the ping fields (ping_mu) and rtt_millis (atomic).
struct activePeer {
  // The connection (absent until an outbound dial succeeded). Shared so that whoever
  // retires the entry can close it after releasing the table's lock, and so that a session handed
  // out for sending keeps its connection alive.
  std::shared_ptr<net::Conn> conn;
  bool connected = false;          // the handshake completed
  std::string direction;           // "OUT" or "IN"; see peerDirection
  std::string advertised_address;  // outbound: the dialled address; inbound: as advertised
  bool proven = false;
  // Given up; its connection is being closed. Never cleared. Written under the table's lock;
  // atomic because the fan-out view reads it without that lock.
  std::atomic<bool> retiring{false};
  // Set at proof. Keeps `conn` alive while anyone holds it, so a send from another thread
  // never outlives its connection.
  std::shared_ptr<gnutella::Session> session;
  // The session from its creation (before proof), for closing the link with a goodbye.
  std::weak_ptr<gnutella::Session> talking;
  std::string user_agent;      // trimmed
  std::string node_id;         // the peer's node ID when it runs this client (outbound only)
  std::string hostname;        // reverse-resolved, for display
  Time connected_at;           // UTC
  Time proven_at;              // UTC
  bool last_hop_qrp = false;   // sent a non-blank "X-Ultrapeer-Query-Routing"
  bool query_routing = false;  // sent a non-blank "X-Query-Routing"
  Mutex qrp_mu;
  gnutella::QRPTable qrp GUARDED_BY(qrp_mu);  // the peer's inter-ultrapeer route table
  Mutex ping_mu;
  gnutella::MessageID ping_id GUARDED_BY(ping_mu){};  // the last keep-alive ping sent
  SteadyTime ping_sent_at GUARDED_BY(ping_mu){};      // zero when no pong is awaited
  std::atomic<std::int64_t> rtt_millis{0};  // last ping round trip, at least 1; 0 unmeasured
  std::string address_family;               // "ipv4" or "ipv6"
  bool as_ultrapeer = false;                // the pool was an ultrapeer when the session was set up
  bool ultrapeer_needed = false;
};

// What closing one link on purpose needs, taken from its entry under the table's lock and
// used after that lock is released.
struct linkCloser {
  std::shared_ptr<net::Conn> conn;
  std::weak_ptr<gnutella::Session> session;
  // Says goodbye with `code` and `reason` through the session when there is one (a peer
  // that reads BYE learns why; the session never waits for the peer), then closes the
  // connection. Nothing without a connection (an entry still dialling).
  void Close(std::uint16_t code, std::string_view reason) const;
};
// REQUIRES: the table's lock held.
linkCloser closerOf(const activePeer& entry);

// "" for an absent entry; "IN" when the direction, trimmed and upper-cased, is "IN";
// "OUT" for anything else.
std::string_view peerDirection(const activePeer* entry);

// How one outbound session ended, handed from its task to the run loop.
struct sessionResult {
  std::string address;
  std::optional<Error> err;  // absent when the end was graceful
  bool graceful = false;     // nobody's fault: retiring, banned, the pool stopping
  bool discarded = false;    // the host record was deleted
  bool handshake_accepted = false;
};

// Builds the result of one outbound session as its steps learn how it ended: every result
// after the handshake was accepted says so, and one for a discarded host says that too.
class sessionEnd {
 public:
  explicit sessionEnd(std::string_view address);
  void Accepted() { result_.handshake_accepted = true; }
  void Discarded() { result_.discarded = true; }
  sessionResult Fail(Error err);
  // Nobody's fault: no error, no back-off.
  sessionResult Graceful();

 private:
  sessionResult result_;
};

// An outbound session whose handshake was accepted, on its way to proof.
struct provenPeer {
  const Record& record;
  gnutella::OutgoingHandshakeResult handshake;
  bool as_ultrapeer = false;
  bool query_routing = false;  // the peer asked for the leaf's route table
};

// A host-cache request's outcome, handed from its task to the run loop.
struct bootstrapOutcome {
  Result<BootstrapResult> result = Fail("bootstrap outcome unset");
};

// A victim candidate for trimming and rotations.
struct retireCandidate {
  std::string address;
  bool proven = false;
  Time connected_at;
  bool protect_ipv6 = false;
};
// Victim order: without protect-IPv6 first; unproven before proven; most recently
// connected first; equal times by address text descending. Trimming passes no
// protect-IPv6 key, so that key never decides there.
bool retireCandidateLess(const retireCandidate& a, const retireCandidate& b);

// "ip:port", or "[ip]:port" when the IP text holds a colon.
std::string formatAdvertisedEndpoint(const net::Endpoint& endpoint);

// The addresses of the "IPP" and "IPP6" extensions (entries of 6 and 18 bytes; an
// extension of another length skipped whole), without port-0, unspecified, non-public and
// repeated hosts, at most `limit` of them, sorted as text.
std::vector<std::string> packedPongCandidates(std::span<const gnutella::GGEPExtension> extensions,
                                              int limit);

// The user agent belongs to a client the pool does not talk to.
bool isUnsupportedVendor(std::string_view user_agent);

// The route test of one session: decided only for a last-hop peer (it announced
// "X-Ultrapeer-Query-Routing") with a ready table, at TTL 1; undecided sessions get the query.
struct routeDecision {
  bool match = false;
  bool decided = false;
};
// REQUIRES: `entry` came from the table under its lock or from the fan-out view (its handshake
// fields are then settled); takes the entry's qrp_mu. A null entry is undecided.
routeDecision shouldRouteQueryToPeer(activePeer* entry, std::uint8_t ttl,
                                     const gnutella::QueryRouting& keys);
// The same with the keys hashed once (gnutella::HashQueryRouting), for one query tested
// against many peers.
routeDecision shouldRouteQueryToPeer(activePeer* entry, std::uint8_t ttl,
                                     const gnutella::QueryRoutingHashes& hashes);

}  // namespace marlix::peers
