// Route tables of neighbours: how fast a query is checked against many tables (the
// ultrapeer does this for every leaf on every query), and how fast a leaf's compressed
// table is read in (every leaf sends one on connect and after each library change).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alternating_ratio.h"
#include "gnutella/qrp_hash.h"
#include "gnutella/qrp_table.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query_routing.h"

namespace marlix::gnutella {
namespace {

constexpr int kTables = 100;
constexpr int kTokensPerLeaf = 400;

// File names of a synthetic library: three to five random lower-case words each.
std::vector<std::string> libraryTokens(std::mt19937& rng, int count) {
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> length(3, 9);
  std::uniform_int_distribution<int> words(3, 5);
  std::vector<std::string> tokens;
  for (int i = 0; i < count; ++i) {
    std::string name;
    for (int w = words(rng); w > 0; --w) {
      for (int n = length(rng); n > 0; --n) name += static_cast<char>(letter(rng));
      name += ' ';
    }
    tokens.push_back(name + "mp3");
  }
  return tokens;
}

std::vector<Message> leafMessages(std::mt19937& rng) {
  auto msgs = BuildLeafQRP(libraryTokens(rng, kTokensPerLeaf));
  if (!msgs) std::abort();
  return *msgs;
}

void BM_MatchRoutingAgainst100Tables(benchmark::State& state) {
  std::mt19937 rng(1);
  std::vector<QRPTable> tables(kTables);
  for (QRPTable& t : tables)
    for (const Message& m : leafMessages(rng))
      if (!t.Apply(m)) std::abort();
  const QueryRouting keys = QueryRoutingFromCriteria("velvet morning sunrise");
  int passed = 0;
  for (auto _ : state) {
    for (const QRPTable& t : tables) passed += t.MatchRouting(keys, 1);
    benchmark::DoNotOptimize(passed);
  }
  state.counters["fill_percent"] = tables[0].FillPercent();
  state.SetItemsProcessed(state.iterations());  // queries
}
BENCHMARK(BM_MatchRoutingAgainst100Tables);

// The ultrapeer's per-query path: keys hashed once, matched against every leaf table at
// TTL 1, with queries of many different words so the slots looked at are spread over the
// tables as real traffic spreads them (one repeated query would keep its slots cached).
// The reference is the same matching at TTL 2, which on leaf tables (infinity 2) has the
// same answers but reads the per-slot values.
void BM_MatchHashesAt1Against100Tables(benchmark::State& state) {
  std::mt19937 rng(3);
  std::vector<QRPTable> tables(kTables);
  for (QRPTable& t : tables)
    for (const Message& m : leafMessages(rng))
      if (!t.Apply(m)) std::abort();
  // Queries of three words, half of them taken from the leaves' own names.
  const std::vector<std::string> names = libraryTokens(rng, 4096);
  std::vector<QueryRoutingHashes> queries;
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::string criteria = names[i].substr(0, names[i].rfind(' '));
    queries.push_back(HashQueryRouting(QueryRoutingFromCriteria(criteria)));
  }
  long passed_path = 0, passed_reference = 0;
  auto matchAll = [&](long n, std::uint8_t ttl, long& passed) {
    const QueryRoutingHashes& keys = queries[static_cast<std::size_t>(n) % queries.size()];
    for (const QRPTable& t : tables) passed += t.MatchRoutingHashes(keys, ttl);
  };
  marlix::bench::AlternatingFigures figures;
  for (auto _ : state) {
    figures = marlix::bench::TimeAlternating(
        21, 4096, [&](long n) { matchAll(n, 1, passed_path); },
        [&](long n) { matchAll(n, 2, passed_reference); });
  }
  if (passed_path != passed_reference) state.SkipWithError("TTL 1 and TTL 2 disagree");
  state.counters["passed_per_query"] = static_cast<double>(passed_path) / (21 * 4096);
  marlix::bench::ReportAlternating(state, figures, 1.0);
}
BENCHMARK(BM_MatchHashesAt1Against100Tables)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ApplyCompressedLeafTable(benchmark::State& state) {
  std::mt19937 rng(2);
  const std::vector<Message> msgs = leafMessages(rng);
  std::size_t wire = 0;
  for (const Message& m : msgs) wire += m.Payload.size();
  QRPTable t;
  for (auto _ : state) {
    for (const Message& m : msgs)
      if (!t.Apply(m)) state.SkipWithError("apply failed");
    benchmark::DoNotOptimize(t.Ready());
  }
  state.counters["messages"] = static_cast<double>(msgs.size());
  state.counters["wire_bytes"] = static_cast<double>(wire);
  state.SetItemsProcessed(state.iterations());          // tables
  state.SetBytesProcessed(state.iterations() * 32768);  // decoded patch bytes
}
BENCHMARK(BM_ApplyCompressedLeafTable);

}  // namespace
}  // namespace marlix::gnutella
