// The byte-rate limiter shared by every transfer in one direction: what an unlimited
// limiter costs per block, how close a limited one comes to its set rate, and how the fair
// queue shares the rate among keys of different priorities.
//
// Each figure is a ratio against a reference measured in the same run: an uncontended
// mutex lock for the cost, the set rate for the achieved rate, the weights for the shares.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "bandwidth/limiter.h"

namespace marlix::bandwidth {
namespace {

using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// Unlimited: one lock per block and no task switch, so about one mutex round trip.
void BM_UnlimitedWaitN(benchmark::State& state) {
  auto limiter = std::move(*Limiter::New(0));
  const Context ctx;
  std::mutex mu;
  constexpr int kReference = 1'000'000;
  const auto ref_start = SteadyClock::now();
  for (int i = 0; i < kReference; ++i) {
    std::lock_guard lock(mu);
    benchmark::ClobberMemory();
  }
  const double mutex_ns = secondsSince(ref_start) * 1e9 / kReference;
  for (auto _ : state) {
    auto r = limiter->WaitN(ctx, 32768);
    benchmark::DoNotOptimize(r);
  }
  // The same per-call time again, taken here so the ratio needs no other benchmark.
  const auto start = SteadyClock::now();
  for (int i = 0; i < kReference; ++i) benchmark::DoNotOptimize(limiter->WaitN(ctx, 32768));
  const double wait_ns = secondsSince(start) * 1e9 / kReference;
  state.counters["mutex_ns"] = mutex_ns;
  state.counters["waitn_ns"] = wait_ns;
  state.counters["vs_mutex"] = wait_ns / mutex_ns;
}
BENCHMARK(BM_UnlimitedWaitN);

// One transfer pulling blocks of the suggested size for 10 s. The rate is the bytes of every
// grant but the last over the time from the first grant to the last: each grant opens the
// window of the block it books.
void BM_AchievedRate(benchmark::State& state) {
  const int kib = static_cast<int>(state.range(0));
  auto limiter = std::move(*Limiter::New(kib));
  const Context ctx;
  const std::int64_t block = limiter->SuggestedChunk(65536);
  const double run_seconds = 10;
  for (auto _ : state) {
    std::int64_t bytes = 0;
    SteadyClock::time_point first{}, last{};
    const auto start = SteadyClock::now();
    bool any = false;
    while (secondsSince(start) < run_seconds) {
      if (!limiter->WaitN(ctx, block)) break;
      last = SteadyClock::now();
      if (!any) {
        first = last;
        any = true;
      } else {
        bytes += block;
      }
    }
    const double elapsed = std::chrono::duration<double>(last - first).count();
    const double achieved = elapsed > 0 ? static_cast<double>(bytes) / elapsed : 0;
    state.counters["set_Bps"] = kib * 1024.0;
    state.counters["achieved_Bps"] = achieved;
    state.counters["vs_set"] = achieved / (kib * 1024.0);
  }
}
BENCHMARK(BM_AchievedRate)
    ->Arg(10)
    ->Arg(1024)
    ->Arg(1048576)
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

// Four keys with continuous demand, weighted 4:2:1:1 (high, normal, low, low), for 3 s at
// 2 MiB/s in 8 KiB blocks. Each share is reported against its weight's share (1 is exact).
// Two transfers per key keep a request of every key waiting while the other is granted:
// the round robin shares the rate among waiting keys only.
void BM_FairShare(benchmark::State& state) {
  auto limiter = std::move(*Limiter::New(2048));
  constexpr std::int64_t kBlock = 8192;
  const Priority priorities[] = {Priority::kHigh, Priority::kNormal, Priority::kLow,
                                 Priority::kLow};
  const double weights[] = {4, 2, 1, 1};
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::atomic<std::int64_t>> granted(4);
    std::vector<std::thread> threads;
    auto [ctx, cancel] = WithCancel(Context::Background());
    for (int t = 0; t < 8; ++t) {
      const int k = t % 4;
      threads.emplace_back([&, k, ctx = ctx] {
        const std::string key = "key" + std::to_string(k);
        while (!stop) {
          if (limiter->WaitNWeighted(ctx, key, kBlock, priorities[k])) granted[k] += kBlock;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));
    stop = true;
    cancel();
    for (auto& t : threads) t.join();
    double total = 0;
    for (auto& g : granted) total += static_cast<double>(g.load());
    const char* names[] = {"high_vs_weight", "normal_vs_weight", "low1_vs_weight",
                           "low2_vs_weight"};
    for (int k = 0; k < 4; ++k)
      state.counters[names[k]] = static_cast<double>(granted[k].load()) / total / (weights[k] / 8);
  }
}
BENCHMARK(BM_FairShare)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace marlix::bandwidth
