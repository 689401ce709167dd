// Merging query-hit results into a search's groups. Every message taken from a search's
// inbox is merged and then published as a sorted deep copy of all groups, so with many
// groups the copy and sort, paid once per message, dominate. Measured at 100, 1000 and
// 5000 groups (5000 is the most the desktop configures).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "search/service_report.h"

namespace marlix::search {
namespace {

constexpr int kResultsPerMessage = 10;
constexpr int kHostsPerGroup = 3;

// A result of group `g` offered by host `h`, with a little metadata as real hits carry.
ParsedHit makeHit(int g, int h) {
  ParsedHit hit;
  hit.Name = fmt::format("Artist {} - Track {:05}.mp3", g % 97, g);
  hit.Size = 3'000'000 + static_cast<std::uint32_t>(g);
  Bytes digest(20, 0);
  for (int i = 0; i < 4; ++i) digest[i] = static_cast<std::uint8_t>(g >> (8 * i));
  hit.SHA1 = EncodeBase32(digest);
  hit.Index = static_cast<std::uint32_t>(g);
  hit.Endpoint = fmt::format("198.51.{}.{}:6346", h / 250, h % 250 + 1);
  hit.RoutePeer = "203.0.113.1:6346";
  hit.SpeedKbps = 1000;
  hit.Vendor = "LIME";
  hit.Metadata = {{"Title", fmt::format("Track {}", g)}, {"Bitrate", "192 kbps"}};
  return hit;
}

// A table holding `groups` groups with kHostsPerGroup sources each, and the hits that
// messages keep bringing for them (known sources: the table no longer grows).
struct Fixture {
  explicit Fixture(int groups) : table(groups) {
    std::mt19937 rng(1);
    for (int g = 0; g < groups; ++g)
      for (int h = 0; h < kHostsPerGroup; ++h) table.mergeHit(makeHit(g, h));
    for (int i = 0; i < 4096; ++i)
      incoming.push_back(
          makeHit(static_cast<int>(rng() % groups), static_cast<int>(rng() % kHostsPerGroup)));
  }
  GroupTable table;
  std::vector<ParsedHit> incoming;
};

// The merge alone, per result.
void BM_MergeHit(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::size_t next = 0;
  for (auto _ : state) {
    f.table.mergeHit(f.incoming[next]);
    next = (next + 1) % f.incoming.size();
  }
  state.SetItemsProcessed(state.iterations());  // hits
}
BENCHMARK(BM_MergeHit)->Arg(100)->Arg(1000)->Arg(5000);

// What the search thread does per inbox message: merge its results, then build the
// published report's sorted copy of every group. Items are hits (results).
void BM_MergeMessageAndPublish(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  std::size_t next = 0;
  for (auto _ : state) {
    for (int i = 0; i < kResultsPerMessage; ++i) {
      f.table.mergeHit(f.incoming[next]);
      next = (next + 1) % f.incoming.size();
    }
    std::vector<Group> groups = f.table.sortedGroups();
    benchmark::DoNotOptimize(groups.data());
  }
  state.SetItemsProcessed(state.iterations() * kResultsPerMessage);
  state.counters["messages_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MergeMessageAndPublish)->Arg(100)->Arg(1000)->Arg(5000);

}  // namespace
}  // namespace marlix::search
