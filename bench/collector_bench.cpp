// Recording received queries in the traffic collector: the count, the unique-search ring and
// the search monitor, as a session's reader calls it for every query. The tables are full
// (the default capacity of 500) and every new ID evicts the oldest, as under a flood. The
// argument is how many copies of each query arrive, each from another peer: 1 is a flood
// from one sender, 3 a query that reaches the node over several backbone links.
//
// BM_RecordSearchesAgainstAppend times the collector against its reference in alternating
// rounds of the same run: the fields an event keeps (ID, time, TTL, hops, sender, criteria)
// copied into a preallocated ring, with no look-up, lock or allocation. It also reports the
// collector's allocations per query copy.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "allocation_count.h"
#include "alternating_ratio.h"
#include "base/clock.h"
#include "gnutella/message.h"
#include "observability/collector.h"

namespace marlix::observability {
namespace {

// Distinct IDs the stream cycles through: far more than the tables hold, so an ID has left
// them when it comes back.
constexpr int kIDs = 4096;
// A whole number of queries for every copy count the benchmark takes.
constexpr int kCallsPerRound = 3600;
constexpr int kRounds = 21;

std::vector<gnutella::Message> queryStream() {
  std::vector<gnutella::Message> out;
  out.reserve(kIDs);
  for (int i = 0; i < kIDs; ++i) {
    gnutella::MessageID id{};
    const std::uint64_t n = 0x9E3779B97F4A7C15ULL * static_cast<std::uint64_t>(i + 1);
    std::memcpy(id.data(), &n, sizeof n);
    std::memcpy(id.data() + 8, &i, sizeof i);
    const std::string criteria = fmt::format("harbour moon lantern {}", i % 97);
    Bytes payload = {0xE0, 0x00};
    payload.insert(payload.end(), criteria.begin(), criteria.end());
    payload.push_back(0);
    out.push_back(gnutella::MakeMessage(id, gnutella::kTypeQuery, 3, 1, std::move(payload)));
  }
  return out;
}

const std::vector<std::string>& senders() {
  static const std::vector<std::string> s = {"198.51.100.20:6346", "203.0.113.41:6346",
                                             "leaf:192.0.2.77:52011"};
  return s;
}

// The reference: one slot per query, its texts reusing their room.
struct appended {
  gnutella::MessageID id{};
  Time at{};
  std::uint8_t ttl = 0;
  std::uint8_t hops = 0;
  std::string peer;
  std::string criteria;
};

void BM_RecordSearchesAgainstAppend(benchmark::State& state) {
  const int copies = static_cast<int>(state.range(0));
  const std::vector<gnutella::Message> stream = queryStream();
  const Clock& clock = SystemClock();
  Collector collector(kDefaultCapacity, clock);
  std::vector<appended> ring(kDefaultCapacity);
  std::size_t next_slot = 0;

  auto messageOf = [&](long call) -> const gnutella::Message& {
    return stream[static_cast<std::size_t>(call / copies % kIDs)];
  };
  auto senderOf = [&](long call) -> const std::string& {
    return senders()[static_cast<std::size_t>(call % copies)];
  };
  auto record = [&](long call) { collector.RecordInbound(senderOf(call), messageOf(call)); };
  auto append = [&](long call) {
    const gnutella::Message& m = messageOf(call);
    appended& a = ring[next_slot];
    next_slot = next_slot + 1 == ring.size() ? 0 : next_slot + 1;
    a.id = m.Header.ID;
    a.at = clock.Now();
    a.ttl = m.Header.TTL;
    a.hops = m.Header.Hops;
    a.peer.assign(senderOf(call));
    const auto* text = reinterpret_cast<const char*>(m.Payload.data() + 2);
    a.criteria.assign(text, std::strlen(text));
    benchmark::DoNotOptimize(a);
  };
  // Fill both to capacity first: the figures are for the steady state that evicts.
  for (long call = 0; call < 2L * kDefaultCapacity * copies; ++call) {
    record(call);
    append(call);
  }
  // The timed calls go on from where the fill stopped.
  const long start = 2L * kDefaultCapacity * copies;
  bench::AlternatingFigures figures;
  for (auto _ : state) {
    figures = bench::TimeAlternating(
        kRounds, kCallsPerRound, [&](long call) { record(start + call); },
        [&](long call) { append(start + call); });
  }
  // Allocations counted in a pass of their own, so that counting costs the timing nothing.
  const long counted_from = start + static_cast<long>(kRounds) * kCallsPerRound;
  const std::uint64_t before = bench::AllocationCount();
  for (long call = 0; call < kCallsPerRound; ++call) record(counted_from + call);
  const std::uint64_t allocations = bench::AllocationCount() - before;
  const Stats stats = collector.StatsSnapshot();
  const auto monitored = collector.SearchMonitorSnapshot();
  if (!monitored || monitored->size() != static_cast<std::size_t>(kDefaultCapacity) ||
      stats.QueriesObserved != stats.UniqueSearchesObserved * static_cast<std::uint64_t>(copies))
    state.SkipWithError("the collector did not record every query");
  bench::ReportAlternating(state, figures, 4.0);
  state.counters["allocations_per_copy"] =
      static_cast<double>(allocations) / static_cast<double>(kCallsPerRound);
}
BENCHMARK(BM_RecordSearchesAgainstAppend)
    ->Arg(1)
    ->Arg(3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::observability
