// The node's memory of the network census: the record of the current or last crawl, a short
// history of its own finished crawls, the consensus agreed with other ultrapeers of this
// client and the counts and topologies that those ultrapeers sent while this node was a
// leaf. From these it answers how many nodes the network has and how they split into
// ultrapeers and leaves; the answer depends on the role of the asker: an ultrapeer prefers
// the exchange consensus and its own crawls, a leaf what its ultrapeers report.
//
// The core keeps one state for the life of the process; nothing is persisted.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "census/crawler.h"
#include "census/exchange.h"
#include "census/records.h"
#include "gnutella/census_messages.h"

namespace marlix::census {

// A crawl that ended "complete" or "partial" having seen at least one node: the only kind
// the census remembers and publishes.
bool FinishedWithNodes(const CrawlCounts& c);

// At least 8 hosts responded and twice the non-200 answers are at least that number: the
// network refused most of the crawl, so its counts are unusable everywhere in the census.
bool NetworkCensusHeavilyThrottled(const NetworkCensusSnapshot& s);

// The crawler ping sample as the peer pool reports it.
struct CrawlerPingSample {
  std::int64_t PingsSent = 0;
  std::int64_t PongReports = 0;
  std::uint64_t Files = 0;
  std::uint64_t SharedKiB = 0;
  std::int64_t IPv4Reports = 0;
  std::int64_t IPv6Reports = 0;
  std::optional<Error> Err;  // the sample may be partial when set
};

// What a census needs of the peer pool; the core binds the pool to it.
class CensusPeerPool {
 public:
  // At most `limit` addresses of proven ultrapeer sessions, ascending as text.
  virtual std::vector<std::string> ProvenAddresses(int limit) = 0;
  // Pings the proven sessions and collects the answering pongs for `wait`.
  virtual CrawlerPingSample RunCrawlerPing(const Context& ctx, Duration wait) = 0;

 protected:
  ~CensusPeerPool() = default;
};

// Runs one crawl (Crawl in production; tests script the results).
using CrawlFunc =
    std::function<CrawlResult(const Context& ctx, const Config& cfg,
                              std::span<const std::string> seeds, const ProgressFunc& progress)>;

// Start accepts a new crawl only this long after the last one it accepted.
inline constexpr Duration kCensusCooldown = std::chrono::minutes(5);
// The seeds of a crawl: proven sessions.
inline constexpr int kCensusMaxSeeds = 64;
// Local crawls remembered for the estimates.
inline constexpr std::size_t kMaxLocalSnapshots = 16;
// Remote estimates above this many nodes are not believed.
inline constexpr std::int64_t kMaxRemoteCensusNodes = 100'000'000;
// The crawler ping sample before each crawl: its deadline and how long it collects pongs.
inline constexpr Duration kCrawlerPingDeadline = std::chrono::seconds(4);
inline constexpr Duration kCrawlerPingWait = std::chrono::milliseconds(2500);

// Every operation that takes a time `now` uses the clock's wall time for the zero time.
// Thread-safety: every method is safe from any thread. No other lock is taken under mu_:
// the peer pool is asked before it is taken, and the crawl's cancel function is called
// outside it. The round of the exchange is never locked together with mu_.
// Lifetime: the crawl runs on a thread the state owns; destroying the state cancels the
// crawl and waits for its thread, which keeps the peer pool it was given alive itself.
class NetworkCensusState {
 public:
  // `crawl` is Crawl when empty.
  explicit NetworkCensusState(Config cfg, const Clock& clock = SystemClock(), CrawlFunc crawl = {});
  NetworkCensusState(const NetworkCensusState&) = delete;
  NetworkCensusState& operator=(const NetworkCensusState&) = delete;
  ~NetworkCensusState();

  // Starts one crawl from the pool's proven sessions on a thread of its own. Errors:
  // "peer network is unavailable", "network census is already running", "network census
  // can run again in about <duration>" (within 5 minutes of the last accepted start),
  // "connect to at least one proven ultrapeer before running a network census". Nothing
  // changes when it fails.
  Result<> Start(const Context& ctx, std::shared_ptr<CensusPeerPool> pool);
  // Cancels the running crawl, if any; it then ends "cancelled".
  void Cancel();

  // The current record, with CooldownSeconds filled in.
  NetworkCensusSnapshot Snapshot() const;
  // The best local crawl usable at `now`: the most nodes, of equal nodes the later one.
  std::optional<NetworkCensusSnapshot> StableSnapshot(Time now) const;

  // Stores a consensus of the exchange as the "marlix-exchange" estimate and topology,
  // observed at `now` (so they last 15 minutes after each round). Refused unless its
  // counts add up (nodes = ultrapeers + leaves, ultrapeers and contributors above 0) and
  // its observation time is fresh.
  bool SetExchangeConsensus(const CensusExchangeConsensusResult& result, Time now);
  // Stores what the ultrapeer at `peer` reported. Refused: an empty address, 0 or more than
  // 100,000,000 nodes (ultrapeers 0, or ultrapeers and leaves above that), a time that is
  // not fresh, or a report older than the one stored for the peer.
  bool ObserveRemoteEstimate(std::string_view peer, const gnutella::MarlixCensusEstimate& e,
                             Time now);
  bool ObserveRemoteTopology(std::string_view peer, const gnutella::MarlixCensusTopology& t,
                             Time now);

  // How many nodes the network has. With `prefer_local` (an ultrapeer asking): a fresh
  // exchange consensus, else the best local crawl, else the reports; without it the
  // median of the reports ("marlix-ultrapeer"), else the best local crawl. Deletes stale
  // reports and a stale consensus on the way.
  NetworkEndpointEstimate EndpointEstimate(Time now, bool prefer_local);
  // The split: with `prefer_local` a fresh consensus, else the best local crawl that saw an
  // ultrapeer, else the latest report; without it only the latest report (no local
  // fallback).
  NetworkTopologyEstimate TopologyEstimate(Time now, bool prefer_local);

 private:
  struct remoteEstimate {
    std::int64_t nodes = 0;
    Time observed_at;
    Time received_at;
  };
  struct remoteTopology {
    std::int64_t ultrapeers = 0;
    std::int64_t leaves = 0;
    Time observed_at;
    Time received_at;
  };

  // A crawl's reports count only while it is the last one started (`crawl` == crawl_id_):
  // the thread of an ended crawl may still be finishing when the next one starts.
  void run(std::uint64_t crawl, const Context& ctx, const std::shared_ptr<CensusPeerPool>& pool,
           const std::vector<std::string>& seeds);
  void mergeTopology(std::uint64_t crawl, const CrawlResult& result);
  void rememberLocalSnapshotLocked(NetworkCensusSnapshot s) REQUIRES(mu_);
  std::optional<NetworkCensusSnapshot> bestFreshLocalSnapshotLocked(Time now) const
      REQUIRES_SHARED(mu_);
  // A fresh exchange record at `now`, or nothing (both records cleared when stale).
  bool exchangeFreshLocked(Time now) REQUIRES(mu_);
  void pruneRemoteLocked(Time now) REQUIRES(mu_);
  Time now(Time t) const;

  const Config cfg_;
  const Clock& clock_;
  const CrawlFunc crawl_;

  mutable SharedMutex mu_;
  NetworkCensusSnapshot snapshot_ GUARDED_BY(mu_);
  std::vector<NetworkCensusSnapshot> local_snapshots_ GUARDED_BY(mu_);
  Time last_started_ GUARDED_BY(mu_);
  NetworkEndpointEstimate exchange_estimate_ GUARDED_BY(mu_);
  NetworkTopologyEstimate exchange_topology_ GUARDED_BY(mu_);
  std::map<std::string, remoteEstimate, std::less<>> remote_ GUARDED_BY(mu_);
  std::map<std::string, remoteTopology, std::less<>> topology_ GUARDED_BY(mu_);
  std::optional<CancelFunc> cancel_ GUARDED_BY(mu_);  // set while crawling
  std::uint64_t crawl_id_ GUARDED_BY(mu_) = 0;

  // Last: destroyed first, after the destructor has cancelled the crawl.
  TaskGroup crawls_;
};

}  // namespace marlix::census
