// When the pool asks the host caches for more ultrapeer addresses and what it does with the
// answer; the outage reconnect waves of a pool without any connected session; the hosts
// that failed while the pool was still filling.
//
// The state lives in the schedule's room (detail/host_cache_schedule.h); the table is read
// under its lock. Everything here runs on the loop's thread, except the request itself, which
// runs on a task of its own outside every lock.
#include <algorithm>
#include <limits>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "peers/detail/pool.h"
#include "peers/manager.h"

namespace marlix::peers {

Duration bootstrapBackoff(Duration min, Duration max, int k) {
  const int doublings = std::clamp(k, 0, kBootstrapBackoffMaxDoublings);
  const Duration::rep base = min.count();
  if (base > std::numeric_limits<Duration::rep>::max() >> doublings) return max;
  const Duration product{base << doublings};
  return product > max ? max : product;
}

std::string_view bootstrapSourceLabel(std::string_view url) {
  if (url.starts_with("udp://")) return kSourceUDPHostCache;
  if (url.starts_with("http://") || url.starts_with("https://")) return kSourceGlobalHostCache;
  return kSourceBootstrap;
}

int Manager::connectedOutboundLocked() const {
  int n = 0;
  for (const auto& [address, entry] : table_.EntriesLocked()) {
    if (!entry->retiring && entry->connected && peerDirection(entry.get()) == kDirectionOut) ++n;
  }
  return n;
}

void Manager::maybeBootstrap(const Context& ctx, TaskGroup& tasks,
                             BoundedQueue<bootstrapOutcome>& outcomes) {
  if (!bootstrap_) return;
  const Time t = now();
  const bool ultrapeer = IsUltrapeer();
  const int target = Target();

  int entries = 0;
  int connected_out = 0;
  ExclusionSet exclude;
  {
    MutexLock lock(table_.mu());
    entries = static_cast<int>(table_.EntriesLocked().size());
    connected_out = connectedOutboundLocked();
    for (const auto& [address, entry] : table_.EntriesLocked()) exclude.insert(address);
  }
  const detail::HostCacheRequestState request = schedule_.RequestState();
  const Time last_at = request.last_at;
  const Time next_at = request.next;
  const bool in_flight = request.in_flight;
  schedule_.ExcludeRefillFailures(exclude);

  const bool ipv6_seed_needed = mode_.text() == netmode::kModeDual && store_->Stats().IPv6 == 0;
  // A full leaf still asks now and then, so that its store does not age into hosts that
  // are all gone by the time it needs them.
  const bool maintenance_refresh = !ultrapeer && connected_out >= target &&
                                   (IsZero(last_at) || t - last_at >= cfg_.BootstrapRefresh);
  if (in_flight) return;
  if (!ipv6_seed_needed && entries >= target && !maintenance_refresh) return;
  if (!IsZero(next_at) && t < next_at) return;
  if (!maintenance_refresh && !ipv6_seed_needed &&
      !store_->CandidatesNetwork(1, &exclude, t, mode_).empty()) {
    return;
  }

  if (!schedule_.TryStartRequest(t)) return;
  bootstrap_attempts_.fetch_add(1);
  logger_.Info("bootstrap request started", {{"udp_enabled", cfg_.UDPBootstrap.Enabled},
                                             {"udp_hosts", cfg_.UDPBootstrap.Hosts.size()},
                                             {"http_enabled", cfg_.Bootstrap.Enabled},
                                             {"http_urls", cfg_.Bootstrap.URLs.size()},
                                             {"ipv6_seed_needed", ipv6_seed_needed},
                                             {"maintenance_refresh", maintenance_refresh}});
  const bool started = tasks.Go([this, ctx, &outcomes] {
    SetCurrentThreadName("bootstrap");
    bootstrapOutcome outcome{bootstrap_->Fetch(ctx)};
    // Fails only once the context has ended; the loop then takes no more outcomes.
    (void)outcomes.Push(ctx, std::move(outcome));
  });
  // Handled as a failed request, so the usual back-off applies: one request is in flight at
  // most, so the queue has room.
  if (!started) (void)outcomes.TryPush(bootstrapOutcome{Fail("no thread could be started")});
}

Result<> Manager::handleBootstrapOutcome(const Context& ctx, bootstrapOutcome outcome) {
  const Time t = now();
  schedule_.RequestEnded(t);

  if (!outcome.result) {
    // A request cut short by the shut-down says nothing about the host caches.
    if (ctx.Done()) return {};
    const Error& err = outcome.result.error();
    const Duration wait =
        schedule_.RequestFailed(t, err.message(), cfg_.BootstrapRetryMin, cfg_.BootstrapRetryMax);
    logger_.Warn("bootstrap request failed", {{"error", err}, {"retry_in", wait}});
    return {};
  }

  const BootstrapResult& res = *outcome.result;
  auto added = store_->AddBootstrap(res.Addresses, bootstrapSourceLabel(res.URL));
  if (!added) return Fail("store bootstrap candidates", added.error());
  bootstrap_successes_.fetch_add(1);
  bootstrap_candidates_.fetch_add(res.Addresses.size());

  const bool ipv6_missing = mode_.text() == netmode::kModeDual && store_->Stats().IPv6 == 0;
  int connected_out = 0;
  {
    MutexLock lock(table_.mu());
    connected_out = connectedOutboundLocked();
  }
  const bool target_satisfied = connected_out >= Target();
  // A full dual-stack pool whose caches had no IPv6 host to give asks again only rarely.
  const Duration wait = schedule_.RequestSucceeded(
      t, res.Addresses.size(), *added,
      ipv6_missing && target_satisfied ? cfg_.BootstrapRefresh : cfg_.BootstrapRetryMin,
      cfg_.BootstrapRetryMin, cfg_.BootstrapRetryMax);

  std::vector<LogAttr> attrs = {{"url", res.URL},
                                {"raw_lines", res.RawLines},
                                {"candidates", res.Addresses.size()},
                                {"new_candidates", *added},
                                {"next_allowed_in", wait},
                                {"ipv6_seed_still_missing", ipv6_missing},
                                {"target_satisfied", target_satisfied}};
  if (!res.PrimaryError.empty()) {
    attrs.push_back({"fallback_from", "http-bootstrap"});
    attrs.push_back({"fallback_reason", res.PrimaryError});
  }
  logger_.LogAttrs(LogLevel::kInfo, "bootstrap request completed", attrs);
  return {};
}

std::pair<Duration, bool> Manager::maybeScheduleOutageReconnectLocked(Time t) {
  for (const auto& [address, entry] : table_.EntriesLocked()) {
    if (entry->retiring) continue;
    // A connected session ends the outage; a dial still under way may yet end it.
    if (entry->connected || peerDirection(entry.get()) == kDirectionOut) {
      return {Duration::zero(), false};
    }
  }
  return schedule_.EndOutageWave(t);
}

void Manager::rememberRefillFailure(std::string_view address, bool handshake_accepted) {
  // Without host caches there is nothing to refill from, so nothing to hold back for.
  if (!bootstrap_ || handshake_accepted || TrimSpace(address).empty()) return;
  schedule_.RememberRefillFailure(std::string(address));
}

std::pair<Duration, bool> Manager::scheduleRefillBootstrap(Time t) {
  if (!bootstrap_) return {Duration::zero(), false};
  return schedule_.ScheduleRefillRequest(t, cfg_.BootstrapRetryMin);
}

}  // namespace marlix::peers
