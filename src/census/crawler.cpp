/*
 * Runs a breadth-first crawl on the calling thread, one batch at a time. Each round takes
 * endpoints from the front of the frontier, probes them in parallel, then folds the outcomes one
 * by one into the shared sets, which may add newly named ultrapeers at the frontier's end. Only
 * the probes run on other threads, so the sets need no lock. Figures based on the sets are
 * recomputed after each batch, while the failure and 593 tallies grow directly as outcomes are
 * folded in.
 */
#include "census/crawler.h"

#include <algorithm>
#include <deque>
#include <map>
#include <unordered_set>

#include "base/task_group.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "census/detail/crawl_rules.h"
#include "netmode/mode.h"

namespace marlix::census {
namespace {

using namespace std::chrono_literals;

using EndpointSet = std::unordered_set<std::string>;

// The working sets of one crawl. Every endpoint is probed at most once (`queued`); an
// endpoint is either an ultrapeer or a leaf, never both.
struct crawlSets {
  // Entries stay here after they leave the frontier, which is what stops an endpoint named again
  // later from being probed twice.
  EndpointSet queued;
  EndpointSet ultrapeers;
  EndpointSet leaves;
  EndpointSet responded;
  EndpointSet crawlers;
  std::map<std::int64_t, std::int64_t> status_counts;  // non-200 answers by code
  std::deque<std::string> frontier;

  // The ultrapeer role wins over an earlier leaf listing: if one host lists X as a leaf and a
  // later one lists it as a peer, X moves across. The reverse order is handled where leaves are
  // inserted.
  void addUltrapeer(const std::string& endpoint) {
    ultrapeers.insert(endpoint);
    leaves.erase(endpoint);
  }
  void enqueue(const std::string& endpoint) {
    if (queued.insert(endpoint).second) frontier.push_back(endpoint);
  }
};

// Recounts from scratch and overwrites, so it may run any number of times. An endpoint of neither
// family still counts as a node, so the two family counts need not add up to the total.
void updateCounts(CrawlResult& result, const crawlSets& sets) {
  result.UltrapeersObserved = static_cast<std::int64_t>(sets.ultrapeers.size());
  result.LeavesObserved = static_cast<std::int64_t>(sets.leaves.size());
  std::int64_t nodes = 0, v4 = 0, v6 = 0;
  auto count = [&](const std::string& endpoint) {
    ++nodes;
    std::string_view family = netmode::FamilyOfEndpoint(endpoint);
    if (family == "ipv4") ++v4;
    if (family == "ipv6") ++v6;
  };
  for (const std::string& e : sets.ultrapeers) count(e);
  for (const std::string& e : sets.leaves) {
    if (!sets.ultrapeers.contains(e)) count(e);
  }
  result.NodesObserved = nodes;
  result.IPv4Observed = v4;
  result.IPv6Observed = v6;
}

void updateAfterBatch(CrawlResult& result, const crawlSets& sets) {
  result.HostsResponded = static_cast<std::int64_t>(sets.responded.size());
  result.CrawlerResponses = static_cast<std::int64_t>(sets.crawlers.size());
  result.ProbeNon200StatusSummary = detail::formatStatusCounts(sets.status_counts);
  updateCounts(result, sets);
}

void emitProgress(const ProgressFunc& progress, const CrawlResult& result) {
  if (progress) progress(result);
}

// Folds one probe's outcome into the sets and counters.
void absorb(const std::string& endpoint, const ProbeResult& probe, const netmode::Mode& mode,
            CrawlResult& result, crawlSets& sets) {
  if (probe.Responded) sets.responded.insert(endpoint);
  // Tallied before the crawler branch, so a 593 counts here whether or not it carried usable
  // headers.
  if (probe.StatusCode == 593) {
    ++result.Probe593Responses;
    if (probe.PeersHeaderPresent || probe.LeavesHeaderPresent) ++result.Probe593WithHeaders;
    if (probe.PeersHeaderPresent) ++result.Probe593PeersHeaders;
    if (probe.LeavesHeaderPresent) ++result.Probe593LeavesHeaders;
    result.Probe593PeerEntries += probe.HeaderPeerEntries;
    result.Probe593LeafEntries += probe.HeaderLeafEntries;
  }
  if (probe.Crawler) {
    sets.crawlers.insert(endpoint);
    sets.addUltrapeer(endpoint);
    for (const std::string& entry : probe.Peers) {
      auto peer = detail::normalizePublicEndpoint(entry, mode);
      if (!peer) continue;
      // Runs even for a peer that was probed long ago, since it may have been listed as a leaf in
      // between; enqueue then ignores the duplicate.
      sets.addUltrapeer(*peer);
      sets.enqueue(*peer);
    }
    for (const std::string& entry : probe.Leaves) {
      auto leaf = detail::normalizePublicEndpoint(entry, mode);
      if (leaf && !sets.ultrapeers.contains(*leaf)) sets.leaves.insert(*leaf);
    }
    // Leaves before the failure tallies, so each probe raises either none of them or exactly one.
    return;
  }
  if (probe.FailureKind == kFailureDial) {
    ++result.ProbeDialFailures;
  } else if (probe.FailureKind == kFailureIO) {
    ++result.ProbeIOFailures;
  } else if (probe.FailureKind == kFailureNon200) {
    ++result.ProbeNon200Responses;
    // A code below 1 still counts as a non-200 answer but stays out of the summary by code.
    if (probe.StatusCode >= 1) ++sets.status_counts[probe.StatusCode];
  } else if (probe.FailureKind == kFailureMissingHeaders) {
    ++result.ProbeMissingCrawlerHeaders;
  } else {
    ++result.ProbeProtocolFailures;
  }
}

// Probes `endpoints` at once, one thread each, and returns their results in order.
std::vector<ProbeResult> probeBatch(const Context& ctx, const Config& cfg,
                                    const std::vector<std::string>& endpoints,
                                    const ProbeFunc& probe) {
  // Sized up front so that the vector never reallocates while threads write; each one touches only
  // its own slot.
  std::vector<ProbeResult> results(endpoints.size());
  {
    TaskGroup group;
    for (std::size_t i = 0; i < endpoints.size(); ++i) {
      // The index is captured by value because the loop moves on while earlier probes are still
      // running.
      auto run = [&, i] { results[i] = probe(ctx, cfg, endpoints[i]); };
      // Without a thread the probe still runs, only not alongside the others.
      if (!group.Go([run] {
            SetCurrentThreadName("census-probe");
            run();
          }))
        run();
    }
    // The threads hold references to `results` and the arguments, so all must finish before this
    // function returns.
    group.Wait();
  }
  return results;
}

}  // namespace

Config DefaultConfig() {
  return Config{
      .NetworkMode = "ipv4",
      .DialTimeout = 2500ms,
      .ReadTimeout = 3s,
      .MaxProbes = 512,
      .MaxDuration = 120s,
      .Concurrency = 4,
  };
}

CrawlResult Crawl(const Context& ctx, const Config& cfg, std::span<const std::string> seeds,
                  const ProgressFunc& progress) {
  return Crawl(ctx, cfg, seeds, progress, CrawlEnv{});
}

CrawlResult Crawl(const Context& ctx, const Config& given, std::span<const std::string> seeds,
                  const ProgressFunc& progress, const CrawlEnv& env) {
  // Must come first: the limits below rely on it, and a concurrency of at least 1 is what lets
  // every round make progress.
  const Config cfg = detail::normalizeConfig(given);
  const netmode::Mode mode(cfg.NetworkMode);
  const Clock& clock = env.clock != nullptr ? *env.clock : SystemClock();
  const ProbeFunc probe = env.probe ? env.probe : ProbeFunc(Probe);
  const Time started = clock.Now();
  const Time deadline = started + cfg.MaxDuration;

  crawlSets sets;
  std::int64_t usable_seeds = 0;
  for (const std::string& seed : seeds) {
    auto endpoint = detail::normalizePublicEndpoint(seed, mode);
    if (!endpoint) continue;
    sets.ultrapeers.insert(*endpoint);
    // Checked before enqueue marks the endpoint, so a seed given twice counts once.
    if (!sets.queued.contains(*endpoint)) ++usable_seeds;
    sets.enqueue(*endpoint);
  }

  CrawlResult result;
  result.Status = kStatusRunning;
  result.StartedAt = started;
  result.Seeds = usable_seeds;
  updateCounts(result, sets);
  emitProgress(progress, result);

  if (sets.frontier.empty()) {
    result.Status = kStatusIdle;
    result.LastError = kErrNoSeeds;
    result.CompletedAt = clock.Now();
    emitProgress(progress, result);
    return result;
  }

  while (!sets.frontier.empty()) {
    // Tested ahead of both limits, so a cancelled crawl reports "cancelled" even when its time is
    // also up.
    if (auto err = ctx.Err()) {
      result.Status = kStatusCancelled;
      result.CompletedAt = clock.Now();
      result.LastError = err->message();
      updateCounts(result, sets);
      emitProgress(progress, result);
      return result;
    }
    // Looked at only between batches; a batch already started runs to its end, so a crawl can
    // finish somewhat after the deadline.
    if (clock.Now() >= deadline) {
      result.Limited = true;
      result.LimitReason = kLimitTime;
      break;
    }
    if (result.ProbesAttempted >= cfg.MaxProbes) {
      result.Limited = true;
      result.LimitReason = kLimitProbes;
      break;
    }
    // With concurrency 4, ten endpoints waiting and 510 of 512 probes used, this gives 2. The
    // check above keeps the remainder positive, so the cast cannot wrap.
    const std::size_t n =
        std::min({static_cast<std::size_t>(cfg.Concurrency), sets.frontier.size(),
                  static_cast<std::size_t>(cfg.MaxProbes - result.ProbesAttempted)});
    std::vector<std::string> batch(sets.frontier.begin(), sets.frontier.begin() + n);
    sets.frontier.erase(sets.frontier.begin(), sets.frontier.begin() + n);
    std::vector<ProbeResult> outcomes = probeBatch(ctx, cfg, batch, probe);
    result.ProbesAttempted += static_cast<std::int64_t>(n);
    for (std::size_t i = 0; i < n; ++i) absorb(batch[i], outcomes[i], mode, result, sets);
    updateAfterBatch(result, sets);
    emitProgress(progress, result);
  }

  result.CompletedAt = clock.Now();
  // The limits are tested only while endpoints are waiting, so a crawl whose last allowed probe
  // also empties the frontier is complete, not partial.
  result.Status = result.Limited ? kStatusPartial : kStatusComplete;
  updateAfterBatch(result, sets);
  // The status stays complete or partial; this text alone tells that nobody answered as a crawler.
  if (result.CrawlerResponses == 0 && result.ProbesAttempted > 0) {
    result.LastError = kErrNoCrawlerAnswers;
  }
  emitProgress(progress, result);
  return result;
}

}  // namespace marlix::census
