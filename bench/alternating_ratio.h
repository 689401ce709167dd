// A path timed against its reference in the same run: rounds of the two alternate, so load
// that comes and goes on a shared machine falls on both alike, and the medians of the
// rounds give each one's time per call and the ratio that carries across machines. Times
// are the calling thread's CPU time: on a loaded machine wall time mostly measures the wait
// for a core.
#pragma once

#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

namespace marlix::bench {

struct AlternatingFigures {
  double path_ns = 0;       // median time per call of the path
  double reference_ns = 0;  // median time per call of the reference
  double ratio = 0;         // median of the rounds' ratios
  double ratio_min = 0;     // the lowest and highest of the rounds' ratios
  double ratio_max = 0;
};

inline double MedianOf(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const std::size_t mid = v.size() / 2;
  return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

// CPU nanoseconds of the calling thread so far.
inline double ThreadCpuNanos() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e9 + static_cast<double>(ts.tv_nsec);
}

// Runs `rounds` rounds; each calls `before_round` with the round's number (not timed), then
// times `calls` calls of `path` and then `calls` calls of `reference` (the order swaps every
// round). Each callable takes the call's number, counted from 0 across the rounds, so a path
// that consumes its input can move on.
template <class Path, class Reference, class BeforeRound>
AlternatingFigures TimeAlternating(int rounds, int calls, Path&& path, Reference&& reference,
                                   BeforeRound&& before_round) {
  std::vector<double> path_ns, reference_ns, ratios;
  long path_calls = 0, reference_calls = 0;
  auto timeCalls = [calls](auto& f, long& counter) {
    const double t0 = ThreadCpuNanos();
    for (int i = 0; i < calls; ++i) f(counter++);
    return (ThreadCpuNanos() - t0) / calls;
  };
  for (int r = 0; r < rounds; ++r) {
    before_round(r);
    double p = 0, q = 0;
    if (r % 2 == 0) {
      p = timeCalls(path, path_calls);
      q = timeCalls(reference, reference_calls);
    } else {
      q = timeCalls(reference, reference_calls);
      p = timeCalls(path, path_calls);
    }
    path_ns.push_back(p);
    reference_ns.push_back(q);
    ratios.push_back(q > 0 ? p / q : 0);
  }
  const auto [lowest, highest] = std::minmax_element(ratios.begin(), ratios.end());
  return {MedianOf(path_ns), MedianOf(reference_ns), MedianOf(ratios), ratios.empty() ? 0 : *lowest,
          ratios.empty() ? 0 : *highest};
}

template <class Path, class Reference>
AlternatingFigures TimeAlternating(int rounds, int calls, Path&& path, Reference&& reference) {
  return TimeAlternating(rounds, calls, std::forward<Path>(path),
                         std::forward<Reference>(reference), [](int) {});
}

// The figures as the benchmark's counters: "path_ns", "reference_ns", "ratio" (with the
// rounds' lowest and highest, "ratio_min" and "ratio_max") and the goal the ratio must stay
// under ("goal").
inline void ReportAlternating(benchmark::State& state, const AlternatingFigures& f, double goal) {
  state.counters["path_ns"] = f.path_ns;
  state.counters["reference_ns"] = f.reference_ns;
  state.counters["ratio"] = f.ratio;
  state.counters["ratio_min"] = f.ratio_min;
  state.counters["ratio_max"] = f.ratio_max;
  state.counters["goal"] = goal;
}

}  // namespace marlix::bench
