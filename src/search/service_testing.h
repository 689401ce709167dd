// Test helpers for the search service: a query-hit builder and fakes of the interfaces the
// service calls. Test code only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/eventually_testing.h"
#include "base/mutex.h"
#include "gnutella/message.h"
#include "search/service.h"

namespace marlix::search::testing {

inline constexpr char kSHA1A[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
inline constexpr char kSHA1B[] = "BBBBBBBBBBBBBBBBBBBBBBBBBBBBBBBB";
inline constexpr char kSHA1C[] = "CCCCCCCCCCCCCCCCCCCCCCCCCCCCCCCC";

// Runs `search` on a thread of its own while DriveClockUntil moves `clock` for it, and
// returns what it returned: every timer of the search (peer polls, expansion ticks, its
// end) fires in its order on any machine.
template <class F>
auto RunOnFakeTime(FakeClock& clock, F search) -> decltype(search()) {
  auto outcome = std::async(std::launch::async, std::move(search));
  marlix::testing::DriveClockUntil(
      clock, [&] { return marlix::testing::ReadyWithin(outcome, Duration::zero()); });
  return outcome.get();
}

// One result record of a built hit.
struct HitResult {
  std::uint32_t index = 0;
  std::uint32_t size = 0;
  std::string name;
  std::string sha1;  // empty: no URN in the extension block
};

struct HitSource {
  std::array<std::uint8_t, 4> ip{203, 0, 113, 5};
  std::uint16_t port = 6346;
  std::uint32_t speed = 100;
  std::uint8_t servent_byte = 0x11;  // every byte of the servent ID
};

// A QUERY HIT with `id` holding `results` from `source`, without a trailer.
inline gnutella::Message BuildHit(const gnutella::MessageID& id,
                                  const std::vector<HitResult>& results, HitSource source = {}) {
  Bytes p;
  auto put32 = [&p](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  p.push_back(static_cast<std::uint8_t>(results.size()));
  p.push_back(static_cast<std::uint8_t>(source.port));
  p.push_back(static_cast<std::uint8_t>(source.port >> 8));
  p.insert(p.end(), source.ip.begin(), source.ip.end());
  put32(source.speed);
  for (const HitResult& r : results) {
    put32(r.index);
    put32(r.size);
    p.insert(p.end(), r.name.begin(), r.name.end());
    p.push_back(0);
    if (!r.sha1.empty()) {
      std::string urn = "urn:sha1:" + r.sha1;
      p.insert(p.end(), urn.begin(), urn.end());
    }
    p.push_back(0);
  }
  p.insert(p.end(), 16, source.servent_byte);
  return gnutella::MakeMessage(id, gnutella::kTypeQueryHit, 1, 0, std::move(p));
}

// A hit the parser refuses (it declares zero results).
inline gnutella::Message BuildMalformedHit(const gnutella::MessageID& id) {
  Bytes p(27, 0);
  return gnutella::MakeMessage(id, gnutella::kTypeQueryHit, 1, 0, std::move(p));
}

// A leaf's view of the pool: a number of proven peers and a broadcast outcome. `on_broadcast`
// runs inside BroadcastToProven, after the search registered its ID, so a test can feed
// hits to the service from there.
class FakeSender : public Sender {
 public:
  BroadcastResult BroadcastToProven(const gnutella::Message& m) override {
    {
      MutexLock lock(mu);
      broadcasts.push_back(m);
    }
    if (on_broadcast) on_broadcast(m);
    return result;
  }
  std::vector<gnutella::Message> Broadcasts() {
    MutexLock lock(mu);
    return broadcasts;
  }
  int ProvenPeers() override {
    ++proven_calls;
    if (proven_fn) return proven_fn(proven_calls.load());
    return proven.load();
  }
  DynamicSender* Dynamic() override { return nullptr; }
  LastHopTargeter* LastHop() override { return nullptr; }

  std::atomic<int> proven{1};
  std::function<int(int call)> proven_fn;  // when set, answers ProvenPeers instead
  std::atomic<int> proven_calls{0};
  BroadcastResult result{1, std::nullopt};
  std::function<void(const gnutella::Message&)> on_broadcast;
  Mutex mu;
  std::vector<gnutella::Message> broadcasts GUARDED_BY(mu);
};

// An ultrapeer's view of the pool: every send is recorded with how many reports the test's
// callback had seen by then, which tells the probe and each expansion apart.
class FakeDynamicSender final : public FakeSender, public DynamicSender, public LastHopTargeter {
 public:
  struct Send {
    std::string address;
    int ttl = 0;
    int reports_seen = 0;
    gnutella::MessageID id{};
  };

  DynamicSender* Dynamic() override { return this; }
  LastHopTargeter* LastHop() override { return this; }
  bool DynamicQueryEnabled() override { return dynamic_enabled; }
  std::vector<std::string> ProvenAddresses(int n) override {
    std::vector<std::string> out = addresses;
    if (static_cast<int>(out.size()) > n) out.resize(n);
    return out;
  }
  Result<> SendToProven(std::string_view address, const gnutella::Message& m) override {
    {
      MutexLock lock(mu);
      sends.push_back({std::string(address), m.Header.TTL, reports_seen.load(), m.Header.ID});
    }
    if (on_send) on_send(m);
    if (fail_sends) return Fail("send refused");
    return {};
  }
  std::vector<std::string> QueryTargets(std::string_view query, std::uint8_t ttl,
                                        std::string_view excluded, int n) override {
    MutexLock lock(mu);
    target_queries.push_back({std::string(query), ttl, std::string(excluded), n});
    return targets;
  }

  struct TargetQuery {
    std::string query;
    int ttl;
    std::string excluded;
    int n;
  };
  std::vector<Send> Sends() {
    MutexLock lock(mu);
    return sends;
  }
  std::vector<TargetQuery> TargetQueries() {
    MutexLock lock(mu);
    return target_queries;
  }

  bool dynamic_enabled = true;
  bool fail_sends = false;
  std::vector<std::string> addresses;
  std::vector<std::string> targets;
  std::function<void(const gnutella::Message&)> on_send;
  std::atomic<int> reports_seen{0};
  std::vector<Send> sends GUARDED_BY(mu);
  std::vector<TargetQuery> target_queries GUARDED_BY(mu);
};

// A GUESS client that records its searches, hands `hits` (re-addressed to the search's ID)
// to the callback, then behaves as the real one: waits for the context to end, hands over
// `late_hits` and returns the context's error; or fails at once with `fail_at_once`.
class FakeGUESSClient final : public GUESSClient {
 public:
  GUESSSearchResult Search(const Context& ctx, std::string_view query,
                           const gnutella::MessageID& id, std::uint16_t query_flags,
                           GUESSHitCallback on_hit) override {
    {
      MutexLock lock(mu);
      queries.emplace_back(query);
      ids.push_back(id);
      flags.push_back(query_flags);
    }
    if (fail_at_once) return {GUESSStats{}, *fail_at_once};
    for (gnutella::Message hit : hits) {
      hit.Header.ID = id;
      on_hit("198.51.100.7:6346", hit);
    }
    Mutex wait_mu;
    std::condition_variable_any cv;
    MutexLock lock(wait_mu);
    ctx.Wait(cv, lock.Native(), [] { return false; });
    {
      MutexLock guard(mu);
      ended_with.push_back(ctx.Err());
    }
    for (gnutella::Message hit : late_hits) {
      hit.Header.ID = id;
      on_hit("198.51.100.8:6346", hit);
    }
    return {stats, ctx.Err()};
  }

  std::vector<gnutella::Message> hits;
  std::vector<gnutella::Message> late_hits;  // handed over just before returning
  GUESSStats stats;
  std::optional<Error> fail_at_once;
  std::vector<std::string> Queries() {
    MutexLock lock(mu);
    return queries;
  }
  std::vector<gnutella::MessageID> IDs() {
    MutexLock lock(mu);
    return ids;
  }

  Mutex mu;
  std::vector<std::string> queries GUARDED_BY(mu);
  std::vector<gnutella::MessageID> ids GUARDED_BY(mu);
  std::vector<std::uint16_t> flags GUARDED_BY(mu);
  // How the context of each search that waited for its end ended.
  std::vector<std::optional<Error>> ended_with GUARDED_BY(mu);
};

}  // namespace marlix::search::testing
