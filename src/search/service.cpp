/*
 * Carries a classic search from start to end on its caller's thread: build the query, wait for
 * peers, register the message ID, send, collect. Hits take a separate path: HandleMessage finds
 * the search by message ID in active_ and queues the message in its inbox, and collect takes it
 * out and merges it into the run's table and report. Registration must come before sending, or a
 * quick answer would find no entry and be ignored. The searches share active_, guarded by
 * active_mu_, and the peer minimum, an atomic that may change during a wait.
 */
#include "search/service.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "base/encoding.h"
#include "base/mutex.h"
#include "base/text.h"
#include "gnutella/query.h"
#include "search/service_run.h"

namespace marlix::search {

// Reads the first two payload bytes with the high byte first, so 0xe0 and 0x00 give "0xe000". A
// payload shorter than two bytes gives "0x0000" instead of reading past its end.
std::string formatQueryFlags(const gnutella::Message& query) {
  std::uint16_t flags = 0;
  if (query.Payload.size() >= 2)
    flags = static_cast<std::uint16_t>(query.Payload[0] << 8 | query.Payload[1]);
  return fmt::format("0x{:04x}", flags);
}

namespace {

// Non-positive intervals would make the waits spin: they take the defaults.
ServiceOptions withDefaults(ServiceOptions o) {
  if (o.peer_poll_interval <= Duration::zero()) o.peer_poll_interval = kPeerPollInterval;
  if (o.dynamic_expand_interval <= Duration::zero())
    o.dynamic_expand_interval = kDynamicExpandInterval;
  return o;
}

}  // namespace

const Error& ErrInsufficientProvenUltrapeers() {
  // Built on first use and kept until the program ends, so the reference stays valid; the language
  // makes this safe when two searches fail at the same moment.
  static const Error err("insufficient proven ultrapeers");
  return err;
}

Result<std::unique_ptr<Service>> New(Config cfg, Logger logger, ReachableFunc reachable,
                                     ServiceOptions options) {
  if (cfg.Timeout <= Duration::zero()) return Fail("search timeout must be positive");
  if (cfg.PeerWait <= Duration::zero()) return Fail("search peer wait must be positive");
  // The TTL is unsigned, so testing for 0 covers the whole range below 1.
  if (cfg.TTL == 0 || cfg.TTL > kMaxSearchTTL) return Fail("search TTL must be between 1 and 7");
  if (cfg.MinimumPeers < 1 || cfg.MinimumPeers > kMaxMinimumPeers)
    return Fail("minimum proven peers must be between 1 and 8");
  if (cfg.MaximumGroups < 1 || cfg.MaximumGroups > kMaxSearchGroups)
    return Fail("maximum search groups must be between 1 and 5000");
  // The constructor is private and only New is a friend, so make_unique could not call it. The
  // constructor checks nothing itself and relies on the limits tested above.
  return std::unique_ptr<Service>(
      new Service(cfg, std::move(logger), std::move(reachable), options));
}

// A null clock is replaced in clock_ only; options_.clock keeps the null, so every wait and
// timestamp must go through clock_.
Service::Service(Config cfg, Logger logger, ReachableFunc reachable, ServiceOptions options)
    : cfg_(cfg),
      logger_(std::move(logger)),
      reachable_(std::move(reachable)),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      options_(withDefaults(options)),
      minimum_peers_(cfg.MinimumPeers) {}

Service::~Service() = default;

std::uint16_t Service::queryFlags() const {
  // Asked anew for each query, so a change in reachability shows in the next search. An empty
  // function counts as not reachable and must be tested first, since calling it would throw.
  return gnutella::QueryFlags(reachable_ && reachable_());
}

int Service::MinimumPeers() const { return static_cast<int>(minimum_peers_.load()); }

Result<> Service::SetMinimumPeers(int n) {
  if (n < 1 || n > kMaxMinimumPeers) return Fail("minimum proven peers must be between 1 and 8");
  // cfg_.MinimumPeers keeps its starting value, so code that needs the current minimum must call
  // MinimumPeers().
  minimum_peers_.store(n);
  return {};
}

void Service::SetGUESSClient(std::shared_ptr<GUESSClient> client) {
  WriterMutexLock lock(guess_mu_);
  guess_client_ = std::move(client);
}

void Service::HandleMessage(std::string_view peer, const gnutella::Message& m) {
  if (m.Header.Type != gnutella::kTypeQueryHit) return;
  // A shared lock is enough, since the map is only read here: links can deliver hits at the same
  // time, while adding or removing a search waits for them.
  ReaderMutexLock lock(active_mu_);
  auto it = active_.find(m.Header.ID);
  if (it == active_.end()) return;
  // TryPush counts the drop when the inbox is full.
  it->second->inbox.TryPush({std::string(peer), m});
}

Result<std::shared_ptr<Service::activeSearch>> Service::registerActive(
    const gnutella::MessageID& id) {
  auto entry = std::make_shared<activeSearch>();
  WriterMutexLock lock(active_mu_);
  // On a collision emplace leaves the earlier search's entry in place, so that search goes on
  // receiving its hits and only the new one fails.
  if (!active_.emplace(id, entry).second) return Fail("search message ID collision");
  return entry;
}

void Service::unregisterActive(const gnutella::MessageID& id) {
  std::shared_ptr<activeSearch> entry;
  {
    WriterMutexLock lock(active_mu_);
    auto it = active_.find(id);
    if (it == active_.end()) return;
    entry = std::move(it->second);
    active_.erase(it);
  }
  // Whatever is still queued goes with the entry, outside the lock.
}

Result<> Service::waitForPeers(const Context& ctx, Sender& sender, const PeerWaitReport& on_wait) {
  const SteadyTime deadline = steadyAfter(cfg_.PeerWait);
  SteadyTime next_poll = clock_->SteadyNow();
  // No real count is -1, so the first round that falls short is both logged and reported.
  int last_logged = -1;
  int last_need = -1;
  for (;;) {
    const int proven = sender.ProvenPeers();
    // Read again in each round, so a new minimum applies to a wait already under way.
    const int need = MinimumPeers();
    if (proven >= need) return {};
    if (proven != last_logged) {
      logger_.Info("search waiting for proven ultrapeers",
                   {{"proven", proven}, {"required", need}, {"wait_limit", cfg_.PeerWait}});
    }
    // The caller shows the wait as it goes, so a search without peers is seen waiting for them
    // rather than searching.
    if ((proven != last_logged || need != last_need) && on_wait) on_wait(proven, need, true);
    last_logged = proven;
    last_need = need;
    const SteadyTime now = clock_->SteadyNow();
    while (next_poll <= now) next_poll += options_.peer_poll_interval;
    // Polls keep to a fixed grid, and the last sleep is cut at the deadline. With polls every 100
    // ms and a limit of 250 ms, the sleeps end at 100, 200 and 250 ms; waking late at 130 ms still
    // makes 200 ms the next poll.
    const SteadyTime until = std::min(next_poll, deadline);
    if (auto slept = SleepFor(ctx, *clock_, until - now); !slept) return slept;
    if (clock_->SteadyNow() >= deadline) {
      const Error& sentinel = ErrInsufficientProvenUltrapeers();
      const int have = sender.ProvenPeers();
      if (on_wait) on_wait(have, need, false);
      return Fail(Error::WithCause(
          fmt::format("{}: have {}, need {}", sentinel.message(), have, need), sentinel));
    }
  }
}

SearchOutcome Service::Run(const Context& ctx, std::string_view query, Sender& sender) {
  return RunWithUpdates(ctx, query, sender, nullptr);
}

SearchOutcome Service::RunWithUpdates(const Context& ctx, std::string_view query, Sender& sender,
                                      const ReportCallback& on_report) {
  // Built before the peer wait, so a query that cannot be encoded fails at once, and the flags are
  // those of this moment even if the wait is long.
  auto message = gnutella::NewQueryMessage(query, cfg_.TTL, queryFlags());
  if (!message) return {Report{}, message.error()};
  return runClassic(ctx, std::string(TrimSpace(query)), *message, sender, on_report);
}

SearchOutcome Service::runClassic(const Context& ctx, std::string query,
                                  const gnutella::Message& message, Sender& sender,
                                  const ReportCallback& on_report) {
  // The wait's reports carry only the query and the counts: nothing is registered yet.
  Report waiting;
  waiting.Query = query;
  auto on_wait = [&](int proven, int required, bool still_waiting) {
    waiting.WaitingForPeers = still_waiting;
    waiting.ProvenPeers = proven;
    waiting.RequiredPeers = required;
    if (!still_waiting) waiting.CompletedAt = now();
    if (on_report) on_report(waiting);
  };
  if (auto waited = waitForPeers(ctx, sender, on_wait); !waited) {
    // The minimum is at least 1, so 0 means that no wait was reported and there is nothing to
    // show.
    if (waiting.RequiredPeers == 0) return {Report{}, waited.error()};
    // Cancelled mid-wait as well as given up: the search that ends waits no more.
    waiting.WaitingForPeers = false;
    // A wait that gave up has already set the time in its last report; keeping it makes the
    // returned report agree with that one. A cancelled wait has none yet.
    if (IsZero(waiting.CompletedAt)) waiting.CompletedAt = now();
    return {waiting, waited.error()};
  }
  const gnutella::MessageID& id = message.Header.ID;
  auto entry = registerActive(id);
  if (!entry) return {Report{}, entry.error()};
  registration registered(*this, id);

  searchRun run(*this, std::move(*entry), on_report);
  run.report.Query = std::move(query);
  run.report.QueryID = id;
  // Taken after the peer wait, so the start time does not include it.
  run.report.StartedAt = now();

  if (DynamicSender* dynamic = sender.Dynamic();
      dynamic != nullptr && dynamic->DynamicQueryEnabled()) {
    return runDynamicClassic(ctx, run, message, *dynamic, sender.LastHop());
  }

  BroadcastResult sent = sender.BroadcastToProven(message);
  // One peer reached is enough to go on: an error then is only logged. With none reached the
  // search ends here instead of waiting out its time for answers that cannot come.
  run.report.SentPeers = std::max(sent.sent, 0);
  if (run.report.SentPeers > 0) run.report.SentOver = Route::kLinks;
  if (run.report.SentPeers == 0) {
    if (sent.error) return {run.report, Error::Wrap("broadcast query", *sent.error)};
    return {run.report, ErrInsufficientProvenUltrapeers()};
  }
  if (sent.error) {
    logger_.Warn("query broadcast partially failed",
                 {{"sent_peers", run.report.SentPeers}, {"error", *sent.error}});
  }
  logger_.Info("search started", {{"query", run.report.Query},
                                  {"query_id", EncodeHex(id)},
                                  {"peers", run.report.SentPeers},
                                  {"ttl", static_cast<int>(message.Header.TTL)},
                                  {"query_flags", formatQueryFlags(message)},
                                  {"timeout", cfg_.Timeout}});
  run.publish(false);
  return collect(ctx, run, Duration::zero(), nullptr);
}

SearchOutcome Service::collect(const Context& ctx, searchRun& run, Duration tick,
                               const std::function<void()>& on_tick) {
  // Counted from here, after the query went out, so neither the peer wait nor the sending shortens
  // the time for hits.
  const SteadyTime deadline = steadyAfter(cfg_.Timeout);
  const bool ticking = on_tick != nullptr && tick > Duration::zero();
  const auto tick_steps = std::chrono::duration_cast<SteadyTime::duration>(tick);
  // Without ticks the next one lies at the end of time: the tick branch is never taken, and the
  // wait below is bounded by the deadline alone.
  SteadyTime next_tick = ticking ? clock_->SteadyNow() + tick_steps : SteadyTime::max();
  for (;;) {
    // Checked before the deadline, so a search cancelled as its time runs out reports the
    // cancellation. Hits still queued are not merged in this case.
    if (auto err = ctx.Err()) {
      run.finish();
      return {run.report, *err};
    }
    const SteadyTime now = clock_->SteadyNow();
    if (now >= deadline) {
      // A thread that wakes late must not lose the hits that came in time, so what is
      // queued now is merged first. Only that much: hits still streaming in cannot hold
      // the search past its time.
      for (std::size_t queued = run.entry->inbox.size(); queued > 0; --queued) {
        auto item = run.entry->inbox.TryPop();
        if (!item) break;
        mergeInbound(run, item->peer, item->message);
        run.publish(false);
      }
      // A search that runs out its time has succeeded.
      run.finish();
      return {run.report, std::nullopt};
    }
    if (now >= next_tick) {
      on_tick();
      // Ticks missed while busy are dropped, not caught up.
      while (next_tick <= clock_->SteadyNow()) next_tick += tick_steps;
      continue;
    }
    // Takes one hit per round, so cancellation, deadline and ticks are checked between hits and a
    // full inbox cannot hold them up.
    if (auto item = run.entry->inbox.TryPop()) {
      mergeInbound(run, item->peer, item->message);
      run.publish(false);
      continue;
    }
    run.entry->wake->WaitUntil(ctx, *clock_, std::min(deadline, next_tick));
  }
}

// A packet that cannot be parsed raises only the malformed count. RawResults counts results before
// grouping: packets with 3 and 2 results make 2 packets and 5 raw results, however few groups they
// form.
void Service::mergeInbound(searchRun& run, std::string_view peer, const gnutella::Message& m) {
  auto hits = ParseQueryHit(peer, m);
  if (!hits) {
    ++run.report.MalformedHits;
    logger_.Warn("malformed QUERY HIT ignored", {{"peer", peer}, {"error", hits.error()}});
    return;
  }
  ++run.report.QueryHitPackets;
  run.report.RawResults += static_cast<int>(hits->size());
  for (const ParsedHit& hit : *hits) run.table.mergeHit(hit);
}

}  // namespace marlix::search
