/*
 * Keeps the list of completed downloads in memory and mirrors it to one JSON file in the state
 * folder. The load function checks the file as a whole, then item by item, and its result is meant
 * for Load. After that Record, Remove and Clear change the list under mu_, release it, and call
 * write, which copies the list and replaces the whole file. A failed write therefore leaves memory
 * ahead of the file until a later one succeeds. The counters share mu_ but are not part of the
 * file.
 */
#include "downloads/detail/history.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "base/files.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/project_root.h"
#include "base/text.h"
#include "base/timefmt.h"
#include "downloads/detail/sha1_text.h"

namespace marlix::downloads::detail {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr int kHistoryRenameAttempts = 8;
// A history of 1000 items with long names and paths stays far below this.
constexpr std::size_t kMaxHistoryFileBytes = 64u << 20;

// A missing key and a value of another type both read as empty text, so a malformed item fails the
// required-field checks below instead of throwing.
std::string textField(const json& item, const char* key) {
  auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

const Error& errHistoryQuarantined() {
  static const Error e("completed download history was invalid and has been quarantined");
  return e;
}

Result<std::vector<CompletedItem>> loadCompletedHistory(const fs::path& state_dir,
                                                        const Clock& clock, const Logger& logger) {
  const fs::path path = state_dir / kHistoryFileName;
  auto bytes = ReadFileText(path, kMaxHistoryFileBytes);
  // A missing file is a normal first start. A file over the cap goes on to be quarantined below,
  // while other read errors return here and leave the file in place, since its content may be
  // good.
  if (!bytes) {
    if (bytes.error().Is(ErrorCode::kNotExist)) return std::vector<CompletedItem>{};
    if (!bytes.error().Is(ErrFileTooLarge()))
      return Fail("read completed download history", bytes.error());
  }
  json doc = bytes ? json::parse(*bytes, nullptr, /*allow_exceptions=*/false) : json();
  // The order matters: each test guards the one after it, so a version is read only from an object
  // that has one. A version written as 1.0 is a float and fails.
  const bool valid = bytes && !doc.is_discarded() && doc.is_object() && doc.contains("version") &&
                     doc["version"].is_number_integer() &&
                     doc["version"].get<std::int64_t>() == 1 &&
                     (!doc.contains("items") || doc["items"].is_null() || doc["items"].is_array());
  if (!valid) {
    const Error cause = !bytes               ? bytes.error()
                        : doc.is_discarded() ? Error("not JSON")
                                             : Error("not a history of version 1");
    (void)SetAsideUnreadableFile(logger, path, cause,
                                 {.what = "completed-download history",
                                  .outcome = "starting with an empty history",
                                  .lost = "the list of completed downloads"},
                                 clock.Now());
    return Fail(errHistoryQuarantined());
  }
  std::vector<CompletedItem> out;
  // Null is what a cleared history is saved as, so it loads as an empty list, not as damage.
  if (!doc.contains("items") || doc["items"].is_null()) return out;
  std::unordered_set<std::string> ids;
  for (const json& raw : doc["items"]) {
    // The limit counts accepted items, so dropped ones do not use up places.
    if (out.size() >= kCompletedHistoryLimit) break;
    if (!raw.is_object()) continue;
    CompletedItem item;
    item.ID = std::string(TrimSpace(textField(raw, "id")));
    item.ContentID = std::string(TrimSpace(textField(raw, "content_id")));
    item.SHA1 = upperSHA1(textField(raw, "sha1"));
    item.Name = std::string(TrimSpace(textField(raw, "name")));
    item.Path = TrimmedCleanPath(textField(raw, "path"));
    if (auto it = raw.find("size"); it != raw.end() && it->is_number_integer())
      item.Size = it->get<std::int64_t>();
    if (auto it = raw.find("completed_at"); it != raw.end() && it->is_string()) {
      if (auto t = ParseRFC3339(it->get<std::string>())) item.CompletedAt = *t;
    }
    if (item.ID.empty() || item.Name.empty() || item.Path == "." || item.Size <= 0 ||
        IsZero(item.CompletedAt))
      continue;
    // The content ID repeats the hash and size, so an item whose fields disagree is dropped: an ID
    // carrying size 500 next to "size": 400 does not load. Only the case of the hash may differ.
    auto id = ParseContentID(item.ContentID);
    if (!id || !EqualFold(id->SHA1, item.SHA1) || id->Size != item.Size) continue;
    // Tested last, so an invalid item cannot claim an ID. Of valid duplicates the first stays,
    // which is the newest in a file written newest first.
    if (!ids.insert(item.ID).second) continue;
    out.push_back(std::move(item));
  }
  return out;
}

std::string encodeCompletedHistory(const std::vector<CompletedItem>& items, bool null_items) {
  JsonWriter w(JsonWriterOptions{.indent = 2});
  w.BeginObject();
  // The loader accepts this value alone; changing it here without changing the loader would
  // quarantine the file at the next load.
  w.Key("version").Int(1);
  w.Key("items");
  if (null_items) {
    w.Null();
  } else {
    w.BeginArray();
    for (const CompletedItem& item : items) {
      w.BeginObject();
      w.Key("id").String(item.ID);
      w.Key("content_id").String(item.ContentID);
      w.Key("sha1").String(item.SHA1);
      w.Key("name").String(item.Name);
      w.Key("path").String(item.Path);
      w.Key("size").Int(item.Size);
      w.Key("completed_at").Time(item.CompletedAt);
      w.EndObject();
    }
    w.EndArray();
  }
  w.EndObject();
  return w.Take() + "\n";
}

Result<> persistCompletedHistory(const fs::path& state_dir, const std::vector<CompletedItem>& items,
                                 bool null_items, const HistoryWriteOptions& options) {
  const std::string text = encodeCompletedHistory(items, null_items);
  if (auto r = EnsureDir(state_dir); !r)
    return Fail("create completed download history directory", r.error());
  AtomicWriteOptions write;
  write.temp_prefix = std::string(kHistoryTempPrefix);
  write.step_names = {"create temporary completed download history",
                      "write completed download history", "sync completed download history",
                      "close completed download history", "replace completed download history"};
  write.rename_tries = kHistoryRenameAttempts;
  write.retry_pause = options.retry_pause;
  write.rename = options.rename;
  return WriteFileAtomic(state_dir / kHistoryFileName, AsBytes(text), write);
}

Result<CompletedItem> makeCompletedItem(const Job& job, std::string_view final_path, Time now) {
  const ContentID id = ContentIDOf(job);
  if (auto r = id.Validate(); !r) return Fail(r.error());
  CompletedItem item;
  // The time suffix gives the same content a separate ID when it is downloaded again at another
  // time, so Remove can pick out one of the entries.
  item.ID = fmt::format("{}@{}", id.String(), now.time_since_epoch().count());
  item.ContentID = id.String();
  item.SHA1 = id.SHA1;
  item.Name = std::string(TrimSpace(job.Name));
  item.Path = TrimmedCleanPath(final_path);
  item.Size = id.Size;
  item.CompletedAt = now;
  // The loader drops items with such a name or path, so they are refused here before they enter
  // the list.
  if (item.Name.empty() || item.Path == ".")
    return Fail("completed download history requires name and path");
  return item;
}

// Replaces the list as given, without checking, trimming or writing it; order and limit must
// already hold.
void History::Load(std::vector<CompletedItem> items) {
  MutexLock lock(mu_);
  items_ = std::move(items);
}

Result<> History::write(bool cleared) {
  // Writers queue here, so each writes a copy taken after the change before it and the
  // file ends with the list as it is in memory; mu_ is not held while the file is written.
  MutexLock writing(write_mu_);
  std::vector<CompletedItem> items;
  {
    MutexLock lock(mu_);
    items = items_;
  }
  // Another thread may record an item after Clear released mu_ and before the copy above. The copy
  // then holds that item, and an array is written instead of null.
  return persistCompletedHistory(state_dir_, items, cleared && items.empty());
}

Result<> History::Record(const Job& job, std::string_view final_path) {
  auto item = makeCompletedItem(job, final_path, clock_.Now());
  if (!item) return Fail(item.error());
  {
    MutexLock lock(mu_);
    // Going in at the front keeps the newest first, so the cut on the next line drops the oldest
    // item.
    items_.insert(items_.begin(), std::move(*item));
    if (items_.size() > kCompletedHistoryLimit) items_.resize(kCompletedHistoryLimit);
  }
  return write(false);
}

Result<bool> History::Remove(std::string_view id) {
  id = TrimSpace(id);
  // An ID of blanks only is an error, unlike an unknown ID, which gives false and leaves the file
  // untouched.
  if (id.empty()) return Fail("completed download history ID is empty");
  {
    MutexLock lock(mu_);
    auto it = std::find_if(items_.begin(), items_.end(),
                           [&](const CompletedItem& item) { return item.ID == id; });
    if (it == items_.end()) return false;
    items_.erase(it);
  }
  if (auto r = write(false); !r) return Fail(r.error());
  return true;
}

Result<int> History::Clear() {
  int count = 0;
  {
    MutexLock lock(mu_);
    count = static_cast<int>(items_.size());
    // An already empty list returns before any write, so the file keeps its present form.
    if (count == 0) return 0;
    items_.clear();
  }
  if (auto r = write(true); !r) return Fail(r.error());
  return count;
}

// Separate from Record: the caller has to make both calls, and a snapshot taken between them shows
// only the first.
void History::CountCompleted() {
  MutexLock lock(mu_);
  ++completed_;
}

void History::CountFailed() {
  MutexLock lock(mu_);
  ++failed_;
}

void History::AddBytes(std::uint64_t n) {
  MutexLock lock(mu_);
  bytes_ += n;
}

// One lock covers all four copies, so the list and counters in a snapshot belong to the same
// moment.
void History::Fill(Snapshot& snap) const {
  MutexLock lock(mu_);
  snap.CompletedFiles = items_;
  snap.CompletedJobs = completed_;
  snap.FailedJobs = failed_;
  snap.DownloadedBytes = bytes_;
}

}  // namespace marlix::downloads::detail
