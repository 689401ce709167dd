// The connection pool: the node's Gnutella sessions to ultrapeers, as a leaf (1 to 8
// outbound sessions) or on the ultrapeer backbone (32 to 40 sessions, of which it dials at
// most the target minus 2 and takes the rest from the listener).
//
// One Manager per process. The core builds it with NewManager and runs Run as the worker
// "peer-network" for its whole life. The pool's work is spread over several files, each one
// concern of the same class:
//   manager.cpp            construction, role and target, the run loop, trimming, closing
//   manager_session.cpp    one outbound session from the dial to its result
//   manager_hook.cpp       what the pool takes from every received message; dual-stack slot
//   manager_snapshot.cpp   the status snapshot and the health figures of the automatic role
//   manager_endpoint.cpp   the node's public endpoint per address family
//   manager_fanout.cpp     sends to the proven sessions: broadcasts, query routing, tables
//   manager_inbound.cpp    remote ultrapeers taken onto the backbone, redirect lists
//   manager_crawler.cpp    the census crawler's ping over every proven session
//   manager_bootstrap.cpp  host-cache requests, outage reconnect waves, refill failures
//   manager_fill.cpp       each pass's dials, the user's slots
// Its state is kept in parts with their own locks under detail/: the table, the filler (whom
// a pass dials, the leaf's rotations), the fan-out state, inbound acceptance, the public
// endpoint, the host-cache schedule and the leaf rotation's schedule.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/task_group.h"
#include "base/timer.h"
#include "gnutella/bye.h"
#include "gnutella/ggep.h"
#include "gnutella/handshake_block.h"
#include "gnutella/handshake_outgoing.h"
#include "gnutella/message.h"
#include "gnutella/qrp_hash.h"
#include "gnutella/qrp_table.h"
#include "gnutella/session.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/endpoint.h"
#include "net/ip.h"
#include "net/resolver.h"
#include "netmode/mode.h"
#include "peers/bootstrap.h"
#include "peers/bootstrap_defaults.h"
#include "peers/bootstrap_http.h"
#include "peers/bootstrap_udp.h"
#include "peers/crawler_pong.h"
#include "peers/detail/endpoint_votes.h"
#include "peers/detail/fan_out.h"
#include "peers/detail/filler.h"
#include "peers/detail/host_cache_schedule.h"
#include "peers/detail/inbound.h"
#include "peers/detail/leaf_rotation.h"
#include "peers/detail/peer_table.h"
#include "peers/detail/proven_view.h"
#include "peers/host_store.h"
#include "peers/records.h"
#include "quarantine/pool_hook.h"
#include "quarantine/quarantine.h"

namespace marlix::peers {

// ---- Limits and defaults ----

// Session targets per role.
inline constexpr int kLeafTargetMin = 1;
inline constexpr int kLeafTargetMax = 8;
inline constexpr int kUltrapeerTargetMin = 32;
inline constexpr int kUltrapeerTargetMax = 40;
// Backbone places an ultrapeer leaves for remote ultrapeers that connect to it.
inline constexpr int kInboundUltrapeerSlots = 2;

// Keep-alive period of a link between two ultrapeers, whatever the configured one (which a
// leaf's links keep): deployed ultrapeers drop a backbone link that carries nothing for
// 20 s, and an idle one carries only these pings.
inline constexpr Duration kBackboneKeepAliveInterval = std::chrono::seconds(15);

// How long a session must stay up before it counts, when not configured.
inline constexpr Duration kDefaultProofDuration = std::chrono::seconds(10);
// Failures after which a host that never succeeded is put off, when not configured.
inline constexpr int kDefaultUnprovenFailureLimit = 3;

// The loop also wakes on every session result and host-cache outcome; the tick only bounds
// how late a timed step (outage pause, rotation, refresh) can be.
inline constexpr Duration kPoolTick = std::chrono::milliseconds(250);
// Session results waiting for the loop; a session task waits for room (it never drops a
// result, since the loop must remove the entry).
inline constexpr std::size_t kSessionResultQueueCapacity = 84;
inline constexpr std::size_t kBootstrapOutcomeQueueCapacity = 1;
// The reverse name look-up of a session's address is only for display: it must not hold
// anything up for long.
inline constexpr Duration kReverseLookupTimeout = std::chrono::seconds(2);
// Host vectors taken from one pong: bounds the store work a single message can cause.
inline constexpr int kPongHostVectorLimit = 256;
// Pong host vectors waiting for the loop to store them in one write; more than the store's
// pruning threshold could never all be kept, so the rest of a burst is dropped.
inline constexpr std::size_t kPendingPongHostsMax = kPruneThresholdRecords;
// Hosts taken from one handshake's "X-Try-Ultrapeers". Peers offer about 10 (this node
// offers kRedirectAddressLimit); a list of thousands of hosts that do not answer is a
// flood, and one peer's word should not fill the store: 20 is under 1 % of it.
inline constexpr std::size_t kHandshakeReferralLimit = 20;
// The "SCP" byte of the dual-stack discovery ping: "send me IPv6 hosts too".
inline constexpr std::uint8_t kDualStackDiscoverySCP = 0x04;

// Reasons of the goodbyes (BYE) the pool says when it closes a link on purpose; the codes
// are gnutella/bye.h's.
inline constexpr std::string_view kByeReasonTrimmed = "Slot no longer needed";
inline constexpr std::string_view kByeReasonRoleChanged = "Changing network role";
inline constexpr std::string_view kByeReasonRotated = "Slot given to another peer";
inline constexpr std::string_view kByeReasonUserClosed = "Closed by the user";
inline constexpr std::string_view kByeReasonInvalidQRP = "Invalid route table update";
inline constexpr std::string_view kByeReasonSelf = "Connected to self";
inline constexpr std::string_view kByeReasonDuplicate = "Already connected to this node";
inline constexpr std::string_view kByeReasonUnsupported = "Unsupported client";

inline constexpr std::string_view kDirectionIn = "IN";
inline constexpr std::string_view kDirectionOut = "OUT";
// The role the host store records for every proven peer and the snapshot shows.
inline constexpr std::string_view kRoleUltrapeer = "Ultrapeer";

// ---- Host-cache requests and outage reconnect (manager_bootstrap.cpp) ----

// Pause after an outage wave in which every dial failed, by the number of such waves in a
// row before it; past the end the last pause repeats.
inline constexpr std::array<Duration, 4> kOutagePauses = {
    std::chrono::seconds(30), std::chrono::seconds(60), std::chrono::seconds(120),
    std::chrono::seconds(300)};
// The host-cache back-off doubles at most this many times before it stays at its maximum.
inline constexpr int kBootstrapBackoffMaxDoublings = 16;

// The wait after `k` failures (or misses) in a row before the current one: `min` x
// 2^min(k, 16), or `max` when that is larger or does not fit. Negative k counts as 0.
Duration bootstrapBackoff(Duration min, Duration max, int k);

// The host store's source label for the addresses of a host-cache answer from `url`:
// "udp-host-cache" for "udp://...", "global-host-cache" for "http://..." and
// "https://...", "bootstrap" for anything else.
std::string_view bootstrapSourceLabel(std::string_view url);

// ---- Filling and slot policy (manager_fill.cpp) ----

// A full leaf swaps at most one session for a same-client ultrapeer this often.
inline constexpr Duration kMarlixAffinityRotationInterval = std::chrono::minutes(10);
// ... and, while the store knows no such ultrapeer, one for a host of unknown vendor.
inline constexpr Duration kMarlixDiscoveryRotationInterval = std::chrono::minutes(10);
// How long the store holds back a host the pool let go of on purpose: after an affinity
// swap, for a manual slot or at the user's request...
inline constexpr Duration kRetiredPeerDeferral = std::chrono::minutes(10);
// ... and after a discovery swap, long enough for the next discovery swaps to try others.
inline constexpr Duration kDiscoveryRetiredPeerDeferral = std::chrono::minutes(30);

// ---- Configuration ----

// The UPnP mapping's external endpoint; nothing while there is no mapping.
using ExternalEndpointFunc = std::function<std::optional<net::Endpoint>()>;
// A stable local IPv6 address to advertise; nothing when there is none.
using LocalIPv6ProviderFunc = std::function<std::optional<net::IpAddr>()>;
// A public IPv4 address of a local interface; nothing when there is none.
using LocalIPv4ProviderFunc = std::function<std::optional<net::IpAddr>()>;
// An IPv4 address the peers newly confirmed as the node's own.
using PublicIPv4ConfirmedFunc = std::function<void(const std::string& ip)>;
// A message received or sent on the pool session at `address` (the table key).
using PeerMessageFunc = std::function<void(std::string_view address, const gnutella::Message&)>;
// A completed handshake with the peer at `address`.
using PeerConnectedFunc = std::function<void(std::string_view address)>;
// The leaf's own route table: one RESET and its PATCH messages, built afresh on each call.
using LeafQRPFunc = std::function<Result<std::vector<gnutella::Message>>()>;

// The pool's settings, copied once at construction. Callbacks may be empty.
struct ManagerConfig {
  int Target = 0;                // sessions to keep; leaf 1..8, ultrapeer 32..40
  Duration DialTimeout{};        // one TCP connect
  Duration HandshakeTimeout{};   // the text handshake
  Duration ReadIdleTimeout{};    // session read idle limit
  Duration WriteTimeout{};       // one session write
  Duration KeepAliveInterval{};  // session keep-alive ping period
  Duration ReconnectMin{};       // first back-off after a failed session
  Duration ReconnectMax{};       // largest such back-off
  int UnprovenFailureLimit = 0;  // 0 means 3
  Duration ProofDuration{};      // 0 means 10 s
  std::uint32_t MaxPayloadBytes = 0;
  bool ActAsUltrapeer = false;  // the role at start
  bool AcceptInbound = false;   // the node takes inbound connections
  int ListenPort = 0;
  std::string NetworkMode;  // "ipv4", "ipv6" or "dual" (normalised at construction)
  std::string NodeID;       // this node's own node ID
  ExternalEndpointFunc ExternalEndpoint;
  LocalIPv6ProviderFunc LocalIPv6Provider;
  // The address announced, before any peer reported one, from an interface (empty: none
  // is guessed; the core binds discoverLocalPublicIPv4) and else from the last run.
  LocalIPv4ProviderFunc LocalIPv4Provider;
  std::string RememberedIPv4;
  // Called (on a session's thread, no pool lock held) when the peers confirm a new IPv4
  // address; the core keeps it for RememberedIPv4 of the next run.
  PublicIPv4ConfirmedFunc OnPublicIPv4Confirmed;
  PeerMessageFunc OnMessage;  // every message received on a pool session
  PeerMessageFunc OnSent;     // every message sent on a pool session; must not send
  PeerConnectedFunc OnConnected;
  LeafQRPFunc LeafQRP;
  BootstrapConfig Bootstrap;
  UDPBootstrapConfig UDPBootstrap;
  Duration BootstrapRetryMin{};
  Duration BootstrapRetryMax{};
  Duration BootstrapRefresh{};
};

// Collaborators the pool is built with besides its settings. Set from C++ code only; no
// setting, file or environment variable reaches these.
struct ManagerOptions {
  // Schedules, connection and proof times, back-offs, and the wait of a session for its
  // proof; the system clock when null. The loop's tick always runs on the real steady clock.
  const Clock* clock = nullptr;
  // Runs the sessions' proofs; it should follow `clock`. null means a timer of the
  // pool's own on `clock`. Shared: the pool keeps it.
  std::shared_ptr<Timer> timer = nullptr;
  // Dials and reverse look-ups; the system resolver when null.
  net::Resolver* resolver = nullptr;
  // Required: bans hosts before every dial (deferring a banned host in the store past its
  // ban) and registers every dialled connection. Must outlive the pool.
  quarantine::Quarantine* quarantine = nullptr;
  // Tests only: the pool dials 127.0.0.0/8 and ::1 and nothing else. Addresses a test's
  // fake peers hand out (referrals, pong host vectors) are public ones the store accepts;
  // with this switch a dial to one of them fails before any packet is sent.
  bool dial_loopback_only_for_tests = false;
};

// ---- Status: the records are in peers/records.h ----

// The pool's internal records (the table's entries, a session's result, ...) are in
// detail/pool.h.
struct activePeer;
struct sessionResult;
struct bootstrapOutcome;
struct provenPeer;
class crawlerPingCapture;

// ---- Fan-out and query routing (manager_fanout.cpp) ----

// The outcome of a send to several sessions: the successful sends (or, for a leaf table,
// the sessions that took all of it) and the failures, one line "<address>: <send error>"
// each in the order of the sends; no error when none failed.
struct FanOutOutcome {
  int sent = 0;
  std::optional<Error> error;
};

// The outcome of routing one query over the backbone: copies sent, last-hop peers skipped
// because their complete route table does not match, and the send failures as above.
struct RouteQueryOutcome {
  int sent = 0;
  int skipped = 0;
  std::optional<Error> error;
};

// ---- Inbound backbone acceptance (manager_inbound.cpp) ----

// Remote ultrapeers are refused once this many inbound entries are live.
inline constexpr int kInboundUltrapeerLimit = 2;
// Write deadline of every 503 refusal of an inbound ultrapeer.
inline constexpr Duration kInboundRefusalWriteTimeout = std::chrono::seconds(2);
// Addresses offered in a refusal's and in the handshake answer's "X-Try-Ultrapeers".
inline constexpr int kRedirectAddressLimit = 10;

// The outcome of AcceptInboundUltrapeer: the remote user agent read so far ("" when none)
// and the error; no error means the pool took the connection.
struct InboundUltrapeerOutcome {
  std::string user_agent;
  std::optional<Error> error;
};

// The IP of an endpoint text ("1.2.3.4:6346", "[2001:db8::1]:6346" or a bare IP, trimmed,
// brackets allowed): IPv4 and IPv4-mapped addresses in their 4-byte form; nothing for text
// that is no numeric IP.
std::optional<net::IpAddr> endpointIP(std::string_view endpoint);

// The listening endpoint an inbound peer announced in "listen-ip", else "x-my-address":
// the first whose IP equals the connection's remote IP and whose port is 1 to 65535, as
// endpoint text; "" when none passes.
std::string advertisedInboundEndpoint(const gnutella::HandshakeHeaders& headers,
                                      const net::Conn& conn);

// ---- Crawler ping (manager_crawler.cpp) ----

// How long a crawler sample collects pongs when the caller gives no positive wait.
inline constexpr Duration kDefaultCrawlerPingWait = std::chrono::milliseconds(2500);
// A crawler ping reaches the neighbours' neighbours.
inline constexpr std::uint8_t kCrawlerPingTTL = 2;

// The outcome of RunCrawlerPing: the sample (possibly partial) and its error.
struct CrawlerPingOutcome {
  CrawlerPingResult result;
  std::optional<Error> error;
};

// ---- The pool ----

// Thread-safety: every public method is safe from any thread. The pool's state is kept in
// parts, each with its own lock (detail/), which the pool takes in this order:
//   role_mu_              read before the table's lock is taken, never held with it;
//   the table's lock      (detail/peer_table.h) may take, while held: the host store's lock,
//                         an entry's qrp_mu (the snapshot), the host-cache schedule's and the
//                         leaf rotation's locks and the fan-out view's; never the reverse.
//                         The inbound part (detail/inbound.h) works under this lock alone;
//   the filler's lock     (detail/filler.h, the user's pending hosts) taken alone, never with
//                         the table's held nor the table's under it;
//   the fan-out part's    (detail/fan_out.h) three leaf locks, each taken alone;
//   the public endpoint's (detail/endpoint_votes.h) taken with no pool lock held, and the
//                         ExternalEndpoint callback's lock before it.
// No lock is held across network I/O.
class Manager final {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // The pool loop, until `ctx` ends (no error) or the host store refuses to record a
  // failure ("record peer failure: <cause>", only for a bad reconnect configuration) or to take
  // host-cache results ("store bootstrap candidates: <cause>"). A store that cannot write its
  // file does not end it (the failure shows in the snapshot). On return every connection
  // is closed, every task has ended and the store's pending changes are written; the
  // table keeps its entries. Call once.
  Result<> Run(const Context& ctx);

  // The current session target.
  int Target() const;
  // Whether the pool acts as an ultrapeer now.
  bool IsUltrapeer() const;
  // Dynamic querying runs exactly while the pool is an ultrapeer.
  bool DynamicQueryEnabled() const { return IsUltrapeer(); }
  // Checks `target` against the current role, stores it and trims at once when it fell.
  Result<> SetTarget(int target);
  // Checks `target` against the requested role; a change of role retires every session.
  Result<> SetRole(bool ultrapeer, int target);

  // Status with and without the per-session rows (manager_snapshot.cpp).
  peers::Snapshot Snapshot() const;
  peers::Snapshot Summary() const;
  peers::AutoRoleHealth AutoRoleHealth() const;

  // The node's public endpoint of `family` ("ipv4" or "ipv6", trimmed, any case); nothing
  // for another family or while none is known (manager_endpoint.cpp).
  std::optional<net::Endpoint> PublicEndpointForFamily(std::string_view family) const;
  // PublicEndpointForFamily("ipv4").
  std::optional<net::Endpoint> PublicEndpoint() const;
  // The endpoint of `family` to announce in pongs, query hits and the handshakes'
  // "Listen-IP" and "X-My-Address": the public endpoint, or while none is confirmed the
  // best one known, with the listening port: the address a peer reported last (IPv6 only
  // while no stable local address is managed), else for IPv4 a public address of an
  // interface, else the one confirmed in the last run. Other clients drop pongs of 0.0.0.0
  // and never learn our port without "Listen-IP", a leaf under one ultrapeer never has two
  // votes, and a hit without an address could not be sent at all; a wrong guess costs the
  // searcher one failed dial. Alternate locations and the status keep
  // PublicEndpointForFamily.
  std::optional<net::Endpoint> AdvertisedEndpointForFamily(std::string_view family) const;
  // AdvertisedEndpointForFamily("ipv4"): the pong endpoint of every pool session.
  std::optional<net::Endpoint> AdvertisedEndpoint() const;
  // A peer outside the pool's sessions (a leaf this node hosts) saw us at `reported` (its
  // handshake's "Remote-IP"); `voter` is its address. Counts as a vote like a session's.
  void ObserveAddressReport(std::string_view voter, std::string_view reported);
  // Selects the stable local IPv6 endpoint; whether one is in use. Called once by the
  // ultrapeer server at its start.
  bool BootstrapLocalIPv6();

  // ---- Fan-out and query routing (manager_fanout.cpp) ----
  // Every send goes through the session's own Send after the table's lock is released, one session
  // after the other on the caller's thread; a failed send never closes a session. A "live proven"
  // session is proven, has its Session and is not retiring.

  // `m` to every proven session, retiring ones included; the failures keep their bare
  // send errors.
  FanOutOutcome BroadcastToProven(const gnutella::Message& m);
  // Proven sessions, retiring ones included.
  int ProvenPeers() const;
  // `m` to every live proven session but the one at `excluded`.
  FanOutOutcome BroadcastToProvenExcept(const gnutella::Message& m, std::string_view excluded);
  // `m` to every live proven session of this client ("MRLX"), by address; nothing as a leaf.
  FanOutOutcome BroadcastToMarlixProven(const gnutella::Message& m);
  // `m` to the live proven session at `address`: its send error unchanged, or "proven peer
  // <address> is unavailable".
  Result<> SendToProven(std::string_view address, const gnutella::Message& m);
  // The first `limit` live proven addresses in byte-wise order; empty for limit <= 0.
  std::vector<std::string> ProvenAddresses(int limit) const;
  // Up to `limit` live proven addresses other than `excluded`, in byte-wise order, whose
  // session passes the route test at `ttl`.
  std::vector<std::string> QueryRoutingTargets(const gnutella::QueryRouting& routing,
                                               std::uint8_t ttl, std::string_view excluded,
                                               int limit) const;
  // QueryRoutingTargets with the routing keys of the bare criteria `query`.
  std::vector<std::string> QueryTargets(std::string_view query, std::uint8_t ttl,
                                        std::string_view excluded, int limit) const;
  // `m` unchanged to every live proven session but `excluded`, by address, skipping those
  // whose route test at m's TTL is decided without a match.
  RouteQueryOutcome RouteQueryToProvenExcept(const gnutella::Message& m,
                                             const gnutella::QueryRouting& routing,
                                             std::string_view excluded);
  // As an ultrapeer: keeps a copy of `messages` for sessions proven later, then sends them
  // in order to every live proven last-hop session, by address (a session's first failure
  // ends its sending); the messages delivered. Nothing as a leaf.
  FanOutOutcome PublishInterUltrapeerQRP(std::span<const gnutella::Message> messages);
  // As a leaf with a LeafQRP callback: builds the table and sends it to every live proven
  // session that asked for query routing; the sessions that took all of it. The builder's
  // error is returned unchanged with 0.
  FanOutOutcome PublishLeafQRP();
  // Up to `count` hosts for GUESS: the store's GUESS order for the network mode without the
  // table's addresses, then topped up from its unfiltered GUESS order.
  std::vector<std::string> GuessCandidates(int count) const;
  // Queues hosts that GUESS answers named, for the loop to store with source "guess-ipp"
  // (it runs on a GUESS socket reader, which must not wait for a peers.json rewrite).
  void RememberGuessCandidates(std::span<const std::string> addresses);
  // The entry at `address` (trimmed) is connected, not retiring, and runs this client.
  bool IsMarlixPeer(std::string_view address) const;

  // ---- Inbound backbone acceptance (manager_inbound.cpp) ----

  // Takes over an incoming connection whose handshake preview the listener read, reading
  // through `reader` (over `conn`; null makes a new one). On success the pool owns the
  // connection and runs its session on a task of its own until the session ends, `ctx` ends
  // or the pool retires the entry. On failure the connection has been closed. Blocks for
  // the handshake. Refusals carry up to kRedirectAddressLimit other ultrapeers.
  InboundUltrapeerOutcome AcceptInboundUltrapeer(const Context& ctx,
                                                 std::unique_ptr<net::Conn> conn,
                                                 std::unique_ptr<net::BufferedReader> reader);
  // Up to `limit` addresses of live proven sessions, byte-wise ascending: an outbound
  // session's key, an inbound one's advertised endpoint (left out when it has none).
  std::vector<std::string> RedirectAddresses(int limit) const;

  // ---- Crawler ping (manager_crawler.cpp) ----

  // Sends one ping of TTL 2 with a fresh message ID over every live proven session and
  // collects for `wait` (kDefaultCrawlerPingWait when not positive) the pongs that answer
  // them. Errors: "no proven ultrapeer sessions are available for crawler ping", a message
  // ID error (nothing sent), the failed sends joined (after the wait when some succeeded),
  // or the context's error with the reports so far.
  CrawlerPingOutcome RunCrawlerPing(const Context& ctx, Duration wait);

  // The user's slots (manager_fill.cpp).
  // Stores `address` (host names allowed) as a manual host and queues it so that the next
  // fill dials it before any other host; when the pool already holds its target, one
  // session is retired at once to make room. An address already in the table only logs.
  // Returns the normalised address, or "invalid ultrapeer endpoint: <cause>" when the store
  // refuses it (nothing else changes then).
  Result<std::string> AddManualUltrapeer(std::string_view address);
  // Retires the session (or dial) under `address` and holds the host back for 10 min.
  // Fails with the address normaliser's error, or "peer %s is not connected" when there is
  // no live entry under the normalised address.
  Result<> DisconnectPeer(std::string_view address);

 private:
  friend Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<Store> store, Logger logger,
                                                     ManagerConfig cfg, ManagerOptions options);
  friend class ManagerTestPeer;  // tests reach the table through it (pool_testing.h)

  Manager(ManagerConfig cfg, std::shared_ptr<Store> store, Logger logger,
          std::unique_ptr<bootstrapper> bootstrap, ManagerOptions options);

  // ---- manager.cpp ----
  Time now() const { return clock_->Now(); }
  // Target minus 2 while an ultrapeer with a target above 2, else the target.
  int outboundTarget() const;
  // Marks the surplus entries retiring and closes their connections (trimming order).
  void trimToTarget();
  // Marks every entry retiring and closes the connections; returns how many were marked.
  int retireAllSessions();
  // Closes every entry's connection; the entries stay.
  void closeAll();
  // Takes the entry out of the table and releases its route table.
  void removeActive(std::string_view address);
  // Puts `entry` under `address`, replacing any entry there, and into the fan-out view when
  // it is proven with a session. For the test fixtures, which build entries by hand.
  void putEntry(const std::string& address, std::shared_ptr<activePeer> entry);
  // Starts runPeer for `record` in `tasks`; its result goes to `results`.
  void startSessionTask(const Context& ctx, TaskGroup& tasks, BoundedQueue<sessionResult>& results,
                        Record record);
  // The loop's handling of one session result; an error ends the loop.
  Result<> handleSessionResult(const Context& ctx, const sessionResult& result);
  quarantine::Quarantine& quarantine() const;
  // Whether the quarantine bans the host; a banned host's next attempt in the store moves
  // past the ban's end, so the fill does not offer it again while the ban runs.
  bool quarantineAddressBanned(std::string_view address) const;

  // ---- manager_session.cpp ----
  // One outbound session to `record`, from the dial to its end; run on a task of its own.
  // Its steps, in order (each step that can end the session returns the result):
  sessionResult runPeer(const Context& ctx, const Record& record);
  // 1. ban check, dial, the quarantine's tracking, attach to the reserved entry; `conn` is
  //    set when the session goes on.
  std::optional<sessionResult> dialPeer(const Context& ctx, const std::string& address,
                                        std::shared_ptr<net::Conn>& conn);
  // 2. the role for the whole session, noted on the entry.
  bool settleSessionRole(std::string_view address);
  // 3. the outgoing handshake, announcing the endpoint of the remote's family (in both roles).
  gnutella::HandshakeOutcome<gnutella::OutgoingHandshakeResult> handshakePeer(net::Conn& conn,
                                                                              bool as_ultrapeer);
  // 4. unsupported vendors, handshake referrals, the handshake's error, own and duplicate
  //    node IDs.
  //    A peer refused after its handshake completed is told why (BYE) on `conn`.
  std::optional<sessionResult> vetHandshake(
      net::Conn& conn, const std::string& address,
      const gnutella::HandshakeOutcome<gnutella::OutgoingHandshakeResult>& hs);
  // 5. the entry connected, the peer's report of our address counted; whether the peer
  //    asked for query routing.
  bool enterConnected(const std::string& address, const gnutella::OutgoingHandshakeResult& res,
                      bool as_ultrapeer);
  // 6. the message session until it ends, proven after ProofDuration (provePeer).
  sessionResult runPeerSession(const Context& ctx, const std::shared_ptr<net::Conn>& conn,
                               provenPeer& p);
  Result<> provePeer(const provenPeer& p, const std::shared_ptr<gnutella::Session>& session);
  bool attachConnection(std::string_view address, std::shared_ptr<net::Conn> conn);
  void markConnected(std::string_view address, std::string_view user_agent, bool last_hop_qrp,
                     bool query_routing);
  void markUltrapeerNeeded(std::string_view address, bool needed);
  struct nodeIDClaim {
    std::string node_id;
    bool self = false;
    std::string existing;  // the address of another live entry holding the node ID
  };
  nodeIDClaim claimMarlixNodeID(std::string_view address, std::string_view user_agent,
                                const gnutella::HandshakeHeaders& headers);
  void markProven(std::string_view address, std::shared_ptr<gnutella::Session> session);
  void markHostname(std::string_view address, std::string_view name);
  void resolveHostname(const Context& ctx, std::string_view address);
  bool isRetiring(std::string_view address) const;
  // The message session of a pool peer at `address` (either direction) after its
  // handshake: the pool's durations and limits (keep-alive at most
  // kBackboneKeepAliveInterval on a `backbone` link, between two ultrapeers), the
  // negotiated compression, pongs with the public endpoint, and every message through the
  // pool's hook.
  Result<std::unique_ptr<gnutella::Session>> newPeerSession(
      net::Conn& conn, std::unique_ptr<net::BufferedReader> reader, const std::string& address,
      bool backbone, bool incoming_deflate, bool outgoing_deflate, bool peer_accepts_bye);
  // Notes the session of the entry at `address` (when it is still `expected`, unless null)
  // so that closing the link on purpose can say goodbye through it.
  void noteTalking(std::string_view address, const activePeer* expected,
                   const std::shared_ptr<gnutella::Session>& session);
  // Stores the first kHandshakeReferralLimit of `peers` as "handshake-referral" hosts.
  Result<int> rememberHandshakeSuggestedPeers(std::string_view address,
                                              std::span<const std::string> peers,
                                              bool handshake_accepted);

  // ---- manager_hook.cpp ----
  void handlePeerMessage(std::string_view address, const gnutella::Message& m);
  void notePingSent(std::string_view address, const gnutella::MessageID& id);
  void observePong(std::string_view address, const gnutella::MessageID& id);
  // Queues the pong's host vectors for flushPongHostVectors: one store call per pass
  // instead of one per pong keeps the session's reader off the store's lock.
  void rememberPongHostVectors(std::string_view address, ByteView payload);
  // Queues hosts learned from `peer` (empty for GUESS answers) under `source`, up to
  // kPendingPongHostsMax waiting in all.
  void queueLearnedHosts(std::string_view peer, std::string_view source,
                         std::vector<std::string> hosts);
  // Stores every queued host vector in one store call (run by the loop on every pass and
  // once more when it ends).
  void flushPongHostVectors();
  Result<> sendDualStackDiscoveryPing(gnutella::Session* session, std::string_view address);
  void ensureDualStackFamilySlot();
  // The entry at `address`, kept alive past the table's lock; null when none.
  std::shared_ptr<activePeer> findEntry(std::string_view address) const;

  // ---- manager_snapshot.cpp ----
  peers::Snapshot snapshot(bool with_rows) const;

  // ---- manager_bootstrap.cpp (host-cache requests, outage reconnect, refill failures) ----
  friend class PoolPolicyTestPeer;  // the tests of this file and manager_fill.cpp
  // Once per pass: starts a host-cache request task when one is needed and allowed.
  void maybeBootstrap(const Context& ctx, TaskGroup& tasks,
                      BoundedQueue<bootstrapOutcome>& outcomes);
  // Takes a request's outcome; fails only when the store cannot take the addresses.
  Result<> handleBootstrapOutcome(const Context& ctx, bootstrapOutcome outcome);
  // Under the table's lock, for a fill pass that found nothing to dial: ends the outage wave when
  // no session is connected or dialling and the wave dialled something. Returns the pause and
  // whether it was set.
  std::pair<Duration, bool> maybeScheduleOutageReconnectLocked(Time now) REQUIRES(table_.mu());
  // Notes a host that failed before its handshake was accepted (with host caches only).
  void rememberRefillFailure(std::string_view address, bool handshake_accepted);
  // For a fill pass that found nothing to dial: pulls the next host-cache request forward
  // when refill failures exhausted the store. Returns the wait and whether a request was
  // scheduled.
  std::pair<Duration, bool> scheduleRefillBootstrap(Time now);
  // Under the table's lock: non-retiring, connected, outbound entries.
  int connectedOutboundLocked() const REQUIRES(table_.mu());

  // ---- manager_fill.cpp (filling and slot policy) ----
  // One pass of dial selection: fillList, then startDials.
  void fill(const Context& ctx, TaskGroup& tasks, BoundedQueue<sessionResult>& results);
  // The records a pass for the role `ultrapeer` dials, in order: the slot a full leaf
  // reserves for a same-client ultrapeer, pending manual hosts, one IPv6 host when a
  // dual-stack pool holds none, a same-client refill candidate for a leaf, then the store's
  // balanced candidates. Empty during an outage pause or when the pool needs no one; a pass
  // that finds no one may schedule the outage wave and a fresh bootstrap.
  std::vector<Record> fillList(bool ultrapeer, Time now);
  // For a pass that picked no one: the outage wave and a fresh bootstrap.
  void scheduleAfterEmptyPass(Time now);
  // Reserves a table entry for each record and starts its session task, until the role is
  // no longer the pass's.
  void startDials(const Context& ctx, TaskGroup& tasks, BoundedQueue<sessionResult>& results,
                  bool ultrapeer, std::vector<Record> records);
  // Retires one live session other than `manual_address` to make room for it.
  void retireForManualSlot(const std::string& manual_address);

  // ---- manager_fanout.cpp ----
  friend class FanOutTestPeer;  // fanout_testing.h: tests and the routing benchmark
  // `m` to the proven sessions (retiring ones only when `include_retiring`) for which
  // pick(item) holds, in address order; each failure named by the address, or kept bare.
  template <class Pick>
  FanOutOutcome sendToProven(const gnutella::Message& m, bool include_retiring, Pick pick,
                             bool bare_errors) const;
  // Live proven sessions, by address.
  std::shared_ptr<const detail::ProvenList> liveProvenList() const;
  // Sends the cached inter-ultrapeer table to the live proven last-hop session at
  // `address`, as an ultrapeer; the first send error unchanged.
  Result<> sendCachedInterUltrapeerQRP(std::string_view address);

  // ---- manager_inbound.cpp ----
  // AcceptInboundUltrapeer's phases: the checks and the reservation, then the handshake and
  // the session. inboundExit closes the connection on each other way out.
  struct inboundExit;
  // The handshake on the reserved entry, then the session task; gives the reservation back on
  // any failure.
  InboundUltrapeerOutcome finishInboundUltrapeer(const Context& ctx,
                                                 const std::shared_ptr<net::Conn>& conn,
                                                 std::unique_ptr<net::BufferedReader> reader,
                                                 const std::string& key, std::string_view family,
                                                 const std::shared_ptr<activePeer>& entry,
                                                 int target, inboundExit& exit);
  void runInboundUltrapeerSession(const Context& ctx, const std::string& key,
                                  std::shared_ptr<activePeer> entry,
                                  std::shared_ptr<net::Conn> conn,
                                  std::shared_ptr<gnutella::Session> session,
                                  std::string user_agent, bool incoming_deflate,
                                  bool outgoing_deflate);

  // ---- manager_crawler.cpp ----
  // Files a pong with the running sample its message ID belongs to, if any.
  void captureCrawlerPong(const gnutella::Message& m);
  void unregisterCrawlerCaptures(std::span<const gnutella::MessageID> ids);

  // ---- Fixed after construction ----
  // The validated settings; ActAsUltrapeer is read only at construction (see act_as_ultrapeer_).
  ManagerConfig cfg_;
  netmode::Mode mode_;  // cfg_.NetworkMode, normalised
  const std::shared_ptr<Store> store_;
  const Logger logger_;
  const std::unique_ptr<bootstrapper> bootstrap_;  // null without host caches
  const ManagerOptions options_;
  const Clock* const clock_;
  net::Resolver* const resolver_;
  // The store as the quarantine's ban test defers it.
  std::shared_ptr<quarantine::NextAttemptStore> next_attempt_store_;
  // The public endpoint (manager_endpoint.cpp): its own lock, taken with no pool lock held.
  detail::EndpointVotes endpoint_;
  // Host-cache requests, outage waves and refill failures (manager_bootstrap.cpp): its own
  // lock, taken alone or under the table's.
  detail::HostCacheSchedule schedule_;
  // The leaf's slot rotations (manager_fill.cpp): its own lock, taken alone or under the
  // table's.
  detail::LeafRotation rotation_;

  // ---- The table part (detail/peer_table.h) ----
  // The active entries, the fan-out view of the proven ones and the online time, under the
  // table's own lock.
  detail::PeerTable table_;

  // ---- The filler part (detail/filler.h) ----
  // Whom each pass dials, the leaf's rotations and the user's pending hosts (under the
  // part's own lock).
  detail::Filler filler_;

  // ---- Guarded by role_mu_ ----
  // Written under the write side (SetRole), read under the read side (IsUltrapeer); atomic
  // because the fill re-checks it under the table's lock alone.
  mutable SharedMutex role_mu_;
  std::atomic<bool> act_as_ultrapeer_{false};

  // ---- The fan-out part (detail/fan_out.h) ----
  // The published inter-ultrapeer table, the hosts pongs and GUESS answers named, and the
  // running crawler samples, each under a leaf lock of the part's own.
  detail::FanOut fan_out_{kPendingPongHostsMax};

  // ---- Atomic counters, read without a lock ----
  std::atomic<std::int64_t> target_{0};
  std::atomic<std::uint64_t> attempts_{0};    // outbound dials started
  std::atomic<std::uint64_t> handshakes_{0};  // handshakes accepted, outbound and inbound
  std::atomic<std::uint64_t> reconnects_{0};  // proofs of hosts that had succeeded before
  std::atomic<std::uint64_t> bootstrap_attempts_{0};
  std::atomic<std::uint64_t> bootstrap_successes_{0};
  std::atomic<std::uint64_t> bootstrap_candidates_{0};
  std::atomic<std::uint64_t> inter_qrp_received_{0};
  std::atomic<std::uint64_t> inter_qrp_published_{0};

  // ---- The sessions' proofs ----
  // Each session waits for its proof here, not on a thread of its own, and cancels the
  // entry before its task ends: ManagerOptions::timer, or one of the pool's own on clock_.
  const std::shared_ptr<Timer> timer_;

  // ---- The inbound part (detail/inbound.h) ----
  // Last, so that it is destroyed first: it waits for every inbound session task while the
  // rest of the pool is still whole.
  detail::Inbound inbound_{table_};
};

// Validates `cfg` and builds the pool. Checks, in this order, the first failure returned:
// "peer store is empty"; "quarantine is empty"; the target against the configured role ("ultrapeer
// backbone target must be between 32 and 40", "leaf ultrapeer target must be between 1 and 8");
// "invalid bootstrap retry backoff"; "bootstrap refresh must be positive"; UnprovenFailureLimit 0
// becomes 3, negative "unproven failure limit must be positive"; ProofDuration 0 becomes
// 10 s, negative "peer proof duration must be positive"; the network mode's error; then
// the host-cache clients' construction errors. In mode "ipv6" the UDP caches are off and the
// IPv4-only web caches are left out.
Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<Store> store, Logger logger,
                                            ManagerConfig cfg, ManagerOptions options = {});

// The web host-cache URLs without the ones that serve IPv4 addresses only: each URL,
// trimmed and lower-cased, is dropped when it contains one of
// kIPv4OnlyHTTPBootstrapFragments (bootstrap_defaults.h); the others stay unchanged and in
// order.
std::vector<std::string> filterIPv4OnlyHTTPBootstrapURLs(std::span<const std::string> urls);

}  // namespace marlix::peers
