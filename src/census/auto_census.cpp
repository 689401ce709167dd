#include "census/auto_census.h"

#include <algorithm>

namespace marlix::census {
namespace {

class schedule {
 public:
  schedule(const Context& ctx, AutoCensusHost& host, const Clock& clock)
      : ctx_(ctx), host_(host), clock_(clock) {}

  // Waits `d` (or only checks, for none); false once the context ended.
  bool waitContext(Duration d) {
    if (d <= Duration::zero()) return !ctx_.Done();
    return SleepFor(ctx_, clock_, d).has_value();
  }

  // Waits `d` while the node stays an ultrapeer, looking every kAutoCensusRoleCheck; whether
  // it still is one at the end (false as soon as it is not, or the context ended).
  bool waitWhileUltrapeer(Duration d) {
    if (!host_.IsUltrapeer()) return false;
    if (d <= Duration::zero()) return !ctx_.Done() && host_.IsUltrapeer();
    const SteadyTime end = clock_.SteadyNow() + std::chrono::duration_cast<SteadyTime::duration>(d);
    for (;;) {
      const Duration left = end - clock_.SteadyNow();
      if (!SleepFor(ctx_, clock_, std::min(left, kAutoCensusRoleCheck))) return false;
      if (clock_.SteadyNow() >= end) return host_.IsUltrapeer();
      if (!host_.IsUltrapeer()) return false;
    }
  }

 private:
  const Context& ctx_;
  AutoCensusHost& host_;
  const Clock& clock_;
};

}  // namespace

Duration AutomaticCensusInterval(const NetworkCensusSnapshot& s) {
  return NetworkCensusHeavilyThrottled(s) ? kAutoCensusThrottledInterval : kAutoCensusInterval;
}

Duration AutomaticCensusDelay(Time now, Duration jitter, const NetworkCensusSnapshot& s) {
  const Duration interval = AutomaticCensusInterval(s);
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

void RunAutomaticNetworkCensus(const Context& ctx, NetworkCensusState& census,
                               std::shared_ptr<CensusPeerPool> pool, AutoCensusHost& host,
                               const Logger& log, const Clock& clock) {
  if (!pool) return;
  schedule wait(ctx, host, clock);
  while (!ctx.Done()) {
    if (!host.IsUltrapeer()) {
      if (!wait.waitContext(std::chrono::seconds(1))) return;
      continue;
    }
    if (!wait.waitWhileUltrapeer(kAutoCensusFirstDelay + DeterministicCensusJitter(clock.Now()))) {
      continue;
    }
    // A new ultrapeer period publishes its first finished crawl even when it is the last
    // one of an earlier period.
    Time last_published;
    while (host.IsUltrapeer()) {
      const NetworkCensusSnapshot s = census.Snapshot();
      bool still = true;
      if (FinishedWithNodes(s) && s.CompletedAt > last_published) {
        host.PublishNetworkCensusEstimate(s);
        last_published = s.CompletedAt;
        const Time now = clock.Now();
        still =
            wait.waitWhileUltrapeer(AutomaticCensusDelay(now, DeterministicCensusJitter(now), s));
      } else if (s.Status == kStatusRunning) {
        still = wait.waitWhileUltrapeer(std::chrono::seconds(1));
      } else if (s.CooldownSeconds > 0) {
        still = wait.waitWhileUltrapeer(std::chrono::seconds(s.CooldownSeconds));
      } else if (auto started = census.Start(ctx, pool); !started) {
        if (ctx.Done()) return;
        if (!host.IsUltrapeer()) break;
        log.Debug("automatic network census deferred", {{"error", started.error()}});
        still = wait.waitWhileUltrapeer(kAutoCensusRetry);
      }
      if (!still) break;
    }
  }
}

}  // namespace marlix::census
