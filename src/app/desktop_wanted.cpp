// The wanted SHA-1s on the desktop side: the page's requests, the resolver thread that
// searches the network for due wishes and queues one as soon as exactly one downloadable
// file of it is known, and the download-event follower that ends wishes of completed or
// cancelled downloads, wishes again for failed ones, and plays the completion chime.
#include <fmt/format.h>

#include <set>

#include "app/desktop_app.h"
#include "app/detail/page_operations.h"
#include "base/mutex.h"
#include "base/text.h"
#include "core/interactive_snapshot.h"
#include "downloads/content_id.h"
#include "downloads/records.h"

namespace marlix::app {
namespace {

constexpr std::string_view kNoSourceYet = "No source found yet";
constexpr std::string_view kSeveralSizes =
    "Network reported this SHA-1 with multiple sizes; waiting for an unambiguous result";
constexpr std::string_view kAllSourcesFailed = "All currently known sources failed";

// Whether a content ID text names a file of this SHA-1.
bool hasSHA1(std::string_view content_id, std::string_view sha1) {
  auto id = downloads::ParseContentID(content_id);
  return id && EqualFold(id->SHA1, sha1);
}

}  // namespace

void DesktopApp::signalWanted(std::string sha1) {
  if (!wanted_wake_.TryPush(std::move(sha1))) return;
  MutexLock lock(resolver_mu_);
  resolver_cv_.notify_all();
}

Result<WantedAction> DesktopApp::RequestSHA1Download(std::string_view input) {
  auto asked = downloads::ParseDownloadInput(input);
  if (!asked) return Fail(asked.error());
  auto known = core_->KnownContentBySHA1(asked->SHA1);
  if (!known) return Fail(known.error());
  for (const auto& r : *known) {
    if (r.Owned && (asked->Size <= 0 || asked->Size == r.Size)) {
      (void)wanted().Remove(asked->SHA1);
      return Fail("This file is already in Downloads or a Shared folder.");
    }
  }
  MutexLock requeue(requeue_mu_);
  if (auto r = wanted().Reactivate(asked->SHA1); !r) return Fail(r.error());
  if (queueContainsSHA(asked->SHA1))
    return Fail(fmt::format("SHA-1 {} is already queued or active", asked->SHA1));
  WantedAction answer{.sha1 = asked->SHA1, .name = asked->Name, .size = asked->Size};
  auto queued = queueKnownSHA1(asked->SHA1, asked->Size);
  if (!queued) return Fail(queued.error());
  if (queued->queued) {
    (void)wanted().Remove(asked->SHA1);
    answer.queued = true;
    answer.position = queued->position;
    return answer;
  }
  auto added = wanted().AddDownloadInput(*asked, clock_->Now());
  if (!added) return Fail(added.error());
  signalWanted();
  answer.created = added->Created;
  answer.retry_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(kWantedRetryDelay).count();
  return answer;
}

Result<std::string> DesktopApp::BuildMagnet(std::string_view sha1, std::string_view,
                                            std::int64_t) const {
  auto normal = downloads::NormalizeSHA1(sha1);
  if (!normal) return Fail(normal.error());
  return "magnet:?xt=urn:sha1:" + *normal;
}

Result<> DesktopApp::CancelWantedSHA1(std::string_view sha1) {
  if (auto canceled = wanted().Cancel(sha1); !canceled) return Fail(canceled.error());
  if (cancelQueuedSHA1(sha1)) return {};
  // Nothing in the queue: what an earlier download left behind goes now, not at the next
  // start.
  if (options_.root.empty() || downloads_dir_.empty()) return {};
  return core_->DiscardSHA1Artifacts(sha1);
}

bool DesktopApp::queueContainsSHA(std::string_view sha1) {
  // The download part of the snapshot is whole without any of the per-row options.
  for (const auto& item : core_->InteractiveStatusSnapshot({}).Downloads.Queue)
    if (hasSHA1(item.ContentID, sha1)) return true;
  return false;
}

bool DesktopApp::cancelQueuedSHA1(std::string_view sha1) {
  if (!core_ || !downloads::NormalizeSHA1(sha1)) return false;
  bool any = false;
  for (const auto& item : core_->InteractiveStatusSnapshot({}).Downloads.Queue)
    if (hasSHA1(item.ContentID, sha1) && core_->CancelContent(item.ContentID)) any = true;
  return any;
}

Result<DesktopApp::KnownQueueing> DesktopApp::queueKnownSHA1(std::string_view sha1,
                                                             std::int64_t size) {
  auto known = core_->KnownContentBySHA1(sha1);
  if (!known) return Fail(known.error());
  std::set<std::string> ids;
  for (const auto& r : *known) {
    if (!r.Downloadable || r.ContentID.empty() || !EqualFold(r.SHA1, sha1)) continue;
    if (size > 0 && r.Size != size) continue;
    ids.insert(r.ContentID);
  }
  if (ids.empty()) return KnownQueueing{};
  if (ids.size() > 1) return KnownQueueing{.ambiguous = true};
  auto position = core_->QueueContent(*ids.begin());
  if (position) return KnownQueueing{.position = *position, .queued = true};
  // Refused because it is queued already (a race with another path): that is what the
  // caller wanted.
  if (queueContainsSHA(sha1)) return KnownQueueing{.queued = true};
  return Fail(position.error());
}

Result<DesktopApp::KnownQueueing> DesktopApp::queueKnownWantedSHA1(std::string_view sha1) {
  auto entry = wanted().Lookup(sha1);
  if (!entry) return KnownQueueing{};
  auto queued = queueKnownSHA1(sha1, entry->Size);
  if (!queued || !queued->queued) return queued;
  // The user cancelled the wish while it was being queued: take the download back.
  if (wanted().IsCanceled(sha1)) {
    (void)cancelQueuedSHA1(sha1);
    return KnownQueueing{};
  }
  return queued;
}

void DesktopApp::runWantedResolver(const Context& ctx) {
  SteadyTime next_tick = clock_->SteadyNow() + kWantedResolverTick;
  resolveDueWanted(ctx);
  while (!ctx.Done()) {
    {
      MutexLock lock(resolver_mu_);
      (void)clock_->WaitUntil(resolver_cv_, lock.Native(), next_tick, ctx.StopToken(),
                              [this] { return wanted_wake_.size() > 0; });
    }
    if (ctx.Done()) return;
    if (auto text = wanted_wake_.TryPop()) {
      if (!text->empty()) resolveDiscoveredWanted(ctx, *text);
    } else {
      // A tick; one that passed while a pass ran is taken at once, the others are lost.
      const SteadyTime now = clock_->SteadyNow();
      if (now < next_tick) continue;
      while (next_tick <= now) next_tick += kWantedResolverTick;
    }
    resolveDueWanted(ctx);
  }
}

void DesktopApp::resolveDueWanted(const Context& ctx) {
  for (const auto& entry : wanted().Due(clock_->Now())) {
    if (ctx.Done()) return;
    if (queueContainsSHA(entry.SHA1)) {
      (void)wanted().Remove(entry.SHA1);
    } else {
      resolveOneWanted(ctx, entry);
    }
  }
}

void DesktopApp::resolveOneWanted(const Context& ctx, const downloads::WantedSHA& entry) {
  if (!wanted().Contains(entry.SHA1)) return;
  const Time start = clock_->Now();
  const Time next = start + kWantedRetryDelay;
  auto [search_ctx, cancel] = WithTimeout(ctx, kWantedSearchLimit);
  auto found = core_->SearchNowWithUpdates(search_ctx, "urn:sha1:" + entry.SHA1, {});
  cancel();
  if (!wanted().Contains(entry.SHA1)) return;
  auto record = [&](std::string_view text) {
    (void)wanted().RecordAttempt(entry.SHA1, start, next, text);
  };
  if (!found.ok()) {
    // Cut short by the shutdown: not an attempt.
    if (!ctx.Done()) record(found.error->message());
    return;
  }
  for (const auto& r : found.report.Results) {
    if (!EqualFold(r.SHA1, entry.SHA1) || !r.Downloadable) continue;
    if (entry.Size > 0 && r.Size != entry.Size) continue;
    auto queued = queueKnownWantedSHA1(entry.SHA1);
    if (!queued) {
      record(queued.error().message());
    } else if (queued->queued) {
      (void)wanted().Remove(entry.SHA1);
    } else {
      record(queued->ambiguous ? kSeveralSizes : kNoSourceYet);
    }
    return;
  }
  record(kNoSourceYet);
}

void DesktopApp::resolveDiscoveredWanted(const Context& ctx, const std::string& sha1) {
  if (ctx.Done() || !wanted().Contains(sha1)) return;
  if (queueContainsSHA(sha1)) {
    (void)wanted().Remove(sha1);
    return;
  }
  if (!wanted().Contains(sha1)) return;
  if (auto queued = queueKnownWantedSHA1(sha1); queued && queued->queued)
    (void)wanted().Remove(sha1);
}

void DesktopApp::runDownloadRecovery(const Context& ctx) {
  auto& events = core_->DownloadEvents();
  while (true) {
    auto event = events.Pop(ctx);
    if (!event) return;
    handleDownloadEvent(*event);
  }
}

void DesktopApp::handleDownloadEvent(const downloads::Event& event) {
  if (event.Type == "canceled") {
    // An active download's cancellation is reported when its run ends, and the report is
    // followed here later still: the user may have queued or wished for the file again
    // meanwhile.
    MutexLock requeue(requeue_mu_);
    if (!event.SHA1.empty() && !queueContainsSHA(event.SHA1) && !wanted().Contains(event.SHA1))
      (void)wanted().Cancel(event.SHA1);
  } else if (event.Type == "completed") {
    if (!event.SHA1.empty()) (void)wanted().Remove(event.SHA1);
    if (settings_.Get().download_complete_sound_enabled && sound_) sound_->Play();
  } else if (event.Type == "failed") {
    auto sha1 = downloads::NormalizeSHA1(event.SHA1);
    if (!sha1) return;
    const Time now = clock_->Now();
    downloads::DownloadInput wish{.SHA1 = *sha1, .Name = event.Name, .Size = event.Size};
    std::string_view why = TrimSpace(event.Error);
    (void)wanted().AddAutomaticAttempted(wish, now, now + kWantedRetryDelay,
                                         why.empty() ? kAllSourcesFailed : why);
  }
}

void DesktopApp::appendWantedOperations(std::vector<shell::Operation>& ops) {
  using namespace detail;
  using Text = const std::string&;
  ops.push_back(
      one("RequestSHA1Download", kText, [this](Text t) { return RequestSHA1Download(t); }));
  ops.push_back(one("CancelWantedSHA1", kText, [this](Text t) { return CancelWantedSHA1(t); }));
  ops.push_back(three(
      "BuildMagnet", kText, kText, kInt,
      [this](Text sha1, Text name, std::int64_t size) { return BuildMagnet(sha1, name, size); }));
}

}  // namespace marlix::app
