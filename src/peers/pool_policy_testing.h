// Fixtures for the tests of the pool's scheduling and slot policy: a host-cache source that
// answers by script, a way into the pool's policy state, and a driver that runs the loop's
// steps one at a time on the test's thread (the clock is the test's FakeClock).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/queue.h"
#include "peers/bootstrap.h"
#include "peers/manager.h"
#include "peers/pool_testing.h"

namespace marlix::peers {

// The pool's scheduling state and policy steps, for tests only.
class PoolPolicyTestPeer {
 public:
  explicit PoolPolicyTestPeer(Manager& m) : m_(m) {}

  // A pool built like `built` (its validated settings, store, logger and options) but with
  // `source` as its host-cache client.
  static std::unique_ptr<Manager> WithBootstrapper(const Manager& built,
                                                   std::unique_ptr<bootstrapper> source) {
    return std::unique_ptr<Manager>(
        new Manager(built.cfg_, built.store_, built.logger_, std::move(source), built.options_));
  }

  std::vector<Record> FillList() { return m_.fillList(m_.IsUltrapeer(), m_.now()); }
  void Fill(const Context& ctx, TaskGroup& tasks, BoundedQueue<sessionResult>& results) {
    m_.fill(ctx, tasks, results);
  }
  void StartDials(const Context& ctx, TaskGroup& tasks, BoundedQueue<sessionResult>& results,
                  bool ultrapeer, std::vector<Record> records) {
    m_.startDials(ctx, tasks, results, ultrapeer, std::move(records));
  }
  Result<> HandleSessionResult(const Context& ctx, const sessionResult& r) {
    return m_.handleSessionResult(ctx, r);
  }
  void MaybeBootstrap(const Context& ctx, TaskGroup& tasks,
                      BoundedQueue<bootstrapOutcome>& outcomes) {
    m_.maybeBootstrap(ctx, tasks, outcomes);
  }
  Result<> HandleBootstrapOutcome(const Context& ctx, bootstrapOutcome outcome) {
    return m_.handleBootstrapOutcome(ctx, std::move(outcome));
  }
  void RememberRefillFailure(std::string_view address, bool handshake_accepted) {
    m_.rememberRefillFailure(address, handshake_accepted);
  }

  // The scheduling fields, read and written under the pool's lock.
  Time NextBootstrap() { return m_.schedule_.Snapshot().request.next; }
  int RefillMisses() { return m_.schedule_.Snapshot().refill_misses; }
  std::vector<std::string> RefillFailed() { return sorted(m_.schedule_.Snapshot().refill_failed); }
  int OutageFailures() { return m_.schedule_.Snapshot().outage_failures; }
  Time NextOutageDial() { return m_.schedule_.Snapshot().next_outage_dial; }
  std::vector<std::string> OutageAttempted() {
    return sorted(m_.schedule_.Snapshot().outage_attempted);
  }
  Time NextAffinityRotation() { return m_.rotation_.Snapshot().next_affinity; }
  Time NextDiscoveryRotation() { return m_.rotation_.Snapshot().next_discovery; }
  bool RefillDiscoveryAttempted() { return m_.rotation_.Snapshot().refill_discovery_attempted; }
  std::vector<std::string> ManualPending() { return m_.filler_.ManualPending(); }
  void SetNextBootstrap(Time t) {
    m_.schedule_.Edit([t](auto& s) { s.request.next = t; });
  }
  void SetBootstrapInFlight(bool in_flight) {
    m_.schedule_.Edit([in_flight](auto& s) { s.request.in_flight = in_flight; });
  }
  void SetRefillMisses(int misses) {
    m_.schedule_.Edit([misses](auto& s) { s.refill_misses = misses; });
  }
  void SetNextOutageDial(Time t) {
    m_.schedule_.Edit([t](auto& s) { s.next_outage_dial = t; });
  }
  // Takes the entry out of the table, as the loop does with a session's result.
  void Remove(std::string_view address) { m_.removeActive(address); }

 private:
  template <class Set>
  static std::vector<std::string> sorted(const Set& set) {
    std::vector<std::string> out(set.begin(), set.end());
    std::sort(out.begin(), out.end());
    return out;
  }

  Manager& m_;
};

}  // namespace marlix::peers

namespace marlix::peers::testing {

// A host-cache source answering each Fetch with the next scripted outcome; once the script
// runs out, every call fails. A Fetch may move the test's clock, as a request that takes
// time does.
// Thread-safety: every method is safe from any thread.
class ScriptedBootstrapper final : public bootstrapper {
 public:
  explicit ScriptedBootstrapper(FakeClock* clock = nullptr, Duration takes = {})
      : clock_(clock), takes_(takes) {}

  void Answer(Result<BootstrapResult> r) {
    MutexLock lock(mu_);
    script_.push_back(std::move(r));
  }
  // Every call succeeds with this result once the script has run out.
  void AlwaysAnswer(BootstrapResult r) {
    MutexLock lock(mu_);
    always_ = std::move(r);
  }
  int Calls() const {
    MutexLock lock(mu_);
    return calls_;
  }

  Result<BootstrapResult> Fetch(const Context&) override {
    if (clock_ != nullptr) clock_->Advance(takes_);
    MutexLock lock(mu_);
    ++calls_;
    if (script_.empty()) {
      if (always_) return *always_;
      return Fail("no host cache answered");
    }
    Result<BootstrapResult> r = std::move(script_.front());
    script_.pop_front();
    return r;
  }

 private:
  FakeClock* const clock_;
  const Duration takes_;
  mutable Mutex mu_;
  std::deque<Result<BootstrapResult>> script_ GUARDED_BY(mu_);
  std::optional<BootstrapResult> always_ GUARDED_BY(mu_);
  int calls_ GUARDED_BY(mu_) = 0;
};

// A pool on a FakeClock (shared with its store), optionally with a scripted host-cache
// source. Thread-safety: as the pool's; the accessors are for the test's thread.
class PolicyPool {
 public:
  PolicyPool(std::vector<std::string> seeds, ManagerConfig cfg, bool with_host_caches,
             Duration fetch_takes = {})
      : fx_(std::move(seeds), &clock_) {
    auto built = fx_.MustBuild(std::move(cfg));
    if (!built) return;
    if (!with_host_caches) {
      m_ = std::move(built);
      return;
    }
    auto source = std::make_unique<ScriptedBootstrapper>(&clock_, fetch_takes);
    source_ = source.get();
    m_ = PoolPolicyTestPeer::WithBootstrapper(*built, std::move(source));
  }

  FakeClock& clock() { return clock_; }
  Time now() const { return clock_.Now(); }
  PoolFixture& fx() { return fx_; }
  Manager& m() { return *m_; }
  bool ok() const { return m_ != nullptr; }
  ScriptedBootstrapper& source() { return *source_; }
  PoolPolicyTestPeer policy() { return PoolPolicyTestPeer(*m_); }
  ManagerTestPeer table() { return ManagerTestPeer(*m_); }

 private:
  FakeClock clock_;
  PoolFixture fx_;  // after the clock, which it uses
  std::unique_ptr<Manager> m_;
  ScriptedBootstrapper* source_ = nullptr;  // owned by m_
};

inline BootstrapResult hostCacheAnswer(std::string url, std::vector<std::string> addresses) {
  BootstrapResult r;
  r.URL = std::move(url);
  r.Addresses = std::move(addresses);
  r.RawLines = static_cast<int>(r.Addresses.size());
  return r;
}

// A table entry of a session whose handshake completed, with a connection that only counts
// its closes.
struct liveSession {
  std::string user_agent = "gtk-gnutella/1.2.3";
  bool proven = false;
  Time connected_at;
  std::string direction = "OUT";
  bool retiring = false;
};

inline std::shared_ptr<CountingConn> putSession(ManagerTestPeer& peer, const std::string& address,
                                                const liveSession& s) {
  auto conn = std::make_shared<CountingConn>();
  auto e = std::make_shared<activePeer>();
  e->conn = conn;
  e->connected = true;
  e->direction = s.direction;
  e->advertised_address = address;
  e->proven = s.proven;
  e->user_agent = s.user_agent;
  e->connected_at = s.connected_at;
  e->address_family = addressFamily(address);
  e->retiring = s.retiring;
  peer.Put(address, e);
  return conn;
}

// A duration as its count of nanoseconds, in decimal.
inline std::string Nanos(Duration d) { return std::to_string(d.count()); }

// Runs the loop's steps on the test's thread: a fill pass whose dials all end before it
// returns (the test pool refuses every non-loopback host at once), and host-cache requests
// whose outcome is taken at once.
// Thread-safety: one thread drives it, as one thread runs the loop.
class StepDriver {
 public:
  explicit StepDriver(Manager& m) : m_(m), peer_(m), table_(m) {}
  ~StepDriver() {
    results_.Close();
    outcomes_.Close();
    tasks_.Wait();
  }
  StepDriver(const StepDriver&) = delete;
  StepDriver& operator=(const StepDriver&) = delete;

  // One fill pass; the addresses it dialled, sorted. Each session's result is handled as
  // the loop would.
  std::vector<std::string> FillAndSettle() {
    const std::size_t before = table_.Size();
    peer_.Fill(ctx_, tasks_, results_);
    const std::size_t started = table_.Size() - before;
    std::vector<std::string> dialled;
    for (std::size_t i = 0; i < started; ++i) {
      auto r = results_.PopUntil(ctx_, std::chrono::steady_clock::now() + kWaitBound);
      if (!r) {
        ADD_FAILURE() << "session result: " << r.error().message();
        break;
      }
      dialled.push_back(r->address);
      if (auto handled = peer_.HandleSessionResult(ctx_, *r); !handled)
        ADD_FAILURE() << handled.error().message();
    }
    std::sort(dialled.begin(), dialled.end());
    return dialled;
  }

  // One request decision; whether a request was made (its outcome is then handled).
  bool BootstrapPass() {
    const std::uint64_t before = m_.Summary().BootstrapAttempts;
    peer_.MaybeBootstrap(ctx_, tasks_, outcomes_);
    if (m_.Summary().BootstrapAttempts == before) return false;
    auto outcome = outcomes_.PopUntil(ctx_, std::chrono::steady_clock::now() + kWaitBound);
    if (!outcome) {
      ADD_FAILURE() << "bootstrap outcome: " << outcome.error().message();
      return true;
    }
    last_outcome_ = peer_.HandleBootstrapOutcome(ctx_, std::move(*outcome));
    return true;
  }
  const Result<>& LastOutcome() const { return last_outcome_; }

  const Context& ctx() const { return ctx_; }
  TaskGroup& tasks() { return tasks_; }
  BoundedQueue<sessionResult>& results() { return results_; }

 private:
  Manager& m_;
  PoolPolicyTestPeer peer_;
  ManagerTestPeer table_;
  Context ctx_ = Context::Background();
  BoundedQueue<sessionResult> results_{kSessionResultQueueCapacity};
  BoundedQueue<bootstrapOutcome> outcomes_{kBootstrapOutcomeQueueCapacity};
  TaskGroup tasks_;  // after the queues: its tasks push into them
  Result<> last_outcome_;
};

}  // namespace marlix::peers::testing
