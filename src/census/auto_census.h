// The automatic census: while the node is an ultrapeer it runs a crawl about every ten
// minutes (thirteen after a heavily throttled one, never sooner than the census state's
// cooldown allows) and publishes each new usable result. The first crawl after each
// promotion starts about ten minutes after it; leaving the ultrapeer role stops the
// schedule within half a second.
#pragma once

#include <memory>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "census/state.h"

namespace marlix::census {

inline constexpr Duration kAutoCensusFirstDelay = std::chrono::seconds(600);
inline constexpr Duration kAutoCensusInterval = std::chrono::minutes(10);
inline constexpr Duration kAutoCensusThrottledInterval = std::chrono::minutes(13);
inline constexpr Duration kAutoCensusJitterSpan = std::chrono::seconds(30);
// How soon a wait notices that the node stopped being an ultrapeer.
inline constexpr Duration kAutoCensusRoleCheck = std::chrono::milliseconds(500);
inline constexpr Duration kAutoCensusRetry = std::chrono::seconds(30);

// 13 minutes after a heavily throttled crawl, else 10.
Duration AutomaticCensusInterval(const NetworkCensusSnapshot& s);
// The wait after publishing `s`: from its start (or its completion, when it has no start
// time) plus the interval, less `now` and `jitter`, never negative; the interval plus the
// jitter when it has neither time.
Duration AutomaticCensusDelay(Time now, Duration jitter, const NetworkCensusSnapshot& s);
// Spreads the ultrapeers' crawls: the time's Unix nanoseconds, made positive, modulo 30 s.
Duration DeterministicCensusJitter(Time now);

// What the automatic census needs of the core.
class AutoCensusHost {
 public:
  // The peer pool's role, or the configured mode without a pool.
  virtual bool IsUltrapeer() = 0;
  // Publishes one finished crawl (CensusPublisher::PublishNetworkCensusEstimate).
  virtual void PublishNetworkCensusEstimate(const NetworkCensusSnapshot& s) = 0;

 protected:
  ~AutoCensusHost() = default;
};

// The worker, until `ctx` ends. A refused start (cooldown, no proven ultrapeer, already
// running) is logged at DEBUG and tried again after 30 s while the node stays an ultrapeer.
void RunAutomaticNetworkCensus(const Context& ctx, NetworkCensusState& census,
                               std::shared_ptr<CensusPeerPool> pool, AutoCensusHost& host,
                               const Logger& log, const Clock& clock = SystemClock());

}  // namespace marlix::census
