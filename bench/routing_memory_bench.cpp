// Memory the ultrapeer holds for routed queries: the route table that sends their hits
// back (over 10,000 to 300,000 routes: what a route costs swings with where the table
// stands between two growths of its index, so one size says little), and the dynamic
// queries of 100,000 leaf queries waiting for their next batch. Heap bytes in use come
// from the allocator (mallinfo2, mapped blocks counted) before and after; each figure is
// also given as a ratio of a reference measured in the same run: for the route table a
// plain hash set of the same message IDs (the least a duplicate check needs), for dynamic
// queries the wire bytes of the queries held. A route must cost under 64 bytes at every
// size ("goal_bytes_per_route"): its ID, expiry, neighbour number and sequence, an index
// slot and its two arrivals, with the neighbours' addresses kept once.
//
// It also times a recording into a full table, where each new route first makes room by
// evicting the oldest: the steady state of a busy ultrapeer. The reference is a plain
// hash map of IDs to routes beside a queue of IDs in arrival order, doing the same work.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>

#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "alternating_ratio.h"
#include "base/clock.h"
#include "gnutella/message.h"
#include "gnutella/query.h"
#include "ultrapeer/dynamic_query.h"
#include "ultrapeer/routing_table.h"

namespace marlix::ultrapeer {
namespace {

constexpr std::size_t kQueries = 100'000;
constexpr int kSources = 30;
constexpr int kProven = 30;
constexpr int kTargets = 3;

// Large blocks (an index's slots, say) come from mmap and are not in uordblks.
std::size_t HeapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

gnutella::MessageID IDOf(std::uint64_t n) {
  gnutella::MessageID id{};
  std::memcpy(id.data(), &n, sizeof n);
  std::memcpy(id.data() + 8, &n, sizeof n);
  return id;
}

std::string SourceOf(int i) { return fmt::format("198.51.100.{}:{}", 10 + i, 40000 + i); }

void BM_RouteTableMemory(benchmark::State& state) {
  const auto routes = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t before_set = HeapInUse();
    auto reference =
        std::make_unique<std::unordered_set<gnutella::MessageID, gnutella::MessageIDHash>>();
    for (std::uint64_t n = 0; n < routes; ++n) reference->insert(IDOf(n));
    const std::size_t set_bytes = HeapInUse() - before_set;
    reference.reset();

    FakeClock clock;
    const std::size_t before = HeapInUse();
    auto table = std::make_unique<RouteTable>();
    state.ResumeTiming();
    for (std::uint64_t n = 0; n < routes; ++n) {
      (void)table->RecordQuery(IDOf(n), RouteKind::kLeaf, SourceOf(static_cast<int>(n % kSources)),
                               clock.SteadyNow());
    }
    state.PauseTiming();
    const std::size_t table_bytes = HeapInUse() - before;
    state.counters["routes"] = static_cast<double>(table->RouteCount());
    state.counters["bytes_per_route"] =
        static_cast<double>(table_bytes) / static_cast<double>(routes);
    state.counters["goal_bytes_per_route"] = 64;
    state.counters["ratio_to_id_set"] =
        static_cast<double>(table_bytes) / static_cast<double>(set_bytes);
    table.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * routes));
}
BENCHMARK(BM_RouteTableMemory)
    ->Arg(10'000)
    ->Arg(25'000)
    ->Arg(50'000)
    ->Arg(80'000)
    ->Arg(100'000)
    ->Arg(110'000)
    ->Arg(150'000)
    ->Arg(200'000)
    ->Arg(220'000)
    ->Arg(260'000)
    ->Arg(300'000)
    ->Unit(benchmark::kMillisecond);

// The plain way to remember routes up to a bound, oldest going first.
class PlainRoutes {
 public:
  explicit PlainRoutes(std::size_t max_routes) : max_routes_(max_routes) {}

  bool Record(const gnutella::MessageID& id, RouteKind kind, std::string_view peer,
              SteadyTime now) {
    if (routes_.contains(id)) return false;
    if (routes_.size() >= max_routes_) {
      routes_.erase(order_.front());
      order_.pop_front();
    }
    routes_.emplace(id, RouteEntry{kind, std::string(peer), now + kRouteLifetime});
    order_.push_back(id);
    return true;
  }

 private:
  const std::size_t max_routes_;
  std::unordered_map<gnutella::MessageID, RouteEntry, gnutella::SeededMessageIDHash> routes_;
  std::deque<gnutella::MessageID> order_;
};

// Recordings of fresh IDs into a table at its bound, so every one evicts the oldest route:
// from 30 sources into a table of the argument's size (the table's oldest goes), or, with
// the argument 0, from one source holding its share of a table of the usual bounds (its own
// oldest goes), as when one neighbour sends most of the queries.
void BM_RecordIntoAFullTable(benchmark::State& state) {
  const bool one_source = state.range(0) == 0;
  const std::size_t bound =
      one_source ? kMaxRoutesPerSource : static_cast<std::size_t>(state.range(0));
  std::vector<std::string> sources;
  for (int i = 0; i < (one_source ? 1 : kSources); ++i) sources.push_back(SourceOf(i));
  FakeClock clock;
  const SteadyTime now = clock.SteadyNow();
  auto table = one_source ? std::make_unique<RouteTable>() : std::make_unique<RouteTable>(bound);
  PlainRoutes plain(bound);
  auto sourceOf = [&](std::uint64_t k) -> const std::string& {
    return sources[k % sources.size()];
  };
  for (std::uint64_t k = 0; k < bound; ++k) {
    (void)table->RecordQuery(IDOf(k), RouteKind::kLeaf, sourceOf(k), now);
    (void)plain.Record(IDOf(k), RouteKind::kLeaf, sourceOf(k), now);
  }
  const std::uint64_t evicted_before = table->Evicted();
  marlix::bench::AlternatingFigures figures;
  long recorded = 0;
  for (auto _ : state) {
    figures = marlix::bench::TimeAlternating(
        21, 20'000,
        [&](long n) {
          const auto k = static_cast<std::uint64_t>(n) + bound;
          recorded += table->RecordQuery(IDOf(k), RouteKind::kLeaf, sourceOf(k), now);
        },
        [&](long n) {
          const auto k = static_cast<std::uint64_t>(n) + bound;
          recorded += plain.Record(IDOf(k), RouteKind::kLeaf, sourceOf(k), now);
        });
  }
  benchmark::DoNotOptimize(recorded);
  if (table->RouteCount() != bound || table->Evicted() - evicted_before != 21 * 20'000) {
    state.SkipWithError("the table did not stay at its bound, evicting one route a recording");
    return;
  }
  marlix::bench::ReportAlternating(state, figures, 1.0);
  state.counters["routes"] = static_cast<double>(table->RouteCount());
}
BENCHMARK(BM_RecordIntoAFullTable)
    ->Arg(0)
    ->Arg(100'000)
    ->Arg(static_cast<std::int64_t>(kMaxRoutes))
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Sends nowhere: the scheduler runs by hand and never steps.
class IdleHost final : public DynamicQueryHost {
 public:
  bool DynamicRoleEnabled() const override { return true; }
  void SendDynamicBatch(const gnutella::Message&, std::span<const std::string>,
                        std::uint8_t) override {}
  void DynamicQueryEnded(const gnutella::MessageID&, const DynamicQueryState*, bool) override {}
};

// 100,000 leaf queries offered to the scheduler, each with a plan over 30 proven
// ultrapeers of which 3 match; the argument is the query's payload size (a typical query,
// and a large one as a flooding leaf sends).
void BM_DynamicQueryMemory(benchmark::State& state) {
  const auto payload_bytes = static_cast<std::size_t>(state.range(0));
  std::vector<std::string> proven;
  for (int i = 0; i < kProven; ++i) proven.push_back(fmt::format("203.0.113.{}:6346", 10 + i));
  const std::vector<std::string> targets(proven.begin(), proven.begin() + kTargets);
  gnutella::Message query = gnutella::NewQueryMessage("harbour moon lantern", 3).value();
  query.Payload.resize(std::max(query.Payload.size(), payload_bytes), 0);
  query.Header.Length = static_cast<std::uint32_t>(query.Payload.size());

  for (auto _ : state) {
    FakeClock clock;
    IdleHost host;
    const std::size_t before = HeapInUse();
    std::size_t started = 0;
    {
      DynamicQueryScheduler scheduler(clock, host, DynamicQueryTiming{.manual = true});
      for (std::uint64_t n = 0; n < kQueries; ++n) {
        query.Header.ID = IDOf(n);
        DynamicQueryPlan plan = PlanDynamicQuery(targets, proven, query);
        if (scheduler.Start(query, std::move(plan), std::make_shared<DynamicQueryState>())) {
          ++started;
        }
      }
      state.PauseTiming();
      const std::size_t held = HeapInUse() - before;
      const double wire =
          static_cast<double>(started * (gnutella::kHeaderSize + query.Payload.size()));
      state.counters["running"] = static_cast<double>(started);
      state.counters["MiB_held"] = static_cast<double>(held) / (1 << 20);
      state.counters["bytes_per_query"] = static_cast<double>(held) / static_cast<double>(kQueries);
      state.counters["ratio_to_wire"] = wire > 0 ? static_cast<double>(held) / wire : 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
}
BENCHMARK(BM_DynamicQueryMemory)->Arg(64)->Arg(16384)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::ultrapeer
