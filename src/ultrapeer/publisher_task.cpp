// Server methods of the inter-ultrapeer route-table publisher (pacing and table helpers in
// publisher.h).
#include "base/mutex.h"
#include "gnutella/qrp_update.h"
#include "ultrapeer/publisher.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer {

namespace {

// A leaf whose hops-flow value is below this asked for no queries (or only its own
// ultrapeer's), so its table would only attract queries it will not be given.
constexpr std::uint32_t kMinContributingHopsFlow = 2;

}  // namespace

void Server::NotifyLocalQRP() { requestInterUPQRPPublish(); }

void Server::requestInterUPQRPPublish() {
  if (!Enabled()) return;
  qrpDirty.store(true);
  // A full queue already holds a wake-up; the flag carries this request.
  (void)qrpNotify.TryPush(true);
}

void Server::runInterUPQRPPublisher(const Context& ctx) {
  const Duration interval = options_.qrp_publish_interval > Duration::zero()
                                ? options_.qrp_publish_interval
                                : Duration(kInterUPQRPPeriod);
  PublisherSchedule schedule(interval);
  // The tick runs on the real steady clock, as every Context wait does.
  SteadyTime next_tick = std::chrono::steady_clock::now() + interval;
  while (!ctx.Done()) {
    auto token = qrpNotify.PopUntil(ctx, next_tick);
    if (token) {
      attemptInterUPQRPPublish(schedule, false);
      continue;
    }
    if (ctx.Done() || token.error().Is(ErrClosed())) return;
    // Ticks missed while an attempt ran are dropped, not made up in a burst.
    const SteadyTime real_now = std::chrono::steady_clock::now();
    while (next_tick <= real_now) next_tick += interval;
    attemptInterUPQRPPublish(schedule, true);
  }
}

bool Server::attemptInterUPQRPPublish(PublisherSchedule& schedule, bool forced) {
  if (!Enabled() || !qrpDirty.load()) return false;
  const int ready = readyLeafCount();
  const SteadyTime now = steadyNow();
  if (!schedule.Due(forced, ready, now)) return false;
  bool expected = true;
  if (!qrpDirty.compare_exchange_strong(expected, false)) return false;
  if (auto r = publishInterUPQRP(); !r) {
    qrpDirty.store(true);
    logger_.Warn("inter-ultrapeer QRP publication failed", {{"error", r.error()}});
    return false;
  }
  schedule.Published(ready, now);
  return true;
}

Result<> Server::publishInterUPQRP() {
  if (!Enabled()) return {};
  Bytes table(kInterUPQRPBytes, 0);
  if (cfg_.LocalQRPPresence) {
    auto local = cfg_.LocalQRPPresence(static_cast<int>(kInterUPQRPSlots));
    if (!local) return Fail("build local inter-UP QRP", local.error());
    // A bitmap of another size cannot be combined slot for slot; it is left out.
    (void)orPresence(table, *local);
  }
  for (const std::shared_ptr<leafPeer>& leaf : leafList()) {
    if (leaf->hopsFlowValue() < kMinContributingHopsFlow) continue;
    std::optional<Bytes> bits;
    {
      MutexLock lock(leaf->qrpMu);
      bits = leaf->qrp.PresenceBitmap(kInterUPQRPSlots);
    }
    if (bits) (void)orPresence(table, *bits);
  }
  auto messages = gnutella::BuildPresenceQRP(table, kInterUPQRPSlots);
  if (!messages) return Fail(messages.error());
  const std::size_t built = messages->size();
  auto sent = backbone_->PublishInterUltrapeerQRP(std::move(*messages));
  if (!sent) return Fail(sent.error());
  counters_.interQRPRebuilds.fetch_add(1, std::memory_order_relaxed);
  if (*sent > 0) {
    counters_.interQRPMessages.fetch_add(static_cast<std::uint64_t>(*sent),
                                         std::memory_order_relaxed);
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    logger_.Debug(
        "inter-ultrapeer QRP rebuilt",
        {{"ready_leaves", readyLeafCount()}, {"messages", built}, {"wire_messages_sent", *sent}});
  }
  return {};
}

}  // namespace marlix::ultrapeer
