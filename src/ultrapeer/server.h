// The ultrapeer server: the node's one inbound TCP port, the leaves it hosts, and (as an
// ultrapeer) the routing of other nodes' queries and hits and the route table it publishes
// to its backbone neighbours.
//
//   auto server = ultrapeer::New(&pool_adapter, logger, cfg);
//   std::thread([&] { (void)(*server)->Run(ctx); });   // the worker "ultrapeer-listener"
//   (*server)->SetEnabled(false);                      // back to leaf: uploads only
//
// Every connection that reaches the port passes through the dispatcher: the first four
// bytes tell an HTTP upload ("GET " or "HEAD", handed to Config::HTTPHandler); anything
// else is read as a Gnutella handshake. While the ultrapeer role is on, a remote ultrapeer
// is handed to the pool (InboundUltrapeerAcceptor) and a leaf takes a leaf slot and is
// hosted here; with the role off every handshake gets a leaf's 503 naming the pool's
// ultrapeers. Each accepted connection is classified on a thread of its own, so a client that
// sends its first bytes slowly holds up nobody else, and its whole handshake, from the
// accept to the leaf's acknowledgement, has one deadline (HandshakeTimeout). Every place a
// remote address can hold is bounded in total and per address: connections being
// classified (kMaxDispatchInFlight, kMaxDispatchInFlightPerIP), HTTP hand-overs
// (kMaxHTTPHandOvers, kMaxHTTPHandOversPerIP) and leaf slots (LeafSlots,
// kMaxLeafSlotsPerIP). Beyond a per-address bound a new connection is closed at once (a
// leaf is refused with 503). At a total bound, places held only until a request is
// complete give way: a newcomer displaces the oldest classification, and a leaf the oldest
// leaf handshake still in progress; only when every place is taken by a complete one is
// the newcomer turned away. An HTTP request from an address holding no hand-over closes
// the oldest of the address holding the most (two or more).
//
// Files: backbone.h (the pool's side), snapshot.h and snapshot.cpp (the status record),
// server.cpp (construction, role, diagnostics, redirect and endpoint helpers),
// listener.cpp (Run, the accept tasks and the dispatcher), leaves.cpp (leaf hosting and the
// leaf operations), routing*.cpp (query and hit routing, dynamic leaf queries),
// publisher*.cpp (the inter-ultrapeer route table).
//
// Thread-safety: every public method is safe from any thread. What the listener and leaf
// hosting share lives in five parts (detail/), each with its own lock:
//   detail::ListenerSet     the listeners Run opened;
//   detail::LeafSlots       the leaf-slot reservations of handshakes in progress;
//   detail::LeafTable       the hosted leaves, the list routing walks, the hosts ever seen;
//   detail::LeafRouteIndex  the leaves' route tables as routing matches queries to them;
//   detail::InboundLog      the inbound diagnostics.
// Lock order: leaf slots before leaf table; the listeners' and the log's locks are taken
// alone. Only two operations hold more than one: a reservation is weighed against the
// hosted leaves, and a leaf is admitted in place of its reservation, under the leaf-slot
// lock with the table's taken inside it, so a slot is never counted twice or not at all.
// A leaf's qrpMu / pingMu / pressureMu come after the table's lock; the route index's
// lock comes after a leaf's qrpMu and is taken alone otherwise. enabled_mu_ is never
// held while another lock is taken. The parts' locks and the route table's own lock are
// never held together. The admission tables' locks and backbone_rate_mu_ are leaf locks
// (nothing else is taken under them). No lock is held across network I/O or a callback:
// sends to leaves happen on the list of hosted leaves taken from the table (an immutable
// one, shared until the leaves change).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "base/rate.h"
#include "base/task_group.h"
#include "base/timer.h"
#include "gnutella/bye.h"
#include "gnutella/handshake_incoming.h"
#include "gnutella/message.h"
#include "gnutella/qrp_hash.h"
#include "gnutella/qrp_table.h"
#include "gnutella/query_routing.h"
#include "gnutella/session.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "net/endpoint.h"
#include "net/tcp_listener.h"
#include "netmode/mode.h"
#include "ultrapeer/admission.h"
#include "ultrapeer/backbone.h"
#include "ultrapeer/dynamic_query.h"
#include "ultrapeer/publisher.h"
#include "ultrapeer/routing.h"
#include "ultrapeer/routing_table.h"
#include "ultrapeer/snapshot.h"

namespace marlix::quarantine {
class Quarantine;
}

namespace marlix::ultrapeer::detail {
class InboundLog;
class LeafRouteIndex;
class LeafSlots;
class LeafTable;
class ListenerSet;
}  // namespace marlix::ultrapeer::detail

namespace marlix::ultrapeer {

// ---- Constants of the listener and leaf hosting ----

// Leaves hosted at most (Config::LeafSlots is 1..this).
inline constexpr int kMaxLeafSlots = 100;
// A new leaf has this long to complete its route table when Config::QRPReadyTimeout is 0.
inline constexpr std::chrono::seconds kDefaultQRPReadyTimeout{120};
// The buffer every accepted connection is read through; the handshake preview needs its
// whole request to fit.
inline constexpr std::size_t kListenerReaderSize = 32768;
// Bytes looked at to tell an HTTP upload from a Gnutella handshake.
inline constexpr std::size_t kDispatchPeekBytes = 4;
// Longest wait for those first bytes (HandshakeTimeout when that is shorter). A client
// sends its request as soon as it has connected; a connection silent this long is
// holding a place, not asking for anything.
inline constexpr std::chrono::seconds kDispatchFirstBytesTimeout{5};
// Write deadline of every 503 refusal the server writes itself.
inline constexpr std::chrono::seconds kRefusalWriteTimeout{2};
// Other ultrapeers offered in refusals and leaf handshakes.
inline constexpr int kRedirectAddressCount = 10;
// Inbound diagnostic events kept (oldest dropped first), and the cut of their texts.
inline constexpr std::size_t kInboundDiagnosticsLimit = 80;
inline constexpr std::size_t kDiagnosticUserAgentMaxBytes = 160;
inline constexpr std::size_t kDiagnosticReasonMaxBytes = 240;
// Connections being classified (first bytes and handshake preview) at once, overall and
// from one IP. Each costs a thread and a 32 KiB buffer for at most the handshake time-out.
// Beyond the per-address bound a new connection is closed at once; at the overall bound it
// displaces the oldest classification of the address holding the most places, so slow
// handshakes from however many addresses cannot shut others out, and a lone client's
// connection is not the one to go while a flood's addresses hold several.
inline constexpr int kMaxDispatchInFlight = 64;
inline constexpr int kMaxDispatchInFlightPerIP = 4;
// HTTP connections handed to the upload handler at once, overall and from one IP. Each
// holds a thread for as long as the handler serves it; beyond the per-address bound a new
// request is closed at once. The upload handler keeps bounds of its own, well below these,
// and decides who is served and who gives way; these only keep a handler without bounds
// from taking threads without end. The room above the handler's is for the connections it
// is refusing or has displaced and that are on their way out: under a flood there are many.
// At the overall bound a request from an address holding no place closes the oldest
// connection of the address holding the most (two or more): a crowd from many addresses,
// idling after its requests or reading its answers slowly, would otherwise keep every
// newcomer out, while a lone client's connection is never the one to go.
inline constexpr int kMaxHTTPHandOvers = 1024;
inline constexpr int kMaxHTTPHandOversPerIP = 32;
inline constexpr admissionTable::Limits kHTTPHandOverLimits{
    .total = kMaxHTTPHandOvers, .per_ip = kMaxHTTPHandOversPerIP, .displace = true};
// Leaf slots (hosted and in handshake) one IP may hold: two leaves behind one NAT are
// common, a hundred are an attack on the slots.
inline constexpr int kMaxLeafSlotsPerIP = 2;
// Prefix of the label under which a leaf's messages reach the core's callbacks.
inline constexpr std::string_view kLeafLabelPrefix = "leaf:";
// Reasons of the goodbyes (BYE) said to leaves closed on purpose; the codes are
// gnutella/bye.h's.
inline constexpr std::string_view kByeReasonLeafRoleOff = "No longer an ultrapeer";
inline constexpr std::string_view kByeReasonLeafQRPTimeout = "Route table not received in time";
inline constexpr std::string_view kByeReasonLeafInvalidQRP = "Invalid route table update";
inline constexpr std::string_view kByeReasonLeafUserClosed = "Closed by the user";
// The hops-flow value of a leaf that never sent one.
inline constexpr std::uint32_t kNoHopsFlow = 255;
// Route-table patch sequences one leaf may send, sustained (one a minute) and at once.
// A leaf sends its table when it joins and again when its library changes; each sequence
// costs up to a 1 MiB inflate and a pass over every slot. A sequence beyond the rate is
// ignored, and so is every later patch until the leaf's next RESET (an incremental patch
// on a table we did not take would build nonsense).
inline constexpr double kLeafQRPSequenceRate = 1.0 / 60;
inline constexpr double kLeafQRPSequenceBurst = 5;

// ---- Configuration ----

// A leaf's or the listener's view of one message, with the leaf label ("leaf:" and the
// leaf's address).
using LabelledMessageFunc = std::function<void(std::string_view label, const gnutella::Message&)>;
// A leaf's message and, when it is a query, its routing keys as every consumer of the message
// shares them (ask for them only of a query).
using LeafMessageFunc = std::function<void(std::string_view label, const gnutella::Message&,
                                           const gnutella::LazyQueryRouting& query)>;
using LabelledBatchFunc =
    std::function<void(std::string_view label, std::span<const gnutella::Message* const>)>;
using AddressFunc = std::function<void(std::string_view address)>;
// Serves HTTP upload requests on the connection, reading through `reader` (which still
// holds the bytes the dispatcher looked at, and whose source is the connection). Owns both
// and closes the connection when done.
using HTTPHandlerFunc = std::function<void(std::unique_ptr<net::Conn> conn,
                                           std::unique_ptr<net::BufferedReader> reader)>;
// The presence bitmap of the local shared library for `slots` slots.
using LocalQRPPresenceFunc = std::function<Result<Bytes>(int slots)>;

// Filled by the core. Every callback may be empty; an empty one is skipped.
struct Config {
  bool Enabled = false;               // the ultrapeer role is on (later only through SetEnabled)
  bool ListenForUploads = false;      // HTTP requests on the port go to HTTPHandler
  int ListenPort = 0;                 // 1..65535
  netmode::Mode NetworkMode;          // "ipv4", "ipv6" or "dual" (normalised again by New)
  std::string NodeID;                 // this node's node ID; normalised by New (may become "")
  int LeafSlots = 0;                  // 1..kMaxLeafSlots
  Duration QRPReadyTimeout{};         // 0 (or less) means kDefaultQRPReadyTimeout
  Duration HandshakeTimeout{};        // from accept to the end of a leaf's handshake
  Duration ReadIdleTimeout{};         // passed to each leaf's session
  Duration WriteTimeout{};            // passed to each leaf's session
  Duration KeepAliveInterval{};       // passed to each leaf's session
  std::uint32_t MaxPayloadBytes = 0;  // payload limit of each leaf's session
  // Every message received from a leaf, except queries dropped beyond the leaf's query
  // rate or kMaxRoutedQueryPayload.
  LeafMessageFunc OnMessage;
  LabelledMessageFunc OnSent;  // every message sent to a leaf (under its write lock)
  // As OnSent, but once per write with all the messages it committed, before OnSent is
  // called for each: a hook that only counts pays once per write, not per copy.
  LabelledBatchFunc OnSentBatch;
  AddressFunc OnLeafConnected;        // a leaf joined
  AddressFunc OnMarlixLeafConnected;  // a leaf whose user agent has the vendor code "MRLX"
  AddressFunc OnInboundConnection;    // every accepted connection (remote address text)
  HTTPHandlerFunc HTTPHandler;
  LocalQRPPresenceFunc LocalQRPPresence;
};

// Settings outside the core's configuration. Production uses the defaults; a non-positive
// duration means its default.
struct ServerOptions {
  // Times diagnostics, leaf connection times, the route table's expiries and the time a
  // new leaf has to complete its route table. nullptr means SystemClock(); must outlive
  // the server.
  const Clock* clock = nullptr;
  // Runs the hosted leaves' route-table watchdogs and the dynamic queries' pace; it should
  // follow `clock`. null means a timer of the server's own on `clock`. Shared: the server
  // keeps it.
  std::shared_ptr<Timer> timer = nullptr;
  // Required: registers every accepted connection and refuses banned addresses. Must
  // outlive the server.
  quarantine::Quarantine* quarantine = nullptr;
  // What the pool offers besides the Backbone given to New.
  BackboneExtras backbone_extras{};
  // Test-only (never set from a setting or the environment): listen on 127.0.0.1 / [::1]
  // instead of 0.0.0.0 / [::], so tests open nothing beyond loopback.
  bool listen_on_loopback = false;
  // Load measurements only (never from a setting or the environment): no link is held to a
  // query rate, so a benchmark can push one leaf's queries through at full speed.
  bool unlimited_query_rates = false;
  // Period of the route cleanup on the Run loop (kRouteCleanupPeriod).
  Duration route_cleanup_interval{};
  // Pace of the inter-ultrapeer route-table publisher and of dynamic leaf queries; the
  // defaults belong to publisher*.h and dynamic_query*.h.
  Duration qrp_publish_interval{};
  Duration dynamic_query_tick{};
  Duration dynamic_query_lifetime{};
};

// The pool's side (Backbone and its optional operations) is in backbone.h, the status
// record in snapshot.h.

// ---- Internal records, exposed for tests and sibling code ----

// One hosted leaf. Shared: the server's map, its runLeaf thread and every sender that copied
// the leaf list hold it, so the session outlives any send in progress.
struct leafPeer {
  std::string address;  // remote endpoint text; its key in the leaf table
  // Server::leafLabel(address), made once: the after-send hook passes it with every copy.
  std::string label;
  std::string ip;  // canonical remote IP: its leaf slots are counted per address
  // The connection; destroyed after the session (declared first). Close from any thread.
  std::unique_ptr<net::Conn> conn;
  // Set before the leaf is registered and never changed after, so readers need no lock.
  std::unique_ptr<gnutella::Session> session;
  std::string userAgent;
  Time connectedAt;

  // The table queries are matched against. Updates are gathered, inflated and applied to
  // qrpIncoming by the leaf's reader thread without any lock; a completed table is copied
  // here under qrpMu, so routing threads never wait for a decode. Changed only through
  // Server::publishLeafTable and releaseLeafTable, which keep the route index in step.
  Mutex qrpMu;
  gnutella::QRPTable qrp GUARDED_BY(qrpMu);

  // Its place in the server's route index (detail/leaf_route_index.h), guarded by the
  // index's lock: the log2 of its table's size and its column; -1 without a ready table.
  int routeBits = -1;
  int routeColumn = -1;

  // The leaf's reader thread only (and hostLeaf once the session ended).
  gnutella::QRPTable qrpIncoming;
  TokenBucket qrpRate{kLeafQRPSequenceRate, kLeafQRPSequenceBurst};
  bool qrpIgnoring = false;  // patches are ignored until the next RESET

  // Written value first, then the flag; read flag first (hopsFlowValue).
  std::atomic<std::uint32_t> hopsFlow{0};
  std::atomic<bool> hopsFlowSet{false};

  std::atomic<std::uint64_t> queryTX{0};
  std::atomic<std::uint64_t> queryFiltered{0};
  std::atomic<std::uint64_t> denseFiltered{0};

  // The leaf's own queries: touched by its session's reader thread only.
  TokenBucket queryRate{kLeafQueryRate, kLeafQueryBurst};

  Mutex pingMu;
  gnutella::MessageID pingID GUARDED_BY(pingMu){};
  std::optional<SteadyTime> pingSentAt GUARDED_BY(pingMu);  // none: no answer awaited
  std::atomic<std::int64_t> rttMillis{0};                   // 0 before the first measurement
  // Whether the leaf's first complete route table was logged (its reader thread only).
  bool qrpReadyLogged = false;

  // The query-pressure window of the dense-table pass (routing).
  Mutex pressureMu;
  std::optional<SteadyTime> pressureAt GUARDED_BY(pressureMu);  // none before the first
  std::uint32_t pressureN GUARDED_BY(pressureMu) = 0;

  // The session goes first: a sender on another thread may still be finishing a write to
  // it (and its after-send hook reads this leaf's counters).
  ~leafPeer() { session.reset(); }

  // hopsFlow when a value was received, else kNoHopsFlow.
  std::uint32_t hopsFlowValue() const;
  // Whether the route table is ready, under qrpMu.
  bool qrpReady();
};

// Adds `n` to a counter summed over a run of messages; a zero costs no atomic operation.
inline void addCount(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
  if (n > 0) counter.fetch_add(n, std::memory_order_relaxed);
}

// The server's counters (all start at 0 and are never reset). Names as in the status.
struct serverCounters {
  using C = std::atomic<std::uint64_t>;
  // Listener and dispatch.
  C incomingConnections{0}, inboundGnutellaAttempts{0}, inboundUltrapeerAttempts{0},
      inboundUltrapeerDeclined{0}, inboundUltrapeerAccepted{0}, inboundLeafAccepted{0},
      inboundUnknownRejected{0}, handshakeFailures{0};
  // Leaf hosting, routing, publisher.
  C qrpUpdates{0}, queriesRouted{0}, queryHitsRouted{0}, duplicateQueries{0},
      dynamicQueriesStarted{0}, dynamicQueriesStopped{0}, dynamicBackboneSends{0},
      lastHopQueriesFiltered{0}, interQRPRebuilds{0}, interQRPMessages{0}, leafQueriesSent{0},
      leafQueriesFiltered{0};
  C leafTXMessages{0}, leafTXPings{0}, leafTXPongs{0}, leafTXQRP{0}, leafTXQueries{0},
      leafTXQueryHits{0}, leafTXPush{0}, leafTXOther{0};
  C hopsFlowMessages{0}, hopsFlowFiltered{0}, denseQRPFiltered{0};
  C routingKeywordQueries{0}, routingURNQueries{0}, routingUnicodeQueries{0},
      routingWhatsNewQueries{0}, routingInvalidQueries{0};
  C leafKeywordPassed{0}, leafKeywordFiltered{0}, leafURNPassed{0}, leafURNFiltered{0};
  // Not in the status: connections closed at once because too many were being classified
  // (overall or from their address), classifications displaced by a newcomer, HTTP
  // requests refused at the hand-over bounds, HTTP connections closed for a newcomer at
  // the overall bound, leaves refused at the per-address bound, leaf handshakes displaced
  // by a newer leaf when every slot was taken; queries dropped beyond their link's rate or
  // for their size, dynamic queries not started for the cap or the shared byte budget, leaf
  // route-table patch sequences ignored beyond their rate.
  C dispatchRefused{0}, dispatchDisplaced{0}, httpRefused{0}, httpDisplaced{0}, leafRefusedPerIP{0},
      leafHandshakesDisplaced{0};
  C queriesRateLimited{0}, queriesOversized{0}, dynamicQueriesRefused{0}, qrpSequencesIgnored{0};
};

class Server;

// Makes the server. Checks, in this order, each a plain error: "backbone is empty",
// "quarantine is empty", "listen port must be between 1 and 65535", "leaf slots must be
// between 1 and 100", then QRPReadyTimeout <= 0 becomes 120 s, "ultrapeer durations must be
// positive", "max payload bytes must be positive", the network mode's Normalize error
// unchanged; NodeID becomes NormalizeMarlixNodeID of it. `backbone` must outlive the server.
Result<std::unique_ptr<Server>> New(Backbone* backbone, Logger logger, Config cfg,
                                    ServerOptions options = {});

class Server {
 public:
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;
  // Run must have returned.
  ~Server();

  // The listener. Returns when `ctx` ends (no error) or on a listener failure: "listen on
  // TCP <port> (<mode>): <failures>" when no listener opened, "accept inbound connection:
  // <cause>" for an accept error other than closure. With the role off and uploads off it
  // opens nothing and waits for `ctx`. Every task it started has ended when it returns
  // (dynamic leaf queries aside).
  Result<> Run(const Context& ctx);

  // The role flag.
  bool Enabled() const;
  // Switches the role live. On: requests an inter-ultrapeer publication. Off: clears the
  // pending publication, closes every leaf, forgets every route and dynamic query.
  void SetEnabled(bool on);

  // ---- Leaf hosting (leaves.cpp) ----

  // Sends to the leaf at `address` (trimmed; a "leaf:" prefix is removed). "leaf %s is
  // unavailable" when no such leaf is hosted; else the session's send error.
  Result<> SendToLeaf(std::string_view address, const gnutella::Message& m);
  // Sends to every leaf whose user agent has the vendor code "MRLX", by address ascending.
  // (0, none) with the role off. The error joins "<address>: <cause>" per failure.
  struct BroadcastResult {
    int sent = 0;
    std::optional<Error> error;
  };
  BroadcastResult BroadcastToMarlixLeaves(const gnutella::Message& m);
  // Closes the leaf at `address` (trimmed, no prefix removed): "leaf address is empty",
  // "leaf %s is not connected", or the close error.
  Result<> DisconnectLeaf(std::string_view address);

  // ---- Status (snapshot.cpp) ----

  ultrapeer::Snapshot Snapshot() const;                      // leaves and diagnostics
  ultrapeer::Snapshot Detail(bool with_diagnostics) const;   // leaves, diagnostics if asked
  ultrapeer::Snapshot Summary(bool with_diagnostics) const;  // no leaves

  // ---- Routing and publishing (routing*.cpp, publisher*.cpp) ----

  // Every message received on a backbone link (role off: nothing).
  void HandleBackboneMessage(std::string_view peer, const gnutella::Message& m);
  // The same with a query's routing keys as the other consumers of the message share them.
  void HandleBackboneMessage(std::string_view peer, const gnutella::Message& m,
                             const gnutella::LazyQueryRouting& query);
  // Requests an inter-ultrapeer route-table publication (role off: nothing).
  void NotifyLocalQRP();

  // ==== Internal: exposed for tests and sibling code ====

  // -- server.cpp --
  const Config& config() const { return cfg_; }
  Backbone& backbone() const { return *backbone_; }
  const Logger& logger() const { return logger_; }
  const ServerOptions& options() const { return options_; }
  const std::shared_ptr<Timer>& timer() const { return timer_; }
  Time now() const { return clock_->Now(); }
  SteadyTime steadyNow() const { return clock_->SteadyNow(); }
  serverCounters& counters() { return counters_; }
  // Connections being classified whose reading has begun (displaceable by a newcomer).
  int dispatchWaiting() const { return dispatch_admission_.HeldWaiting(); }

  // Leaf slots. A reservation holds a slot for a leaf in its handshake. One is made when
  // the leaves hosted and reserved for `ip` are below kMaxLeafSlotsPerIP (else
  // kAddressFull) and, when hosted leaves plus reservations have reached LeafSlots, by
  // displacing the oldest reservation whose handshake is still in progress (kFull when
  // there is none). `cancel` ends the handshake of the new reservation when a later one
  // displaces it; a displaced reservation's cancel comes back in `displaced`, to be called
  // by the caller.
  enum class LeafSlot { kReserved, kFull, kAddressFull };
  struct LeafReservation {
    LeafSlot slot = LeafSlot::kFull;
    std::uint64_t ticket = 0;  // set when kReserved; never 0
    std::optional<CancelFunc> displaced;
  };
  LeafReservation reserveLeafSlot(const std::string& ip, CancelFunc cancel = {});
  // A handshake that succeeded can no longer be displaced: false when it was already.
  bool completeLeafHandshake(std::uint64_t ticket);
  // Gives a reservation back; a displaced or unknown one does nothing.
  void releasePending(std::uint64_t ticket);
  // RedirectAddresses of the backbone when offered, else ProvenAddresses.
  std::vector<std::string> redirectUltrapeers(int n);
  // PublicEndpointForFamily of the remote address's family when offered, else
  // PublicEndpoint.
  std::optional<net::Endpoint> publicEndpointForConnection(const net::Conn& conn);
  // Appends an event (dropping the oldest beyond kInboundDiagnosticsLimit).
  // `address` is the remote endpoint text ("" without one).
  void recordInboundDiagnostic(std::string_view address, std::string_view role,
                               std::string_view user_agent, std::string_view outcome,
                               std::string_view reason);
  // The remote endpoint text of a connection.
  static std::string remoteAddressText(const net::Conn& conn);
  // A copy of the diagnostics, oldest first.
  std::vector<InboundDiagnosticEvent> inboundDiagnostics() const;

  // -- listener.cpp --
  // Opens the listeners of the network mode (ListenPort; loopback hosts when the option
  // says so). In "dual" one family may fail.
  Result<std::vector<std::unique_ptr<net::TcpListener>>> openListeners();
  // Takes an accepted connection: counts it, admits it to classification and starts its
  // thread, or closes it. Run's dispatcher calls it for every accepted connection, in turn.
  void takeAccepted(const Context& ctx, std::unique_ptr<net::Conn> conn);
  // Classifies one accepted connection and hands it on; runs on the connection's own
  // thread. `classify_ctx` (a child of `ctx`) ends the classification when it is
  // displaced; the hand-overs run under `ctx`. `ip` is the remote address's canonical text,
  // the key of every per-address bound. `release_in_flight` is called once, when
  // classification ends (before a long hand-over). From `accepted_at`, the first bytes
  // must come within kDispatchFirstBytesTimeout, and the handshake preview and a leaf's
  // handshake must end within HandshakeTimeout, together (both bounded by the latter).
  void dispatchConnection(const Context& ctx, const Context& classify_ctx, const std::string& ip,
                          std::unique_ptr<net::Conn> conn, std::function<void()> release_in_flight,
                          SteadyTime accepted_at);
  // Serves an HTTP request through Config::HTTPHandler within the hand-over bounds.
  void handOverHTTP(std::unique_ptr<net::Conn> conn, std::unique_ptr<net::BufferedReader> reader,
                    const std::string& ip);
  // The local endpoints of the open listeners.
  std::vector<net::Endpoint> listenEndpoints() const;
  // Closes every open listener: the accept tasks end and Run returns without error (as it
  // does on its way out).
  void closeListeners();

  // -- leaves.cpp --
  // Runs one leaf whose slot was reserved (reservation `ticket`, for `ip`): handshake,
  // session, departure. `handshake_ctx` (a child of `ctx`) ends the handshake when a
  // newcomer displaces it; the handshake ends by `handshake_deadline` at the latest.
  // Returns when the leaf is gone; closes the connection on every way out.
  void runLeaf(const Context& ctx, const Context& handshake_ctx, std::uint64_t ticket,
               const std::string& ip, std::unique_ptr<net::Conn> conn,
               std::unique_ptr<net::BufferedReader> reader, SteadyTime handshake_deadline);
  // runLeaf's handshake on `conn`: ended early by `handshake_ctx`, by `handshake_deadline`
  // at the latest; once it succeeds, the reservation `ticket` is the leaf's.
  gnutella::HandshakeOutcome<gnutella::IncomingHandshakeResult> leafHandshake(
      const Context& handshake_ctx, std::uint64_t ticket, net::Conn& conn,
      std::unique_ptr<net::BufferedReader> reader, SteadyTime handshake_deadline);
  // Registers a leaf under its address (and its host in the seen set); with a reservation
  // ticket (not 0), in place of that reservation, at one moment.
  void registerLeaf(const std::shared_ptr<leafPeer>& leaf, std::uint64_t reservation = 0);
  // The session's handler for the leaf's messages.
  void handleLeafMessage(leafPeer& leaf, const gnutella::Message& m);
  // A route-table update of the leaf (its reader thread).
  void handleLeafQRP(leafPeer& leaf, const gnutella::Message& m);
  // After-send hook of one write: counts by type (once per write), calls OnSentBatch once
  // and OnSent for each message.
  void recordLeafOutbound(leafPeer& leaf, std::span<const gnutella::Message* const> sent);
  // Closes the leaf's connection unless its table is ready: QRPReadyTimeout after the leaf
  // joined, on the timer.
  void enforceLeafQRPReady(leafPeer& leaf);
  // Closes every hosted leaf's link, saying goodbye to the leaves that read BYE.
  void closeLeaves(std::uint16_t code = gnutella::kByeCodeShutdown,
                   std::string_view reason = gnutella::kByeReasonShutdown);
  // Closes one leaf's link on purpose, saying goodbye when it reads BYE.
  static void closeLeaf(leafPeer& leaf, std::uint16_t code, std::string_view reason);
  std::shared_ptr<leafPeer> leafByAddress(std::string_view address) const;
  // Every hosted leaf, copied from the table's list.
  std::vector<std::shared_ptr<leafPeer>> leafList() const;
  using HostedLeaves = std::shared_ptr<const std::vector<std::shared_ptr<leafPeer>>>;
  // Every hosted leaf as a list shared until the leaves change: what routing walks for each
  // query without copying the list (never null).
  HostedLeaves hostedLeaves() const;
  // Leaves whose route table is ready.
  int readyLeafCount() const;
  // Makes `table` the leaf's route table (under its qrpMu) and the route index's for it;
  // true when the table is ready.
  bool publishLeafTable(leafPeer& leaf, const gnutella::QRPTable& table);
  // Hands the leaf's route table back to the pools: it matches no query from here on.
  void releaseLeafTable(leafPeer& leaf);
  // The hosted leaves' tables as routing matches them.
  detail::LeafRouteIndex& leafRoutes() const { return *leaf_routes_; }
  // The leaf's label for the core's callbacks: "leaf:" and its address.
  static std::string leafLabel(std::string_view address);

  // -- snapshot.cpp --
  ultrapeer::Snapshot snapshot(bool with_leaves, bool with_diagnostics) const;

  // -- routing*.cpp (Part of query and hit routing) --
  // From a leaf's reader thread (in its session's handling pass), the delivery to the
  // other leaves waits for the end of the pass (deliverHeldLeafQueries).
  // `query` holds the routing keys of `m`'s payload; without it they are parsed here.
  void routeQuery(RouteKind kind, std::string_view source, const gnutella::Message& m,
                  const gnutella::LazyQueryRouting& query);
  void routeQuery(RouteKind kind, std::string_view source, const gnutella::Message& m) {
    routeQuery(kind, source, m, gnutella::LazyQueryRouting(m.Payload));
  }
  // Gives the other leaves the leaf queries this thread's pass holds back, now: before
  // anything else the thread handles may send to a leaf.
  void deliverHeldLeafQueries();
  // Registers and schedules the dynamic query of a leaf's query (TTL 2 or more, some
  // proven ultrapeer).
  void startDynamicLeafQuery(const gnutella::Message& m, const gnutella::QueryRouting& routing);
  dynamicLeafQueries& dynamicQueries() { return dynamic_queries_; }
  void routeHit(const gnutella::Message& m);
  // Takes one query of the backbone link `peer` from its rate; false: dropped (counted).
  bool admitBackboneQuery(std::string_view peer);
  // Sweeps expired routes and forgets the rates of quiet backbone links.
  void cleanupRoutes();
  RouteTable& routes() { return routes_; }

  // -- publisher*.cpp --
  // NotifyLocalQRP's body.
  void requestInterUPQRPPublish();
  // The publisher task; returns when `ctx` ends.
  void runInterUPQRPPublisher(const Context& ctx);
  // One attempt of the publisher (the tick forces it); true when it published.
  bool attemptInterUPQRPPublish(PublisherSchedule& schedule, bool forced);
  Result<> publishInterUPQRP();
  // A publication was requested and has not succeeded yet.
  bool interUPQRPPending() const { return qrpDirty.load(); }

 private:
  friend Result<std::unique_ptr<Server>> New(Backbone*, Logger, Config, ServerOptions);
  Server(Backbone* backbone, Logger logger, Config cfg, ServerOptions options);

  // Run's body after the listeners are open; the caller cleans up.
  using AcceptedConn = Result<std::unique_ptr<net::Conn>>;
  Result<> serve(const Context& ctx, const std::vector<net::TcpListener*>& listeners,
                 BoundedQueue<AcceptedConn>& accepted);
  // The accept loop of one listener: accepted connections (tracked by the quarantine) or
  // the error that ended it go into `accepted`.
  void acceptLoop(const Context& ctx, net::TcpListener& listener,
                  BoundedQueue<AcceptedConn>& accepted);
  // Steps of the dispatcher after the preview.
  void refuseUltrapeer(std::unique_ptr<net::Conn> conn, std::string_view user_agent);
  void refuseLeaf(std::unique_ptr<net::Conn> conn, std::string_view user_agent,
                  std::string_view reason);
  // With the role off: the 503 of a leaf, naming the pool's ultrapeers; closes `conn`.
  void refuseAsLeaf(std::unique_ptr<net::Conn> conn, std::string_view user_agent,
                    bool remote_ultrapeer);
  void runBackboneHandOver(const Context& ctx, InboundUltrapeerAcceptor& acceptor,
                           std::unique_ptr<net::Conn> conn,
                           std::unique_ptr<net::BufferedReader> reader,
                           std::string preview_user_agent);
  // The leaf's life from its session on: advertise Hops-Flow, register it, start its
  // route-table watchdog, run the session, then unregister it, release its tables and
  // republish the inter-ultrapeer route table.
  // It takes the place of reservation `reservation`.
  void hostLeaf(const Context& ctx, const std::shared_ptr<leafPeer>& leaf,
                std::uint64_t reservation, bool incoming_deflate, bool outgoing_deflate);

  const Config cfg_;
  Backbone* const backbone_;
  const Logger logger_;
  const ServerOptions options_;
  const Clock* const clock_;
  quarantine::Quarantine& quarantine_;

  // Changes of the role are made one at a time under enabled_mu_; the flag itself is read
  // without it: every routed query reads it.
  Mutex enabled_mu_;
  std::atomic<bool> enabled_;

  // The parts that hold the listener's and the leaf hosting's shared state (lock order
  // above). The leaf-slot part refers to the table, so it is declared after it and goes
  // first.
  const std::unique_ptr<detail::ListenerSet> listeners_;
  const std::unique_ptr<detail::LeafTable> leaf_table_;
  const std::unique_ptr<detail::LeafSlots> leaf_slots_;
  const std::unique_ptr<detail::InboundLog> inbound_log_;
  const std::unique_ptr<detail::LeafRouteIndex> leaf_routes_;

  // Connections being classified, and HTTP connections with the upload handler.
  admissionTable dispatch_admission_{
      {.total = kMaxDispatchInFlight, .per_ip = kMaxDispatchInFlightPerIP, .displace = true}};
  admissionTable http_admission_{kHTTPHandOverLimits};

  // Routes and running dynamic queries (the route lock lives inside).
  RouteTable routes_;

  // The query rate of each backbone link, by its address.
  Mutex backbone_rate_mu_;
  std::unordered_map<std::string, TokenBucket> backbone_rates_ GUARDED_BY(backbone_rate_mu_);

  // Publication requests: the dirty flag carries a request, the token wakes the publisher.
  BoundedQueue<bool> qrpNotify{1};
  std::atomic<bool> qrpDirty{false};

  serverCounters counters_;

  // Threads of Run (dispatch, uploads, hand-overs, leaves, the publisher); Run waits for
  // them before it returns.
  TaskGroup tasks_;

  // The leaves' watchdogs and the dynamic queries' steps wait here, not on threads of their
  // own: ServerOptions::timer, or one of the server's own on clock_. Each leaf cancels its
  // watchdog before its thread ends; the dynamic queries cancel theirs as they go.
  const std::shared_ptr<Timer> timer_;

  // Every dynamic leaf query, paced by one entry on timer_. Last: destroyed (its entries
  // cancelled) before the members it calls into, timer_ among them.
  dynamicLeafQueries dynamic_queries_{*this};
};

}  // namespace marlix::ultrapeer
