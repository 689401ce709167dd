// The upload server's two state files: completed-uploads.json (the history of completed
// uploads) and upload-priorities.json (the stored upload priorities).
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/text.h"
#include "sharing/detail/upload_files.h"
#include "sharing/detail/upload_session.h"
#include "sharing/upload_server.h"

namespace marlix::sharing {
namespace fs = std::filesystem;

namespace {

// Both encoders write this number and both decoders refuse a file with another one, so raising it
// makes the loaders set existing files aside and start without their content.
constexpr int kUploadFileVersion = 1;
// Session IDs run from 1, one per session. The page reads them as JavaScript numbers, exact
// up to 2^53 - 1, and names an entry to remove by its ID.
constexpr std::uint64_t kMaxUploadSessionID = (std::uint64_t{1} << 53) - 1;
// At kMaxCompletedUploadHistory entries of well under 1 KiB; a larger file is not ours.
constexpr std::size_t kUploadFileMaxBytes = 16 << 20;

Result<UploadSession> decodeSession(const nlohmann::json& item) {
  if (!item.is_object()) return Fail(JsonWantError("items", "objects"));
  UploadSession s;
  // The braced list is built in full before the loop body runs, so the later fields are still read
  // when an early one fails. The loop then returns the first error in list order, and the partly
  // filled session is dropped.
  for (auto r :
       {ReadJsonInt(item, "id", s.ID), ReadJsonInt(item, "file_index", s.FileIndex),
        ReadJsonText(item, "name", s.Name), ReadJsonText(item, "sha1", s.SHA1),
        ReadJsonInt(item, "size", s.Size), ReadJsonText(item, "peer", s.Peer),
        ReadJsonText(item, "client", s.Client), ReadJsonText(item, "status", s.Status),
        ReadJsonText(item, "priority", s.Priority), ReadJsonTime(item, "started_at", s.StartedAt),
        ReadJsonTime(item, "updated_at", s.UpdatedAt),
        ReadJsonTime(item, "completed_at", s.CompletedAt),
        ReadJsonInt(item, "requests", s.Requests), ReadJsonInt(item, "sent_bytes", s.SentBytes),
        ReadJsonInt(item, "completed_bytes", s.CompletedBytes),
        ReadJsonBool(item, "partial", s.Partial)}) {
    if (!r) return Fail(r.error());
  }
  return s;
}

}  // namespace

namespace detail {

Result<std::vector<UploadSession>> decodeHistory(std::string_view text) {
  // With exceptions turned off, nlohmann::json hands back a discarded value for bad syntax, which
  // lets the failure leave here as a Result like the others.
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("decode completed upload history", Error("invalid JSON"));
  if (!doc.is_object())
    return Fail("decode completed upload history", Error("document: want an object"));
  // Starts at 0, which is not a supported version, so a document that leaves it unset cannot pass
  // the version check at the end.
  std::int64_t version = 0;
  if (auto r = ReadJsonInt(doc, "version", version); !r)
    return Fail("decode completed upload history", r.error());
  std::vector<UploadSession> items;
  // A missing or null "items" is read as an empty history; null is what encodeHistory writes when
  // there are no entries.
  if (auto it = doc.find("items"); it != doc.end() && !it->is_null()) {
    if (!it->is_array())
      return Fail("decode completed upload history", JsonWantError("items", "an array"));
    for (const auto& item : *it) {
      auto s = decodeSession(item);
      // One bad entry fails the whole document. SetHistoryPath then sets the file aside whole
      // instead of silently losing that single entry.
      if (!s) return Fail("decode completed upload history", s.error());
      items.push_back(std::move(*s));
    }
  }
  // Checked after the items, so a file with both a bad entry and another version is reported for
  // the bad entry.
  if (version != kUploadFileVersion)
    return Fail(fmt::format("unsupported completed upload history version {}", version));
  return items;
}

std::string encodeHistory(const std::vector<UploadSession>& items) {
  JsonWriter w(JsonWriterOptions{.indent = 2});
  w.BeginObject();
  w.Key("version").Int(kUploadFileVersion);
  w.Key("items");
  // An empty list is written as null, not as [], and decodeHistory accepts both.
  if (items.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const UploadSession& s : items) WriteUploadSessionJson(w, s);
    w.EndArray();
  }
  w.EndObject();
  return w.Take() + "\n";
}

}  // namespace detail

// Reads and decodes the file, keeps the usable entries, and only then installs path, logger and
// entries together under mu_. A failure returns before that point and leaves the server's earlier
// state in place. A missing file is not a failure: it gives an empty history at that path.
Result<> UploadServer::SetHistoryPath(const fs::path& path, Logger logger) {
  const std::string trimmed(TrimSpace(path.native()));
  if (trimmed.empty()) return Fail("completed upload history path is empty");
  const fs::path p(trimmed);
  std::vector<UploadSession> items;
  auto text = ReadFileText(p, kUploadFileMaxBytes);
  // Two read errors are let through here: a missing file starts an empty history, and one over 16
  // MiB goes on to be set aside like undecodable text. Other errors, such as denied access, say
  // nothing about the content, so the file is left where it is and loading stops.
  if (!text && !text.error().Is(ErrorCode::kNotExist) && !text.error().Is(ErrFileTooLarge()))
    return Fail("read completed upload history", text.error());
  if (text || text.error().Is(ErrFileTooLarge())) {
    // This program never writes an empty file: one is what a crash or a full disk left.
    auto decoded = !text                      ? Fail(text.error())
                   : TrimSpace(*text).empty() ? Fail("empty file")
                                              : detail::decodeHistory(*text);
    if (decoded) {
      items = std::move(*decoded);
    } else {
      // The bad content stays on disk beside a fresh history, and saving goes on.
      auto moved = SetAsideUnreadableFile(logger, p, decoded.error(),
                                          {.what = "completed-upload history",
                                           .outcome = "starting with an empty history",
                                           .lost = "the list of completed uploads"},
                                          clock_->Now());
      // If the bad file cannot be moved, loading ends before history_path_ is set to it, because
      // the next save would replace the content that was meant to be kept.
      if (!moved) return Fail("move aside completed upload history", moved.error());
    }
  }
  std::vector<UploadSession> completed;
  for (const UploadSession& s : items) {
    if (s.Status == "completed") completed.push_back(detail::completedUploadHistorySession(s));
  }
  // Newest first is the order upsertCompletedHistoryLocked maintains by inserting at the front.
  // The two steps below rely on it: the ID check keeps the newer of two duplicates, and the size
  // limit cuts off the oldest. Entries with equal times keep their order from the file.
  std::stable_sort(
      completed.begin(), completed.end(),
      [](const UploadSession& a, const UploadSession& b) { return a.CompletedAt > b.CompletedAt; });
  // An ID no session had, or one a newer entry holds, is damage: the page could not name
  // that entry alone to remove it, and an absurd one, carried into the session counter,
  // would run the counter past its end, so that new sessions took stored entries' IDs and
  // their completions replaced those entries.
  std::vector<UploadSession> history;
  std::unordered_set<std::uint64_t> ids;
  for (UploadSession& s : completed) {
    // The range is tested before the insert, so a refused ID does not enter the set. Sorted IDs 7,
    // 0, 7, 9 leave 7 and 9, with the 7 being the newer entry.
    if (s.ID == 0 || s.ID > kMaxUploadSessionID || !ids.insert(s.ID).second) continue;
    history.push_back(std::move(s));
  }
  // The limit comes after the filter, so damaged entries do not use up places that good ones could
  // fill.
  if (history.size() > kMaxCompletedUploadHistory) history.resize(kMaxCompletedUploadHistory);
  std::uint64_t max_id = 0;
  for (const UploadSession& s : history) max_id = std::max(max_id, s.ID);
  {
    MutexLock lock(mu_);
    history_path_ = p;
    history_logger_ = std::move(logger);
    history_ = std::move(history);
    // Marks the loaded state as already saved, so loading alone causes no write. Entries dropped
    // above stay in the file until the next change is written.
    written_history_changes_ = history_changes_;
  }
  // Raises the session counter to the highest stored ID and does not lower it: with a highest ID
  // of 12, a counter at 3 becomes 12 and one at 20 stays. A failed exchange reloads cur, so the
  // loop also stops when another thread has moved the counter far enough.
  std::uint64_t cur = next_session_id_.load();
  while (max_id > cur && !next_session_id_.compare_exchange_weak(cur, max_id)) {
  }
  return {};
}

// The caller must hold mu_, which guards history_ and history_changes_. An older entry with the
// same ID is erased before the insert, so a session that completes again has one entry, at the
// front. The raised change count is what tells persistCompletedHistory that there is something to
// save.
void UploadServer::upsertCompletedHistoryLocked(const UploadSession& s) {
  UploadSession entry = detail::completedUploadHistorySession(s);
  std::erase_if(history_, [&](const UploadSession& old) { return old.ID == entry.ID; });
  history_.insert(history_.begin(), std::move(entry));
  if (history_.size() > kMaxCompletedUploadHistory) history_.resize(kMaxCompletedUploadHistory);
  ++history_changes_;
}

// history_write_mu_ is held for the whole save and keeps writes in order, while mu_ is held only
// to copy the state and later to record the result, so users of mu_ do not wait for the disk. A
// forced call waits for its turn; an unforced one gives up at once.
Result<> UploadServer::persistCompletedHistory(bool force) {
  MutexLock write_lock(history_write_mu_, std::defer_lock);
  if (force) {
    write_lock.Lock();
  } else if (!write_lock.TryLock()) {
    return {};  // a write is under way; this change is left to the next one
  }
  const Time now = clock_->Now();
  fs::path path;
  std::vector<UploadSession> items;
  std::uint64_t changes = 0;
  {
    MutexLock lock(mu_);
    // Tested after the write lock is taken: a forced caller that waited behind a write which
    // already included its change finds the counts equal and returns without writing again.
    if (history_path_.empty() || history_changes_ == written_history_changes_) return {};
    // The interval limits unforced writes only, and not the first one, when the time is still
    // zero. A change held back here stays counted as unsaved, so a later call can write it.
    if (!force && !IsZero(history_written_at_) &&
        now - history_written_at_ < options_.history_write_interval)
      return {};
    path = history_path_;
    items = history_;
    changes = history_changes_;
  }
  const std::string data = detail::encodeHistory(items);
  if (path.has_parent_path()) {
    if (auto r = EnsureDir(path.parent_path()); !r)
      return Fail("create completed upload history directory", r.error());
  }
  AtomicWriteOptions options;
  options.temp_prefix = ".completed-uploads-";
  if (auto r = WriteFileAtomic(path, AsBytes(data), options); !r)
    return Fail("write completed upload history", r.error());
  MutexLock lock(mu_);
  // Records the count taken with the copy, not the current one. If the copy was made at change 5
  // and history_changes_ has since reached 6, the counts differ and the next call writes again. A
  // failed write returns before this, so its changes stay unsaved and the interval is not
  // restarted.
  written_history_changes_ = changes;
  history_written_at_ = now;
  return {};
}

// Without force, this picks up changes that an earlier unforced call left behind because a write
// was running or the interval had not passed.
Result<> UploadServer::FlushHistoryIfDue(bool force) { return persistCompletedHistory(force); }

// Zero and repeated IDs are ignored, and the result counts entries removed, not IDs asked for: {4,
// 4, 0, 9} with only 4 stored gives 1.
Result<std::size_t> UploadServer::RemoveCompletedHistory(std::span<const std::uint64_t> ids) {
  std::unordered_set<std::uint64_t> wanted;
  for (std::uint64_t id : ids) {
    if (id != 0) wanted.insert(id);
  }
  if (wanted.empty()) return std::size_t{0};
  std::size_t removed = 0;
  {
    // The inner scope releases mu_ before the save. persistCompletedHistory takes
    // history_write_mu_ first and mu_ second, so calling it with mu_ held would lock mu_ twice and
    // reverse that order.
    MutexLock lock(mu_);
    removed =
        std::erase_if(history_, [&](const UploadSession& s) { return wanted.contains(s.ID); });
    if (removed > 0) ++history_changes_;
  }
  if (removed == 0) return std::size_t{0};
  // On a failed save the entries are already gone from memory and the caller gets the error
  // instead of the count. The change stays unsaved, so a later save tries again.
  if (auto r = persistCompletedHistory(true); !r) return Fail(r.error());
  return removed;
}

Result<std::size_t> UploadServer::ClearCompletedHistory() {
  std::size_t removed = 0;
  {
    MutexLock lock(mu_);
    removed = history_.size();
    history_.clear();
    // Clearing an empty history is not counted as a change, so it causes no write.
    if (removed > 0) ++history_changes_;
  }
  if (removed == 0) return std::size_t{0};
  if (auto r = persistCompletedHistory(true); !r) return Fail(r.error());
  return removed;
}

namespace detail {

// Returns only priorities that differ from normal, keyed by trimmed upper-case text. A structural
// fault fails the whole file, but an unknown priority name skips just its own entry.
Result<std::map<std::string, bandwidth::Priority>> decodePriorities(std::string_view text) {
  std::map<std::string, bandwidth::Priority> loaded;
  if (TrimSpace(text).empty()) return Fail("decode upload priorities", Error("empty file"));
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return Fail("decode upload priorities", Error("invalid JSON"));
  if (!doc.is_object()) return Fail("decode upload priorities", Error("document: want an object"));
  std::int64_t version = 0;
  if (auto r = ReadJsonInt(doc, "version", version); !r)
    return Fail("decode upload priorities", r.error());
  if (auto it = doc.find("items"); it != doc.end() && !it->is_null()) {
    if (!it->is_object())
      return Fail("decode upload priorities", JsonWantError("items", "an object"));
    for (const auto& [key, value] : it->items()) {
      if (!value.is_string())
        return Fail("decode upload priorities", JsonWantError("items", "strings"));
      auto priority = bandwidth::ParsePriority(value.get<std::string>());
      if (!priority || *priority == bandwidth::Priority::kNormal) continue;
      // Kept under the key sessions look it up by (sharedFileKey), as the counters' file
      // keys its entries: a key edited into lower case or padded would never apply.
      std::string normalized = ToUpper(TrimSpace(key));
      if (normalized.empty()) continue;
      // Keys that differ only in case or padding meet here and the last one read wins.
      // nlohmann::json walks object keys in sorted order, so with "AB" and "ab" both set to
      // priorities other than normal, the value of "ab" is kept.
      loaded[std::move(normalized)] = *priority;
    }
  }
  if (version != kUploadFileVersion)
    return Fail(fmt::format("unsupported upload priority version {}", version));
  return loaded;
}

Result<std::string> encodePriorities(const std::map<std::string, bandwidth::Priority>& items) {
  JsonWriter w(JsonWriterOptions{.indent = 2});
  w.BeginObject();
  w.Key("version").Int(kUploadFileVersion);
  w.Key("items").BeginObject();
  for (const auto& [key, p] : items) {
    // Normal is left out, as decodePriorities would drop it anyway; a file with no other
    // priorities has an empty object as its items.
    if (p == bandwidth::Priority::kNormal) continue;
    w.Key(key).String(bandwidth::PriorityString(p));
  }
  w.EndObject();
  w.EndObject();
  if (w.error()) return Fail("encode upload priorities", *w.error());
  return w.Take() + "\n";
}

}  // namespace detail

// Follows the same course as SetHistoryPath: a missing file gives no priorities, an undecodable or
// oversized one is moved aside, and other read errors stop the load. Path and map are replaced
// together under mu_ only once nothing can fail any more.
Result<> UploadServer::SetPriorityPath(const fs::path& path, const Logger& logger) {
  const std::string trimmed(TrimSpace(path.native()));
  if (trimmed.empty()) return Fail("upload priority path is empty");
  const fs::path p(trimmed);
  std::map<std::string, bandwidth::Priority> loaded;
  auto text = ReadFileText(p, kUploadFileMaxBytes);
  if (!text && !text.error().Is(ErrorCode::kNotExist) && !text.error().Is(ErrFileTooLarge()))
    return Fail("read upload priorities", text.error());
  if (text || text.error().Is(ErrFileTooLarge())) {
    auto decoded = text ? detail::decodePriorities(*text) : Fail(text.error());
    if (decoded) {
      loaded = std::move(*decoded);
    } else {
      // Set aside, so that saving can go on without writing over it.
      auto moved = SetAsideUnreadableFile(logger, p, decoded.error(),
                                          {.what = "upload priorities",
                                           .outcome = "every upload at normal priority",
                                           .lost = "the upload priority set for each file"},
                                          clock_->Now());
      if (!moved) return Fail("move aside upload priorities", moved.error());
    }
  }
  MutexLock lock(mu_);
  priority_path_ = p;
  priorities_ = std::move(loaded);
  return {};
}

// Called with priority_write_mu_ held.
Result<> UploadServer::persistPriorities() {
  fs::path path;
  std::map<std::string, bandwidth::Priority> items;
  {
    // Path and map are copied under mu_ and written after it is released. The caller's
    // priority_write_mu_ keeps the copy and its write together, so an older copy cannot land on
    // disk after a newer one.
    MutexLock lock(mu_);
    path = priority_path_;
    items = priorities_;
  }
  // With no path set, priorities live in memory only, and saving succeeds without doing anything.
  if (TrimSpace(path.native()).empty()) return {};
  auto data = detail::encodePriorities(items);
  if (!data) return Fail(data.error());
  if (path.has_parent_path()) {
    if (auto r = EnsureDir(path.parent_path()); !r)
      return Fail("create upload priority directory", r.error());
  }
  AtomicWriteOptions options;
  options.temp_prefix = ".upload-priorities-";
  options.step_names.create = "create temporary upload priorities";
  options.step_names.write = "write temporary upload priorities";
  options.step_names.sync = "sync temporary upload priorities";
  options.step_names.close = "close temporary upload priorities";
  options.step_names.replace = "publish upload priorities";
  if (auto r = WriteFileAtomic(path, AsBytes(*data), options); !r) return Fail(r.error());
  return {};
}

}  // namespace marlix::sharing
