// The sharing views the status polls read, and their JSON.
#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "base/json_writer.h"
#include "base/mutex.h"
#include "sharing/engine.h"

namespace marlix::sharing {
namespace {

// Writes a complete object as the value of a key, so the caller must have written that key just
// before.
void writeIdentityJson(JsonWriter& w, const Identity& id) {
  w.BeginObject();
  w.Key("version").Int(id.Version);
  w.Key("node_id").String(id.NodeID);
  w.Key("nickname").String(id.Nickname);
  w.EndObject();
}

void writeFilesJson(JsonWriter& w, const std::vector<File>& files) {
  w.BeginArray();
  for (const File& f : files) WriteFileJson(w, f);
  w.EndArray();
}

}  // namespace

// A snapshot built without its full part leaves Folders, FolderSummaries and Items unfilled; their
// keys are still written, with empty arrays.
void WriteSnapshotJson(JsonWriter& w, const Snapshot& s) {
  w.BeginObject();
  w.Key("enabled").Bool(s.Enabled);
  w.Key("files").Int(s.Files);
  w.Key("bytes").Int(s.Bytes);
  w.Key("folders").BeginArray();
  for (const std::string& f : s.Folders) w.String(f);
  w.EndArray();
  w.Key("folder_summaries").BeginArray();
  for (const FolderSummary& f : s.FolderSummaries) {
    w.BeginObject();
    w.Key("path").String(f.Path);
    w.Key("files").Int(f.Files);
    w.Key("bytes").Int(f.Bytes);
    w.EndObject();
  }
  w.EndArray();
  w.Key("identity");
  writeIdentityJson(w, s.Identity);
  w.Key("items");
  writeFilesJson(w, s.Items);
  w.Key("uploads");
  WriteUploadStatsJson(w, s.Uploads);
  w.Key("last_scan").Time(s.LastScan);
  w.Key("status").String(s.Status);
  w.Key("description").String(s.Description);
  w.Key("answering").Bool(s.Answering);
  w.EndObject();
}

void WriteFolderPageJson(JsonWriter& w, const FolderPage& p) {
  w.BeginObject();
  w.Key("folder").String(p.Folder);
  w.Key("offset").Int(p.Offset);
  w.Key("limit").Int(p.Limit);
  w.Key("total").Int(p.Total);
  w.Key("bytes").Int(p.Bytes);
  w.Key("items");
  writeFilesJson(w, p.Items);
  w.EndObject();
}

// Builds both forms of the snapshot. The light form reads just the library totals and ignores
// limit; the full form adds folder names, per-folder summaries and the file list. Either form may
// also write due counters and history, so a call is more than a read.
Snapshot Engine::view(bool full, int limit) {
  // Inside a member the plain name Snapshot finds Engine::Snapshot, so the type needs its
  // namespace.
  sharing::Snapshot s;
  std::size_t folders = 0;
  if (full) {
    LibrarySummary summary = library_->Summary();
    s.Folders = library_->Folders();
    folders = s.Folders.size();
    s.Files = static_cast<std::int64_t>(summary.files);
    s.Bytes = summary.bytes;
    s.LastScan = summary.rescanned;
    s.FolderSummaries = std::move(summary.folders);
    LibrarySnapshot listed = library_->SnapshotLimit(limit);
    s.Items = stats_->Apply(listed.files);
  } else {
    const LibraryTotals totals = library_->Totals();
    folders = totals.folders;
    s.Files = static_cast<std::int64_t>(totals.files);
    s.Bytes = totals.bytes;
    s.LastScan = totals.rescanned;
  }
  // Enabled follows the folder count, not the file count: one folder with no indexed files still
  // counts as enabled.
  s.Enabled = folders > 0;
  // A failed write is only logged, here and for the upload history below, so the caller still gets
  // its snapshot.
  if (auto r = stats_->FlushIfDue(false); !r) {
    logger_.Debug("shared search-hit counter persistence deferred", {{"error", r.error()}});
  }
  if (auto r = upload_->FlushHistoryIfDue(false); !r) {
    logger_.Debug("completed upload history persistence deferred", {{"error", r.error()}});
  }
  {
    // The lock covers just the copy of identity_ and is released before answering() is called.
    ReaderMutexLock lock(mu_);
    s.Identity = identity_;
  }
  s.Answering = answering();
  // The first match wins: two folders with no files give "No files" even when the engine is not
  // answering.
  if (folders == 0) {
    s.Status = "Ready";
    s.Description = "Choose a shared folder to advertise files to Gnutella.";
  } else if (s.Files == 0) {
    s.Status = "No files";
    s.Description = "Shared folders are configured, but no eligible files are currently indexed.";
  } else if (!s.Answering) {
    // Files that match a search would get no answer: saying "searchable" would not be so.
    s.Status = std::string(kStatusNotAnswering);
    s.Description = std::string(kNotAnsweringDescription);
  } else {
    s.Status = "Sharing";
    s.Description = fmt::format(
        "{} files are indexed, searchable and available through the Gnutella HTTP transfer "
        "route.",
        s.Files);
  }
  s.Uploads = full ? upload_->Snapshot() : upload_->Summary();
  return s;
}

Snapshot Engine::Snapshot(int limit) { return view(true, limit); }

Snapshot Engine::Summary() { return view(false, 0); }

FolderPage Engine::FolderPage(std::string_view folder, int offset, int limit) const {
  FolderPageResult page = library_->FolderPage(folder, offset, limit);
  sharing::FolderPage out;
  out.Folder = std::string(folder);
  // The library gets the arguments as passed, while the page reports adjusted ones: offset -5
  // becomes 0, limit 0 becomes the default, and a limit above the maximum becomes the maximum.
  out.Offset = offset < 0 ? 0 : offset;
  out.Limit = limit <= 0 ? kDefaultFolderPageLimit : std::min(limit, kMaxFolderPageLimit);
  out.Total = page.total;
  out.Bytes = page.bytes;
  out.Items = stats_->Apply(page.files);
  return out;
}

// Both flushes are attempted even if the first fails. When both fail, the counters' error is
// returned and the history's is dropped.
Result<> Engine::FlushStats() {
  Result<> history = upload_->FlushHistoryIfDue(true);
  if (auto r = stats_->FlushIfDue(true); !r) return r;
  return history;
}

}  // namespace marlix::sharing
