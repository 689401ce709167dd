// The pool's construction, role and target, run loop, trimming and closing.
#include "peers/manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "gnutella/node_id.h"
#include "peers/bootstrap_fallback.h"
#include "peers/detail/pool.h"

namespace marlix::peers {
namespace {

// The role is an argument because SetRole checks the role it is about to take, while SetTarget
// passes the stored one. Both bounds are inclusive and the ranges do not meet: 8 fits only a leaf,
// 32 only an ultrapeer, and 9 to 31 neither, so a change of role needs a new target with it.
Result<> checkTarget(bool ultrapeer, int target) {
  if (ultrapeer) {
    if (target < kUltrapeerTargetMin || target > kUltrapeerTargetMax)
      return Fail("ultrapeer backbone target must be between 32 and 40");
  } else if (target < kLeafTargetMin || target > kLeafTargetMax) {
    return Fail("leaf ultrapeer target must be between 1 and 8");
  }
  return {};
}

// The host store as the quarantine's ban test defers it.
class storeNextAttempt final : public quarantine::NextAttemptStore {
 public:
  explicit storeNextAttempt(std::shared_ptr<Store> store) : store_(std::move(store)) {}
  void AdjustNextAttempt(std::string_view address,
                         const std::function<std::optional<Time>(Time)>& decide) override {
    store_->AdjustNextAttempt(address, decide);
  }

 private:
  const std::shared_ptr<Store> store_;
};

// Takes closers copied out under the table's lock, so that the goodbyes, which may reach the
// network, are said after that lock is released.
void closeLinks(const std::vector<linkCloser>& links, std::uint16_t code, std::string_view reason) {
  for (const linkCloser& link : links) link.Close(code, reason);
}

}  // namespace

void linkCloser::Close(std::uint16_t code, std::string_view reason) const {
  // An entry still dialling has no connection, so there is nothing to close.
  if (!conn) return;
  // A connection may already be closed by its session; that is no failure here.
  if (auto s = session.lock()) {
    s->Goodbye(code, reason);
  } else {
    (void)conn->Close();
  }
}

// Call with the table's lock held, as the callers here do: it copies both handles out of the
// entry, so the closer stays usable after the lock is released or the entry is taken out.
linkCloser closerOf(const activePeer& entry) { return {entry.conn, entry.talking}; }

// Anything but a trimmed, case-blind "IN" counts as outbound, an empty direction included: " in "
// gives "IN", "" gives "OUT". Only a missing entry gives "".
std::string_view peerDirection(const activePeer* entry) {
  if (entry == nullptr) return "";
  if (ToUpper(TrimSpace(entry->direction)) == kDirectionIn) return kDirectionIn;
  return kDirectionOut;
}

// Sorts the first to retire to the front: unprotected before protected, unproven before proven,
// then the most recently connected first. Of two unproven sessions up since 10:00 and 10:05, the
// one from 10:05 goes first. The address breaks ties, so the choice does not depend on the table's
// iteration order.
bool retireCandidateLess(const retireCandidate& a, const retireCandidate& b) {
  if (a.protect_ipv6 != b.protect_ipv6) return !a.protect_ipv6;
  if (a.proven != b.proven) return !a.proven;
  if (a.connected_at != b.connected_at) return a.connected_at > b.connected_at;
  return a.address > b.address;
}

std::vector<std::string> filterIPv4OnlyHTTPBootstrapURLs(std::span<const std::string> urls) {
  std::vector<std::string> out;
  for (const std::string& url : urls) {
    const std::string folded = ToLower(TrimSpace(url));
    bool ipv4_only = std::any_of(
        kIPv4OnlyHTTPBootstrapFragments.begin(), kIPv4OnlyHTTPBootstrapFragments.end(),
        [&](std::string_view fragment) { return folded.find(fragment) != std::string::npos; });
    if (!ipv4_only) out.push_back(url);
  }
  return out;
}

// Works on its own copy of the settings: defaults and the normalised mode are written into it
// before the constructor sees it, so the constructor has no failure to report and the members can
// rely on checked values.
Result<std::unique_ptr<Manager>> NewManager(std::shared_ptr<Store> store, Logger logger,
                                            ManagerConfig cfg, ManagerOptions options) {
  if (!store) return Fail("peer store is empty");
  if (options.quarantine == nullptr) return Fail("quarantine is empty");
  if (auto r = checkTarget(cfg.ActAsUltrapeer, cfg.Target); !r) return Fail(r.error());
  // Equal bounds pass; bootstrapBackoff then gives the same wait however many failures came
  // before.
  if (cfg.BootstrapRetryMin <= Duration::zero() || cfg.BootstrapRetryMax < cfg.BootstrapRetryMin)
    return Fail("invalid bootstrap retry backoff");
  if (cfg.BootstrapRefresh <= Duration::zero()) return Fail("bootstrap refresh must be positive");
  // Zero means "not configured" and is replaced first, so the check after it rejects negative
  // values alone. ProofDuration below follows the same pattern.
  if (cfg.UnprovenFailureLimit == 0) cfg.UnprovenFailureLimit = kDefaultUnprovenFailureLimit;
  if (cfg.UnprovenFailureLimit < 0) return Fail("unproven failure limit must be positive");
  if (cfg.ProofDuration == Duration::zero()) cfg.ProofDuration = kDefaultProofDuration;
  if (cfg.ProofDuration < Duration::zero()) return Fail("peer proof duration must be positive");

  auto mode = netmode::Normalize(cfg.NetworkMode);
  if (!mode) return Fail(mode.error());
  // The pool and both host-cache clients must work with one mode, so the normalised value is
  // copied to all three before the clients are built.
  cfg.NetworkMode = mode->text();
  cfg.Bootstrap.NetworkMode = *mode;
  cfg.UDPBootstrap.NetworkMode = *mode;
  cfg.NodeID = gnutella::NormalizeMarlixNodeID(cfg.NodeID);

  // Only the pure IPv6 mode drops the IPv4 sources; "dual" keeps them. If the filter leaves no
  // URL, the web caches are switched off as well.
  if (mode->text() == netmode::kModeIPv6) {
    cfg.UDPBootstrap.Enabled = false;
    cfg.Bootstrap.URLs = filterIPv4OnlyHTTPBootstrapURLs(cfg.Bootstrap.URLs);
    if (cfg.Bootstrap.URLs.empty()) cfg.Bootstrap.Enabled = false;
  }

  net::Resolver& resolver = options.resolver != nullptr ? *options.resolver : net::SystemResolver();
  auto udp = NewUDPBootstrapper(cfg.UDPBootstrap, resolver);
  if (!udp) return Fail(udp.error());
  auto http = NewHTTPBootstrapper(cfg.Bootstrap);
  if (!http) return Fail(http.error());
  std::unique_ptr<bootstrapper> bootstrap;
  // The checks above ask whether building failed; these ask whether there is a client at all,
  // since a factory may succeed with null. With neither client, bootstrap stays null and Run logs
  // bootstrap_enabled as false.
  if (*http && *udp) {
    bootstrap = std::make_unique<fallbackBootstrapper>(std::move(*http), std::move(*udp));
  } else if (*http) {
    bootstrap = std::move(*http);
  } else if (*udp) {
    bootstrap = std::move(*udp);
  }

  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  return std::unique_ptr<Manager>(new Manager(std::move(cfg), std::move(store), std::move(logger),
                                              std::move(bootstrap), options));
}

// Members are initialised in the order the header declares them, not in the order of this list.
// The parameters are moved from early, so later initialisers must read cfg_, store_ and logger_,
// and those members must stay declared before the parts built from them.
Manager::Manager(ManagerConfig cfg, std::shared_ptr<Store> store, Logger logger,
                 std::unique_ptr<bootstrapper> bootstrap, ManagerOptions options)
    : cfg_(std::move(cfg)),
      mode_(cfg_.NetworkMode),
      store_(std::move(store)),
      logger_(std::move(logger)),
      bootstrap_(std::move(bootstrap)),
      options_(options),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      resolver_(options.resolver != nullptr ? options.resolver : &net::SystemResolver()),
      next_attempt_store_(std::make_shared<storeNextAttempt>(store_)),
      endpoint_({.listen_port = cfg_.ListenPort,
                 .ipv6_allowed = mode_.AllowsIPv6(),
                 .external_endpoint = cfg_.ExternalEndpoint,
                 .local_ipv6 = cfg_.LocalIPv6Provider,
                 .logger = logger_,
                 .local_ipv4 = cfg_.LocalIPv4Provider,
                 .remembered_ipv4 = cfg_.RememberedIPv4,
                 .on_ipv4_confirmed = cfg_.OnPublicIPv4Confirmed}),
      table_(*clock_),
      filler_({.table = table_,
               .store = *store_,
               .schedule = schedule_,
               .rotation = rotation_,
               .mode = mode_,
               .act_as_ultrapeer = act_as_ultrapeer_,
               .target = target_,
               .logger = logger_}),
      timer_(options.timer != nullptr ? options.timer
                                      : std::make_shared<Timer>(*clock_, "peers-timer")) {
  // Both atomics are declared after filler_ and start as false and 0. The configured values go in
  // here without role_mu_, since no other thread can know the pool yet.
  act_as_ultrapeer_.store(cfg_.ActAsUltrapeer);
  target_.store(cfg_.Target);
}

Manager::~Manager() = default;

quarantine::Quarantine& Manager::quarantine() const { return *options_.quarantine; }

bool Manager::quarantineAddressBanned(std::string_view address) const {
  // Const for the pool, yet it can change the store: a banned host's next attempt is moved there
  // through the adapter.
  return quarantine::CheckBanAndDefer(quarantine(), next_attempt_store_.get(), address);
}

int Manager::Target() const { return static_cast<int>(target_.load()); }

bool Manager::IsUltrapeer() const {
  // Waits out a SetRole in progress. It must not be called with role_mu_ already held, which is
  // why SetTarget and SetRole read the atomic directly.
  ReaderMutexLock lock(role_mu_);
  return act_as_ultrapeer_.load();
}

int Manager::outboundTarget() const {
  const int target = Target();
  // A backbone target of 32 gives 30 dials and leaves 2 places for remote ultrapeers; a leaf with
  // target 8 dials all 8. The comparison with the slot count keeps the result above zero.
  if (IsUltrapeer() && target > kInboundUltrapeerSlots) return target - kInboundUltrapeerSlots;
  return target;
}

Result<> Manager::SetTarget(int target) {
  int previous = 0;
  {
    // The read side is enough: it keeps the role from changing between the check and the store.
    // Two calls may overlap here, and the exchange gives each the value it really replaced.
    ReaderMutexLock lock(role_mu_);
    if (auto r = checkTarget(act_as_ultrapeer_.load(), target); !r) return r;
    previous = static_cast<int>(target_.exchange(target));
  }
  // Runs after role_mu_ is released, because trimming takes the table's lock. A raised target
  // needs no step here: the loop's next pass fills up to it.
  if (target < previous) trimToTarget();
  logger_.Info("peer target changed", {{"previous", previous}, {"target", target}});
  return {};
}

Result<> Manager::SetRole(bool ultrapeer, int target) {
  // Depends on the arguments alone, so a refused request leaves role, target and sessions
  // untouched.
  if (auto r = checkTarget(ultrapeer, target); !r) return r;
  WriterMutexLock lock(role_mu_);
  const bool previous_ultrapeer = act_as_ultrapeer_.load();
  const int previous_target = static_cast<int>(target_.exchange(target));
  // With the role unchanged this acts like SetTarget: an ultrapeer going from 40 to 34 only loses
  // its surplus, while a leaf turned ultrapeer has every session retired below.
  if (previous_ultrapeer == ultrapeer) {
    lock.Unlock();
    if (target < previous_target) trimToTarget();
    logger_.Info("peer target changed", {{"previous", previous_target}, {"target", target}});
    return {};
  }
  // Stored before the sessions are retired. The fill re-checks the role under the table's lock, so
  // an entry reserved for the old role before the sweep is marked by it, and none is added for
  // that role afterwards.
  act_as_ultrapeer_.store(ultrapeer);
  lock.Unlock();

  schedule_.ResetOutage();
  // A leaf publishes no inter-ultrapeer table; a later promotion builds a fresh one.
  if (!ultrapeer) fan_out_.ClearInterQRP();
  // Counts newly marked entries, dials in progress included, so it can exceed the number of
  // connections closed.
  const int retired = retireAllSessions();
  logger_.Info("network role changed", {{"previous_ultrapeer", previous_ultrapeer},
                                        {"ultrapeer", ultrapeer},
                                        {"previous_target", previous_target},
                                        {"target", target},
                                        {"retired_sessions", retired}});
  return {};
}

// Counts every entry not yet retiring, dialling ones included, against the full target, not
// outboundTarget. Marked entries drop out of the count, so repeating the call on each pass retires
// nobody twice.
void Manager::trimToTarget() {
  const int target = Target();
  std::vector<linkCloser> to_close;
  {
    MutexLock lock(table_.mu());
    std::vector<retireCandidate> live;
    for (const auto& [address, entry] : table_.EntriesLocked()) {
      if (entry->retiring) continue;
      // The IPv6 protection is off for every candidate, so proof, age and address alone decide who
      // is trimmed.
      live.push_back({address, entry->proven, entry->connected_at, false});
    }
    if (static_cast<int>(live.size()) <= target) return;
    std::sort(live.begin(), live.end(), retireCandidateLess);
    // With 10 live entries and a target of 8 the first 2 in the order go. A negative target counts
    // as 0, since the cast to an unsigned type would otherwise make it huge.
    const std::size_t surplus = live.size() - static_cast<std::size_t>(std::max(target, 0));
    for (std::size_t i = 0; i < surplus; ++i) {
      activePeer* entry = table_.FindLiveLocked(live[i].address);
      if (entry == nullptr) continue;
      // Only a mark: the entry keeps its place in the table until its task ends and removeActive
      // takes it out.
      entry->retiring = true;
      if (entry->conn) to_close.push_back(closerOf(*entry));
    }
  }
  // Entries still dialling have no connection: their task sees the mark and ends.
  closeLinks(to_close, gnutella::kByeCodeNotNeeded, kByeReasonTrimmed);
}

int Manager::retireAllSessions() {
  std::vector<linkCloser> to_close;
  int marked = 0;
  {
    MutexLock lock(table_.mu());
    for (const auto& [address, entry] : table_.EntriesLocked()) {
      if (entry->retiring) continue;
      entry->retiring = true;
      ++marked;
      if (entry->conn) to_close.push_back(closerOf(*entry));
    }
  }
  closeLinks(to_close, gnutella::kByeCodeNotNeeded, kByeReasonRoleChanged);
  return marked;
}

// Unlike trimming, it marks nothing and also covers entries already retiring, since no link may
// outlast the loop.
void Manager::closeAll() {
  std::vector<linkCloser> links;
  {
    MutexLock lock(table_.mu());
    for (const auto& [address, entry] : table_.EntriesLocked()) {
      if (entry->conn) links.push_back(closerOf(*entry));
    }
  }
  // The pool stops: each session that has not said so itself (its context ended too)
  // tells its peer.
  closeLinks(links, gnutella::kByeCodeShutdown, gnutella::kByeReasonShutdown);
}

void Manager::putEntry(const std::string& address, std::shared_ptr<activePeer> entry) {
  table_.Put(address, std::move(entry));
}

void Manager::removeActive(std::string_view address) {
  // Taking the entry out gives this call its own reference, so the entry survives the table's
  // lock. An address no longer in the table is left at that, so a second removal does no harm.
  std::shared_ptr<activePeer> entry = table_.Take(address);
  if (!entry) return;
  // Taken after the table's lock is released: the route test may hold qrp_mu while it waits
  // for nothing of ours, but the table must never wait behind a route table's storage going
  // back to its pool.
  MutexLock qrp_lock(entry->qrp_mu);
  entry->qrp.Release();
}

void Manager::startSessionTask(const Context& ctx, TaskGroup& tasks,
                               BoundedQueue<sessionResult>& results, Record record) {
  // Copied first, because the record is moved into the task and the failure path below still needs
  // the address.
  const std::string address = record.Address;
  // The queue is captured by reference, which holds because Run's TaskGroup waits for its tasks
  // before the queue is destroyed. The context is captured by value.
  const bool started = tasks.Go([this, ctx, &results, record = std::move(record)] {
    SetCurrentThreadName("peer");
    sessionResult result = runPeer(ctx, record);
    // Fails only once the context has ended; the loop then takes no more results.
    (void)results.Push(ctx, std::move(result));
  });
  if (started) return;
  // Nothing was dialled: the place is given back and no failure is held against the host.
  removeActive(address);
  logger_.Warn("peer session could not start",
               {{"peer", address}, {"error", "no thread could be started"}});
}

Result<> Manager::handleSessionResult(const Context& ctx, const sessionResult& result) {
  // Comes before every return, so the place is free for the next fill however the session ended.
  removeActive(result.address);
  // A graceful or discarded end, or one caused by the pool's own stop, puts no back-off on the
  // host.
  if (result.graceful || result.discarded || ctx.Done()) return {};
  rememberRefillFailure(result.address, result.handshake_accepted);
  auto backoff = store_->MarkFailure(result.address, cfg_.ReconnectMin, cfg_.ReconnectMax,
                                     cfg_.UnprovenFailureLimit);
  if (!backoff) return Fail("record peer failure", backoff.error());
  logger_.Warn("peer disconnected",
               {{"peer", result.address}, {"error", result.err}, {"retry_in", *backoff}});
  return {};
}

Result<> Manager::Run(const Context& parent) {
  // The loop's own context: when the loop ends on a store error, the tasks still dialling
  // or handshaking stop at once instead of finishing their exchange first.
  auto [ctx, stop_tasks] = WithCancel(parent);
  logger_.Info("peer manager started", {{"known_peers", store_->Count()},
                                        {"target", Target()},
                                        {"bootstrap_enabled", bootstrap_ != nullptr}});

  BoundedQueue<sessionResult> results(kSessionResultQueueCapacity);
  BoundedQueue<bootstrapOutcome> outcomes(kBootstrapOutcomeQueueCapacity);
  // One signal serves both queues, so the single wait at the bottom of the loop covers session
  // results and host-cache outcomes alike.
  auto wake = std::make_shared<Signal>();
  results.Attach(wake);
  outcomes.Attach(wake);
  // Declared after the queues: its destructor waits for the tasks that push into them.
  TaskGroup tasks;

  Result<> out;
  SteadyTime next_tick = std::chrono::steady_clock::now() + kPoolTick;
  bool running = true;
  while (running) {
    // The order matters: hosts learned from pongs reach the store before fill looks for
    // candidates, and the surplus is marked before fill decides whether anyone is needed.
    flushPongHostVectors();
    trimToTarget();
    maybeBootstrap(ctx, tasks, outcomes);
    ensureDualStackFamilySlot();
    fill(ctx, tasks, results);

    // Wait for one event; each is followed at once by a new pass.
    for (;;) {
      // Checked before the queues, so once the context has ended, results still waiting are no
      // longer handled.
      if (ctx.Done()) {
        running = false;
        break;
      }
      if (auto result = results.TryPop()) {
        if (auto r = handleSessionResult(ctx, *result); !r) {
          out = r;
          // The break below leaves only the inner loop; this flag ends the outer one, and the
          // error is returned after the full shutdown.
          running = false;
        }
        break;
      }
      if (auto outcome = outcomes.TryPop()) {
        if (auto r = handleBootstrapOutcome(ctx, std::move(*outcome)); !r) {
          out = r;
          running = false;
        }
        break;
      }
      const SteadyTime now = std::chrono::steady_clock::now();
      if (now >= next_tick) {
        // A ticker: the next tick keeps the rhythm, unless the loop fell behind.
        next_tick += kPoolTick;
        // With a tick due at 1000 ms and a check at 1100 ms, the next is due at 1250 ms. At 1600
        // ms that time has already passed, so it becomes 1850 ms and missed ticks are not made up
        // in a burst.
        if (next_tick <= now) next_tick = now + kPoolTick;
        break;
      }
      // Whatever ends the wait, the checks above run again, so an early wake-up costs one more
      // round and no pass.
      wake->WaitUntil(ctx, next_tick);
    }
  }

  // Cancelling comes first so that tasks see the stop, then the links are closed under sessions
  // still running. Waiting for the tasks before both would leave them running to their own end.
  stop_tasks();
  closeAll();
  // No result is taken any more; a task must not wait for room that never comes.
  results.Close();
  outcomes.Close();
  tasks.Wait();
  // After the wait, so that hosts queued by the last sessions are included, and before the store's
  // flush, so that they are written too.
  flushPongHostVectors();
  // What the writer has not carried to disk yet goes now, not at the process's end.
  if (auto flushed = store_->Flush(); !flushed) {
    // Only logged: the return value keeps the reason the loop ended.
    logger_.Warn("peer store could not be written at stop", {{"error", flushed.error()}});
  }
  return out;
}

}  // namespace marlix::peers
