/*
 * Remembers which finished files lie in the downloads folder, so that asking for a content by hash
 * and size rarely needs hashing. files_ maps each path to its size, modification time and SHA-1;
 * by_id_ is derived from it and rebuilt under mu_ when records change. OpenOwnedIndex loads the
 * saved JSON, Remember adds one finished download, and Refresh walks the folder and replaces the
 * whole map, repeatedly when called from Run. Contains trusts a record only while the file on disk
 * still has the recorded size and time. ContainsOrScan goes on to hash files of the right size
 * when that finds nothing.
 */
#include "downloads/owned_index.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/project_root.h"
#include "base/text.h"
#include "downloads/detail/history.h"
#include "downloads/detail/part_files.h"
#include "downloads/detail/sha1_text.h"

namespace marlix::downloads {
namespace fs = std::filesystem;
namespace {

using nlohmann::json;

// Keeps the full resolution, so that a file rewritten within the same second still looks changed:
// 2 s and 5 ns give 2000000005. Widening before the multiplication avoids overflow where time_t is
// narrow.
std::int64_t modNanos(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// ".marlix-<SHA-1>.part" in any letter case: a download still in progress.
bool isPartFileName(std::string_view name) {
  // Only the two ends are checked, so whatever stands between them is accepted.
  const std::string lower = ToLower(name);
  return lower.starts_with(".marlix-") && lower.ends_with(".part");
}

// readdir promises no order, so the names are sorted to make walks repeatable. The caller still
// owns `dir` and closes it.
std::vector<std::string> sortedNames(DIR* dir) {
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Copied, because the entry may be overwritten by the next readdir.
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Calls `visit` with the path and metadata of every regular, non-empty file under `root`
// that is not a part file, folder by folder in name order, until `visit` returns false.
// Links are not followed (the root itself may be one); entries and folders that cannot be
// read are passed over. Fails only when `root` cannot be read.
Result<> walkFiles(const fs::path& root,
                   const std::function<bool(const std::string&, const struct stat&)>& visit) {
  // Used as a stack instead of recursion, so deep folders do not use up the call stack.
  std::vector<std::string> pending{root.string()};
  bool first = true;
  while (!pending.empty()) {
    const std::string folder = std::move(pending.back());
    pending.pop_back();
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
      // Only the first folder is the root; a subfolder may vanish or be closed to us without
      // ending the walk.
      if (first) return Fail(Error::FromErrno(fmt::format("open {}", folder), errno));
      continue;
    }
    first = false;
    // The names are read in full and the folder closed before any visit, so only one folder is
    // open at a time and a long hash does not hold it.
    const std::vector<std::string> names = sortedNames(dir);
    ::closedir(dir);
    std::vector<std::string> subfolders;
    for (const std::string& name : names) {
      const std::string path = folder + "/" + name;
      struct stat st {};
      // lstat describes a link itself, which is then neither a folder nor a regular file. Links
      // back to a parent folder therefore cannot cause an endless walk.
      if (::lstat(path.c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        subfolders.push_back(path);
        continue;
      }
      // Tested after folders, so a folder named like a part file is still entered.
      if (isPartFileName(name) || !S_ISREG(st.st_mode) || st.st_size == 0) continue;
      // Stopping early is a success, not an error. The path is cleaned the same way as in
      // Remember, so both use the same key.
      if (!visit(TrimmedCleanPath(path), st)) return {};
    }
    // Last pushed is walked first: keep name order.
    pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
  }
  return {};
}

// The default for hash_file_; the size returned belongs to the bytes hashed, not to an earlier
// stat.
Result<OwnedFileHash> hashWholeFile(const fs::path& path) {
  auto hashed = detail::hashFileBase32(path);
  if (!hashed) return Fail(hashed.error());
  return OwnedFileHash{std::move(hashed->sha1), hashed->size};
}

bool validFingerprintSHA1(std::string_view sha1) { return detail::isBase32SHA1(sha1, false); }

// Writes the records in the order given; the pointers must stay valid meanwhile, which
// persistLocked ensures by holding the lock.
std::string encodeIndex(const std::vector<const OwnedFingerprint*>& files) {
  JsonWriter w(JsonWriterOptions{.indent = 2});
  w.BeginObject();
  w.Key("version").Int(1);
  w.Key("files").BeginArray();
  for (const OwnedFingerprint* f : files) {
    w.BeginObject();
    w.Key("path").String(f->Path);
    w.Key("size").Int(f->Size);
    w.Key("mod_nano").Int(f->ModNano);
    w.Key("sha1").String(f->SHA1);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  std::string out = w.Take();
  out.push_back('\n');
  return out;
}

// The records of an index document of version 1, as read; an error naming the fault for any
// other content.
Result<std::vector<OwnedFingerprint>> decodeIndex(std::string_view text) {
  // With exceptions off, malformed text gives a discarded value instead of a throw.
  json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("not JSON");
  if (!doc.is_object()) return Fail("not an object");
  int version = 0;
  if (auto r = ReadJsonInt(doc, "version", version); !r) return Fail(r.error());
  if (version != 1) return Fail(fmt::format("unsupported version {}", version));
  std::vector<OwnedFingerprint> out;
  auto files = doc.find("files");
  // No list, or a null one, is an empty index and not a fault.
  if (files == doc.end() || files->is_null()) return out;
  if (!files->is_array()) return Fail(JsonWantError("files", "an array"));
  for (const json& raw : *files) {
    OwnedFingerprint f;
    // A null entry becomes a blank record. It has no hash, so OpenOwnedIndex leaves it out.
    if (raw.is_null()) {
      out.push_back(f);
      continue;
    }
    if (!raw.is_object()) return Fail(JsonWantError("files", "objects"));
    // Each read runs only if the one before succeeded, so the first fault is the one reported.
    Result<> r = ReadJsonText(raw, "path", f.Path);
    if (r) r = ReadJsonInt(raw, "size", f.Size);
    if (r) r = ReadJsonInt(raw, "mod_nano", f.ModNano);
    if (r) r = ReadJsonText(raw, "sha1", f.SHA1);
    if (!r) return Fail(Error::Wrap("files", r.error()));
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

// Reads nothing from disk; OpenOwnedIndex does that. A clock passed in is kept as a pointer and
// must outlive the index.
OwnedIndex::OwnedIndex(fs::path downloads_dir, fs::path path, OwnedIndexOptions options)
    : downloads_dir_(std::move(downloads_dir)),
      path_(std::move(path)),
      clock_(options.clock != nullptr ? options.clock : &SystemClock()),
      hash_file_(options.hash_file ? std::move(options.hash_file) : hashWholeFile) {}

// The caller holds mu_ for writing. Copies of the same content share one key, so each key holds a
// list of paths. Records without a valid ID stay in files_ but cannot be found by content.
void OwnedIndex::rebuildByIDLocked() {
  by_id_.clear();
  for (const auto& [key, f] : files_) {
    ContentID id{f.SHA1, f.Size};
    if (!id.Validate()) continue;
    by_id_[id.String()].push_back(f.Path);
  }
}

// The caller holds mu_, which keeps the pointers into files_ valid while the text is built. The
// whole index is written each time. If writing fails, the change in memory remains and the error
// is returned.
Result<> OwnedIndex::persistLocked() {
  std::vector<const OwnedFingerprint*> list;
  list.reserve(files_.size());
  for (const auto& [key, f] : files_) list.push_back(&f);
  // Ordered without regard to letter case, as a person reads a folder; paths that differ
  // only in case keep a fixed order among themselves.
  std::vector<std::pair<std::string, const OwnedFingerprint*>> keyed;
  // Lowered once per path here, not again in every comparison of the sort.
  keyed.reserve(list.size());
  for (const OwnedFingerprint* f : list) keyed.emplace_back(ToLower(f->Path), f);
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first < b.first;
    return a.second->Path < b.second->Path;
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) list[i] = keyed[i].second;
  const std::string bytes = encodeIndex(list);

  // A bare file name has no parent, so the current folder is used.
  const fs::path dir = path_.has_parent_path() ? path_.parent_path() : fs::path(".");
  if (auto r = EnsureDir(dir); !r) return r;
  AtomicWriteOptions options;
  options.temp_prefix = ".owned-index-";
  return WriteFileAtomic(path_, AsBytes(bytes), options);
}

// Records a finished download without hashing it: the hash is taken from `id` as given, and the
// file is checked only for being regular and of the right size. The caller must already know that
// the hash is right.
Result<> OwnedIndex::Remember(std::string_view path, const ContentID& id) {
  if (auto r = id.Validate(); !r) return r;
  const std::string clean = TrimmedCleanPath(path);
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted here, unlike in walkFiles.
  if (::stat(clean.c_str(), &st) != 0)
    return Fail(Error::FromErrno(fmt::format("stat {}", clean), errno));
  if (!S_ISREG(st.st_mode) || static_cast<std::int64_t>(st.st_size) != id.Size)
    return Fail("completed download path does not match content size");
  WriterMutexLock lock(mu_);
  files_[clean] = OwnedFingerprint{clean, id.Size, modNanos(st), detail::upperSHA1(id.SHA1)};
  rebuildByIDLocked();
  return persistLocked();
}

// Builds a new map instead of editing the old one, so files that have vanished drop out by
// themselves.
Result<> OwnedIndex::Refresh() {
  if (auto r = EnsureDir(downloads_dir_); !r) return r;
  FileMap old;
  {
    ReaderMutexLock lock(mu_);
    // Copied so that hashing, which may take long, runs without the lock and lookups can go on.
    old = files_;
  }
  FileMap fresh;
  auto walked = walkFiles(downloads_dir_, [&](const std::string& path, const struct stat& st) {
    const std::int64_t mod = modNanos(st);
    // The old hash is reused only if path, size and modification time all match. A file of the
    // same size with a new time is hashed again.
    if (auto it = old.find(path); it != old.end() && it->second.Size == st.st_size &&
                                  it->second.ModNano == mod &&
                                  validFingerprintSHA1(it->second.SHA1)) {
      fresh.emplace(path, it->second);
      return true;
    }
    auto hashed = hash_file_(path);
    // A file that cannot be hashed now stays out until a later refresh succeeds.
    if (hashed && hashed->Size > 0)
      fresh.emplace(path, OwnedFingerprint{path, hashed->Size, mod, hashed->SHA1});
    return true;
  });
  // If the folder cannot be read, the old records stay; an empty map in their place would forget
  // every file.
  if (!walked) return walked;
  WriterMutexLock lock(mu_);
  files_ = std::move(fresh);
  rebuildByIDLocked();
  return persistLocked();
}

// Refreshes at once, then once per period until the context is done. A failed refresh is ignored,
// and the next round tries again.
Result<> OwnedIndex::Run(const Context& ctx) {
  Mutex mu;
  // Nothing ever notifies this; it exists because the clock needs something to wait on.
  std::condition_variable_any cv;
  SteadyTime next = clock_->SteadyNow();
  while (!ctx.Done()) {
    (void)Refresh();
    // Counted from the time the refresh was due, not from its end, so the length of a refresh does
    // not shift the schedule.
    next += kOwnedIndexRefreshPeriod;
    // A refresh that took longer than a period starts the next one at once, then keeps
    // the period from there (ticks that fell due meanwhile are not made up).
    if (const SteadyTime now = clock_->SteadyNow(); next < now) next = now;
    MutexLock lock(mu);
    // The condition is never true, so only the deadline or a stop request ends the wait.
    clock_->WaitUntil(cv, lock.Native(), next, ctx.StopToken(), [] { return false; });
  }
  return {};
}

// Answers from records and a stat, without hashing. A file changed since it was recorded counts as
// not owned until it is hashed again.
bool OwnedIndex::Contains(const ContentID& id) const {
  if (!id.Validate()) return false;
  // Copied out under the lock, so that the stat calls below, which may be slow, do not hold up
  // writers.
  std::vector<OwnedFingerprint> candidates;
  {
    ReaderMutexLock lock(mu_);
    auto it = by_id_.find(id.String());
    if (it == by_id_.end()) return false;
    for (const std::string& path : it->second) {
      if (auto f = files_.find(path); f != files_.end()) candidates.push_back(f->second);
    }
  }
  const std::string sha1 = detail::upperSHA1(id.SHA1);
  for (const OwnedFingerprint& f : candidates) {
    struct stat st {};
    // One copy that is gone does not settle the answer; another path may hold the same content.
    if (::stat(f.Path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size == id.Size && f.Size == id.Size && f.ModNano == modNanos(st) &&
        EqualFold(f.SHA1, sha1))
      return true;
  }
  return false;
}

// Slower than Contains, as it may hash many files. A folder that cannot be read gives the same
// answer as content not found.
bool OwnedIndex::ContainsOrScan(const ContentID& id) {
  if (!id.Validate()) return false;
  if (Contains(id)) return true;
  const std::string sha1 = detail::upperSHA1(id.SHA1);
  bool found = false;
  (void)walkFiles(downloads_dir_, [&](const std::string& path, const struct stat& st) {
    // Content of another size cannot match, so most files are passed over without being read.
    if (st.st_size != id.Size) return true;
    auto hashed = hash_file_(path);
    // The file may have grown or shrunk between the stat and the hashing.
    if (!hashed || hashed->Size != id.Size) return true;
    WriterMutexLock lock(mu_);
    // Kept even when the hash is not the one sought, so that a later lookup or refresh need not
    // hash this file again.
    files_[path] = OwnedFingerprint{path, hashed->Size, modNanos(st), hashed->SHA1};
    rebuildByIDLocked();
    (void)persistLocked();
    found = EqualFold(hashed->SHA1, sha1);
    return !found;
  });
  return found;
}

// A missing index file gives an empty index. One that is too large or cannot be decoded is set
// aside, also giving an empty index. Other read errors are returned, since the file may be intact.
Result<std::unique_ptr<OwnedIndex>> OpenOwnedIndex(std::string_view downloads_dir,
                                                   std::string_view path,
                                                   OwnedIndexOptions options) {
  downloads_dir = TrimSpace(downloads_dir);
  path = TrimSpace(path);
  if (downloads_dir.empty()) return Fail("owned downloads directory is empty");
  if (path.empty()) return Fail("owned index path is empty");
  // Copied before `options` is moved into the constructor below.
  const Logger logger = options.logger;
  auto index =
      std::make_unique<OwnedIndex>(fs::path(downloads_dir), fs::path(path), std::move(options));
  auto text = ReadFileText(index->path_, kMaxOwnedIndexBytes);
  if (!text) {
    if (text.error().Is(ErrorCode::kNotExist)) return index;
    if (!text.error().Is(ErrFileTooLarge()))
      return Fail("read owned downloads index", text.error());
  }
  // A file that was too large joins the same path as one that could not be decoded.
  auto records = text ? decodeIndex(*text) : Fail(text.error());
  if (!records) {
    // Left in place, it would be written over at the next refresh without a trace.
    (void)SetAsideUnreadableFile(logger, index->path_, records.error(),
                                 {.what = "completed-download index",
                                  .outcome = "hashing the downloads folder again",
                                  .lost = "the fingerprints of completed downloads"},
                                 index->clock_->Now());
    return index;
  }
  // No other thread sees the index yet; the lock only satisfies the analysis.
  WriterMutexLock lock(index->mu_);
  for (OwnedFingerprint& f : *records) {
    // Cleaned before the checks, so that keys from the file equal those made by a walk. Otherwise
    // one file could have two records.
    f.Path = TrimmedCleanPath(f.Path);
    f.SHA1 = detail::upperSHA1(f.SHA1);
    // A bad record is dropped on its own and the rest are kept; a later refresh can hash that file
    // again.
    if (f.Path == "." || f.Size <= 0 || !validFingerprintSHA1(f.SHA1)) continue;
    // Copied first, because the record that holds the path is moved away in the next call. If a
    // path occurs twice, the later record wins.
    std::string key = f.Path;
    index->files_.insert_or_assign(std::move(key), std::move(f));
  }
  index->rebuildByIDLocked();
  return index;
}

}  // namespace marlix::downloads
