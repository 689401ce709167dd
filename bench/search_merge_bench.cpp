// Merging query-hit results into a search's groups, and publishing the report after every
// message taken from a search's inbox. Measured at 100, 1000 and 5000 groups (5000 is the
// most the desktop configures). The ratio benchmarks time a path against a reference in
// alternating rounds of the same run:
// - a message (10 results from a host not seen before) merged and its report published,
//   against a copy of pointers to the same groups, already in display order (the least a
//   publish of the whole list costs: the table keeps its order as groups change, so a
//   publish never sorts);
// - the same message's publish alone (its results merged beforehand), against the same copy;
// - a message merged, published and its list read once (the order made, as a reader that
//   takes every report does, the list before it still held), against the same copy;
// - one known result merged, against the two look-ups a merge cannot do without (the
//   group by its key and the source by endpoint and index, keys built beforehand).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "alternating_ratio.h"
#include "base/encoding.h"
#include "search/service_report.h"

namespace marlix::search {
namespace {

constexpr int kResultsPerMessage = 10;
constexpr int kHostsPerGroup = 3;

// Page faults of the calling thread so far. A first write to a fresh page is the dearest
// thing a merge does on a virtual machine (tens of microseconds): the figures report how
// many the path takes per message beside its time.
double ThreadPageFaults() {
  rusage usage{};
  ::getrusage(RUSAGE_THREAD, &usage);
  return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
}

// The floor of a publish: the pointers, already in order, copied into a list kept from
// call to call, so that what the allocator does with 40 KB (fresh pages one time, none the
// next) does not make the floor move tenfold between runs.
struct PointerCopy {
  explicit PointerCopy(const std::vector<Group>& in_order) {
    for (const Group& g : in_order) pointers.push_back(&g);
    out.reserve(pointers.size());
  }
  void operator()() {
    out.assign(pointers.begin(), pointers.end());
    benchmark::DoNotOptimize(out.data());
  }
  std::vector<const Group*> pointers, out;
};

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

// What publishing a report costs the search thread: the copy handed to the callback.
void publishReport(GroupTable& table, const Report& report,
                   const std::function<void(Report)>& sink) {
  Report copy = report;
  copy.Groups = table.sharedGroups();
  sink(std::move(copy));
}

// The publish figures at `groups` groups, in rounds alternating with the pointer copy: each
// round times kMessagesPerRound messages (ten new sources each, from a host of its own per
// round), taken in turn by `table_count` tables, each message published by its table.
// `merge_timed`: a message is merged in the timed call, before its publish (what the search
// thread pays per message); else the round's messages are merged before the round and the
// calls time the publish alone (which needs a table per message, else all but the first
// publish of a table would find nothing changed).
void timePublishRounds(benchmark::State& state, int table_count, bool merge_timed) {
  constexpr int kRounds = 15, kMessagesPerRound = 10;
  const int groups = static_cast<int>(state.range(0));
  std::vector<std::unique_ptr<Fixture>> tables;
  for (int t = 0; t < table_count; ++t) {
    tables.push_back(std::make_unique<Fixture>(groups));
    tables.back()->table.sharedGroups();
  }
  const std::vector<Group> copied = tables[0]->table.sortedGroups();
  PointerCopy copy(copied);
  Report report;
  report.Query = "artist track";
  std::size_t received = 0;
  const std::function<void(Report)> sink = [&received](Report r) { received += r.Groups.size(); };
  // Message m goes to table m % table_count. Made beforehand: decoding is not what is
  // measured.
  std::mt19937 rng(3);
  std::vector<ParsedHit> hits;
  for (int message = 0; message < kRounds * kMessagesPerRound; ++message) {
    for (int i = 0; i < kResultsPerMessage; ++i)
      hits.push_back(makeHit(static_cast<int>(rng() % groups), kHostsPerGroup + message));
  }
  auto tableOf = [&](long message) -> GroupTable& {
    return tables[static_cast<std::size_t>(message % table_count)]->table;
  };
  auto merge = [&](long message) {
    GroupTable& table = tableOf(message);
    for (int i = 0; i < kResultsPerMessage; ++i)
      table.mergeHit(hits[static_cast<std::size_t>(message * kResultsPerMessage + i)]);
  };
  marlix::bench::AlternatingFigures figures;
  double faults = 0;
  for (auto _ : state) {
    const double faults_before = ThreadPageFaults();
    figures = marlix::bench::TimeAlternating(
        kRounds, kMessagesPerRound,
        [&](long message) {
          if (merge_timed) merge(message);
          publishReport(tableOf(message), report, sink);
        },
        [&](long) { copy(); },
        [&](int round) {
          if (merge_timed) return;
          for (int m = 0; m < kMessagesPerRound; ++m) merge(round * kMessagesPerRound + m);
        });
    faults = ThreadPageFaults() - faults_before;
  }
  marlix::bench::ReportAlternating(state, figures, 3.0);
  // The reference copies into memory it keeps: the faults are the path's (and the untimed
  // merges' in the publish-only variant).
  state.counters["page_faults_per_message"] = faults / (kRounds * kMessagesPerRound);
  state.counters["messages_per_s"] = figures.path_ns > 0 ? 1e9 / figures.path_ns : 0;
  benchmark::DoNotOptimize(received);
}

// A message merged and published: what the search thread pays per message.
void BM_PublishAgainstPointerCopy(benchmark::State& state) { timePublishRounds(state, 1, true); }
BENCHMARK(BM_PublishAgainstPointerCopy)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The publish alone, the message merged before the round.
void BM_PublishOnlyAgainstPointerCopy(benchmark::State& state) {
  timePublishRounds(state, 10, false);
}
BENCHMARK(BM_PublishOnlyAgainstPointerCopy)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A reader that takes every report, as the desktop's search does, holding the list before
// it: the message merged, published, and the new list's order made by its first read.
void BM_PublishAndReadAgainstPointerCopy(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  Fixture f(groups);
  const std::vector<Group> copied = f.table.sortedGroups();
  PointerCopy copy(copied);
  constexpr int kRounds = 15, kMessagesPerRound = 10;
  std::mt19937 rng(4);
  std::vector<ParsedHit> hits;
  for (int message = 0; message < kRounds * kMessagesPerRound; ++message) {
    for (int i = 0; i < kResultsPerMessage; ++i)
      hits.push_back(makeHit(static_cast<int>(rng() % groups), kHostsPerGroup + message));
  }
  GroupList held = f.table.sharedGroups();
  std::size_t read = 0;
  marlix::bench::AlternatingFigures figures;
  double faults = 0;
  for (auto _ : state) {
    const double faults_before = ThreadPageFaults();
    figures = marlix::bench::TimeAlternating(
        kRounds, kMessagesPerRound,
        [&](long message) {
          for (int i = 0; i < kResultsPerMessage; ++i)
            f.table.mergeHit(hits[static_cast<std::size_t>(message * kResultsPerMessage + i)]);
          held = f.table.sharedGroups();
          read += held.begin()->Sources.size();
        },
        [&](long) { copy(); });
    faults = ThreadPageFaults() - faults_before;
  }
  marlix::bench::ReportAlternating(state, figures, 3.0);
  state.counters["page_faults_per_message"] = faults / (kRounds * kMessagesPerRound);
  benchmark::DoNotOptimize(read);
}
BENCHMARK(BM_PublishAndReadAgainstPointerCopy)
    ->Arg(5000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_MergeHitAgainstLookups(benchmark::State& state) {
  const int groups = static_cast<int>(state.range(0));
  Fixture f(groups);
  // The reference's maps: every group key, and per group its sources' keys.
  std::unordered_map<std::string, std::size_t> group_at;
  std::vector<std::unordered_map<std::string, std::size_t>> source_at(groups);
  for (int g = 0; g < groups; ++g) {
    group_at.emplace(groupKey(makeHit(g, 0)), g);
    for (int h = 0; h < kHostsPerGroup; ++h) {
      const ParsedHit hit = makeHit(g, h);
      source_at[g].emplace(fmt::format("{}\n{}", hit.Endpoint, hit.Index), h);
    }
  }
  std::vector<std::pair<std::string, std::string>> keys;
  for (const ParsedHit& hit : f.incoming)
    keys.emplace_back(groupKey(hit), fmt::format("{}\n{}", hit.Endpoint, hit.Index));
  std::size_t found = 0;
  marlix::bench::AlternatingFigures figures;
  for (auto _ : state) {
    figures = marlix::bench::TimeAlternating(
        21, 20000,
        [&](long n) {
          f.table.mergeHit(f.incoming[static_cast<std::size_t>(n) % f.incoming.size()]);
        },
        [&](long n) {
          const auto& [group_key, source_key] = keys[static_cast<std::size_t>(n) % keys.size()];
          auto g = group_at.find(group_key);
          found += source_at[g->second].count(source_key);
        });
  }
  marlix::bench::ReportAlternating(state, figures, 3.0);
  benchmark::DoNotOptimize(found);
}
BENCHMARK(BM_MergeHitAgainstLookups)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::search
