#include "bandwidth/limiter.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"

namespace marlix::bandwidth {
namespace {

// Bytes of budget a block should stay within: a quarter second, never below 4096 bytes.
constexpr std::int64_t kMinSuggestedChunk = 4096;
// A clock that fell behind the present by less than this is not reset: the time a waiter
// lost to its own wake-up (scheduling latency, tens of microseconds on a busy machine) is
// made good by the next grants instead of being forgiven, which at high rates would cost a
// large share of the limit. Longer gaps are idle time and the clock restarts from now.
constexpr Duration kCatchUpSlack = std::chrono::milliseconds(1);
// Past this many remembered keys, keys idle longer than kFairIdleReset (which would start
// at credit 0 anyway) are forgotten, so a long run does not keep every key it ever saw.
constexpr std::size_t kFairKeysBeforePrune = 1024;

bool validLimit(int kib) { return kib == 0 || (kib >= kMinLimitKiB && kib <= kMaxLimitKiB); }

struct FairRequest {
  std::string key;
  std::int64_t n = 0;
  Priority priority = Priority::kNormal;
  Context ctx;
  bool done = false;  // guarded by State::mu (declared below, so not annotated)
};

struct Booking {
  bool limited = false;
  Duration wait{};
  std::uint64_t generation = 0;  // the limit the booking was made under
};

}  // namespace

struct Limiter::State {
  explicit State(int kib, const Clock& c) : clock(c), limit_kib(kib) {}

  const Clock& clock;
  mutable Mutex mu;
  // Every change below is announced on this one variable: grants, limit changes, wake-ups
  // of the scheduler and the cancellation of a request it waits for.
  std::condition_variable_any cv;

  int limit_kib GUARDED_BY(mu);
  std::optional<SteadyTime> next GUARDED_BY(mu);  // unset at start and after a change
  std::uint64_t generation GUARDED_BY(mu) = 0;    // rises with every limit change
  bool fair_wake GUARDED_BY(mu) = false;          // one pending wake-up of the scheduler
  bool stopping GUARDED_BY(mu) = false;
  std::map<std::string, std::deque<std::shared_ptr<FairRequest>>> fair_queues GUARDED_BY(mu);
  std::map<std::string, std::int64_t> fair_current GUARDED_BY(mu);
  std::map<std::string, SteadyTime> fair_last_seen GUARDED_BY(mu);

  std::jthread scheduler;  // started last, joined first

  Booking reserveLocked(std::int64_t n, SteadyTime now) REQUIRES(mu) {
    Booking b;
    b.generation = generation;
    if (limit_kib == 0 || n <= 0) return b;
    if (!next || *next < now - kCatchUpSlack) next = now;
    const SteadyTime start = *next;
    const std::int64_t rate = static_cast<std::int64_t>(limit_kib) * 1024;
    // ceil(n * 1e9 / rate) without overflow for any block a transfer asks for.
    const auto whole = n / rate;
    const auto rest = n % rate;
    const std::int64_t ns = whole * 1'000'000'000 + (rest * 1'000'000'000 + rate - 1) / rate;
    *next = start + Duration(ns);
    b.limited = true;
    b.wait = start > now ? start - now : Duration::zero();
    return b;
  }

  void signalWakeLocked() REQUIRES(mu) {
    fair_wake = true;
    cv.notify_all();
  }

  // The head request of the key with the most credit after every waiting key gained its
  // weight; ties go to the first key in byte order. Requests whose callers gave up are
  // dropped on the way.
  std::shared_ptr<FairRequest> pickLocked(SteadyTime now) REQUIRES(mu) {
    std::int64_t total = 0;
    auto best = fair_queues.end();
    std::int64_t best_credit = 0;
    for (auto it = fair_queues.begin(); it != fair_queues.end();) {
      auto& list = it->second;
      while (!list.empty() && list.front()->ctx.Done()) list.pop_front();
      if (list.empty()) {
        it = fair_queues.erase(it);
        continue;
      }
      const int weight = PriorityWeight(list.front()->priority);
      const std::int64_t credit = fair_current[it->first] += weight;
      total += weight;
      if (best == fair_queues.end() || credit > best_credit) {
        best = it;
        best_credit = credit;
      }
      ++it;
    }
    if (best == fair_queues.end()) return nullptr;
    fair_current[best->first] -= total;
    fair_last_seen[best->first] = now;
    auto& list = best->second;
    std::shared_ptr<FairRequest> req = std::move(list.front());
    list.pop_front();
    if (list.empty()) fair_queues.erase(best);
    return req;
  }

  void pruneIdleKeysLocked(SteadyTime now) REQUIRES(mu) {
    if (fair_last_seen.size() <= kFairKeysBeforePrune) return;
    for (auto it = fair_last_seen.begin(); it != fair_last_seen.end();) {
      if (now - it->second > kFairIdleReset && !fair_queues.contains(it->first)) {
        fair_current.erase(it->first);
        it = fair_last_seen.erase(it);
      } else {
        ++it;
      }
    }
  }

  void grant(const std::shared_ptr<FairRequest>& req) {
    MutexLock lock(mu);
    req->done = true;
    cv.notify_all();
  }

  void requeueFront(const std::shared_ptr<FairRequest>& req) {
    if (req->ctx.Done()) return;
    MutexLock lock(mu);
    fair_queues[req->key].push_front(req);
    fair_last_seen[req->key] = clock.SteadyNow();
    signalWakeLocked();
  }

  void releaseCanceled(Duration wait) {
    if (wait <= Duration::zero()) return;
    MutexLock lock(mu);
    const SteadyTime now = clock.SteadyNow();
    if (next && *next > now) next = now;
  }

  void runFairScheduler(std::stop_token stop) {
    for (;;) {
      MutexLock lock(mu);
      if (stopping) return;
      const SteadyTime now = clock.SteadyNow();
      std::shared_ptr<FairRequest> req = pickLocked(now);
      if (!req) {
        cv.wait(lock.Native(), stop, [&]() REQUIRES(mu) { return fair_wake || stopping; });
        if (stopping || stop.stop_requested()) return;
        fair_wake = false;
        continue;
      }
      const Booking booking = reserveLocked(req->n, now);
      lock.Unlock();

      if (req->ctx.Done()) {
        releaseCanceled(booking.wait);
        continue;
      }
      if (!booking.limited || booking.wait <= Duration::zero()) {
        grant(req);
        continue;
      }
      // Wakes this wait when the request's caller gives up.
      ContextCallback on_cancel = req->ctx.OnDone([this] {
        MutexLock guard(mu);
        cv.notify_all();
      });
      lock.Lock();
      clock.WaitUntil(cv, lock.Native(), now + booking.wait, stop, [&]() REQUIRES(mu) {
        return stopping || generation != booking.generation || req->ctx.Done();
      });
      if (stopping || stop.stop_requested()) return;
      const bool changed = generation != booking.generation;
      lock.Unlock();
      if (req->ctx.Done()) {
        releaseCanceled(booking.wait);
      } else if (changed) {
        requeueFront(req);
      } else {
        grant(req);
      }
    }
  }
};

const Error& ErrLimitRange() {
  static const Error e("bandwidth limit must be 0 (unlimited) or between 10 and 1048576 KiB/s");
  return e;
}

const Error& ErrLimiterUnavailable() {
  static const Error e("bandwidth limiter is unavailable");
  return e;
}

Result<std::unique_ptr<Limiter>> Limiter::New(int limit_kib, const Clock& clock) {
  if (!validLimit(limit_kib)) return Fail(ErrLimitRange());
  auto state = std::make_unique<State>(limit_kib, clock);
  State* s = state.get();
  s->scheduler = std::jthread([s](std::stop_token stop) {
    SetCurrentThreadName("bw-scheduler");
    s->runFairScheduler(stop);
  });
  return std::unique_ptr<Limiter>(new Limiter(std::move(state)));
}

Limiter::Limiter(std::unique_ptr<State> state) : state_(std::move(state)) {}

Limiter::~Limiter() {
  {
    MutexLock lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  state_->scheduler.request_stop();
  state_->scheduler.join();
}

Result<> Limiter::SetKiB(int limit_kib) {
  if (!validLimit(limit_kib)) return Fail(ErrLimitRange());
  MutexLock lock(state_->mu);
  if (state_->limit_kib == limit_kib) return {};
  state_->limit_kib = limit_kib;
  state_->next.reset();
  ++state_->generation;
  state_->signalWakeLocked();
  return {};
}

int Limiter::KiB() const {
  MutexLock lock(state_->mu);
  return state_->limit_kib;
}

std::size_t Limiter::FairWaiting() const {
  MutexLock lock(state_->mu);
  std::size_t n = 0;
  for (const auto& [key, list] : state_->fair_queues) n += list.size();
  return n;
}

std::int64_t Limiter::SuggestedChunk(std::int64_t want) const {
  if (want <= 0) return 0;
  const int kib = KiB();
  if (kib == 0) return want;
  return std::min(want, std::max(kMinSuggestedChunk, std::int64_t{kib} * 1024 / 4));
}

Result<> Limiter::WaitN(const Context& ctx, std::int64_t n) {
  if (n <= 0) return {};
  State& s = *state_;
  MutexLock lock(s.mu);
  for (;;) {
    const SteadyTime now = s.clock.SteadyNow();
    const Booking booking = s.reserveLocked(n, now);
    if (!booking.limited || booking.wait <= Duration::zero()) return {};
    s.clock.WaitUntil(s.cv, lock.Native(), now + booking.wait, ctx.StopToken(),
                      [&]() REQUIRES(s.mu) { return s.generation != booking.generation; });
    if (auto err = ctx.Err()) return Fail(*err);
    if (s.generation != booking.generation) continue;  // book again on the new clock
    return {};
  }
}

Result<> Limiter::WaitNWeighted(const Context& ctx, std::string_view key, std::int64_t n,
                                Priority priority) {
  if (n <= 0) return {};
  key = TrimSpace(key);
  if (key.empty()) return WaitN(ctx, n);
  if (KiB() == 0) return {};
  State& s = *state_;
  auto req = std::make_shared<FairRequest>();
  req->key = std::string(key);
  req->n = n;
  req->priority = priority;
  req->ctx = ctx;
  const SteadyTime now = s.clock.SteadyNow();
  MutexLock lock(s.mu);
  if (auto it = s.fair_last_seen.find(req->key);
      it != s.fair_last_seen.end() && now - it->second > kFairIdleReset)
    s.fair_current.erase(req->key);
  s.pruneIdleKeysLocked(now);
  s.fair_last_seen[req->key] = now;
  s.fair_queues[req->key].push_back(req);
  s.signalWakeLocked();
  s.cv.wait(lock.Native(), ctx.StopToken(), [&]() REQUIRES(s.mu) { return req->done; });
  if (req->done) return {};
  s.signalWakeLocked();  // the scheduler drops the request when it reaches the head
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(ErrCanceled());
}

}  // namespace marlix::bandwidth
