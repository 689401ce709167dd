// The GUESS client: searches ultrapeers one at a time over UDP. For each host it gets a
// query key (from its cache or by a query-key ping), sends the keyed query and receives the
// host's acknowledgement and query hits on the same sockets.
//
// One Client per process. The core runs Run as the worker "guess-udp"; searches call
// Search, which waits until Run has opened the sockets. Nothing is written to disk: cached
// keys, recent-query times and learned endpoints live as long as the Client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "gnutella/message.h"
#include "guess/config.h"
#include "guess/host_source.h"
#include "net/endpoint.h"
#include "net/resolver.h"
#include "net/udp_socket.h"

namespace marlix::guess {

// Distinct endpoints learned from pongs that the client remembers for its count. Past this
// the count stops growing; the endpoints still go to the host source, which keeps its own
// bound.
inline constexpr std::size_t kMaxDiscoveredHosts = 4096;
// A UDP datagram never exceeds 65535 bytes, so this buffer holds any of them whole.
inline constexpr std::size_t kReceiveBufferBytes = 65536;
// A send that cannot get into the socket's buffer within this time fails.
inline constexpr std::chrono::seconds kSendTimeout{5};

// Receives the QUERY HITs of a running search: the sender's endpoint text and the message.
// Runs on a socket reader thread and must not block.
using HitCallback = std::function<void(std::string_view peer, const gnutella::Message& m)>;

// The end of one search: its counts, filled also when an error is present, and the error
// that ended it (the context's, or an early failure).
struct SearchResult {
  Stats stats;
  std::optional<Error> error;
};

// Collaborators outside the core's configuration; tests substitute them.
struct ClientOptions {
  const Clock* clock = nullptr;       // key and recent-query ages; nullptr: SystemClock()
  net::Resolver* resolver = nullptr;  // host names of candidates; nullptr: SystemResolver()
};

// Thread-safety: every public method is safe from any thread; any number of searches run at
// once, each on its caller's thread. Run serves one at a time ("GUESS client can only run
// once" while another serves). Destroy the client only after Run and every Search returned.
// Locks: conn_mu_ guards the socket fields only; mu_ guards the maps and the learned set;
// an activeQuery's mu guards its counts; ready_mu_ the ready flag. mu_ is taken before an
// activeQuery's mu; no lock is held across network I/O, the host source or a callback,
// except that an activeQuery's gate is held shared while its hit callback runs.
class Client {
 public:
  // Errors: "GUESS host source is empty", "GUESS concurrency must not exceed 16", or the
  // network mode's error. `source` must outlive the client.
  static Result<std::unique_ptr<Client>> New(HostSource* source, Logger logger, Config cfg,
                                             ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Opens the UDP sockets of the network mode (0.0.0.0 and/or [::], system-chosen ports)
  // and serves them until `ctx` ends (then no error). Errors: "open GUESS UDP socket(s):
  // udp4: ...; udp6: ...", "GUESS client can only run once", "read GUESS UDP: <cause>" (in
  // "dual" mode a failing family is logged and the other serves on).
  Result<> Run(const Context& ctx);

  // The lifetime counters.
  Stats Snapshot() const;

  // One search for `query` under the message ID `id`: waves of hosts from the host source,
  // each sent the keyed query (with the flags word `query_flags`, gnutella::QueryFlags),
  // while acknowledgements and hits keep arriving until `ctx`
  // ends. Returns only then (with the context's error), or earlier when it fails before its
  // first wave ("GUESS query message ID is zero", "GUESS UDP client is not running", "GUESS
  // query message ID collision"). Every QUERY HIT with `id` goes to `on_hit` (may be empty);
  // none does once Search has returned.
  SearchResult Search(const Context& ctx, std::string_view query, const gnutella::MessageID& id,
                      std::uint16_t query_flags, HitCallback on_hit);

  // ---- Internal steps, exposed for tests and sibling code ----

  const Config& config() const { return cfg_; }

  // Waits until Run has installed its sockets or `ctx` ends (its error); fails with "GUESS
  // UDP client is not running" when Run has ended since.
  Result<> waitReady(const Context& ctx);

  struct keyResult {
    Bytes key;
    bool cacheHit = false;   // the key came from the cache
    bool requested = false;  // a query-key ping was (to be) sent: counts even when it failed
    std::optional<Error> error;
  };
  // The key of `endpoint` (canonical text): a cached one younger than QueryKeyTTL, else one
  // asked by a query-key ping. Errors: "Query Key request timed out", "Query Key response
  // did not contain QK", the context's, or a resolution or send error.
  keyResult queryKey(const Context& ctx, std::string_view endpoint);

  // Resolves `endpoint` in the family the network mode dials it on and sends `m` from the
  // socket of that family ("GUESS udp4 socket is not available" when it is not open).
  Result<> sendMessage(const Context& ctx, std::string_view endpoint, const gnutella::Message& m);

  std::uint8_t scpFlags() const;

  // The next wave for `query`: up to min(room, WaveSize) candidates not in `queried`, only
  // fresh ones (not sent this text within QueryCooldown) when there are any, else recent
  // ones; in the host source's order.
  std::vector<std::string> nextWave(std::string_view query,
                                    const std::unordered_set<std::string>& queried, int room);
  // Records that the keyed query for `query` went to `endpoint` now.
  void markQueried(std::string_view query, std::string_view endpoint);

  // Where the sockets of the running Run are bound (empty when not running).
  std::vector<net::Endpoint> localEndpoints() const;

 private:
  // One socket with the lock that lets only one thread send on it at a time.
  struct udpConn {
    std::unique_ptr<net::UdpSocket> socket;
    Mutex send_mu;
  };

  struct keyResponse {
    Bytes key;
    std::vector<std::string> discovered;
  };

  // A query-key ping waiting for its pong.
  struct pendingRequest {
    BoundedQueue<keyResponse> queue{1};
    std::optional<net::Endpoint> target;  // where the ping went; guarded by the client's mu_
  };

  // One running search.
  struct activeQuery {
    activeQuery(std::uint16_t flags, HitCallback cb) : flags(flags), callback(std::move(cb)) {}
    void addAcknowledgement(std::int64_t endpoints);
    std::pair<std::int64_t, std::int64_t> snapshot() const;  // acks, discovered
    // Runs the callback unless the search has ended; Search waits for running calls to end.
    bool deliver(std::string_view peer, const gnutella::Message& m);
    void close();

    const std::uint16_t flags;  // the flags word of the keyed queries
    const HitCallback callback;
    mutable Mutex mu;
    std::int64_t acks GUARDED_BY(mu) = 0;
    std::int64_t discovered GUARDED_BY(mu) = 0;
    SharedMutex gate;
    bool closed GUARDED_BY(gate) = false;
    std::unordered_set<net::Endpoint> sent;  // resolved addresses queried; client's mu_
  };

  // Outcome of one host of a wave.
  struct result {
    bool queried = false;
    bool requestedKey = false;
    bool cacheHit = false;
  };

  struct cachedKey {
    Bytes key;
    Time received;
  };

  struct sendTarget {
    net::Endpoint to;
    std::string network;  // "udp4", "udp6" or "udp"
  };

  Client(HostSource* source, Logger logger, Config cfg, ClientOptions options);

  void readLoop(const Context& ctx, udpConn& conn, BoundedQueue<Error>& errors);
  void handleDatagram(const net::Endpoint& from, const gnutella::Message& m);
  void handlePong(const net::Endpoint& from, const std::string& label, const gnutella::Message& m);
  void stopServing(const std::shared_ptr<udpConn>& c4, const std::shared_ptr<udpConn>& c6);

  Result<sendTarget> resolveTarget(const Context& ctx, std::string_view endpoint);
  Result<> sendTo(const sendTarget& target, const gnutella::Message& m);

  result queryHost(const Context& ctx, std::string_view query, const std::string& endpoint,
                   const gnutella::MessageID& id, activeQuery& aq);
  std::vector<result> queryWave(const Context& ctx, std::string_view query,
                                const std::vector<std::string>& wave, const gnutella::MessageID& id,
                                activeQuery& aq);
  // REQUIRES: mu_ held.
  void pruneRecentLocked(Time now) REQUIRES(mu_);
  bool recentlyQueriedLocked(const std::string& key, Time now) const REQUIRES(mu_);

  const Config cfg_;
  HostSource* const source_;
  const Logger logger_;
  const Clock& clock_;
  net::Resolver& resolver_;

  mutable SharedMutex conn_mu_;
  std::shared_ptr<udpConn> conn4_ GUARDED_BY(conn_mu_);
  std::shared_ptr<udpConn> conn6_ GUARDED_BY(conn_mu_);

  Mutex ready_mu_;
  std::condition_variable_any ready_cv_;
  bool ready_ GUARDED_BY(ready_mu_) = false;  // raised once, on the first Run

  mutable Mutex mu_;
  std::unordered_map<std::string, cachedKey> queryKeys_ GUARDED_BY(mu_);
  std::unordered_map<gnutella::MessageID, std::shared_ptr<pendingRequest>,
                     gnutella::SeededMessageIDHash>
      pending_ GUARDED_BY(mu_);
  std::unordered_map<gnutella::MessageID, std::shared_ptr<activeQuery>,
                     gnutella::SeededMessageIDHash>
      active_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Time> recent_ GUARDED_BY(mu_);
  std::unordered_set<std::string> discovered_ GUARDED_BY(mu_);

  std::atomic<std::uint64_t> totalHostsAttempted_{0};
  std::atomic<std::uint64_t> totalQueriesSent_{0};
  std::atomic<std::uint64_t> totalQueryKeysRequested_{0};
  std::atomic<std::uint64_t> totalQueryKeyCacheHits_{0};
  std::atomic<std::uint64_t> totalQueryKeysReceived_{0};
  std::atomic<std::uint64_t> totalAcknowledgements_{0};
  std::atomic<std::uint64_t> totalQueryHits_{0};
  std::atomic<std::uint64_t> totalDatagramsIn_{0};
  std::atomic<std::uint64_t> totalDatagramsOut_{0};
  std::atomic<std::uint64_t> totalBytesIn_{0};
  std::atomic<std::uint64_t> totalBytesOut_{0};
};

// The key under which `recent` remembers that `query` went to `endpoint`: the text trimmed
// and lower-cased, a zero byte, the endpoint text. Exposed for tests.
std::string recentKey(std::string_view query, std::string_view endpoint);

}  // namespace marlix::guess
