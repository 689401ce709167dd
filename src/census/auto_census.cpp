/*
 * Drives the census as a small state machine. A leaf only polls its role; a promotion opens a
 * first wait, and once that ends `act` publishes a finished crawl, starts a new one or waits
 * again. Defer reads the phase and the deadline without changing them, while Step moves both.
 * Deadlines are kept in steady time, so setting the wall clock does not stretch a wait already
 * begun; the jitter and the snapshots' times use wall time.
 */
#include "census/auto_census.h"

#include <algorithm>

namespace marlix::census {
Duration AutomaticCensusInterval(const NetworkCensusSnapshot& s) {
  return NetworkCensusHeavilyThrottled(s) ? kAutoCensusThrottledInterval : kAutoCensusInterval;
}

Duration AutomaticCensusDelay(Time now, Duration jitter, const NetworkCensusSnapshot& s) {
  const Duration interval = AutomaticCensusInterval(s);
  // With a start at 0, `now` at 2 min and a jitter of 20 s, a 10 min interval leaves 7 min 40 s.
  // The jitter shortens this wait but lengthens the one without a base.
  const Time base = IsZero(s.StartedAt) ? s.CompletedAt : s.StartedAt;
  if (IsZero(base)) return interval + jitter;
  return std::max(Duration::zero(), base + interval - now - jitter);
}

Duration DeterministicCensusJitter(Time now) {
  const auto ns = now.time_since_epoch().count();
  const auto span = kAutoCensusJitterSpan.count();
  // The remainder's sign follows the time's; made positive it equals |ns| mod span.
  return Duration(ns % span < 0 ? -(ns % span) : ns % span);
}

AutoCensusSchedule::AutoCensusSchedule(NetworkCensusState& census,
                                       std::shared_ptr<CensusPeerPool> pool, AutoCensusHost& host,
                                       const Logger& log, const Clock& clock)
    : census_(census), pool_(std::move(pool)), host_(host), log_(log), clock_(clock) {}

std::optional<Duration> AutoCensusSchedule::Defer() {
  const bool ultrapeer = host_.IsUltrapeer();
  if (phase_ == phase::kLeaf) {
    if (ultrapeer) return std::nullopt;
    return std::chrono::seconds(1);
  }
  const SteadyTime now = clock_.SteadyNow();
  // A lost role is due at once, before the deadline, because only Step can move the phase back to
  // leaf.
  if (!ultrapeer || now >= wait_end_) return std::nullopt;
  return untilLook(now);
}

Result<Duration> AutoCensusSchedule::Step(const Context& ctx) {
  if (ctx.Done()) return Fail(*ctx.Err());
  if (!host_.IsUltrapeer()) {
    phase_ = phase::kLeaf;
    return std::chrono::seconds(1);
  }
  if (phase_ == phase::kLeaf)
    return wait(phase::kFirstWait, kAutoCensusFirstDelay + DeterministicCensusJitter(clock_.Now()));
  const SteadyTime now = clock_.SteadyNow();
  if (now < wait_end_) return untilLook(now);
  if (phase_ == phase::kFirstWait) last_published_ = Time();
  auto next = act(ctx);
  // `act` has three outcomes: an error for cancellation, a delay to wait, or an empty value when
  // the role was lost.
  if (!next) return Fail(next.error());
  if (*next) return **next;
  phase_ = phase::kLeaf;
  return std::chrono::seconds(1);
}

Result<std::optional<Duration>> AutoCensusSchedule::act(const Context& ctx) {
  while (host_.IsUltrapeer()) {
    const NetworkCensusSnapshot s = census_.Snapshot();
    Duration d = Duration::zero();
    // The strict comparison keeps one crawl from being published twice: after the wait the same
    // snapshot falls through to the branches below, which can start the next crawl.
    if (FinishedWithNodes(s) && s.CompletedAt > last_published_) {
      host_.PublishNetworkCensusEstimate(s);
      last_published_ = s.CompletedAt;
      const Time now = clock_.Now();
      d = AutomaticCensusDelay(now, DeterministicCensusJitter(now), s);
    } else if (s.Status == kStatusRunning) {
      d = std::chrono::seconds(1);
    } else if (s.CooldownSeconds > 0) {
      d = std::chrono::seconds(s.CooldownSeconds);
    } else if (auto started = census_.Start(ctx, pool_); !started) {
      // Cancellation is checked first, so a start that failed as the context ended is not logged
      // and retried.
      if (ctx.Done()) return Fail(*ctx.Err());
      if (!host_.IsUltrapeer()) return std::nullopt;
      log_.Debug("automatic network census deferred", {{"error", started.error()}});
      d = kAutoCensusRetry;
    } else {
      continue;  // started: the next look finds it running
    }
    if (d > Duration::zero()) return wait(phase::kWait, d);
  }
  return std::nullopt;
}

Duration AutoCensusSchedule::wait(phase waiting, Duration d) {
  phase_ = waiting;
  const SteadyTime now = clock_.SteadyNow();
  wait_end_ = now + std::chrono::duration_cast<SteadyTime::duration>(d);
  return untilLook(now);
}

Duration AutoCensusSchedule::untilLook(SteadyTime now) const {
  return std::min<Duration>(wait_end_ - now, kAutoCensusRoleCheck);
}

}  // namespace marlix::census
