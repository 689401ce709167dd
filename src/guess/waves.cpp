// One GUESS search: hosts from the host source in waves, each asked for its key and sent
// the keyed query, while the socket readers count acknowledgements and pass on hits.
#include <algorithm>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "base/thread_name.h"
#include "gnutella/query.h"
#include "guess/client.h"
#include "guess/wire.h"

namespace marlix::guess {

SearchResult Client::Search(const Context& ctx, std::string_view query,
                            const gnutella::MessageID& id, std::uint16_t query_flags,
                            HitCallback on_hit) {
  if (id == gnutella::MessageID{}) return {{}, Error("GUESS query message ID is zero")};
  if (auto ready = waitReady(ctx); !ready) return {{}, ready.error()};

  auto aq = std::make_shared<activeQuery>(query_flags, std::move(on_hit));
  {
    MutexLock lock(mu_);
    if (active_.contains(id)) return {{}, Error("GUESS query message ID collision")};
    active_.emplace(id, aq);
    pruneRecentLocked(clock_.Now());
  }
  // Removed on every way out; afterwards no hit reaches the caller's callback.
  struct unregister {
    Client* c;
    gnutella::MessageID id;
    activeQuery& aq;
    ~unregister() {
      {
        MutexLock lock(c->mu_);
        c->active_.erase(id);
      }
      aq.close();
    }
  } guard{this, id, *aq};

  Stats stats;
  auto finish = [&]() -> SearchResult {
    auto [acks, discovered] = aq->snapshot();
    stats.Acknowledgements = acks;
    stats.DiscoveredHosts = discovered;
    std::optional<Error> err = ctx.Err();
    if (!err) err = ErrCanceled();  // not reached: the loops below end only with the context
    return {stats, err};
  };

  std::unordered_set<std::string> queried;
  while (stats.HostsAttempted < cfg_.MaxHosts) {
    if (ctx.Done()) return finish();
    auto wave = nextWave(query, queried, static_cast<int>(cfg_.MaxHosts - stats.HostsAttempted));
    if (wave.empty()) break;
    queried.insert(wave.begin(), wave.end());
    auto results = queryWave(ctx, query, wave, id, *aq);

    // A wave counts whole, also when the context stopped it early.
    stats.HostsAttempted += static_cast<std::int64_t>(wave.size());
    totalHostsAttempted_.fetch_add(wave.size(), std::memory_order_relaxed);
    for (const result& r : results) {
      if (r.requestedKey) {
        ++stats.QueryKeysRequested;
        totalQueryKeysRequested_.fetch_add(1, std::memory_order_relaxed);
      }
      if (r.cacheHit) {
        ++stats.QueryKeyCacheHits;
        totalQueryKeyCacheHits_.fetch_add(1, std::memory_order_relaxed);
      }
      if (r.queried) {
        ++stats.QueriesSent;
        totalQueriesSent_.fetch_add(1, std::memory_order_relaxed);
      }
    }
  }

  // Acknowledgements and hits keep arriving until the search's time is up.
  Mutex mu;
  std::condition_variable_any cv;
  MutexLock lock(mu);
  ctx.Wait(cv, lock.Native(), []() REQUIRES(mu) { return false; });
  return finish();
}

std::vector<Client::result> Client::queryWave(const Context& ctx, std::string_view query,
                                              const std::vector<std::string>& wave,
                                              const gnutella::MessageID& id, activeQuery& aq) {
  Mutex results_mu;
  std::vector<result> results;
  results.reserve(wave.size());
  // Holds one host: the feeder stays at most one host ahead of the workers.
  BoundedQueue<std::string> handoff(1);

  auto work = [&] {
    SetCurrentThreadName("guess-query");
    for (;;) {
      auto host = handoff.Pop(ctx);
      if (!host || ctx.Done()) return;
      result r = queryHost(ctx, query, *host, id, aq);
      MutexLock lock(results_mu);
      results.push_back(r);
    }
  };
  auto feed = [&] {
    SetCurrentThreadName("guess-feed");
    for (const auto& host : wave) {
      if (!handoff.Push(ctx, host)) break;
    }
    handoff.Close();
  };

  const int wanted = std::min(static_cast<int>(wave.size()), cfg_.Concurrency);
  std::vector<std::thread> workers;
  for (int i = 0; i < wanted; ++i) {
    try {
      workers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer workers; the wave still completes
    }
  }
  if (workers.empty()) {
    // No thread could be started: ask the hosts one after another here.
    for (const auto& host : wave) {
      if (ctx.Done()) break;
      results.push_back(queryHost(ctx, query, host, id, aq));
    }
    return results;
  }
  std::thread feeder;
  try {
    feeder = std::thread(feed);
  } catch (const std::system_error&) {
    feed();  // the workers are already taking hosts, so this does not block for ever
  }
  if (feeder.joinable()) feeder.join();
  for (auto& w : workers) w.join();
  return results;
}

Client::result Client::queryHost(const Context& ctx, std::string_view query,
                                 const std::string& endpoint, const gnutella::MessageID& id,
                                 activeQuery& aq) {
  result r;
  auto key = queryKey(ctx, endpoint);
  r.requestedKey = key.requested;
  r.cacheHit = key.cacheHit;
  if (key.error) {
    logger_.Debug("GUESS Query Key unavailable", {{"peer", endpoint}, {"error", *key.error}});
    return r;
  }
  auto msg = gnutella::NewGuessQueryMessage(query, key.key, scpFlags(), id, aq.flags);
  if (!msg) return r;
  auto target = resolveTarget(ctx, endpoint);
  if (!target) {
    logger_.Debug("GUESS query send failed", {{"peer", endpoint}, {"error", target.error()}});
    return r;
  }
  {
    // Before the send: the acknowledgement may come back before sendTo returns.
    MutexLock lock(mu_);
    aq.sent.insert(target->to);
  }
  if (auto sent = sendTo(*target, *msg); !sent) {
    logger_.Debug("GUESS query send failed", {{"peer", endpoint}, {"error", sent.error()}});
    return r;
  }
  markQueried(query, endpoint);
  r.queried = true;
  return r;
}

std::vector<std::string> Client::nextWave(std::string_view query,
                                          const std::unordered_set<std::string>& queried,
                                          int room) {
  if (room < 1) return {};
  const std::size_t limit = static_cast<std::size_t>(std::min(room, cfg_.WaveSize));
  auto candidates = source_->GuessCandidates(cfg_.CandidatePool);

  std::vector<std::string> fresh;
  std::vector<std::string> recent;
  // A host listed twice by the source is asked once.
  std::unordered_set<std::string> taken;
  const Time now = clock_.Now();
  MutexLock lock(mu_);
  for (const auto& candidate : candidates) {
    std::string host = canonicalAddress(candidate);
    if (host.empty() || queried.contains(host) || taken.contains(host)) continue;
    if (!recentlyQueriedLocked(recentKey(query, host), now)) {
      taken.insert(host);
      fresh.push_back(std::move(host));
      if (fresh.size() >= limit) break;
    } else if (recent.size() < limit) {
      taken.insert(host);
      recent.push_back(std::move(host));
    }
  }
  return fresh.empty() ? recent : fresh;
}

void Client::markQueried(std::string_view query, std::string_view endpoint) {
  const Time now = clock_.Now();
  MutexLock lock(mu_);
  recent_[recentKey(query, endpoint)] = now;
}

bool Client::recentlyQueriedLocked(const std::string& key, Time now) const {
  auto it = recent_.find(key);
  return it != recent_.end() && now - it->second < cfg_.QueryCooldown;
}

}  // namespace marlix::guess
