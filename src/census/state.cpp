/*
 * Runs one crawl at a time on a background thread and turns what it and other peers found into
 * estimates of the network. Start claims the record and launches the run, which takes a ping
 * sample, crawls, and merges each progress report and the final result. Finished crawls are
 * remembered separately from the record, so estimates survive the start of the next crawl.
 * Everything shared is guarded by one lock, and each crawl has a number, so a late report of an
 * older crawl cannot overwrite a newer one. Estimates are worked out when asked for, and stale
 * data is dropped at that moment.
 */
#include "census/state.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "base/timefmt.h"
#include "census/freshness.h"

namespace marlix::census {
namespace {

using namespace std::chrono_literals;

// Hosts that must have answered before a crawl can count as throttled: a few refusals of
// a small crawl say nothing about the network.
constexpr std::int64_t kThrottleMinResponders = 8;

// Usable for the local estimate at `now`.
bool validLocalCensusSnapshot(const NetworkCensusSnapshot& s, Time now) {
  return FinishedWithNodes(s) && !NetworkCensusHeavilyThrottled(s) &&
         IsCensusFresh(s.CompletedAt, now);
}

// A stored report is dropped once its observation is stale or it has been held 15 minutes.
template <typename Report>
bool staleReport(const Report& r, Time now) {
  // Both ages count because a peer's clock may run ahead. A report stamped 12:02 but received at
  // 12:00 would stay fresh until 12:17 by its own time; the receipt time ends it after 12:15.
  return !IsCensusFresh(r.observed_at, now) || now - r.received_at > kCensusFreshFor;
}

// Stores a peer's report unless the one held for it was observed later (an equal time
// replaces it).
template <typename Reports, typename Report>
bool storeReport(Reports& reports, std::string_view peer, Report report) {
  // With 12:05 held, a report of 12:03 is refused, so messages arriving out of order cannot bring
  // back older figures. Another one of 12:05 is stored and renews the receipt time.
  auto it = reports.find(peer);
  if (it != reports.end() && it->second.observed_at > report.observed_at) return false;
  reports.insert_or_assign(std::string(peer), std::move(report));
  return true;
}

}  // namespace

bool FinishedWithNodes(const CrawlCounts& c) {
  // A cancelled crawl does not count, however many nodes it had found.
  return (c.Status == kStatusComplete || c.Status == kStatusPartial) && c.NodesObserved > 0;
}

// Doubling the refusals tests for half without division: 5 of 10 is throttled, 4 of 9 is not, as 8
// is below 9. With 7 answers even 7 refusals do not count.
bool NetworkCensusHeavilyThrottled(const NetworkCensusSnapshot& s) {
  return s.HostsResponded >= kThrottleMinResponders &&
         2 * s.ProbeNon200Responses >= s.HostsResponded;
}

// Numbers and flags are written even when zero or false; only empty texts are left out.
void WriteNetworkCensusSnapshot(JsonWriter& w, const NetworkCensusSnapshot& s) {
  w.BeginObject();
  w.Key("status").String(s.Status);
  w.Key("started_at").Time(s.StartedAt);
  w.Key("completed_at").Time(s.CompletedAt);
  w.Key("seeds").Int(s.Seeds);
  w.Key("probes_attempted").Int(s.ProbesAttempted);
  w.Key("hosts_responded").Int(s.HostsResponded);
  w.Key("crawler_responses").Int(s.CrawlerResponses);
  w.Key("ultrapeers_observed").Int(s.UltrapeersObserved);
  w.Key("leaves_observed").Int(s.LeavesObserved);
  w.Key("nodes_observed").Int(s.NodesObserved);
  w.Key("ipv4_observed").Int(s.IPv4Observed);
  w.Key("ipv6_observed").Int(s.IPv6Observed);
  w.Key("probe_dial_failures").Int(s.ProbeDialFailures);
  w.Key("probe_io_failures").Int(s.ProbeIOFailures);
  w.Key("probe_protocol_failures").Int(s.ProbeProtocolFailures);
  w.Key("probe_non_200_responses").Int(s.ProbeNon200Responses);
  w.Key("probe_missing_crawler_headers").Int(s.ProbeMissingCrawlerHeaders);
  if (!s.ProbeNon200StatusSummary.empty()) {
    w.Key("probe_non_200_status_summary").String(s.ProbeNon200StatusSummary);
  }
  w.Key("probe_593_responses").Int(s.Probe593Responses);
  w.Key("probe_593_with_headers").Int(s.Probe593WithHeaders);
  w.Key("probe_593_peers_headers").Int(s.Probe593PeersHeaders);
  w.Key("probe_593_leaves_headers").Int(s.Probe593LeavesHeaders);
  w.Key("probe_593_peer_entries").Int(s.Probe593PeerEntries);
  w.Key("probe_593_leaf_entries").Int(s.Probe593LeafEntries);
  w.Key("limited").Bool(s.Limited);
  if (!s.LimitReason.empty()) w.Key("limit_reason").String(s.LimitReason);
  w.Key("crawler_pings_sent").Int(s.CrawlerPingsSent);
  w.Key("pong_reports").Int(s.PongReports);
  w.Key("reported_shared_files").Uint(s.ReportedSharedFiles);
  w.Key("reported_shared_bytes").Uint(s.ReportedSharedBytes);
  w.Key("pong_ipv4_reports").Int(s.PongIPv4Reports);
  w.Key("pong_ipv6_reports").Int(s.PongIPv6Reports);
  w.Key("cooldown_seconds").Int(s.CooldownSeconds);
  if (!s.LastError.empty()) w.Key("last_error").String(s.LastError);
  w.EndObject();
}

// An unavailable estimate still gets all five keys, so readers look at "available" before the
// figures.
void WriteNetworkEndpointEstimate(JsonWriter& w, const NetworkEndpointEstimate& e) {
  w.BeginObject();
  w.Key("available").Bool(e.Available);
  w.Key("nodes").Int(e.Nodes);
  w.Key("observed_at").Time(e.ObservedAt);
  w.Key("source").String(e.Source);
  w.Key("contributors").Int(e.Contributors);
  w.EndObject();
}

// An empty crawl function is allowed: the run then uses the real Crawl.
NetworkCensusState::NetworkCensusState(Config cfg, const Clock& clock, CrawlFunc crawl)
    : cfg_(std::move(cfg)), clock_(clock), crawl_(std::move(crawl)) {
  snapshot_.Status = kStatusIdle;
}

// The crawl thread works on this object, so it must have ended before the members go. Cancelling
// first keeps the wait from lasting a whole crawl.
NetworkCensusState::~NetworkCensusState() {
  Cancel();
  crawls_.Wait();
}

Time NetworkCensusState::now(Time t) const { return CensusNow(t, clock_); }

// Nothing is changed until every check has passed, so a refused Start neither touches the record
// nor restarts the cooldown.
Result<> NetworkCensusState::Start(const Context& ctx, std::shared_ptr<CensusPeerPool> pool) {
  if (!pool) return Fail("peer network is unavailable");
  // Asked before mu_ is taken, so the pool's lock is never held under the census's.
  std::vector<std::string> seeds = pool->ProvenAddresses(kCensusMaxSeeds);
  Context crawl_ctx;
  std::uint64_t crawl = 0;
  {
    WriterMutexLock lock(mu_);
    if (snapshot_.Status == kStatusRunning) return Fail("network census is already running");
    const Time started = clock_.Now();
    if (!IsZero(last_started_) && started - last_started_ < kCensusCooldown) {
      // Rounded to the nearest second, as the text says "about"; Snapshot rounds up instead.
      const auto left =
          std::chrono::round<std::chrono::seconds>(kCensusCooldown - (started - last_started_));
      return Fail(fmt::format("network census can run again in about {}", FormatDuration(left)));
    }
    if (seeds.empty()) {
      return Fail("connect to at least one proven ultrapeer before running a network census");
    }
    // A derived context lets Cancel end this crawl alone, while a cancelled caller's context still
    // ends it as well.
    auto [derived, cancel] = WithCancel(ctx);
    crawl_ctx = derived;
    last_started_ = started;
    // Clears the last crawl's counts and error. The remembered crawls are kept apart, so estimates
    // stay available while this one runs.
    snapshot_ = NetworkCensusSnapshot{};
    snapshot_.Status = kStatusRunning;
    snapshot_.StartedAt = started;
    snapshot_.Seeds = static_cast<std::int64_t>(seeds.size());
    cancel_ = cancel;
    // The number identifies this crawl in all later merges.
    crawl = ++crawl_id_;
  }
  // Launched after the lock is released, as the new thread takes the same lock to store its
  // results.
  const bool started =
      crawls_.Go([this, crawl, crawl_ctx, pool = std::move(pool), seeds = std::move(seeds)] {
        SetCurrentThreadName("census-crawl");
        run(crawl, crawl_ctx, pool, seeds);
      });
  if (!started) {
    // Without this the record would stay "running" and every later Start would be refused.
    WriterMutexLock lock(mu_);
    cancel_.reset();
    snapshot_.Status = kStatusIdle;
    snapshot_.LastError = "network census could not start its crawl";
    return Fail(snapshot_.LastError);
  }
  return {};
}

// The function is taken out under the lock but called without it, so nothing that cancelling sets
// off runs while the lock is held. The status is left to the crawl's own last report. A second
// call finds nothing to do.
void NetworkCensusState::Cancel() {
  std::optional<CancelFunc> cancel;
  {
    WriterMutexLock lock(mu_);
    cancel.swap(cancel_);
  }
  if (cancel) (*cancel)();
}

// The sample comes first under its own deadline, and its failure does not prevent the crawl. The
// lock is held only while results are stored, never during network work, so readers can follow the
// progress.
void NetworkCensusState::run(std::uint64_t crawl, const Context& ctx,
                             const std::shared_ptr<CensusPeerPool>& pool,
                             const std::vector<std::string>& seeds) {
  {
    auto [ping_ctx, cancel_ping] = WithTimeout(ctx, kCrawlerPingDeadline);
    CrawlerPingSample sample = pool->RunCrawlerPing(ping_ctx, kCrawlerPingWait);
    cancel_ping();
    WriterMutexLock lock(mu_);
    // A newer crawl owns the record now, so this one stops before crawling at all.
    if (crawl != crawl_id_) return;
    snapshot_.CrawlerPingsSent = sample.PingsSent;
    snapshot_.PongReports = sample.PongReports;
    snapshot_.ReportedSharedFiles = sample.Files;
    snapshot_.ReportedSharedBytes = sample.SharedKiB * 1024;
    snapshot_.PongIPv4Reports = sample.IPv4Reports;
    snapshot_.PongIPv6Reports = sample.IPv6Reports;
    // Being cancelled or running out of time are ordinary ends of the sample and are not reported
    // as errors.
    if (sample.Err && !sample.Err->Is(ErrCanceled()) && !sample.Err->Is(ErrDeadlineExceeded())) {
      snapshot_.LastError = "crawler PING sample: " + sample.Err->message();
    }
  }
  const ProgressFunc progress = [this, crawl](CrawlResult r) { mergeTopology(crawl, r); };
  const CrawlResult result =
      crawl_ ? crawl_(ctx, cfg_, seeds, progress) : Crawl(ctx, cfg_, seeds, progress);
  // The returned result is merged like any progress report, so the record ends with the final
  // counts even if the last report was older.
  mergeTopology(crawl, result);
  WriterMutexLock lock(mu_);
  // The number is checked again because the function held here could already belong to a newer
  // crawl, which must stay cancellable.
  if (crawl == crawl_id_) cancel_.reset();
}

void NetworkCensusState::mergeTopology(std::uint64_t crawl, const CrawlResult& result) {
  WriterMutexLock lock(mu_);
  if (crawl != crawl_id_) return;
  const Time started = snapshot_.StartedAt;
  // Assigns only the crawl's share of the record. The ping sample and the last error lie outside
  // it and survive each merge.
  static_cast<CrawlCounts&>(snapshot_) = result;
  // A crawl that reports no start of its own keeps the one Start recorded.
  if (IsZero(snapshot_.StartedAt)) snapshot_.StartedAt = started;
  // An empty error leaves the stored one alone, so a failed ping sample remains visible after a
  // good crawl.
  if (!result.LastError.empty()) snapshot_.LastError = result.LastError;
  if (FinishedWithNodes(result)) {
    NetworkCensusSnapshot remembered = snapshot_;
    // A zero time would make the entry drop out at once, since undated crawls are erased when
    // remembering.
    if (IsZero(remembered.CompletedAt)) remembered.CompletedAt = clock_.Now();
    rememberLocalSnapshotLocked(std::move(remembered));
  }
}

void NetworkCensusState::rememberLocalSnapshotLocked(NetworkCensusSnapshot s) {
  const Time completed = s.CompletedAt;
  // The completion time identifies a crawl, so its last progress report and its final result fill
  // one entry instead of two.
  auto same = std::find_if(local_snapshots_.begin(), local_snapshots_.end(),
                           [&](const auto& e) { return e.CompletedAt == completed; });
  if (same != local_snapshots_.end()) {
    *same = std::move(s);
  } else {
    local_snapshots_.push_back(std::move(s));
  }
  // Measured from the crawl just added, not from the clock: one completed at 12:20 drops entries
  // before 12:05 and keeps one of exactly 12:05.
  std::erase_if(local_snapshots_, [&](const auto& e) {
    return IsZero(e.CompletedAt) || e.CompletedAt < completed - kCensusFreshFor;
  });
  // Sorted newest first, so the cut removes the oldest crawls, whatever their size.
  if (local_snapshots_.size() > kMaxLocalSnapshots) {
    std::stable_sort(local_snapshots_.begin(), local_snapshots_.end(),
                     [](const auto& a, const auto& b) { return a.CompletedAt > b.CompletedAt; });
    local_snapshots_.resize(kMaxLocalSnapshots);
  }
}

// The largest crawl wins and the later one breaks a tie. With 1000 nodes at 12:01 and 800 at
// 12:10, the answer is 1000 up to and including 12:16, then 800. Throttled crawls stay in the list
// but are passed over here. A copy is returned, so it can be used after the lock is released.
std::optional<NetworkCensusSnapshot> NetworkCensusState::bestFreshLocalSnapshotLocked(
    Time now) const {
  const NetworkCensusSnapshot* best = nullptr;
  for (const auto& s : local_snapshots_) {
    if (!validLocalCensusSnapshot(s, now)) continue;
    if (best == nullptr || s.NodesObserved > best->NodesObserved ||
        (s.NodesObserved == best->NodesObserved && s.CompletedAt > best->CompletedAt)) {
      best = &s;
    }
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

NetworkCensusSnapshot NetworkCensusState::Snapshot() const {
  const Time at = clock_.Now();
  ReaderMutexLock lock(mu_);
  NetworkCensusSnapshot s = snapshot_;
  s.CooldownSeconds = 0;
  if (!IsZero(last_started_) && at - last_started_ < kCensusCooldown) {
    // Rounded up, so that zero is shown only once the cooldown is really over: 0.2 seconds left
    // reads as 1.
    s.CooldownSeconds =
        std::chrono::ceil<std::chrono::seconds>(kCensusCooldown - (at - last_started_)).count();
  }
  return s;
}

std::optional<NetworkCensusSnapshot> NetworkCensusState::StableSnapshot(Time at) const {
  at = now(at);
  ReaderMutexLock lock(mu_);
  return bestFreshLocalSnapshotLocked(at);
}

// The parts must add up and at least one ultrapeer and one contributor are required; zero leaves
// are accepted. A refused result leaves the earlier consensus in place.
bool NetworkCensusState::SetExchangeConsensus(const CensusExchangeConsensusResult& r, Time at) {
  at = now(at);
  if (r.Nodes <= 0 || r.Ultrapeers <= 0 || r.Leaves < 0 || r.Nodes != r.Ultrapeers + r.Leaves ||
      r.Contributors <= 0) {
    return false;
  }
  if (!IsCensusFresh(r.ObservedAt, at)) return false;
  WriterMutexLock lock(mu_);
  // Both halves get the time of acceptance, not that of the observations, and share it. A
  // consensus accepted at 12:03 therefore serves until 12:18, and checking one half's age is
  // enough for both.
  exchange_estimate_ = {true, r.Nodes, at, std::string(kSourceExchange), r.Contributors};
  exchange_topology_ = {true, r.Ultrapeers, r.Leaves, at, std::string(kSourceExchange)};
  return true;
}

bool NetworkCensusState::ObserveRemoteEstimate(std::string_view peer,
                                               const gnutella::MarlixCensusEstimate& e, Time at) {
  at = now(at);
  // Trimmed so that the same peer written with stray spaces keeps a single entry, and with it a
  // single vote in the median.
  peer = TrimSpace(peer);
  if (peer.empty() || e.Nodes == 0 || e.Nodes > kMaxRemoteCensusNodes) return false;
  if (!IsCensusFresh(e.ObservedAt, at)) return false;
  WriterMutexLock lock(mu_);
  return storeReport(remote_, peer, remoteEstimate{e.Nodes, e.ObservedAt, at});
}

bool NetworkCensusState::ObserveRemoteTopology(std::string_view peer,
                                               const gnutella::MarlixCensusTopology& t, Time at) {
  at = now(at);
  peer = TrimSpace(peer);
  if (peer.empty() || t.Ultrapeers == 0 ||
      std::int64_t{t.Ultrapeers} + std::int64_t{t.Leaves} > kMaxRemoteCensusNodes) {
    return false;
  }
  if (!IsCensusFresh(t.ObservedAt, at)) return false;
  WriterMutexLock lock(mu_);
  return storeReport(topology_, peer, remoteTopology{t.Ultrapeers, t.Leaves, t.ObservedAt, at});
}

// Forgets a consensus that has gone stale, so callers need the writer lock even though they only
// ask.
bool NetworkCensusState::exchangeFreshLocked(Time at) {
  if (!exchange_estimate_.Available && !exchange_topology_.Available) return false;
  if (IsCensusFresh(exchange_estimate_.ObservedAt, at)) return true;
  exchange_estimate_ = {};
  exchange_topology_ = {};
  return false;
}

void NetworkCensusState::pruneRemoteLocked(Time at) {
  std::erase_if(remote_, [at](const auto& kv) { return staleReport(kv.second, at); });
  std::erase_if(topology_, [at](const auto& kv) { return staleReport(kv.second, at); });
}

// Takes the writer lock because asking also clears out stale data. When local figures are not
// preferred, peers' reports come first, the own crawl is only the fallback, and the exchange
// consensus is not considered.
NetworkEndpointEstimate NetworkCensusState::EndpointEstimate(Time at, bool prefer_local) {
  at = now(at);
  WriterMutexLock lock(mu_);
  std::optional<NetworkEndpointEstimate> local;
  if (auto best = bestFreshLocalSnapshotLocked(at)) {
    local = NetworkEndpointEstimate{true, best->NodesObserved, best->CompletedAt,
                                    std::string(kSourceLocal), 1};
  }
  if (prefer_local) {
    if (exchangeFreshLocked(at)) return exchange_estimate_;
    if (local) return *local;
  }
  pruneRemoteLocked(at);
  if (remote_.empty()) return local.value_or(NetworkEndpointEstimate{});
  std::vector<std::int64_t> nodes;
  Time latest;
  for (const auto& [peer, r] : remote_) {
    nodes.push_back(r.nodes);
    latest = std::max(latest, r.observed_at);
  }
  std::sort(nodes.begin(), nodes.end());
  const std::size_t mid = nodes.size() / 2;
  // The median keeps one extreme report from moving the figure: 900, 1000 and 1200 give 1000. An
  // even number takes the mean of the middle two, rounded down, so 900 and 1001 give 950.
  const std::int64_t median =
      nodes.size() % 2 == 1 ? nodes[mid] : (nodes[mid - 1] + nodes[mid]) / 2;
  // Carries the latest observation time among the reports, which need not be that of the median
  // one.
  return {true, median, latest, std::string(kSourceUltrapeer),
          static_cast<std::int64_t>(nodes.size())};
}

// Ultrapeers and leaves are taken as a pair from one source, never combined across peers, so the
// ratio is one that somebody reported. Unlike the node count, the own crawl is no fallback when
// local figures are not preferred.
NetworkTopologyEstimate NetworkCensusState::TopologyEstimate(Time at, bool prefer_local) {
  at = now(at);
  WriterMutexLock lock(mu_);
  if (prefer_local) {
    if (exchangeFreshLocked(at)) return exchange_topology_;
    // A crawl that saw no ultrapeers gives no usable split, so the search goes on to the peers'
    // reports.
    if (auto best = bestFreshLocalSnapshotLocked(at); best && best->UltrapeersObserved > 0) {
      return {true, best->UltrapeersObserved, best->LeavesObserved, best->CompletedAt,
              std::string(kSourceLocal)};
    }
  }
  pruneRemoteLocked(at);
  // The map iterates peers in text order, so of equal times the first peer stays chosen.
  const std::pair<const std::string, remoteTopology>* latest = nullptr;
  for (const auto& kv : topology_) {
    const remoteTopology& t = kv.second;
    // The latest observation wins; of equal ones, the report received last.
    if (latest == nullptr || t.observed_at > latest->second.observed_at ||
        (t.observed_at == latest->second.observed_at &&
         t.received_at > latest->second.received_at)) {
      latest = &kv;
    }
  }
  if (latest == nullptr) return {};
  return {true, latest->second.ultrapeers, latest->second.leaves, latest->second.observed_at,
          std::string(kSourceUltrapeer)};
}

}  // namespace marlix::census
