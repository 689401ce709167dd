// App's operations on downloads and uploads: queueing, cancel, pause and resume, the
// completed histories, a download's detail and events, limits and priorities.
#include "core/detail/transfers.h"

#include <fmt/format.h>

#include "bandwidth/limiter.h"
#include "base/text.h"
#include "core/app.h"
#include "core/detail/app_parts.h"
#include "core/settings_table.h"

namespace marlix::core {

namespace {

// Blanks around the text are dropped before parsing. The operations below build their messages and
// log fields from the parsed ID, so these show its normal form and not the caller's spelling.
Result<downloads::ContentID> parseTransferContentID(std::string_view text) {
  return downloads::ParseContentID(TrimSpace(text));
}

}  // namespace

namespace detail {

// Applies both limits or neither: both values are checked before the first is set, and a refusal
// by the upload side puts the download limit back. The setters come in as functions, so this order
// does not depend on the manager or the engine.
Result<> applyBandwidthLimits(const BandwidthSides& sides, std::int64_t download_kib,
                              std::int64_t upload_kib) {
  // The settings' rules and texts, so the user meets the same words on every road; the error
  // is still the limiter's range error to a caller that asks (the limiters check again for
  // themselves).
  for (const auto& [key, kib] :
       {std::pair<std::string_view, std::int64_t>{"download_speed_limit_kib", download_kib},
        {"upload_speed_limit_kib", upload_kib}}) {
    if (const SettingRule& rule = SettingFor(key); !rule.Accepts(kib))
      return Fail(Error::WithCause(std::string(rule.error), bandwidth::ErrLimitRange()));
  }
  // Must be read before the new value is set, or the step back below would restore the new limit.
  // With 100 in force and 500 asked for, a refused upload limit leads back to 100.
  const int previous_download = sides.download_limit();
  // Narrowed only after the rule has accepted the 64-bit value. Cast first, 4294967297 would turn
  // into 1 and could pass as a real limit.
  if (auto set = sides.set_download(static_cast<int>(download_kib)); !set) return set;
  if (auto set = sides.set_upload(static_cast<int>(upload_kib)); !set) {
    (void)sides.set_download(previous_download);
    // The caller gets the upload side's refusal; the result of restoring the download limit is
    // dropped.
    return set;
  }
  return {};
}

}  // namespace detail

// Queues a job the caller already holds, without looking it up in the catalog. The queue comes
// first and decides the result; remembering the job is an extra that may fail.
Result<int> App::QueueInteractiveDownload(const downloads::Job& job) {
  const downloads::ContentID id = downloads::ContentIDOf(job);
  if (auto valid = id.Validate(); !valid) return Fail(valid.error());
  auto position = parts_->downloads->Enqueue(job);
  if (!position) return position;
  const std::string key = id.String();
  if (parts_->catalog) {
    // A failed write is only logged, since the download is already queued. The catalog keeps the
    // merged job in memory and marks itself dirty, so its next RememberMany writes it again.
    if (auto stored = parts_->catalog->RememberMany({job}); !stored) {
      parts_->logger.Warn("queued visible search result but durable catalog update failed",
                          {{"content_id", key}, {"error", stored.error()}});
    }
  }
  parts_->logger.Info("interactive visible result queued directly",
                      {{"content_id", key},
                       {"name", job.Name},
                       {"position", *position},
                       {"sources", job.Sources.size()}});
  return position;
}

// Queues by ID alone, with name and sources taken from the catalog. Content already present is
// refused first, so it gets that message even when the catalog does not know it.
Result<int> App::QueueContent(std::string_view content_id) {
  auto id = parseTransferContentID(content_id);
  if (!id) return Fail(id.error());
  const std::string key = id->String();
  // Without a sharing engine this check is skipped and the request goes on to the catalog.
  if (parts_->sharing && parts_->sharing->HasContent(id->SHA1, id->Size)) {
    return Fail(fmt::format("content {} is already present in Downloads or Shared", key));
  }
  // Lookup returns a copy, so the job stays valid while other threads merge new sources into the
  // catalog entry.
  std::optional<downloads::Job> job = parts_->catalog->Lookup(*id);
  if (!job) return Fail(fmt::format("content {} is not available in the durable catalog", key));
  // Enqueue asks about ownership again itself: nothing is held between the two.
  auto position = parts_->downloads->Enqueue(*job);
  if (!position) return position;
  parts_->logger.Info("interactive content queued", {{"content_id", key},
                                                     {"name", job->Name},
                                                     {"position", *position},
                                                     {"sources", job->Sources.size()}});
  return position;
}

// The manager's plain false becomes an error naming the content. Success means the manager
// accepted the request, which is also all the log line claims.
Result<> App::CancelContent(std::string_view content_id) {
  auto id = parseTransferContentID(content_id);
  if (!id) return Fail(id.error());
  const std::string key = id->String();
  if (!parts_->downloads->Cancel(*id)) {
    return Fail(fmt::format("download {} is not queued or active", key));
  }
  parts_->logger.Info("interactive content cancellation requested", {{"content_id", key}});
  return {};
}

Result<> App::PauseContent(std::string_view content_id) {
  auto id = parseTransferContentID(content_id);
  if (!id) return Fail(id.error());
  const std::string key = id->String();
  if (!parts_->downloads->Pause(*id)) {
    return Fail(fmt::format("download {} is not active or queued", key));
  }
  parts_->logger.Info("interactive content pause requested", {{"content_id", key}});
  return {};
}

Result<int> App::ResumeContent(std::string_view content_id) {
  auto id = parseTransferContentID(content_id);
  if (!id) return Fail(id.error());
  const std::string key = id->String();
  // An empty result covers both a download that is not paused and one that could not be resumed;
  // the manager does not tell them apart, so the message names both.
  std::optional<int> position = parts_->downloads->Resume(*id);
  if (!position) {
    return Fail(fmt::format("download {} is not paused or could not be resumed", key));
  }
  parts_->logger.Info("interactive content resumed",
                      {{"content_id", key}, {"position", *position}});
  return *position;
}

// Tells three outcomes apart: the manager failed, it worked but knew no such item, or the item was
// removed. Only the last is logged and reported as success.
Result<> App::RemoveCompletedDownload(std::string_view history_id) {
  const std::string_view id = TrimSpace(history_id);
  if (id.empty()) return Fail("completed download history ID is empty");
  auto removed = parts_->downloads->RemoveCompleted(id);
  if (!removed) return Fail(removed.error());
  if (!*removed) {
    return Fail(fmt::format("completed download history item {} was not found", Quote(id)));
  }
  parts_->logger.Info("completed download history item removed", {{"history_id", id}});
  return {};
}

Result<int> App::ClearCompletedDownloads() {
  // The result carries the number of items removed; a failure is passed on unchanged and not
  // logged here.
  auto removed = parts_->downloads->ClearCompleted();
  if (!removed) return removed;
  parts_->logger.Info("completed download history cleared", {{"items", *removed}});
  return removed;
}

// Finished uploads are kept by the sharing engine, which may be absent, so its absence is an error
// here and not an empty history.
Result<std::size_t> App::RemoveCompletedUploads(std::span<const std::uint64_t> session_ids) {
  if (!parts_->sharing) return Fail("sharing engine is unavailable");
  return parts_->sharing->RemoveCompletedUploads(session_ids);
}

Result<std::size_t> App::ClearCompletedUploads() {
  if (!parts_->sharing) return Fail("sharing engine is unavailable");
  return parts_->sharing->ClearCompletedUploads();
}

Result<downloads::Detail> App::DownloadDetail(std::string_view content_id) const {
  auto id = parseTransferContentID(content_id);
  if (!id) return Fail(id.error());
  return parts_->downloads->DetailOf(*id);
}

// Hands out a reference, not a copy, so it must not be used after the queue's owner is gone.
BoundedQueue<downloads::Event>& App::DownloadEvents() { return parts_->downloads->Events(); }

Result<> App::SetTransferLimits(int max_downloads, int max_uploads) {
  // Both sides are checked before anything is set, so a missing engine does not leave the download
  // limit changed.
  if (!parts_->downloads || !parts_->sharing) return Fail("transfer managers are unavailable");
  if (auto set = parts_->downloads->SetMaxConcurrentDownloads(max_downloads); !set) return set;
  // The download limit set above stays when the upload side refuses: the two limits are
  // independent, and the caller shows the refusal and offers the setting again.
  return parts_->sharing->SetMaxConcurrentUploads(max_uploads);
}

// Unlike SetTransferLimits, a refusal on the upload side also undoes the download side.
Result<> App::SetBandwidthLimits(std::int64_t download_kib, std::int64_t upload_kib) {
  if (!parts_->downloads || !parts_->sharing) return Fail("transfer managers are unavailable");
  // The functions below capture these plain pointers and are used only during this call, while
  // `parts_` still holds both objects.
  downloads::Manager* dm = parts_->downloads.get();
  sharing::Engine* engine = parts_->sharing.get();
  return detail::applyBandwidthLimits(
      {.download_limit = [dm] { return dm->DownloadSpeedLimitKiB(); },
       .set_download = [dm](int kib) { return dm->SetDownloadSpeedLimitKiB(kib); },
       .set_upload = [engine](int kib) { return engine->SetUploadSpeedLimitKiB(kib); }},
      download_kib, upload_kib);
}

// The priority text goes to the manager as given, and the text in the result is the manager's own
// answer.
Result<std::string> App::SetDownloadPriority(std::string_view content_id,
                                             std::string_view priority) {
  if (!parts_->downloads) return Fail("download manager is unavailable");
  auto id = parseTransferContentID(content_id);
  if (!id) return Fail(id.error());
  return parts_->downloads->SetDownloadPriority(*id, priority);
}

// Takes hash and size separately and passes them on without the trimming and parsing that content
// IDs get above.
Result<std::string> App::SetUploadPriority(std::string_view sha1, std::int64_t size,
                                           std::string_view priority) {
  if (!parts_->sharing) return Fail("sharing engine is unavailable");
  return parts_->sharing->SetUploadPriority(sha1, size, priority);
}

}  // namespace marlix::core
