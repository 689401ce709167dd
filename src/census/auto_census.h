// The automatic census: while the node is an ultrapeer it runs a crawl about every ten
// minutes (thirteen after a heavily throttled one, never sooner than the census state's
// cooldown allows) and publishes each new usable result. The first crawl after each
// promotion starts about ten minutes after it; leaving the ultrapeer role stops the
// schedule within half a second.
#pragma once

#include <memory>
#include <optional>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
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

// The worker's schedule, taken in steps so that its waits need no thread: the core asks
// Defer on its timer whenever the last answer's delay has passed and runs Step (on a
// thread of its own) when Defer says it is due. A wait while the node is an ultrapeer looks
// at the role every kAutoCensusRoleCheck, a leaf every second. A refused start (cooldown, no
// proven ultrapeer, already running) is logged at DEBUG and tried again after 30 s while the
// node stays an ultrapeer. `census`, `host`, `log` and `clock` outlive the schedule.
// Thread-safety: one call at a time, Defer and Step alike.
class AutoCensusSchedule {
 public:
  AutoCensusSchedule(NetworkCensusState& census, std::shared_ptr<CensusPeerPool> pool,
                     AutoCensusHost& host, const Logger& log, const Clock& clock = SystemClock());

  // Quick and never blocking beyond the role's lock: how long until Step has something to
  // do (ask again then), or nothing when it has now.
  std::optional<Duration> Defer();
  // Takes what is due; how long until Defer is to be asked. Fails only with the
  // cancellation, when `ctx` ended.
  Result<Duration> Step(const Context& ctx);

 private:
  enum class phase {
    kLeaf,       // looking at the role every second
    kFirstWait,  // the wait after a promotion
    kWait,       // a wait between two actions of an ultrapeer period
  };

  // Ends a wait (or starts at once, for none) while the node stays an ultrapeer; the delay
  // until the next look.
  Duration wait(phase waiting, Duration d);
  // The ultrapeer period's actions, until one that waits; nothing when the role was lost.
  Result<std::optional<Duration>> act(const Context& ctx);
  Duration untilLook(SteadyTime now) const;

  NetworkCensusState& census_;
  const std::shared_ptr<CensusPeerPool> pool_;
  AutoCensusHost& host_;
  const Logger& log_;
  const Clock& clock_;

  phase phase_ = phase::kLeaf;
  SteadyTime wait_end_;
  // A new ultrapeer period publishes its first finished crawl even when it is the last one
  // of an earlier period.
  Time last_published_;
};

}  // namespace marlix::census
