/*
 * Connects the dynamic query scheduler to the server. The scheduler decides when a batch goes out
 * and to which addresses, and calls back here to ask whether the role is on, to send the batch and
 * to report the end. Batches leave through the backbone, and the end takes the query's state out
 * of the routes.
 */
#include "ultrapeer/dynamic_query.h"
#include "ultrapeer/routing.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer {

namespace {

// A zero or negative option leaves the default of DynamicQueryTiming in place.
DynamicQueryTiming timingOf(const ServerOptions& options) {
  DynamicQueryTiming timing;
  if (options.dynamic_query_tick > Duration::zero()) timing.tick = options.dynamic_query_tick;
  if (options.dynamic_query_lifetime > Duration::zero()) {
    timing.lifetime = options.dynamic_query_lifetime;
  }
  return timing;
}

const Clock& clockOf(const ServerOptions& options) {
  return options.clock != nullptr ? *options.clock : SystemClock();
}

}  // namespace

dynamicLeafQueries::dynamicLeafQueries(Server& server)
    : server_(server),
      scheduler_(clockOf(server.options()), *this, timingOf(server.options()), server.timer()) {}

bool dynamicLeafQueries::DynamicRoleEnabled() const { return server_.Enabled(); }

void dynamicLeafQueries::SendDynamicBatch(const gnutella::Message& query,
                                          std::span<const std::string> addresses,
                                          std::uint8_t ttl) {
  // Only the TTL differs between batches; the copy is made once per batch.
  const gnutella::Message copy =
      RoutedCopy(query, ttl, static_cast<std::uint8_t>(query.Header.Hops + 1));
  serverCounters& c = server_.counters();
  for (const std::string& address : addresses) {
    // Only a send the backbone took is counted; a failed address is passed over and the rest of
    // the batch still goes.
    if (server_.backbone().SendToProven(address, copy)) {
      c.dynamicBackboneSends.fetch_add(1, std::memory_order_relaxed);
      c.queriesRouted.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

void dynamicLeafQueries::DynamicQueryEnded(const gnutella::MessageID& id,
                                           const DynamicQueryState* state, bool enough_results) {
  // Lifetime, a used-up list or a lost role also end a query, but do not count as stopped.
  if (enough_results) {
    server_.counters().dynamicQueriesStopped.fetch_add(1, std::memory_order_relaxed);
  }
  server_.routes().RemoveDynamic(id, state);
}

}  // namespace marlix::ultrapeer
