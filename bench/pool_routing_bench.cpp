// Cost of the pool's part in routing one backbone query: RouteQueryToProvenExcept over 32
// proven ultrapeers that announced last-hop routing and whose route tables are ready. The
// argument is how many of those tables match the query; with TTL 1 the others are skipped,
// with TTL 2 (the "ttl2" variant) every peer gets the query whatever its table holds.
// Sessions write into memory, so the figures are the selection, the route tests and the
// framing, without the kernel. The allocation counter shows what each query costs the heap.
// BM_RouteQueryAgainstReadyList times the pool's routing against its reference in
// alternating rounds of the same run: the same route tests and sends over a ready list of
// the same 32 sessions and tables (no pool, no lock, no collection).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "allocation_count.h"
#include "alternating_ratio.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "gnutella/message.h"
#include "gnutella/qrp_table.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query.h"
#include "gnutella/query_routing.h"
#include "peers/fanout_testing.h"
#include "peers/host_store.h"
#include "peers/manager.h"
#include "peers/pool_config_testing.h"
#include "quarantine/quarantine.h"

namespace marlix::peers {
namespace {

namespace fs = std::filesystem;

constexpr int kBackbonePeers = 32;
constexpr int kWordsPerTable = 300;

using scratchFolder = marlix::testing::TempDir;

// The tests' ultrapeer settings: the pool is never run, its peers are put in proven.
ManagerConfig benchConfig() {
  ManagerConfig cfg = testing::UltrapeerTestConfig();
  cfg.Target = kBackbonePeers + 8;
  return cfg;
}

// The inter-ultrapeer table of backbone peer `index`: words of its own, plus the query's
// words when it matches.
std::vector<gnutella::Message> peerTable(int index, bool matches) {
  std::vector<std::string> words;
  for (int w = 0; w < kWordsPerTable; ++w) words.push_back(fmt::format("peer{}word{}", index, w));
  if (matches) words.insert(words.end(), {"harbour", "moon", "remastered"});
  return gnutella::BuildLeafQRP(words).value();
}

// A pool holding 32 proven last-hop ultrapeers whose route tables are ready, the first
// `matching` of them matching the query; each table's messages also go to
// `also(index, message)` (false refuses them).
struct routingPool {
  scratchFolder folder;
  // Bans nothing in these runs; declared before the pool, which uses it.
  quarantine::Quarantine quarantine{{.path = folder.path() / "peer-quarantine.json"}};
  std::unique_ptr<Manager> pool;
  std::vector<std::shared_ptr<RecordingConn>> conns;
};

template <class Also>
std::unique_ptr<routingPool> makeRoutingPool(benchmark::State& state, int matching, Also also) {
  auto out = std::make_unique<routingPool>();
  auto store = OpenStore(out->folder.path() / "peers.json", {}, {});
  if (out->folder.path().empty() || !store) {
    state.SkipWithError("no host store");
    return nullptr;
  }
  auto pool =
      NewManager(std::move(*store), Logger(), benchConfig(), {.quarantine = &out->quarantine});
  if (!pool) {
    state.SkipWithError(pool.error().message().c_str());
    return nullptr;
  }
  out->pool = std::move(*pool);
  FanOutTestPeer peer(*out->pool);
  for (int i = 0; i < kBackbonePeers; ++i) {
    const std::string address = fmt::format("203.0.113.{}:6346", 10 + i);
    out->conns.push_back(peer.PutProven(address, spec().lastHop().discardWrites()));
    for (const gnutella::Message& msg : peerTable(i, i < matching)) {
      if (!peer.ApplyQRP(address, msg) || !also(i, msg)) {
        state.SkipWithError("route table not applied");
        return nullptr;
      }
    }
  }
  return out;
}

void routeQueries(benchmark::State& state, std::uint8_t ttl) {
  const int matching = static_cast<int>(state.range(0));
  auto fixture =
      makeRoutingPool(state, matching, [](int, const gnutella::Message&) { return true; });
  if (!fixture) return;
  Manager& m = *fixture->pool;
  if (m.Summary().BackboneQRPReady != kBackbonePeers) {
    state.SkipWithError("route tables not ready");
    return;
  }

  // As the ultrapeer server passes it on: its hop already taken, the routing keys read once.
  gnutella::Message query = gnutella::NewQueryMessage("blue moon harbour remastered", ttl).value();
  query.Header.Hops = 2;
  const gnutella::QueryRouting keys = gnutella::ParseQueryRouting(query.Payload).value();
  const int want_sent = ttl == 1 ? matching : kBackbonePeers;
  std::uint64_t n = 0;
  bool routed_as_expected = true;
  const std::uint64_t before = marlix::bench::AllocationCount();
  for (auto _ : state) {
    ++n;
    std::memcpy(query.Header.ID.data(), &n, sizeof n);
    const RouteQueryOutcome r = m.RouteQueryToProvenExcept(query, keys, "");
    routed_as_expected &= r.sent == want_sent && r.skipped == kBackbonePeers - want_sent;
    benchmark::DoNotOptimize(r);
  }
  const std::uint64_t allocations = marlix::bench::AllocationCount() - before;
  if (!routed_as_expected) state.SkipWithError("queries were not routed as expected");
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_query"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["sent_per_query"] = want_sent;
}

void BM_RouteQueryLastHop(benchmark::State& state) { routeQueries(state, 1); }
void BM_RouteQueryTTL2(benchmark::State& state) { routeQueries(state, 2); }

BENCHMARK(BM_RouteQueryLastHop)->Arg(0)->Arg(8)->Arg(32);
BENCHMARK(BM_RouteQueryTTL2)->Arg(32);

// One backbone peer of the reference: its table behind its own lock and its session.
struct readyPeer {
  std::mutex mu;
  gnutella::QRPTable table;
  std::shared_ptr<gnutella::Session> session;
};

void BM_RouteQueryAgainstReadyList(benchmark::State& state) {
  const int matching = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<readyPeer>> ready;
  for (int i = 0; i < kBackbonePeers; ++i) {
    auto& r = ready.emplace_back(std::make_unique<readyPeer>());
    r->session = idleSession(std::make_shared<RecordingConn>(net::Endpoint{}, std::nullopt, false));
  }
  auto fixture = makeRoutingPool(state, matching, [&](int i, const gnutella::Message& msg) {
    return ready[static_cast<std::size_t>(i)]->table.Apply(msg).has_value();
  });
  if (!fixture) return;
  Manager& m = *fixture->pool;
  gnutella::Message query = gnutella::NewQueryMessage("blue moon harbour remastered", 1).value();
  query.Header.Hops = 2;
  const gnutella::QueryRouting keys = gnutella::ParseQueryRouting(query.Payload).value();
  int sent = 0;
  marlix::bench::AlternatingFigures figures;
  for (auto _ : state) {
    figures = marlix::bench::TimeAlternating(
        21, 2000,
        [&](long n) {
          std::memcpy(query.Header.ID.data(), &n, sizeof n);
          sent += m.RouteQueryToProvenExcept(query, keys, "").sent;
        },
        [&](long n) {
          std::memcpy(query.Header.ID.data(), &n, sizeof n);
          const gnutella::QueryRoutingHashes hashes = gnutella::HashQueryRouting(keys);
          for (const auto& r : ready) {
            bool match = false;
            {
              std::lock_guard lock(r->mu);
              match = r->table.MatchRoutingHashes(hashes, 1);
            }
            if (match && r->session->Send(query)) ++sent;
          }
        });
  }
  if (sent != 2 * 21 * 2000 * matching) state.SkipWithError("queries were not routed as expected");
  marlix::bench::ReportAlternating(state, figures, 10.0);
}
BENCHMARK(BM_RouteQueryAgainstReadyList)
    ->Arg(0)
    ->Arg(32)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::peers
