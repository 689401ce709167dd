// The page's download operations: queueing a shown result or a content ID, ownership,
// details, pause, resume and cancel, and the completed histories with their files.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/desktop_app.h"
#include "app/detail/page_operations.h"
#include "base/json_writer.h"
#include "base/text.h"
#include "core/interactive_snapshot.h"
#include "downloads/content_id.h"
#include "downloads/download_detail.h"
#include "downloads/records.h"
#include "observability/gui_transport_telemetry.h"

namespace marlix::app {
namespace obs = observability;

// The ownership check needs a running core; the reason it is refused otherwise goes back to the
// caller unchanged.
Result<std::map<std::string, bool>> DesktopApp::CheckContentOwnership(
    const std::vector<std::string>& ids) {
  if (auto running = requireRunningCore(); !running) return Fail(running.error());
  return core_->CheckContentOwnership(ids);
}

// Accepts either a bare content ID or the visible-result prefix followed by the result's JSON.
// Both forms first clear the cancelled mark and then part: a shown result is queued from its own
// job, while a bare ID is queued by the core, helped by whatever a live search still shows. The
// mark is cleared before queueing, so it stays cleared even when the core then refuses.
Result<QueueAction> DesktopApp::QueueDownload(std::string_view input) {
  if (auto running = requireRunningCore(); !running) return Fail(running.error());
  std::string text(TrimSpace(input));
  std::optional<downloads::Job> shown;
  if (text.starts_with(kVisibleResultPrefix)) {
    auto built = VisibleResultJob(std::string_view(text).substr(kVisibleResultPrefix.size()));
    if (!built) return Fail(built.error());
    shown = std::move(built->job);
    // From here on `text` holds the identity in both forms, so the step that clears the mark need
    // not know which one came in.
    text = std::move(built->content_id);
  }
  // Queueing again what the user once cancelled is a new wish: the mark must not keep the
  // resolver or a failure from bringing it back.
  MutexLock requeue(requeue_mu_);
  // Text that is no content ID passes this step untouched and is refused further down, when
  // `liveSearchDownloadJob` parses it again. The lock taken above is held until the function
  // returns, which keeps clearing the mark and queueing together for other holders of
  // `requeue_mu_`.
  if (auto id = downloads::ParseContentID(text); id) {
    if (auto r = wanted().Reactivate(id->SHA1); !r) return Fail(r.error());
  }

  if (shown) {
    auto queued = core_->QueueInteractiveDownload(*shown);
    if (queued) return QueueAction{.position = *queued};
    // Recognised by the error's identity and not by its words: another refusal with the same
    // message is returned as an error and creates no wish.
    if (queued.error().Is(downloads::ErrNoUsableSources()))
      return queueVisibleFindingSources(*shown);
    return Fail(queued.error());
  }
  // An error here ends the call, while an empty optional only means that no search shows the
  // content; the core is then asked with the ID alone.
  auto live = liveSearchDownloadJob(text);
  if (!live) return Fail(live.error());
  if (*live) {
    // `QueueContent` is given nothing but the ID, so the name, size and sources the search found
    // must reach the core before it is called.
    if (auto kept = core_->RememberInteractiveDownload(**live); !kept) return Fail(kept.error());
  }
  auto queued = core_->QueueContent(text);
  if (!queued) return Fail(queued.error());
  return QueueAction{.position = *queued};
}

// Turns a shown result without usable sources into a wish. The wish is stored before the resolver
// is signalled, so that the resolver finds it when it wakes. The answer carries position 0
// together with `finding_sources`, which tells it apart from a place in the queue.
Result<QueueAction> DesktopApp::queueVisibleFindingSources(const downloads::Job& job) {
  downloads::DownloadInput wish{.SHA1 = job.SHA1, .Name = job.Name, .Size = job.Size};
  if (auto added = wanted().AddDownloadInput(wish, clock_->Now()); !added)
    return Fail(added.error());
  signalWanted();
  return QueueAction{.position = 0, .finding_sources = true};
}

// Has three outcomes: a job built from the best live result, an empty optional when no search
// shows the content, and an error when the ID does not parse or the shown result yields no source.
Result<std::optional<downloads::Job>> DesktopApp::liveSearchDownloadJob(std::string_view text) {
  auto id = downloads::ParseContentID(TrimSpace(text));
  if (!id) return Fail(id.error());
  const std::string content_id = id->String();
  // Of several tasks showing the content, the result with the most sources.
  std::optional<GUISearchResult> shown;
  std::size_t shown_weight = 0;
  searches_.ForEachResult([&](const GUISearchResult& r) {
    if (!EqualFold(TrimSpace(r.content_id), content_id)) return;
    // Endpoints count only when there are no source details. A result with 3 endpoints and no
    // details weighs 3 and beats one with 2 details and 5 endpoints, which weighs 2.
    const std::size_t weight =
        r.source_details.empty() ? r.endpoints.size() : r.source_details.size();
    // A tie keeps the earlier result. Testing `shown` first lets a result of weight 0 be taken as
    // well, so content that is shown without sources ends in the error below instead of passing
    // for content not shown at all.
    if (shown && weight <= shown_weight) return;
    shown = r;
    shown_weight = weight;
  });
  if (!shown) return std::optional<downloads::Job>();

  std::vector<ShownSource> details;
  details.reserve(shown->source_details.size());
  for (const auto& d : shown->source_details)
    details.push_back(
        {.endpoint = d.endpoint, .index = d.index, .nickname = d.nickname, .id = d.id});
  downloads::Job job;
  job.Sources = SourcesOfShownDetails(details);
  // The plain endpoints only when no listed source gave one.
  if (job.Sources.empty()) AppendEndpointSources(job.Sources, shown->endpoints);
  if (job.Sources.empty())
    return Fail(fmt::format("visible content {} has no direct source endpoint", content_id));
  std::string_view name = TrimSpace(shown->name);
  job.Name = name.empty() ? id->SHA1 : std::string(name);
  // Size and hash come from the parsed identity, not from what the search result reports about
  // itself.
  job.Size = id->Size;
  job.SHA1 = id->SHA1;
  return std::optional<downloads::Job>(std::move(job));
}

// Works without a running core. The call and its request size are recorded before the lookup, so a
// failed lookup counts both as a call and as an error.
Result<shell::JsonText> DesktopApp::GetDownloadDetails(std::string_view content_id) {
  transport_telemetry_->RecordCall(obs::kRouteGetDownloadDetails, content_id.size());
  auto detail = core_->DownloadDetail(content_id);
  if (!detail) {
    transport_telemetry_->RecordError(obs::kRouteGetDownloadDetails);
    return Fail(detail.error());
  }
  JsonWriter w;
  WriteGUIDownloadDetail(w, *detail);
  auto text = shell::JsonText::From(w);
  // The answer is written anyway: its size is known, not estimated.
  if (text && transport_telemetry_->Enabled())
    transport_telemetry_->RecordResponse(obs::kRouteGetDownloadDetails, text->str().size());
  return text;
}

// The core goes first: when it refuses, the function returns before touching the wish, so a wish
// for the same file stays in place.
Result<> DesktopApp::CancelDownload(std::string_view content_id) {
  if (auto running = requireRunningCore(); !running) return running;
  if (auto canceled = core_->CancelContent(content_id); !canceled) return canceled;
  // The user's cancel also ends the wish, so neither the failure event of the cancelled
  // download nor the resolver brings the file back.
  if (auto id = downloads::ParseContentID(TrimSpace(content_id)); id)
    (void)wanted().Cancel(id->SHA1);
  return {};
}

Result<> DesktopApp::PauseDownload(std::string_view content_id) {
  if (auto running = requireRunningCore(); !running) return running;
  return core_->PauseContent(content_id);
}

// The answer is the position the core gives the resumed download, in the same form as for
// `QueueDownload`.
Result<QueueAction> DesktopApp::ResumeDownload(std::string_view content_id) {
  if (auto running = requireRunningCore(); !running) return Fail(running.error());
  auto position = core_->ResumeContent(content_id);
  if (!position) return Fail(position.error());
  return QueueAction{.position = *position};
}

// Like the other operations on the completed histories, this goes to the core without asking
// whether it is running.
Result<> DesktopApp::RemoveCompletedDownload(std::string_view history_id) {
  return core_->RemoveCompletedDownload(history_id);
}

// Finds the file by its ID in the completed history and takes the path from there, so a path
// passed as the ID matches nothing. The checks run in a fixed order: desktop, empty ID, history
// entry, file on disk. Without a desktop, even an unknown ID is answered with the desktop error.
Result<DesktopApp::CompletedFileTarget> DesktopApp::completedFileTarget(
    std::string_view history_id) const {
  const std::optional<shell::ShellContext> shell = lifecycle_.Shell();
  if (!shell || !shell->desktop) return Fail("GUI desktop context is unavailable");
  const std::string id(TrimSpace(history_id));
  if (id.empty()) return Fail("completed download history ID is empty");
  // This list is a local copy, which is why the path can be moved out of it at the end.
  auto completed = core_->InteractiveStatusSnapshot({}).Downloads.CompletedFiles;
  auto it = std::find_if(completed.begin(), completed.end(),
                         [&](const downloads::CompletedItem& c) { return c.ID == id; });
  if (it == completed.end()) return Fail("no completed download " + Quote(id));
  std::error_code ec;
  // The overload with `ec` reports trouble through its result instead of throwing. A missing file,
  // a directory and a path that cannot be examined all end in the same `kNotExist` error.
  if (!std::filesystem::is_regular_file(it->Path, ec))
    return Fail(it->Path + ": the file is no longer there", ErrorCode::kNotExist);
  return CompletedFileTarget{.path = std::move(it->Path), .desktop = shell->desktop};
}

Result<> DesktopApp::OpenCompletedDownload(std::string_view history_id) const {
  auto target = completedFileTarget(history_id);
  if (!target) return Fail(target.error());
  return target->desktop->OpenFile(target->path);
}

Result<> DesktopApp::ShowCompletedDownloadInFolder(std::string_view history_id) const {
  auto target = completedFileTarget(history_id);
  if (!target) return Fail(target.error());
  // Passes the containing folder alone: for `/a/b/song.mp3` the desktop is asked to open `/a/b`.
  return target->desktop->OpenFolder(std::filesystem::path(target->path).parent_path().string());
}

Result<int> DesktopApp::ClearCompletedDownloads() { return core_->ClearCompletedDownloads(); }

Result<std::size_t> DesktopApp::RemoveCompletedUploads(const std::vector<std::uint64_t>& ids) {
  return core_->RemoveCompletedUploads(ids);
}

Result<std::size_t> DesktopApp::ClearCompletedUploads() { return core_->ClearCompletedUploads(); }

// Goes on after a failure so that one refused entry does not keep the rest. With any failure the
// result is the joined error and the count is dropped, although the other entries may already be
// gone.
Result<int> DesktopApp::RemoveAllIncompleteDownloads() {
  if (auto running = requireRunningCore(); !running) return Fail(running.error());
  // What the page lists as incomplete: the download queue, then the wishes.
  const auto queue = core_->InteractiveStatusSnapshot({}).Downloads.Queue;
  // Both lists are copied before the first cancel, because cancelling changes the queue and the
  // wishes while the loops run.
  const auto wishes = wanted().Snapshot();
  int count = 0;
  std::vector<Error> failures;
  auto count_or_note = [&](std::string_view what, Result<> r) {
    if (r) {
      ++count;
    } else {
      // Wrapping puts the entry's ID in front of its error, so each part of the joined message
      // names the file it belongs to.
      failures.push_back(Error::Wrap(what, r.error()));
    }
  };
  for (const auto& item : queue) {
    // An entry with a blank ID cannot be addressed; it is neither counted nor reported as a
    // failure.
    if (TrimSpace(item.ContentID).empty()) continue;
    count_or_note(item.ContentID, CancelDownload(item.ContentID));
  }
  for (const auto& wish : wishes) {
    if (TrimSpace(wish.SHA1).empty()) continue;
    count_or_note(wish.SHA1, CancelWantedSHA1(wish.SHA1));
  }
  if (!failures.empty()) return Fail(Error::Join(std::move(failures)));
  return count;
}

// Adds the operations by the names the page calls them with. Each handler captures `this`, so the
// list must not be used after the app is destroyed.
void DesktopApp::appendDownloadOperations(std::vector<shell::Operation>& ops) {
  using namespace detail;
  using Text = const std::string&;
  ops.push_back(one("CheckContentOwnership", kTexts, [this](const std::vector<std::string>& ids) {
    return CheckContentOwnership(ids);
  }));
  ops.push_back(one("QueueDownload", kText, [this](Text t) { return QueueDownload(t); }));
  ops.push_back(one("GetDownloadDetails", kText, [this](Text t) { return GetDownloadDetails(t); }));
  ops.push_back(one("CancelDownload", kText, [this](Text t) { return CancelDownload(t); }));
  ops.push_back(one("PauseDownload", kText, [this](Text t) { return PauseDownload(t); }));
  ops.push_back(one("ResumeDownload", kText, [this](Text t) { return ResumeDownload(t); }));
  ops.push_back(
      one("RemoveCompletedDownload", kText, [this](Text t) { return RemoveCompletedDownload(t); }));
  ops.push_back(
      one("OpenCompletedDownload", kText, [this](Text t) { return OpenCompletedDownload(t); }));
  ops.push_back(one("ShowCompletedDownloadInFolder", kText,
                    [this](Text t) { return ShowCompletedDownloadInFolder(t); }));
  ops.push_back(none("ClearCompletedDownloads", [this] { return ClearCompletedDownloads(); }));
  // Reads its argument by hand because it wants a list of unsigned 64-bit numbers. A null argument
  // counts as an empty list, and one bad element refuses the whole call before the core is asked.
  ops.push_back({"RemoveCompletedUploads", 1, [this](const Args& args) -> Result<JsonText> {
                   const auto& list = args[0];
                   std::vector<std::uint64_t> ids;
                   if (!list.is_null()) {
                     if (!list.is_array()) return Fail("argument 1: want an array");
                     for (const auto& id : list) {
                       // The JSON library keeps signed and unsigned integers apart, and a
                       // non-negative value may be stored as signed, as when it is built from an
                       // `int`. The sign is therefore tested for signed values only: 5 passes in
                       // either form, while -1 and 1.5 are refused.
                       if (!id.is_number_integer() ||
                           (!id.is_number_unsigned() && id.get<std::int64_t>() < 0))
                         return Fail("argument 1: want unsigned integers");
                       ids.push_back(id.get<std::uint64_t>());
                     }
                   }
                   return answer(RemoveCompletedUploads(ids));
                 }});
  ops.push_back(none("ClearCompletedUploads", [this] { return ClearCompletedUploads(); }));
  ops.push_back(
      none("RemoveAllIncompleteDownloads", [this] { return RemoveAllIncompleteDownloads(); }));
}

}  // namespace marlix::app
