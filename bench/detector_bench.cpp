// The abuse detector's per-message cost on a session's reader thread, and its content filter.
//
// RecordInbound is timed against the least any detector must do per query, run in the same
// rounds (alternating_ratio.h): read the payload, normalise and hash the text, read the clock
// and update one address's counters and recent text under a lock. The content filter is
// timed against its six patterns each run on the text in the filter's rule.
//
// Streams: one flooding neighbour cycling through 64 texts that never repeat back to back
// (the routing lab's sender), and 200 leaves each sending texts of their own.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "alternating_ratio.h"
#include "base/clock.h"
#include "gnutella/message.h"
#include "gnutella/query.h"
#include "protection/content_filter.h"
#include "protection/detector.h"
#include "protection/quarantine_actions.h"
#include "protection/query_text.h"

namespace marlix::protection {
namespace {

// Never bans: the benchmark measures counting, not enforcement.
class NoQuarantine final : public QuarantineActions {
 public:
  bool HasConnectedIP(std::string_view) override { return false; }
  Result<quarantine::Record> Apply(const quarantine::Evidence&) override {
    return Fail("not in a benchmark");
  }
  int DisconnectIP(std::string_view) override { return 0; }
  Result<quarantine::Record> AddClosedStreams(std::string_view, std::int64_t) override {
    return Fail("not in a benchmark");
  }
};

// Every ordering of every non-empty set of four words: 64 texts.
std::vector<std::string> orderedTexts() {
  const std::vector<std::string> all = {"harbour", "moon", "lantern", "tide"};
  std::vector<std::string> texts;
  for (unsigned set = 1; set < 16; ++set) {
    std::vector<std::string> words;
    for (unsigned i = 0; i < 4; ++i)
      if (set & (1u << i)) words.push_back(all[i]);
    std::sort(words.begin(), words.end());
    do {
      std::string text;
      for (const std::string& w : words) text += (text.empty() ? "" : " ") + w;
      texts.push_back(text);
    } while (std::next_permutation(words.begin(), words.end()));
  }
  return texts;
}

struct inbound {
  std::string peer;
  gnutella::Message message;
};

// One flooder cycling through the 64 texts.
std::vector<inbound> flooderStream() {
  std::vector<inbound> out;
  for (const std::string& text : orderedTexts()) {
    out.push_back({"203.0.113.10:6346", gnutella::NewQueryMessage(text, 3).value()});
  }
  return out;
}

// 200 leaves, each with texts of its own, taken in turn.
std::vector<inbound> leavesStream() {
  const std::vector<std::string> texts = orderedTexts();
  std::vector<inbound> out;
  for (int round = 0; round < 8; ++round) {
    for (int leaf = 0; leaf < 200; ++leaf) {
      const std::string text =
          texts[(leaf * 7 + round) % texts.size()] + " l" + std::to_string(leaf);
      out.push_back({"leaf:10.0." + std::to_string(leaf / 100) + "." +
                         std::to_string(leaf % 100 + 1) + ":6346",
                     gnutella::NewQueryMessage(text, 3).value()});
    }
  }
  return out;
}

// The floor: what any detector does for a counted query.
class minimalDetector {
 public:
  void Record(std::string_view peer, const gnutella::Message& message) {
    if (message.Header.Type != gnutella::kTypeQuery || message.Header.Hops != 0) return;
    auto payload = gnutella::ParseQueryPayload(message.Payload);
    if (!payload) return;
    const std::string text = normalizeQuery(payload->Criteria);
    const std::uint64_t hash = queryHash(text);
    const Time now = SystemClock().Now();
    std::lock_guard lock(mu_);
    auto [it, created] = origins_.try_emplace(std::string(peer));
    ++it->second.total;
    it->second.recent[hash] = now;
  }

 private:
  struct origin {
    std::int64_t total = 0;
    std::unordered_map<std::uint64_t, Time> recent;
  };
  std::mutex mu_;
  std::unordered_map<std::string, origin> origins_;
};

void runRecordInbound(benchmark::State& state, const std::vector<inbound>& stream) {
  NoQuarantine quarantine;
  Detector detector(quarantine, DetectorConfig{});
  minimalDetector reference;
  const std::size_t n = stream.size();
  // Warm both tables so that the rounds time the steady state.
  for (const inbound& in : stream) {
    detector.RecordInbound(in.peer, in.message);
    reference.Record(in.peer, in.message);
  }
  bench::AlternatingFigures f;
  for (auto _ : state) {
    f = bench::TimeAlternating(
        21, 20000,
        [&](long i) {
          const inbound& in = stream[static_cast<std::size_t>(i) % n];
          detector.RecordInbound(in.peer, in.message);
        },
        [&](long i) {
          const inbound& in = stream[static_cast<std::size_t>(i) % n];
          reference.Record(in.peer, in.message);
        });
  }
  bench::ReportAlternating(state, f, 2.0);
}

void BM_RecordInboundFlooder(benchmark::State& state) { runRecordInbound(state, flooderStream()); }
BENCHMARK(BM_RecordInboundFlooder)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RecordInboundLeaves(benchmark::State& state) { runRecordInbound(state, leavesStream()); }
BENCHMARK(BM_RecordInboundLeaves)->Iterations(1)->Unit(benchmark::kMillisecond);

// The content filter against the plain rule: every pattern run on the text as the rule asks.
class plainFilter {
 public:
  explicit plainFilter(const ContentPolicy& p) {
    auto make = [](const std::string& pattern) {
      return pattern.empty() ? nullptr : std::make_unique<re2::RE2>(pattern);
    };
    conclusive_ = make(p.conclusive);
    whole_ = make(p.whole_query.empty() ? "" : "^\\s*(?:" + p.whole_query + ")\\s*$");
    companion_ = make(p.companion);
    a_ = make(p.qualifier_a);
    b_ = make(p.qualifier_b);
    c_ = make(p.qualifier_c);
  }
  bool IsAbusive(std::string_view text) const {
    if (text.empty()) return false;
    if (partial(conclusive_, text) || partial(whole_, text)) return true;
    if (!partial(companion_, text)) return false;
    return partial(a_, text) || partial(b_, text) || partial(c_, text);
  }

 private:
  static bool partial(const std::unique_ptr<re2::RE2>& re, std::string_view text) {
    return re != nullptr && RE2::PartialMatch(text, *re);
  }
  std::unique_ptr<re2::RE2> conclusive_, whole_, companion_, a_, b_, c_;
};

void BM_ContentFilter(benchmark::State& state) {
  const auto filter = DefaultContentFilter();
  const plainFilter plain(DefaultContentPolicy());
  std::vector<std::string> texts;
  for (const std::string& t : orderedTexts()) texts.push_back(normalizeQuery(t));
  const std::size_t n = texts.size();
  bench::AlternatingFigures f;
  for (auto _ : state) {
    f = bench::TimeAlternating(
        21, 20000,
        [&](long i) {
          benchmark::DoNotOptimize(filter->IsAbusive(texts[static_cast<std::size_t>(i) % n]));
        },
        [&](long i) {
          benchmark::DoNotOptimize(plain.IsAbusive(texts[static_cast<std::size_t>(i) % n]));
        });
  }
  bench::ReportAlternating(state, f, 1.0);
}
BENCHMARK(BM_ContentFilter)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace marlix::protection
