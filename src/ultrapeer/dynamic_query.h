// Dynamic querying of a hosted leaf's query over the backbone: a few probes to ultrapeers
// whose last-hop tables match, then four more ultrapeers every 1.5 s until the leaf has
// the results it asked for, the list is used up, the role goes off or 15 s have passed.
//
// The plan (sending order, TTLs, wanted results) is computed once from the query; the
// pace is kept by one entry on the server's timer for every running query, so a busy
// ultrapeer holds no sleeping thread for its leaves' queries.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/io.h"
#include "base/mutex.h"
#include "base/timer.h"
#include "gnutella/message.h"
#include "ultrapeer/routing_table.h"

namespace marlix::ultrapeer {

class Server;

// Proven ultrapeers and route-table targets asked for at the start of a dynamic query.
inline constexpr int kDynamicMaxAddresses = 64;
// First probe width (route-table targets only) and the width of each later batch.
inline constexpr std::size_t kDynamicProbePeers = 3;
inline constexpr std::size_t kDynamicBatchPeers = 4;
// Pace of later batches and the whole query's lifetime, both counted from the probe.
inline constexpr std::chrono::milliseconds kDynamicTickInterval{1500};
inline constexpr std::chrono::seconds kDynamicLifetime{15};
// Results wanted when the query does not say (bit 15 of its flags clear, or a count of 0).
inline constexpr std::uint64_t kDynamicDefaultWanted = 50;
// Bounds of the later batches' TTL: the query's TTL - 1 capped to 1..4, then at most 2.
inline constexpr std::uint8_t kDynamicMaxTTLCap = 4;
inline constexpr std::uint8_t kDynamicMaxLaterTTL = 2;
// Dynamic queries running at once. Beyond it a leaf's query is still delivered to the
// other leaves but not sent over the backbone: a leaf flooding queries cannot make the
// scheduler's memory and sends grow without bound.
inline constexpr std::size_t kMaxRunningDynamicQueries = 4096;
// Query bytes (header and payload) that every running dynamic query holds together, the
// same rule beyond it: a thousand of the largest routed queries, tens of thousands of
// typical ones. Without it the cap alone let 4096 large queries hold gigabytes.
inline constexpr std::size_t kDynamicQueryByteBudget = 4 * 1024 * 1024;

// What one dynamic query will send, decided at its start.
struct DynamicQueryPlan {
  std::vector<std::string> order;  // rotated route-table targets, then the other proven
  std::size_t probes = 0;          // leading entries of `order` probed with TTL 1
  std::uint8_t later_ttl = 1;      // TTL of every later batch
  std::uint64_t wanted = kDynamicDefaultWanted;  // results after which it stops

  friend bool operator==(const DynamicQueryPlan&, const DynamicQueryPlan&) = default;
};

// The plan for a leaf's `query` given the route-table targets and the proven ultrapeers
// (both in ascending address order, as the pool lists them).
DynamicQueryPlan PlanDynamicQuery(std::vector<std::string> targets, std::vector<std::string> proven,
                                  const gnutella::Message& query);

// --- Exposed for tests and sibling code. ---

// `list` rotated left by `first_id_byte` modulo its length.
std::vector<std::string> rotateByIDByte(std::vector<std::string> list, std::uint8_t first_id_byte);
// TTL of the later batches for a query of TTL `ttl`: min(clamp(ttl - 1, 1, 4), 2).
std::uint8_t dynamicLaterTTL(std::uint8_t ttl);
// Results a query payload asks for: with bit 15 of the flags word set, its low 9 bits (50
// when those are 0); otherwise, and for a payload that does not parse, 50.
std::uint64_t dynamicWantedResults(ByteView payload);

// What a running dynamic query needs of the server. Called from the scheduler's timer
// entries only (one at a time), never under the scheduler's lock.
class DynamicQueryHost {
 public:
  // Whether the ultrapeer role is on; checked before every batch and after every step.
  virtual bool DynamicRoleEnabled() const = 0;
  // Sends a copy of `query` with hops one more and TTL `ttl` to each address; failures
  // are skipped.
  virtual void SendDynamicBatch(const gnutella::Message& query,
                                std::span<const std::string> addresses, std::uint8_t ttl) = 0;
  // The query ended; `enough_results` when it stopped because the leaf had its results.
  virtual void DynamicQueryEnded(const gnutella::MessageID& id, const DynamicQueryState* state,
                                 bool enough_results) = 0;

 protected:
  ~DynamicQueryHost() = default;
};

struct DynamicQueryTiming {
  Duration tick = kDynamicTickInterval;
  Duration lifetime = kDynamicLifetime;
  // No timer: the owner (a test) calls RunDue itself after moving its clock.
  bool manual = false;
};

// Runs every dynamic query of one server from entries on one timer: a single entry waits
// for the earliest step due, and the first query's probe is an entry due at once. Times
// come from the injected clock's steady time, which the timer follows.
//
// Thread-safety: Start, Running and Stop are safe from any thread; RunDue runs on the
// timer's thread (or, in manual mode, on the owner's one thread). The host is called
// without the scheduler's lock held. Stop (and so the destructor) cancels the entries and
// waits for one that runs; the host must outlive the scheduler, and Stop must not be
// called from the host's methods.
class DynamicQueryScheduler {
 public:
  // `timer` should follow `clock`; null means a timer of the scheduler's own on `clock`
  // (none in manual mode).
  DynamicQueryScheduler(const Clock& clock, DynamicQueryHost& host, DynamicQueryTiming timing = {},
                        std::shared_ptr<Timer> timer = nullptr);
  ~DynamicQueryScheduler();
  DynamicQueryScheduler(const DynamicQueryScheduler&) = delete;
  DynamicQueryScheduler& operator=(const DynamicQueryScheduler&) = delete;

  // Schedules a query whose probe goes out at once on the timer's thread. False (and
  // nothing scheduled) when kMaxRunningDynamicQueries are running, when the query would
  // take the running queries' bytes beyond kDynamicQueryByteBudget, or when the scheduler
  // or its timer stopped.
  bool Start(gnutella::Message query, DynamicQueryPlan plan,
             std::shared_ptr<DynamicQueryState> state);

  // Runs every step due at the clock's current time; returns when the next step is due
  // (nullopt with nothing scheduled).
  std::optional<SteadyTime> RunDue();

  std::size_t Running() const;
  // Query bytes the running queries hold (counted against kDynamicQueryByteBudget).
  std::size_t HeldBytes() const;

  // Cancels the timer's entries (waiting for one that runs); queries not yet ended are
  // dropped without DynamicQueryEnded.
  void Stop();

 private:
  struct Job;
  // What a step decided for a job.
  enum class StepResult { kContinue, kEnded, kEnoughResults };

  StepResult step(Job& job, SteadyTime now);
  // Puts an entry on the timer for `when` unless one waits for that time or earlier.
  // False when the timer takes no more entries. Called with mu_ held: the timer's At
  // never waits for a callback, so this lock is never held across a wait for one.
  bool armLocked(SteadyTime when) REQUIRES(mu_);
  // An entry's callback: the due steps, then the entry for the next one.
  void onTimer(std::uint64_t token);

  const Clock& clock_;
  DynamicQueryHost& host_;
  const DynamicQueryTiming timing_;
  const std::shared_ptr<Timer> timer_;  // null in manual mode

  mutable Mutex mu_;
  std::vector<std::unique_ptr<Job>> jobs_ GUARDED_BY(mu_);
  std::size_t in_step_ GUARDED_BY(mu_) = 0;     // jobs taken out by RunDue
  std::size_t held_bytes_ GUARDED_BY(mu_) = 0;  // of jobs_ and those in step
  bool stopped_ GUARDED_BY(mu_) = false;
  // The entries on the timer by token, with their time and the timer's id. An entry leaves
  // the map when its callback ends, so Stop sees (and waits for) one that is running.
  struct armed {
    SteadyTime when;
    Timer::Id id = Timer::kNone;
  };
  std::map<std::uint64_t, armed> armed_ GUARDED_BY(mu_);
  std::uint64_t next_token_ GUARDED_BY(mu_) = 1;
};

// The server's dynamic leaf queries: sends through the backbone, counts, and forgets a
// query's result counter when it ends (dynamic_query_server.cpp). A member of Server,
// declared last so that its timer entries are cancelled before anything they call into
// goes away.
//
// Thread-safety: Start from any thread; the host methods run on the server's timer thread.
class dynamicLeafQueries final : public DynamicQueryHost {
 public:
  // Takes the clock and the pace from the server's options and the server's timer (all
  // initialised before it).
  explicit dynamicLeafQueries(Server& server);

  bool Start(gnutella::Message query, DynamicQueryPlan plan,
             std::shared_ptr<DynamicQueryState> state) {
    return scheduler_.Start(std::move(query), std::move(plan), std::move(state));
  }
  DynamicQueryScheduler& scheduler() { return scheduler_; }

  bool DynamicRoleEnabled() const override;
  void SendDynamicBatch(const gnutella::Message& query, std::span<const std::string> addresses,
                        std::uint8_t ttl) override;
  void DynamicQueryEnded(const gnutella::MessageID& id, const DynamicQueryState* state,
                         bool enough_results) override;

 private:
  Server& server_;
  DynamicQueryScheduler scheduler_;
};

}  // namespace marlix::ultrapeer
