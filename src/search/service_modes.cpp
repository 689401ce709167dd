// The ways a search goes out besides the broadcast: staged dynamic sending (as an
// ultrapeer) and GUESS over UDP.
#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <span>
#include <thread>

#include "base/encoding.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "gnutella/query.h"
#include "search/service.h"
#include "search/service_run.h"

namespace marlix::search {

namespace {

void rotateLeft(std::vector<std::string>& list, std::uint8_t by) {
  if (list.empty()) return;
  std::rotate(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(by % list.size()),
              list.end());
}

void logGUESSCompleted(const Logger& logger, std::string_view text, const GUESSStats& s) {
  logger.Info("GUESS search completed", {{"query", text},
                                         {"hosts_attempted", s.HostsAttempted},
                                         {"query_keys_requested", s.QueryKeysRequested},
                                         {"query_key_cache_hits", s.QueryKeyCacheHits},
                                         {"queries_sent", s.QueriesSent},
                                         {"acks", s.Acknowledgements},
                                         {"discovered_hosts", s.DiscoveredHosts}});
}

// What the client's error `err` makes of a search whose own context is `derived`: running
// out the search time, which the client always waits for, is success.
std::optional<Error> guessSearchError(const Context& derived, const std::optional<Error>& err) {
  const auto derived_err = derived.Err();
  if (err && derived_err &&
      ((err->Is(ErrorCode::kDeadlineExceeded) && derived_err->Is(ErrorCode::kDeadlineExceeded)) ||
       err->Is(ErrorCode::kCanceled))) {
    return std::nullopt;
  }
  return err;
}

}  // namespace

std::vector<std::string> dynamicSendOrder(std::vector<std::string> proven,
                                          std::vector<std::string> targets,
                                          std::uint8_t first_id_byte) {
  // The ID's first byte spreads concurrent searches over different first peers.
  rotateLeft(proven, first_id_byte);
  rotateLeft(targets, first_id_byte);
  std::vector<std::string> order = targets;
  for (std::string& address : proven) {
    if (std::find(targets.begin(), targets.end(), address) == targets.end())
      order.push_back(std::move(address));
  }
  return order;
}

SearchOutcome Service::runDynamicClassic(const Context& ctx, searchRun& run,
                                         const gnutella::Message& message, DynamicSender& dynamic,
                                         LastHopTargeter* targeter) {
  std::vector<std::string> proven = dynamic.ProvenAddresses(kDynamicMaxAddresses);
  if (proven.empty()) return {run.report, ErrInsufficientProvenUltrapeers()};
  std::vector<std::string> targets = proven;
  if (targeter != nullptr) {
    auto routed = targeter->QueryTargets(run.report.Query, 1, "", kDynamicMaxAddresses);
    if (!routed.empty()) targets = std::move(routed);
  }
  const std::size_t probe_count =
      std::min(static_cast<std::size_t>(kDynamicProbePeers), targets.size());
  const std::vector<std::string> order =
      dynamicSendOrder(std::move(proven), std::move(targets), message.Header.ID[0]);
  const int max_ttl = std::clamp(static_cast<int>(message.Header.TTL), 1, kDynamicMaxTTL);
  const int expand_ttl = std::min(max_ttl, kDynamicExpandMaxTTL);

  // Sends to `peers` one after another with `ttl`; returns how many sends succeeded.
  auto send_to = [&](std::span<const std::string> peers, int ttl) {
    gnutella::Message copy = message;
    copy.Header.TTL = static_cast<std::uint8_t>(ttl);
    int ok = 0;
    for (const std::string& peer : peers) {
      if (auto sent = dynamic.SendToProven(peer, copy); sent) {
        ++ok;
      } else {
        logger_.Debug("dynamic query send failed", {{"peer", peer}, {"error", sent.error()}});
      }
    }
    return ok;
  };

  run.report.SentPeers += send_to(std::span(order).first(probe_count), 1);
  if (run.report.SentPeers == 0) return {run.report, ErrInsufficientProvenUltrapeers()};
  run.report.SentOver = Route::kLinks;
  logger_.Info("dynamic search started", {{"query", run.report.Query},
                                          {"query_id", EncodeHex(message.Header.ID)},
                                          {"query_flags", formatQueryFlags(message)},
                                          {"probe_peers", run.report.SentPeers},
                                          {"available_peers", order.size()},
                                          {"max_ttl", max_ttl},
                                          {"target_results", kDynamicTargetResults}});
  run.publish(false);

  std::size_t next = probe_count;
  auto expand = [&] {
    if (run.report.RawResults >= kDynamicTargetResults || next >= order.size()) return;
    const std::size_t count =
        std::min(static_cast<std::size_t>(kDynamicExpandPeers), order.size() - next);
    const int ok = send_to(std::span(order).subspan(next, count), expand_ttl);
    next += kDynamicExpandPeers;
    if (ok == 0) return;
    run.report.SentPeers += ok;
    logger_.Debug("dynamic search expanded", {{"query", run.report.Query},
                                              {"sent_total", run.report.SentPeers},
                                              {"raw_results", run.report.RawResults},
                                              {"ttl", expand_ttl}});
    run.publish(false);
  };
  // Never stops early on results: reaching the target only stops the widening.
  return collect(ctx, run, options_.dynamic_expand_interval, expand);
}

SearchOutcome Service::RunGUESSWithUpdates(const Context& ctx, std::string_view query,
                                           const ReportCallback& on_report) {
  return runGUESS(ctx, query, on_report, kZeroTime);
}

SearchOutcome Service::runGUESS(const Context& ctx, std::string_view query,
                                const ReportCallback& on_report, Time classic_held_until) {
  const std::string text(TrimSpace(query));
  // Checks the text and draws the ID; the client sends its own keyed copies with the same
  // flags word.
  const std::uint16_t flags = queryFlags();
  auto message = gnutella::NewQueryMessage(text, gnutella::kGuessQueryTTL, flags);
  if (!message) return {Report{}, message.error()};
  std::shared_ptr<GUESSClient> client;
  {
    ReaderMutexLock lock(guess_mu_);
    client = guess_client_;
  }
  if (!client) return {Report{}, Error("GUESS client is not configured")};

  const gnutella::MessageID id = message->Header.ID;
  auto entry = registerActive(id);
  if (!entry) return {Report{}, entry.error()};
  registration registered(*this, id);

  searchRun run(*this, std::move(*entry), on_report);
  run.report.Query = text;
  run.report.QueryID = id;
  run.report.StartedAt = now();
  run.report.SentOver = Route::kGUESS;
  run.report.ClassicHeldUntil = classic_held_until;
  run.publish(false);

  auto timed = WithTimeout(ctx, cfg_.Timeout);
  const Context derived = timed.first;
  CancelFunc cancel_derived = timed.second;
  // The client's search runs on a task of its own; its end is handed back through
  // `outcome` and announced on the search's wake-up signal.
  std::promise<GUESSSearchResult> promise;
  std::future<GUESSSearchResult> outcome = promise.get_future();
  std::jthread task([this, client, derived, text, id, flags, wake = run.entry->wake,
                     promise = std::move(promise)]() mutable {
    SetCurrentThreadName("guess-search");
    auto on_hit = [this](std::string_view peer, const gnutella::Message& m) {
      HandleMessage(peer, m);
    };
    promise.set_value(client->Search(derived, text, id, flags, on_hit));
    wake->Notify();
  });
  // On every way out the client's search is cancelled and awaited before the
  // registration goes.
  struct stopTask {
    CancelFunc& cancel;
    std::jthread& task;
    ~stopTask() {
      cancel();
      if (task.joinable()) task.join();
    }
  } stop{cancel_derived, task};

  logger_.Info("GUESS search started", {{"query", text},
                                        {"query_id", EncodeHex(id)},
                                        {"query_flags", formatQueryFlags(*message)},
                                        {"timeout", cfg_.Timeout}});

  for (;;) {
    if (auto err = ctx.Err()) {
      cancel_derived();
      run.report.SentPeers = outcome.get().stats.QueriesSent;
      run.finish();
      return {run.report, *err};
    }
    // Hits queued before the client returned are merged before the search ends: once
    // the client has returned no more can come.
    if (auto item = run.entry->inbox.TryPop()) {
      mergeInbound(run, item->peer, item->message);
      run.publish(false);
      continue;
    }
    if (outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      const GUESSSearchResult result = outcome.get();
      run.report.SentPeers = result.stats.QueriesSent;
      run.finish();
      logGUESSCompleted(logger_, text, result.stats);
      if (auto err = ctx.Err()) return {run.report, *err};
      return {run.report, guessSearchError(derived, result.error)};
    }
    run.entry->wake->WaitUntil(ctx, SteadyTime::max());
  }
}

}  // namespace marlix::search
