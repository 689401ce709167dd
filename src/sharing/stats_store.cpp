/*
 * Keeps search and upload counts in a map keyed by content and saves that map as a JSON file.
 * Opening decodes the file into the map, or sets an undecodable one aside and starts empty.
 * Counting changes the map under the counters' lock, releases it, and then passes through one
 * shared write step that decides whether a save is due. That step encodes a snapshot under the
 * lock and writes it without the lock, using two change numbers to tell whether the file is
 * behind. Remembered query IDs live in memory only, so they are not part of the file.
 */
#include "sharing/stats_store.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/text.h"

namespace marlix::sharing {
namespace fs = std::filesystem;

namespace {

// One entry per content that ever had a hit or an upload, under 100 bytes each even at
// 200,000 shared files; a larger file is not ours.
constexpr std::size_t kStatsFileMaxBytes = 64 << 20;

// All or nothing: the first entry of the wrong shape fails the whole decode, and no partial map is
// returned. The version is compared last, so a malformed "files" is reported ahead of a wrong
// version.
Result<std::map<std::string, FileStats>> decodeStats(std::string_view text) {
  const nlohmann::json doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("decode shared stats", Error("invalid JSON"));
  if (!doc.is_object()) return Fail("decode shared stats", Error("document: want an object"));
  std::int64_t version = 0;
  if (auto r = ReadJsonInt(doc, "version", version); !r)
    return Fail("decode shared stats", r.error());
  std::map<std::string, FileStats> files;
  // An absent or null "files" is accepted as no counters, and a null entry inside it as zero
  // counts.
  if (auto it = doc.find("files"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("decode shared stats", Error("files: want an object"));
    for (const auto& [key, value] : it->items()) {
      FileStats stats;
      if (!value.is_null()) {
        if (!value.is_object()) return Fail("decode shared stats", Error("files: want objects"));
        if (auto r = ReadJsonInt(value, "search_hits", stats.SearchHits); !r)
          return Fail("decode shared stats", r.error());
        if (auto r = ReadJsonInt(value, "uploads", stats.Uploads); !r)
          return Fail("decode shared stats", r.error());
      }
      // Keys get the same trimming and upper-casing as sharedFileKey, or lookups would miss them.
      // If two keys become equal, the later one replaces the earlier; counts are not added up.
      std::string normalized = ToUpper(TrimSpace(key));
      if (!normalized.empty()) files[std::move(normalized)] = stats;
    }
  }
  if (version != kStatsVersion)
    return Fail(fmt::format("unsupported shared stats version {}", version));
  return files;
}

}  // namespace

std::string sharedFileKey(const File& f) {
  const std::string_view sha1 = TrimSpace(f.SHA1);
  if (sha1.empty() || f.Size <= 0) return "";
  return fmt::format("{}:{}", ToUpper(sha1), f.Size);
}

// `clock_` is declared before `options_`, so it is read before the options are moved. The store
// only borrows the clock, which must outlive it.
StatsStore::StatsStore(fs::path path, Options options)
    : path_(std::move(path)),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      options_(std::move(options)) {}

std::unique_ptr<StatsStore> StatsStore::NewEmptyStatsStore(const fs::path& path, Options options) {
  // The constructor is private, which std::make_unique could not call.
  return std::unique_ptr<StatsStore>(
      new StatsStore(fs::path(std::string(TrimSpace(path.native()))), options));
}

Result<std::unique_ptr<StatsStore>> StatsStore::OpenStatsStore(const fs::path& path,
                                                               Options options) {
  const std::string_view trimmed = TrimSpace(path.native());
  if (trimmed.empty()) return Fail("shared stats path is empty");
  auto store = NewEmptyStatsStore(path, options);
  auto text = ReadFileText(store->path_, kStatsFileMaxBytes);
  if (!text) {
    // `last_persist_` stays zero here, which persistIfDue takes as "never written" and so due at
    // once.
    if (text.error().Is(ErrorCode::kNotExist)) return store;
    if (!text.error().Is(ErrFileTooLarge())) return Fail("read shared stats", text.error());
  }
  // An oversized file arrives here as an error and is set aside just like one that fails to
  // decode.
  auto files = text ? decodeStats(*text) : Fail(text.error());
  if (!files) {
    // Left in place, it would be written over by the first count without a trace.
    (void)SetAsideUnreadableFile(store->options_.logger, store->path_, files.error(),
                                 {.what = "shared-file statistics",
                                  .outcome = "starting with empty counters",
                                  .lost = "the search-hit and upload counts of shared files"},
                                 store->clock_->Now());
    return store;
  }
  {
    // Not shared with any other thread yet; held for the analysis' sake, at no cost.
    MutexLock lock(store->mu_);
    store->files_ = std::move(*files);
    // Loading counts as a write, so the first unforced save comes no sooner than 5 seconds after
    // opening.
    store->last_persist_ = store->clock_->Now();
  }
  return store;
}

Time StatsStore::now(Time given) const { return IsZero(given) ? clock_->Now() : given; }

Result<> StatsStore::RecordSearch(const gnutella::MessageID& query_id, std::span<const File> files,
                                  Time at) {
  // Returns before the ID is remembered: a query that matched nothing can still count later under
  // the same ID.
  if (files.empty()) return {};
  const Time t = now(at);
  {
    MutexLock lock(mu_);
    // Must come before the insert, so that an ID past its window is gone by then and counts as
    // new.
    pruneQueriesLocked(t);
    // A query reaching the node over several connections, or repeated, counts once.
    if (!seen_queries_.insert(query_id).second) return {};
    seen_order_.emplace_back(t, query_id);
    std::unordered_set<std::string> counted;
    for (const File& f : files) {
      std::string key = sharedFileKey(f);
      // `counted` lives for this call only: two copies of one content give one hit, while other
      // queries can still count it.
      if (key.empty() || !counted.insert(key).second) continue;
      files_[key].SearchHits += 1;
      ++changes_;
    }
  }
  // Called after the block has released `mu_`, because persistIfDue takes `write_mu_` first and
  // then `mu_`.
  return persistIfDue(t, false);
}

// A returned error concerns the write alone; the upload stays counted.
Result<> StatsStore::RecordUpload(const File& f, Time at) {
  std::string key = sharedFileKey(f);
  if (key.empty()) return {};
  const Time t = now(at);
  {
    MutexLock lock(mu_);
    files_[key].Uploads += 1;
    ++changes_;
  }
  return persistIfDue(t, true);
}

FileStats StatsStore::ForFile(const File& f) const {
  const std::string key = sharedFileKey(f);
  if (key.empty()) return {};
  MutexLock lock(mu_);
  auto it = files_.find(key);
  return it == files_.end() ? FileStats{} : it->second;
}

std::vector<File> StatsStore::Apply(std::span<const File> files) const {
  std::vector<File> out(files.begin(), files.end());
  MutexLock lock(mu_);
  for (File& f : out) {
    // A file without a key looks up "", which is never stored, so it gets zeros. One lock spans
    // the loop, so the counts all belong to the same moment.
    auto it = files_.find(sharedFileKey(f));
    const FileStats stats = it == files_.end() ? FileStats{} : it->second;
    f.SearchHits = stats.SearchHits;
    f.Uploads = stats.Uploads;
  }
  return out;
}

Result<> StatsStore::FlushIfDue(bool force) { return persistIfDue(clock_->Now(), force); }

// Keeps the set and the queue in step: an ID leaves both together. An ID exactly as old as the
// window stays, since the comparison is strict.
void StatsStore::pruneQueriesLocked(Time now) {
  const Time cutoff = now - kSeenQueryWindow;
  // Past the window, or a flood of fresh IDs within it: the oldest are forgotten first.
  while (!seen_order_.empty() &&
         (seen_order_.front().first < cutoff || seen_order_.size() > kMaxSeenQueries)) {
    seen_queries_.erase(seen_order_.front().second);
    seen_order_.pop_front();
  }
}

Result<> StatsStore::persistIfDue(Time now, bool force) {
  MutexLock write_lock(write_mu_, std::defer_lock);
  if (force) {
    write_lock.Lock();
  } else if (!write_lock.TryLock()) {
    return {};  // a write is under way; this change is left to the next one
  }
  JsonWriter w(JsonWriterOptions{.indent = 2});
  std::uint64_t changes = 0;
  {
    MutexLock lock(mu_);
    // Checked after the write lock is held, so a forced call that waited sees what the earlier
    // write saved and may have nothing left to do.
    if (changes_ == written_changes_) return {};
    if (!force && !IsZero(last_persist_) && now - last_persist_ < kStatsPersistInterval) return {};
    // Taken under the same lock as the counters, so the number matches the encoded text exactly.
    changes = changes_;
    w.BeginObject();
    w.Key("version").Int(kStatsVersion);
    w.Key("files").BeginObject();
    for (const auto& [key, stats] : files_) {
      w.Key(key).BeginObject();
      w.Key("search_hits").Uint(stats.SearchHits);
      w.Key("uploads").Uint(stats.Uploads);
      w.EndObject();
    }
    w.EndObject();
    w.EndObject();
  }
  if (w.error()) return Fail("encode shared stats", *w.error());
  // A bare file name has no parent, and so no directory to create.
  if (path_.has_parent_path()) {
    if (auto r = EnsureDir(path_.parent_path()); !r)
      return Fail("create shared stats directory", r.error());
  }
  AtomicWriteOptions options;
  options.rename_tries = kStatsReplaceAttempts;
  options.retry_pause = std::chrono::milliseconds(10);
  options.rename = options_.rename_for_tests;
  // The counters keep their values whatever happens here; a failed write leaves the store
  // dirty, so the next call tries again.
  if (auto r = WriteFileAtomic(path_, AsBytes(w.str()), options); !r)
    return Fail("replace shared stats", r.error());
  MutexLock lock(mu_);
  // Stores the snapshot's number, not the current `changes_`. If the write began at 1 and a search
  // made it 2 meanwhile, 1 against 2 keeps the store dirty. `write_lock` is still held, so no
  // other write can come between.
  written_changes_ = changes;
  last_persist_ = now;
  return {};
}

}  // namespace marlix::sharing
