// Cost of routing one backbone query as an ultrapeer: record its route, forward it to 30
// backbone sessions, and offer it to 100 hosted leaves whose route tables are ready (the
// argument is how many of them match the query). Sessions write into memory, so the
// figures are the routing work and the framing, without the kernel.
//
// The fake clock advances 1 ms per query (a busy ultrapeer at 1000 queries/s) and expired
// routes are swept every simulated 60 s, so the route table holds its steady-state size of
// about five minutes of queries. The allocation counter shows what each query costs the
// heap.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "allocation_count.h"
#include "alternating_ratio.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/temp_dir_testing.h"
#include "gnutella/message.h"
#include "gnutella/qrp_update.h"
#include "gnutella/query.h"
#include "gnutella/session.h"
#include "gnutella/session_config_testing.h"
#include "net/buffered_reader.h"
#include "net/conn.h"
#include "quarantine/quarantine.h"
#include "ultrapeer/routing_config_testing.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer {
namespace {

constexpr int kBackboneSinks = 30;
constexpr int kLeaves = 100;
constexpr int kWordsPerLeaf = 300;
constexpr auto kQueryInterval = std::chrono::milliseconds(1);
constexpr std::uint64_t kQueriesPerCleanup = 60'000;  // 60 s at one query per ms

// A connection whose writes vanish. Sessions over it are never run, so it is never read.
class DiscardConn final : public net::Conn {
 public:
  Result<std::size_t> Read(std::span<std::uint8_t>) override { return Fail(ErrEndOfStream()); }
  Result<> Write(ByteView) override { return {}; }
  Result<> SetReadDeadline(net::Deadline) override { return {}; }
  Result<> SetWriteDeadline(net::Deadline) override { return {}; }
  Result<> SetDeadline(net::Deadline) override { return {}; }
  Result<> Close() override { return {}; }
  net::Endpoint LocalEndpoint() const override { return {}; }
  net::Endpoint RemoteEndpoint() const override { return {}; }
};

std::unique_ptr<gnutella::Session> DiscardSession(net::Conn& conn) {
  return gnutella::NewSession(
             conn, std::make_unique<net::BufferedReader>(&conn), [](const gnutella::Message&) {},
             gnutella::testutil::TestSessionConfig())
      .value();
}

// The pool's side: 30 proven sessions, each written to in turn, as the pool's fan-out does.
class SinkBackbone final : public Backbone {
 public:
  SinkBackbone() {
    for (int i = 0; i < kBackboneSinks; ++i) {
      auto& sink = sinks_.emplace_back();
      sink.address = fmt::format("203.0.113.{}:6346", 10 + i);
      sink.conn = std::make_unique<DiscardConn>();
      sink.session = DiscardSession(*sink.conn);
    }
  }
  std::vector<std::string> ProvenAddresses(int) override { return {}; }
  std::optional<net::Endpoint> PublicEndpoint() override { return std::nullopt; }
  Result<int> PublishInterUltrapeerQRP(std::vector<gnutella::Message>) override { return 0; }
  std::vector<std::string> QueryRoutingTargets(const gnutella::QueryRouting&, std::uint8_t,
                                               std::string_view, int) override {
    return {};
  }
  RouteQueryResult RouteQueryToProvenExcept(const gnutella::Message& m,
                                            const gnutella::QueryRouting&,
                                            std::string_view except) override {
    RouteQueryResult r;
    for (auto& sink : sinks_) {
      if (sink.address == except) continue;
      if (sink.session->Send(m)) ++r.sent;
    }
    return r;
  }
  Result<> SendToProven(std::string_view, const gnutella::Message&) override { return {}; }
  int Target() override { return kBackboneSinks; }

 private:
  struct Sink {
    std::string address;
    std::unique_ptr<net::Conn> conn;
    std::unique_ptr<gnutella::Session> session;
  };
  std::vector<Sink> sinks_;
};

Config BenchConfig() {
  Config cfg = routing_testing::RoutingConfig();
  cfg.LeafSlots = kLeaves;
  return cfg;
}

// A leaf sharing kWordsPerLeaf words of its own, plus the query's words when it matches.
std::shared_ptr<leafPeer> BenchLeaf(Server& server, int index, bool matches) {
  auto leaf = std::make_shared<leafPeer>();
  leaf->address = fmt::format("198.51.100.{}:{}", index % 250 + 1, 40000 + index);
  leaf->conn = std::make_unique<DiscardConn>();
  leaf->session = DiscardSession(*leaf->conn);
  std::vector<std::string> words;
  for (int w = 0; w < kWordsPerLeaf; ++w) words.push_back(fmt::format("leaf{}word{}", index, w));
  if (matches) words.insert(words.end(), {"harbour", "moon", "remastered"});
  const std::vector<gnutella::Message> table = gnutella::BuildLeafQRP(words).value();
  gnutella::QRPTable qrp;
  for (const gnutella::Message& m : table) (void)qrp.Apply(m);
  server.publishLeafTable(*leaf, qrp);
  qrp.Release();
  return leaf;
}

// A server driven directly on a fake clock, with the sink backbone; it accepts no
// connection, so its quarantine file is never touched.
struct BenchServer {
  FakeClock clock;
  SinkBackbone backbone;
  marlix::testing::TempDir folder;
  quarantine::Quarantine quarantine{{.path = folder.path() / "peer-quarantine.json"}};
  std::unique_ptr<Server> server = New(&backbone, Logger(), BenchConfig(), options()).value();

 private:
  ServerOptions options() {
    ServerOptions o;
    o.clock = &clock;
    o.quarantine = &quarantine;
    // One peer sends far above a link's query rate: every query is to be routed.
    o.unlimited_query_rates = true;
    return o;
  }
};

void BM_RouteBackboneQuery(benchmark::State& state) {
  const int matching = static_cast<int>(state.range(0));
  BenchServer bench_server;
  FakeClock& clock = bench_server.clock;
  const std::unique_ptr<Server>& server = bench_server.server;
  for (int i = 0; i < kLeaves; ++i) server->registerLeaf(BenchLeaf(*server, i, i < matching));
  if (server->readyLeafCount() != kLeaves) {
    state.SkipWithError("leaf tables not ready");
    return;
  }

  // From one backbone peer, TTL 3 and hops 1: forwarded with TTL 2 to the other 29 sinks.
  const std::string from = "203.0.113.10:6346";
  gnutella::Message query = gnutella::NewQueryMessage("blue moon harbour remastered", 3).value();
  query.Header.Hops = 1;
  std::uint64_t n = 0;
  const std::uint64_t before = marlix::bench::AllocationCount();
  for (auto _ : state) {
    ++n;
    std::memcpy(query.Header.ID.data(), &n, sizeof n);  // a new query every time
    server->HandleBackboneMessage(from, query);
    clock.Advance(kQueryInterval);
    if (n % kQueriesPerCleanup == 0) server->cleanupRoutes();
  }
  const std::uint64_t allocations = marlix::bench::AllocationCount() - before;
  const serverCounters& c = server->counters();
  if (c.leafQueriesSent.load() != n * static_cast<std::uint64_t>(matching) ||
      c.queriesRouted.load() != n * static_cast<std::uint64_t>(matching + kBackboneSinks - 1)) {
    state.SkipWithError("queries were not routed as expected");
  }
  state.SetItemsProcessed(state.iterations());
  const auto iterations = static_cast<double>(state.iterations());
  state.counters["allocs_per_query"] = static_cast<double>(allocations) / iterations;
  state.counters["routes"] = static_cast<double>(server->routes().RouteCount());
}
BENCHMARK(BM_RouteBackboneQuery)->Arg(0)->Arg(10)->Arg(100);

// A leaf's reader handing the other leaves its queries, as lab_routing_bench's sender does:
// kLeafRun queries per handling pass (what one read brought), from the first of the
// hosted leaves (first argument), to the others, of which the second argument's tables
// match. TTL 1: no dynamic query.
constexpr int kLeafRun = 8;

void BM_RouteLeafQueryRun(benchmark::State& state) {
  // The node runs many threads, so every change of a shared message's count is an atomic
  // operation there; a process that never started a thread lets the library skip them.
  std::thread([] {}).join();
  const int leaves = static_cast<int>(state.range(0));
  const int matching = static_cast<int>(state.range(1));
  BenchServer bench_server;
  FakeClock& clock = bench_server.clock;
  const std::unique_ptr<Server>& server = bench_server.server;
  std::vector<std::shared_ptr<leafPeer>> hosted;
  for (int i = 0; i < leaves; ++i) {
    hosted.push_back(BenchLeaf(*server, i, i >= 1 && i <= matching));
    server->registerLeaf(hosted.back());
  }
  leafPeer& source = *hosted.front();
  gnutella::Message query = gnutella::NewQueryMessage("blue moon harbour remastered", 1).value();
  std::uint64_t n = 0;
  auto send_run = [&] {
    for (int i = 0; i < kLeafRun; ++i) {
      ++n;
      std::memcpy(query.Header.ID.data(), &n, sizeof n);
      server->handleLeafMessage(source, query);
    }
    clock.Advance(kQueryInterval);
    if (n % kQueriesPerCleanup < kLeafRun) server->cleanupRoutes();
  };
  const std::uint64_t before = marlix::bench::AllocationCount();
  {
    // One pass for the whole loop, flushed per run, as a reader keeps its own.
    gnutella::HandlingPass pass;
    for (auto _ : state) {
      send_run();
      pass.Flush();
    }
  }
  const std::uint64_t allocations = marlix::bench::AllocationCount() - before;
  if (server->counters().leafQueriesSent.load() != n * static_cast<std::uint64_t>(matching))
    state.SkipWithError("queries were not routed as expected");
  state.SetItemsProcessed(static_cast<std::int64_t>(n));
  state.counters["allocs_per_query"] = static_cast<double>(allocations) / static_cast<double>(n);
  // Against the plain way, in alternating rounds: each query of the run given to the leaves
  // alone, outside any pass (every leaf written per query). The path's pass is its own here.
  const bench::AlternatingFigures f = bench::TimeAlternating(
      9, 200,
      [&](long) {
        gnutella::HandlingPass pass;
        send_run();
      },
      [&](long) { send_run(); });
  bench::ReportAlternating(state, f, 1.0);
}
BENCHMARK(BM_RouteLeafQueryRun)->Args({10, 9})->Args({100, 99})->Args({100, 0});

}  // namespace
}  // namespace marlix::ultrapeer
