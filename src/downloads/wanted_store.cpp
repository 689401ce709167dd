/*
 * Keeps the SHA-1s still waiting for a source, plus marks for those canceled, in memory and in a
 * JSON file that is rewritten whole when they change. OpenWantedStore fills the store from that
 * file, and the various Add methods all go through add. Changes run under the writer lock: edit
 * by_id_ or canceled_, call persistLocked, and undo the edit if the write fails, except that a
 * recorded attempt on an existing item stays counted. Readers take the shared lock and return
 * copies. SHA-1s are brought to normal form before they are used as keys, and a SHA-1 is not meant
 * to be both wanted and canceled.
 */
#include "downloads/wanted_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/timefmt.h"

namespace marlix::downloads {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// Rename attempts of one write; after failed attempt n the writer pauses n units.
constexpr int kWantedRenameTries = 8;

const Error& errNegativeSize() {
  static const Error e("wanted download size cannot be negative");
  return e;
}

// Raised by add when both sizes are known and differ; a size of 0 means unknown and conflicts with
// nothing.
const Error& errOtherSize() {
  static const Error e("this SHA-1 is already being resolved with a different exact size");
  return e;
}

// A null entry yields a default item instead of an error; OpenWantedStore later skips items whose
// SHA-1 does not normalise.
Result<WantedSHA> itemFromJson(const json& raw) {
  WantedSHA w;
  if (raw.is_null()) return w;
  if (!raw.is_object()) return Fail(JsonWantError("item", "an object"));
  Result<> r;
  // The chain stops at the first field that fails, leaving its error in r.
  if (!(r = ReadJsonText(raw, "sha1", w.SHA1)) || !(r = ReadJsonText(raw, "name", w.Name)) ||
      !(r = ReadJsonInt(raw, "size", w.Size)) || !(r = ReadJsonTime(raw, "added_at", w.AddedAt)) ||
      !(r = ReadJsonTime(raw, "last_attempt", w.LastAttempt)) ||
      !(r = ReadJsonTime(raw, "next_attempt", w.NextAttempt)) ||
      !(r = ReadJsonInt(raw, "attempts", w.Attempts)) ||
      !(r = ReadJsonText(raw, "last_error", w.LastError)))
    return Fail(r.error());
  return w;
}

// The version stays 0 for a document that is just null, which OpenWantedStore then turns down as
// unsupported.
struct WantedFile {
  int version = 0;
  std::vector<WantedSHA> items;
  std::vector<std::string> canceled;
};

// One malformed item fails the whole decode rather than being skipped, so the caller sets the file
// aside instead of loading part of it and later overwriting the rest.
Result<WantedFile> decodeWantedFile(std::string_view text) {
  // With exceptions off, bad syntax comes back as a discarded value, which has to be tested before
  // anything else is read from doc.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("decode wanted downloads: not a JSON document");
  WantedFile file;
  if (doc.is_null()) return file;
  if (!doc.is_object()) return Fail("decode wanted downloads: not an object");
  if (auto r = ReadJsonInt(doc, "version", file.version); !r) return Fail(r.error());
  if (auto it = doc.find("items"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(JsonWantError("items", "an array"));
    for (const json& raw : *it) {
      auto item = itemFromJson(raw);
      if (!item) return Fail(item.error());
      file.items.push_back(std::move(*item));
    }
  }
  if (auto r = ReadJsonTextList(doc, "canceled", file.canceled); !r) return Fail(r.error());
  return file;
}

// The SHA-1's normal form and the checked name and size of an addition or backfill.
struct Checked {
  std::string sha1;
  std::string name;
};

// The SHA-1 is judged before the size, so an input wrong in both reports the SHA-1 error.
Result<Checked> check(std::string_view sha1, std::string_view name, std::int64_t size) {
  auto normal = NormalizeSHA1(sha1);
  if (!normal) return Fail(normal.error());
  if (size < 0) return Fail(errNegativeSize());
  return Checked{std::move(*normal), std::string(TrimSpace(name))};
}

void countAttempt(WantedSHA& item, Time attempted, Time next, std::string_view error_text) {
  ++item.Attempts;
  item.LastAttempt = attempted;
  item.NextAttempt = next;
  item.LastError = std::string(TrimSpace(error_text));
}

}  // namespace

// A null clock falls back to the system clock. A supplied one is held by pointer and must outlive
// the store.
WantedStore::WantedStore(fs::path path, WantedStoreOptions options)
    : path_(std::move(path)),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      options_(std::move(options)) {}

// The caller must hold mu_ for writing. The full state is written on each call, so callers edit
// memory first and undo it themselves when this fails.
Result<> WantedStore::persistLocked() {
  JsonWriter w(JsonWriterOptions{.indent = 2});
  w.BeginObject();
  // The loader honours the canceled list only in version 2, so this number must go with it.
  w.Key("version").Int(2);
  w.Key("items").BeginArray();
  for (const auto& [sha1, item] : by_id_) {
    w.BeginObject();
    w.Key("sha1").String(item.SHA1);
    if (!item.Name.empty()) w.Key("name").String(item.Name);
    // Zero stands for an unknown size, so it is left out.
    if (item.Size != 0) w.Key("size").Int(item.Size);
    w.Key("added_at").Time(item.AddedAt);
    w.Key("last_attempt").Time(item.LastAttempt);
    w.Key("next_attempt").Time(item.NextAttempt);
    w.Key("attempts").Uint(item.Attempts);
    if (!item.LastError.empty()) w.Key("last_error").String(item.LastError);
    w.EndObject();
  }
  w.EndArray();
  if (!canceled_.empty()) {
    w.Key("canceled").BeginArray();
    for (const std::string& sha1 : canceled_) w.String(sha1);
    w.EndArray();
  }
  w.EndObject();
  if (w.error()) return Fail("encode wanted downloads", *w.error());
  std::string bytes = w.Take();
  bytes.push_back('\n');

  // A bare file name has no parent path, and the current directory then stands in for it.
  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  if (auto r = EnsureDir(dir); !r) return Fail("create wanted download directory", r.error());
  AtomicWriteOptions options;
  options.temp_prefix = ".wanted-downloads-";
  options.rename_tries = kWantedRenameTries;
  options.retry_pause = options_.retry_pause;
  options.rename = options_.rename;
  options.step_names.create = "create temporary wanted downloads";
  options.step_names.write = "write wanted downloads";
  options.step_names.sync = "sync wanted downloads";
  options.step_names.close = "close wanted downloads";
  options.step_names.replace = "replace wanted downloads";
  return WriteFileAtomic(path_, AsBytes(bytes), options);
}

// Manual additions lift a cancel mark, while automatic ones give way to it. A new item is
// inserted; an existing one is edited as a copy and swapped in only once all checks pass. A
// non-null attempt is counted in the same write, so an item and its first try reach the file
// together.
Result<WantedAddition> WantedStore::add(const DownloadInput& input, Time at, bool automatic,
                                        const Attempt* attempt) {
  auto c = check(input.SHA1, input.Name, input.Size);
  if (!c) return Fail(c.error());
  if (IsZero(at)) at = nowUTC();
  WriterMutexLock lock(mu_);
  // Being canceled is not an error here: the caller gets a result that carries only the SHA-1, and
  // nothing is stored or written.
  if (automatic && canceled_.contains(c->sha1)) {
    WantedAddition only_sha1;
    only_sha1.Wanted.SHA1 = c->sha1;
    return only_sha1;
  }
  // The mark goes before the outcome is known, so every failing return below must call
  // restore_mark, or a canceled SHA-1 would become open to automatic additions again.
  const bool was_canceled = canceled_.erase(c->sha1) > 0;
  auto restore_mark = [&]() REQUIRES(mu_) {
    if (was_canceled) canceled_.insert(c->sha1);
  };

  auto it = by_id_.find(c->sha1);
  if (it == by_id_.end()) {
    // With the next attempt set to the time of adding, a new item is due at once. If an attempt is
    // passed, countAttempt raises the count from 0 to 1 and moves the due time to attempt->next.
    WantedSHA fresh{c->sha1, c->name, input.Size, at, kZeroTime, at, 0, ""};
    if (attempt != nullptr) countAttempt(fresh, at, attempt->next, attempt->error_text);
    by_id_.emplace(c->sha1, fresh);
    if (auto r = persistLocked(); !r) {
      by_id_.erase(c->sha1);
      restore_mark();
      return Fail(r.error());
    }
    return WantedAddition{std::move(fresh), true};
  }

  WantedSHA item = it->second;
  // A lifted mark alone calls for a write, since the file would otherwise still list it.
  bool changed = was_canceled;
  // A manual name replaces the stored one; an automatic name only fills a blank.
  if (!c->name.empty() && c->name != item.Name && (!automatic || item.Name.empty())) {
    item.Name = c->name;
    changed = true;
  }
  // Only two known sizes can clash: 700 stored and 800 given fails, while 0 on either side passes.
  // The name may already have changed, but only in the local copy, so returning here leaves the
  // stored item untouched.
  if (input.Size > 0 && item.Size > 0 && input.Size != item.Size) {
    restore_mark();
    return Fail(errOtherSize());
  }
  if (input.Size > 0 && item.Size == 0) {
    item.Size = input.Size;
    changed = true;
  }
  if (attempt != nullptr) {
    countAttempt(item, at, attempt->next, attempt->error_text);
    changed = true;
  }
  if (!changed) return WantedAddition{std::move(item), false};
  // Keeps the old value for the rollback, while the map already holds the new one for
  // persistLocked to write.
  const WantedSHA before = std::exchange(it->second, item);
  if (auto r = persistLocked(); !r) {
    it->second = before;
    // As RecordAttempt does, the attempt stays: the wish is not due again at once.
    if (attempt != nullptr) countAttempt(it->second, at, attempt->next, attempt->error_text);
    restore_mark();
    return Fail(r.error());
  }
  return WantedAddition{std::move(item), false};
}

Result<WantedAddition> WantedStore::AddDownloadInput(const DownloadInput& input, Time at) {
  return add(input, at, /*automatic=*/false);
}

// The empty name and zero size mean unknown, so an existing item keeps its own.
Result<WantedAddition> WantedStore::Add(std::string_view sha1, Time at) {
  return add(DownloadInput{std::string(sha1), "", 0}, at, /*automatic=*/false);
}

Result<WantedAddition> WantedStore::AddAutomaticDownloadInput(const DownloadInput& input, Time at) {
  return add(input, at, /*automatic=*/true);
}

Result<WantedAddition> WantedStore::AddAutomatic(std::string_view sha1, Time at) {
  return add(DownloadInput{std::string(sha1), "", 0}, at, /*automatic=*/true);
}

// For a new item the attempted time also becomes its AddedAt.
Result<WantedAddition> WantedStore::AddAutomaticAttempted(const DownloadInput& input,
                                                          Time attempted, Time next,
                                                          std::string_view error_text) {
  const Attempt attempt{next, error_text};
  return add(input, attempted, /*automatic=*/true, &attempt);
}

// Only fills blanks and never replaces a known name or size; unlike add, it ignores a differing
// size without an error. An unknown SHA-1 gives an empty result and no write.
Result<WantedBackfill> WantedStore::BackfillMetadata(std::string_view sha1, std::string_view name,
                                                     std::int64_t size) {
  auto c = check(sha1, name, size);
  if (!c) return Fail(c.error());
  WriterMutexLock lock(mu_);
  auto it = by_id_.find(c->sha1);
  if (it == by_id_.end()) return WantedBackfill{};
  WantedSHA item = it->second;
  bool changed = false;
  if (item.Name.empty() && !c->name.empty()) {
    item.Name = c->name;
    changed = true;
  }
  if (item.Size == 0 && size > 0) {
    item.Size = size;
    changed = true;
  }
  if (!changed) return WantedBackfill{std::move(item), false};
  const WantedSHA before = std::exchange(it->second, item);
  if (auto r = persistLocked(); !r) {
    it->second = before;
    return Fail(r.error());
  }
  return WantedBackfill{std::move(item), true};
}

// Sets the mark even when no such item is stored, which keeps later automatic additions out.
Result<bool> WantedStore::Cancel(std::string_view sha1) {
  auto normal = NormalizeSHA1(sha1);
  if (!normal) return Fail(normal.error());
  WriterMutexLock lock(mu_);
  std::optional<WantedSHA> removed;
  if (auto it = by_id_.find(*normal); it != by_id_.end()) {
    removed = std::move(it->second);
    by_id_.erase(it);
  }
  // The insert reports false when the mark was already there; the rollback needs this so as not to
  // erase an older mark.
  const bool was_canceled = !canceled_.insert(*normal).second;
  if (auto r = persistLocked(); !r) {
    if (removed) by_id_.emplace(*normal, std::move(*removed));
    if (!was_canceled) canceled_.erase(*normal);
    return Fail(r.error());
  }
  // True if an item was removed or the mark is new, so canceling the same SHA-1 twice gives true,
  // then false.
  return removed.has_value() || !was_canceled;
}

// Leaves no cancel mark, unlike Cancel, so an automatic addition may bring the SHA-1 back.
Result<bool> WantedStore::Remove(std::string_view sha1) {
  auto normal = NormalizeSHA1(sha1);
  if (!normal) return Fail(normal.error());
  WriterMutexLock lock(mu_);
  auto it = by_id_.find(*normal);
  if (it == by_id_.end()) return false;
  WantedSHA removed = std::move(it->second);
  by_id_.erase(it);
  if (auto r = persistLocked(); !r) {
    by_id_.emplace(*normal, std::move(removed));
    return Fail(r.error());
  }
  return true;
}

// Lifts the mark without adding an item. With no mark to lift it succeeds without touching the
// file.
Result<> WantedStore::Reactivate(std::string_view sha1) {
  auto normal = NormalizeSHA1(sha1);
  if (!normal) return Fail(normal.error());
  WriterMutexLock lock(mu_);
  if (canceled_.erase(*normal) == 0) return {};
  if (auto r = persistLocked(); !r) {
    canceled_.insert(*normal);
    return r;
  }
  return {};
}

// Returns a copy, which stays valid after the lock is released. A malformed SHA-1 looks the same
// as one not stored.
std::optional<WantedSHA> WantedStore::Lookup(std::string_view sha1) const {
  auto normal = NormalizeSHA1(sha1);
  if (!normal) return std::nullopt;
  ReaderMutexLock lock(mu_);
  auto it = by_id_.find(*normal);
  if (it == by_id_.end()) return std::nullopt;
  return it->second;
}

bool WantedStore::Contains(std::string_view sha1) const { return Lookup(sha1).has_value(); }

bool WantedStore::IsCanceled(std::string_view sha1) const {
  auto normal = NormalizeSHA1(sha1);
  if (!normal) return false;
  ReaderMutexLock lock(mu_);
  return canceled_.contains(*normal);
}

// A failed write is reported but the count and next time stay in memory; undoing them would make
// the item due again immediately. An unknown SHA-1 is a success, as the item may have been removed
// while the attempt ran.
Result<> WantedStore::RecordAttempt(std::string_view sha1, Time attempted, Time next,
                                    std::string_view error_text) {
  auto normal = NormalizeSHA1(sha1);
  if (!normal) return Fail(normal.error());
  WriterMutexLock lock(mu_);
  auto it = by_id_.find(*normal);
  if (it == by_id_.end()) return {};
  countAttempt(it->second, attempted, next, error_text);
  return persistLocked();
}

std::vector<WantedSHA> WantedStore::Due(Time at) const {
  if (IsZero(at)) at = nowUTC();
  std::vector<WantedSHA> out;
  {
    ReaderMutexLock lock(mu_);
    for (const auto& [sha1, item] : by_id_) {
      // The bound is inclusive, and an item with no next time set counts as due.
      if (IsZero(item.NextAttempt) || item.NextAttempt <= at) out.push_back(item);
    }
  }
  // Sorting works on the copies, after the lock is released. The longest overdue come first, then
  // the earliest added, and the stable sort leaves full ties in map order.
  std::stable_sort(out.begin(), out.end(), [](const WantedSHA& a, const WantedSHA& b) {
    if (a.NextAttempt != b.NextAttempt) return a.NextAttempt < b.NextAttempt;
    return a.AddedAt < b.AddedAt;
  });
  return out;
}

std::vector<std::string> WantedStore::CanceledSnapshot() const {
  ReaderMutexLock lock(mu_);
  return {canceled_.begin(), canceled_.end()};
}

std::vector<WantedSHA> WantedStore::Snapshot() const {
  std::vector<WantedSHA> out;
  {
    ReaderMutexLock lock(mu_);
    out.reserve(by_id_.size());
    for (const auto& [sha1, item] : by_id_) out.push_back(item);
  }
  // The map is in SHA-1 order already: a stable sort by time keeps it among equal times.
  std::stable_sort(out.begin(), out.end(),
                   [](const WantedSHA& a, const WantedSHA& b) { return a.AddedAt < b.AddedAt; });
  return out;
}

// A missing file gives an empty store. One that is too large, undecodable or of an unsupported
// version is handed to SetAsideUnreadableFile, and the store also starts empty. Other read errors
// fail the call, because starting empty would let the next write replace a file that may be
// intact.
Result<std::unique_ptr<WantedStore>> OpenWantedStore(std::string_view path,
                                                     WantedStoreOptions options) {
  path = TrimSpace(path);
  if (path.empty()) return Fail("wanted download path is empty");
  auto store = std::make_unique<WantedStore>(fs::path(path), std::move(options));
  auto text = ReadFileText(store->path_, kMaxWantedBytes);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotExist)) return store;
    if (!text.error().Is(ErrFileTooLarge())) return Fail("read wanted downloads", text.error());
  }
  // The too-large error is passed on as if decoding had failed, so both cases share the handling
  // below.
  Result<WantedFile> file = text ? decodeWantedFile(*text) : Fail(text.error());
  if (file && file->version != 1 && file->version != 2)
    file = Fail(fmt::format("unsupported wanted downloads version {}", file->version));
  if (!file) {
    (void)SetAsideUnreadableFile(store->options_.logger, store->path_, file.error(),
                                 {.what = "wanted downloads",
                                  .outcome = "starting with no wanted files",
                                  .lost = "every SHA-1 waiting for a source"},
                                 store->nowUTC());
    return store;
  }
  // No other thread sees the store yet; the lock only satisfies the analysis.
  WriterMutexLock lock(store->mu_);
  // Loaded items are repaired, not rejected: a negative size becomes unknown, and an item without
  // times is treated as added now and due now. The repairs reach the file only with the next
  // write.
  for (WantedSHA& item : file->items) {
    auto normal = NormalizeSHA1(item.SHA1);
    if (!normal) continue;
    item.SHA1 = std::move(*normal);
    item.Name = std::string(TrimSpace(item.Name));
    if (item.Size < 0) item.Size = 0;
    if (IsZero(item.AddedAt)) item.AddedAt = store->nowUTC();
    if (IsZero(item.NextAttempt)) item.NextAttempt = item.AddedAt;
    // Copied out first because the next line moves item away. If two entries normalise to the same
    // SHA-1, the later one wins.
    std::string key = item.SHA1;
    store->by_id_.insert_or_assign(std::move(key), std::move(item));
  }
  if (file->version == 2) {
    for (const std::string& text_sha1 : file->canceled) {
      auto normal = NormalizeSHA1(text_sha1);
      if (!normal) continue;
      // A SHA-1 listed both as an item and as canceled ends up canceled only.
      store->by_id_.erase(*normal);
      store->canceled_.insert(std::move(*normal));
    }
  }
  return store;
}

}  // namespace marlix::downloads
