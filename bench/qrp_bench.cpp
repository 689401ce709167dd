// Cost of the query-routing keys an ultrapeer computes for every query it routes, and of
// building the leaf route table the sharing engine sends after each library change.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "alternating_ratio.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query_routing.h"

namespace marlix::gnutella {
namespace {

Bytes queryPayload(std::string_view criteria) {
  Bytes b{0xE0, 0x00};
  b.insert(b.end(), criteria.begin(), criteria.end());
  b.push_back(0x00);
  return b;
}

// Plain lower-case words: the fast path applies.
constexpr std::string_view kASCIIQuery = "beatles abbey road remastered";
// Accents, an en dash and capitals: the general splitter with lower-casing and NFC.
constexpr std::string_view kAccentedQuery = "Café del Mar – Été à Ibiza Vol. 5";

void parseQueryRouting(benchmark::State& state, std::string_view criteria) {
  const Bytes payload = queryPayload(criteria);
  for (auto _ : state) {
    auto qr = ParseQueryRouting(payload);
    benchmark::DoNotOptimize(qr);
  }
  state.SetItemsProcessed(state.iterations());  // queries/s
}

void BM_ParseQueryRoutingASCII(benchmark::State& state) { parseQueryRouting(state, kASCIIQuery); }
BENCHMARK(BM_ParseQueryRoutingASCII);

void BM_ParseQueryRoutingAccented(benchmark::State& state) {
  parseQueryRouting(state, kAccentedQuery);
}
BENCHMARK(BM_ParseQueryRoutingAccented);

// The general splitter on the ASCII query, for the fast path's gain as a ratio.
void BM_GeneralSplitterASCII(benchmark::State& state) {
  for (auto _ : state) {
    auto words = qrpWordsCanonicalLegacy(kASCIIQuery);
    benchmark::DoNotOptimize(words);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GeneralSplitterASCII);

// 10,000 tokens as a sharing engine hands them over: mostly file-name words, some with
// capitals or accents, and one SHA-1 URN in ten.
std::vector<std::string> sharedFileTokens() {
  static const char* const kStems[] = {"track", "Live",  "remix", "Été",  "концерт",
                                       "mp3",   "album", "Café",  "demo", "session"};
  constexpr char kBase32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::mt19937 rng(42);
  std::vector<std::string> tokens;
  tokens.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    if (i % 10 == 9) {
      std::string urn = "urn:sha1:";
      for (int k = 0; k < 32; ++k) urn.push_back(kBase32[rng() % 32]);
      tokens.push_back(std::move(urn));
    } else {
      tokens.push_back(kStems[rng() % 10] + std::to_string(rng() % 100000));
    }
  }
  return tokens;
}

void BM_BuildLeafQRP(benchmark::State& state) {
  const std::vector<std::string> tokens = sharedFileTokens();
  for (auto _ : state) {
    auto msgs = BuildLeafQRP(tokens);
    if (!msgs) {
      state.SkipWithError(msgs.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(msgs);
  }
  state.SetItemsProcessed(state.iterations());  // builds/s
}
BENCHMARK(BM_BuildLeafQRP)->Unit(benchmark::kMillisecond);

// The keys of one received query as its two consumers (the library's answer and the routing)
// get them: one shared parse, against each consumer parsing for itself.
void sharedQueryKeys(benchmark::State& state, std::string_view criteria) {
  const Bytes payload = queryPayload(criteria);
  std::size_t words = 0;
  auto consume = [&](const Result<QueryRouting>& keys) { words += keys->Words.size(); };
  const marlix::bench::AlternatingFigures f = marlix::bench::TimeAlternating(
      9, 20000,
      [&](long) {
        const LazyQueryRouting keys(payload);
        consume(keys.Get());
        consume(keys.Get());
      },
      [&](long) {
        consume(ParseQueryRouting(payload));
        consume(ParseQueryRouting(payload));
      });
  for (auto _ : state) benchmark::DoNotOptimize(words);
  marlix::bench::ReportAlternating(state, f, 0.75);
}
void BM_SharedQueryKeysASCII(benchmark::State& state) { sharedQueryKeys(state, kASCIIQuery); }
BENCHMARK(BM_SharedQueryKeysASCII)->Iterations(1);
void BM_SharedQueryKeysAccented(benchmark::State& state) { sharedQueryKeys(state, kAccentedQuery); }
BENCHMARK(BM_SharedQueryKeysAccented)->Iterations(1);

}  // namespace
}  // namespace marlix::gnutella
