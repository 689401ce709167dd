// Storing the hosts that pongs list (pong host vectors): one store call per pong, as a
// session's reader would make it, against the pool's coalesced form, one call per loop pass
// for every pong that arrived since the last. The store writes peers.json behind its
// changes (never on the caller's thread), so what differs is the work and lock holds per
// call; the write of the round happens when the store is closed, outside the timing.
//
// A round is 16 pongs from 4 sessions, each pong listing 8 hosts the store does not know,
// into a store of 2500 records. The store is reopened from the same file outside the timing
// so that every round starts from 2500 records.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "base/clock.h"
#include "base/files.h"
#include "base/temp_dir_testing.h"
#include "peers/host_store.h"
#include "peers/host_store_record.h"

namespace marlix::peers {
namespace {

namespace fs = std::filesystem;

constexpr int kStoreRecords = 2500;
constexpr int kSessions = 4;
constexpr int kPongsPerSession = 4;
constexpr int kHostsPerPong = 8;

using BenchDir = marlix::testing::TempDir;

bool writeSample(const fs::path& path) {
  std::vector<Record> records;
  const Time now = SystemClock().Now();
  for (int i = 0; i < kStoreRecords; ++i) {
    Record r;
    r.Address = fmt::format("20.{}.{}.7:6346", i / 256 % 256, i % 256);
    r.Source = "global-host-cache";
    r.FirstSeen = now;
    r.LastSeen = now;
    r.AddressFamily = "ipv4";
    records.push_back(std::move(r));
  }
  std::string doc;
  encodePeerStore(doc, records, false);
  return WriteFileAtomic(path, AsBytes(doc)).has_value();
}

// The hosts of pong `p` of session `s`, new to the sample store.
std::vector<std::string> pongHosts(int s, int p) {
  std::vector<std::string> hosts;
  for (int h = 0; h < kHostsPerPong; ++h) hosts.push_back(fmt::format("30.{}.{}.{}:6346", s, p, h));
  return hosts;
}

template <class AddRound>
void runRounds(benchmark::State& state, AddRound add_round) {
  BenchDir dir;
  const fs::path path = dir.path() / "peers.json";
  if (!writeSample(path)) {
    state.SkipWithError("cannot write the sample store");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto store = OpenStore(path, {});
    if (!store) {
      state.SkipWithError(store.error().message().c_str());
      break;
    }
    state.ResumeTiming();
    if (!add_round(**store)) {
      state.SkipWithError("the hosts were not added");
      break;
    }
    state.PauseTiming();
    (*store).reset();
    // Back to the sample for the next round.
    if (!writeSample(path)) {
      state.SkipWithError("cannot rewrite the sample store");
      break;
    }
    state.ResumeTiming();
  }
  state.counters["pongs"] = kSessions * kPongsPerSession;
}

void BM_PongHostsOneCallPerPong(benchmark::State& state) {
  runRounds(state, [](Store& store) {
    for (int p = 0; p < kPongsPerSession; ++p) {
      for (int s = 0; s < kSessions; ++s) {
        auto added = store.AddCandidates(pongHosts(s, p), "pong-host-vector");
        if (!added || *added != kHostsPerPong) return false;
      }
    }
    return true;
  });
}
BENCHMARK(BM_PongHostsOneCallPerPong)->Unit(benchmark::kMillisecond);

void BM_PongHostsCoalescedPerPass(benchmark::State& state) {
  runRounds(state, [](Store& store) {
    std::vector<CandidateBatch> batches(kSessions);
    for (int s = 0; s < kSessions; ++s) {
      batches[s].source = "pong-host-vector";
      for (int p = 0; p < kPongsPerSession; ++p) {
        auto hosts = pongHosts(s, p);
        batches[s].addresses.insert(batches[s].addresses.end(), hosts.begin(), hosts.end());
      }
    }
    auto added = store.AddCandidateBatches(batches);
    return added.has_value() && (*added)[0] == kPongsPerSession * kHostsPerPong;
  });
}
BENCHMARK(BM_PongHostsCoalescedPerPass)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::peers
