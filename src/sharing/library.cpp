/*
 * Keeps the folder list and the installed file state, and adds finished downloads to that state.
 * NewLibrary starts from an empty state and normalises the folders. AddKnownFile checks one file
 * against the disk, copies the current state, rebuilds its look-ups, folder totals and search
 * index, swaps it in and then saves the cache. The hashing helpers turn file content into the
 * Base32 text that validSHA1 accepts, and fileStillCurrent compares a record with the disk again
 * later.
 */
#include "sharing/library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>

#include "base/encoding.h"
#include "base/json_writer.h"
#include "base/mutex.h"
#include "base/project_root.h"
#include "base/text.h"
#include "sharing/detail/file_hash.h"
#include "sharing/detail/library_state.h"

namespace marlix::sharing {
namespace fs = std::filesystem;
using detail::LibraryState;

namespace {

// The error number comes in as an argument, so building the message here cannot overwrite it.
Error statError(std::string_view path, int errnum) {
  return Error::FromErrno(std::string("stat ") + std::string(path), errnum);
}

// The empty state every library starts with.
std::shared_ptr<const LibraryState> emptyState() {
  auto s = std::make_shared<LibraryState>();
  // An index of n entries holds n + 1 offsets, so an empty one still needs the closing 0, the same
  // shape buildSearchIndex gives an empty list.
  s->index.starts.push_back(0);
  return s;
}

}  // namespace

namespace detail {

// fileStillCurrent tests times for exact equality, so the nanoseconds must be kept: 5 s and 250 ns
// become 5,000,000,250 ns.
Time modificationTime(const struct stat& st) {
  return Time{std::chrono::seconds(st.st_mtim.tv_sec) +
              std::chrono::nanoseconds(st.st_mtim.tv_nsec)};
}

// Hashes from the descriptor's current offset to the end of the file; the caller still owns and
// closes it. The buffer must not be empty, since a zero-length read returns 0 and would pass for
// the end of the file.
Result<FileDigest> hashOpenFile(int fd, std::span<std::uint8_t> buffer, Sha1Hasher& hasher) {
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  FileDigest out;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      // A signal arrived before any data was read, so the same read is simply repeated.
      if (errno == EINTR) continue;
      hasher.Final();  // leaves the hasher fresh for the next file
      return Fail(Error::FromErrno("read", errno));
    }
    if (n == 0) break;
    hasher.Update(buffer.first(static_cast<std::size_t>(n)));
    // Counts what was really hashed, which can differ from an earlier stat if the file is being
    // written.
    out.bytes += static_cast<std::uint64_t>(n);
  }
  // SHA-1 gives 160 bits and Base32 packs 5 into a character, hence exactly 32 characters.
  out.sha1 = EncodeBase32(hasher.Final());
  return out;
}

}  // namespace detail

void WriteFileJson(JsonWriter& w, const File& f) {
  w.BeginObject();
  w.Key("index").Uint(f.Index);
  w.Key("path").String(f.Path);
  // Empty root, empty metadata and zero counters are left out, so a reader must take a missing key
  // as empty or zero.
  if (!f.Root.empty()) w.Key("root").String(f.Root);
  w.Key("name").String(f.Name);
  w.Key("size").Int(f.Size);
  w.Key("sha1").String(f.SHA1);
  w.Key("modified").Time(f.Modified);
  if (!f.Metadata.empty()) detail::writeMetadataJson(w.Key("metadata"), f.Metadata);
  if (f.SearchHits != 0) w.Key("search_hits").Uint(f.SearchHits);
  if (f.Uploads != 0) w.Key("uploads").Uint(f.Uploads);
  w.EndObject();
}

bool fileStillCurrent(const File& f) {
  // Trimming serves just the blank test; stat gets the path as recorded, so names with outer
  // spaces still resolve.
  if (TrimSpace(f.Path).empty() || f.Size <= 0) return false;
  struct stat st {};
  if (::stat(f.Path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && st.st_size == f.Size && detail::modificationTime(st) == f.Modified;
}

// Checks without normalising: lower case passes too, so a caller that stores or compares the text
// must upper-case it itself, as AddKnownFile does.
bool validSHA1(std::string_view sha1) {
  const std::string_view t = TrimSpace(sha1);
  if (t.size() != 32) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7');
  });
}

bool isInternalPartialFileName(std::string_view name) {
  const std::string lower = ToLower(TrimSpace(name));
  return lower.starts_with(".marlix-") && lower.ends_with(".part");
}

Result<std::string> hashFileSHA1(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path.string(), errno));
  std::vector<std::uint8_t> buffer(detail::kHashReadBytes);
  Sha1Hasher hasher;
  auto digest = detail::hashOpenFile(fd, buffer, hasher);
  ::close(fd);
  // The descriptor is already closed here, so success and failure both release it.
  if (!digest) return Fail("read " + path.string(), digest.error());
  return std::move(digest->sha1);
}

Library::Library(fs::path cache_path, LibraryOptions options)
    : cache_path_(std::move(cache_path)), options_(options), state_(emptyState()) {}

Library::~Library() = default;

Result<std::unique_ptr<Library>> Library::NewLibrary(fs::path cache_path,
                                                     std::span<const std::string> folders,
                                                     LibraryOptions options) {
  if (TrimSpace(cache_path.native()).empty()) return Fail("sharing cache path is empty");
  // Filled in before construction because options_ is const afterwards.
  if (options.clock == nullptr) options.clock = &SystemClock();
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<Library> lib(new Library(std::move(cache_path), options));
  lib->SetFolders(folders);
  return lib;
}

void Library::SetFolders(std::span<const std::string> folders) {
  std::vector<std::string> out;
  std::vector<std::string> keys;
  for (const std::string& given : folders) {
    const std::string_view trimmed = TrimSpace(given);
    if (trimmed.empty()) continue;
    auto abs = detail::absoluteCleanPath(trimmed);
    // A folder that cannot be made absolute is dropped without an error.
    if (!abs) continue;
    std::string key = detail::pathKey(*abs);
    // Given "/music" and then "/Music", both have the key "/music" and the first spelling stays.
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    out.push_back(std::move(*abs));
  }
  // Sorted after the duplicates are gone; sorting first would let byte order, not the caller's
  // order, pick the spelling kept.
  std::sort(out.begin(), out.end());
  WriterMutexLock lock(mu_);
  folders_ = std::move(out);
}

std::vector<std::string> Library::Folders() const {
  ReaderMutexLock lock(mu_);
  return folders_;
}

std::shared_ptr<const LibraryState> Library::state() const {
  ReaderMutexLock lock(mu_);
  // The returned pointer keeps this state alive even if another is installed right after the lock
  // is released.
  return state_;
}

Result<AddedFile> Library::AddKnownFile(std::string_view root_text, std::string_view path_text,
                                        std::string_view sha1_text, std::int64_t size) {
  const std::string_view root_trimmed = TrimSpace(root_text);
  const std::string_view path_trimmed = TrimSpace(path_text);
  const std::string sha1 = ToUpper(TrimSpace(sha1_text));
  if (root_trimmed.empty() || path_trimmed.empty() || !validSHA1(sha1) || size < 1 ||
      size > kMaxSharedFileSize)
    return Fail("invalid completed shared file");

  auto root = detail::absoluteCleanPath(root_trimmed);
  if (!root) return Fail(root.error());
  auto path = detail::absoluteCleanPath(path_trimmed);
  if (!path) return Fail(path.error());
  // The added slash keeps "/srv/music2/a" out of "/srv/music". Root "/" needs its own case, as
  // "//" would match no clean path.
  const bool inside =
      *path == *root || (*root == "/" ? path->starts_with("/") : path->starts_with(*root + "/"));
  if (!inside) return Fail("completed file is outside automatic shared root");

  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) return Fail(statError(*path, errno));
  if (!S_ISREG(st.st_mode) || st.st_size != size) return Fail("completed shared file changed");

  // Built once, before the retry loop, since nothing in it but the index depends on the installed
  // state.
  File record;
  record.Path = *path;
  record.Root = *root;
  record.Name = fs::path(*path).filename().string();
  record.Size = size;
  record.SHA1 = sha1;
  record.Modified = detail::modificationTime(st);
  record.Metadata = extractMetadata(*path, size);
  const std::string key = detail::pathKey(*path);

  // One insertion at a time; each builds its new state from the installed one outside the
  // lock (copying 200,000 records takes a while) and installs it only if nothing else was
  // installed meanwhile, else starts again from what was.
  MutexLock add_lock(add_mu_);
  std::shared_ptr<const LibraryState> installed;
  File result;
  for (;;) {
    std::vector<std::string> folders;
    std::shared_ptr<const LibraryState> base;
    {
      // Both are taken under one lock so that they belong to the same moment.
      ReaderMutexLock lock(mu_);
      folders = folders_;
      base = state_;
    }
    auto next = std::make_shared<LibraryState>();
    next->files = base->files;
    std::uint32_t max_index = 0;
    std::int64_t replaced_at = -1;
    int replaced = 0;
    for (std::size_t i = 0; i < next->files.size(); ++i) {
      File& f = next->files[i];
      max_index = std::max(max_index, f.Index);
      // Listed paths are already absolute and clean.
      if (detail::pathKey(f.Path) != key) continue;
      // Keeping the index lets LookupIndex find this path under the number it already had.
      const std::uint32_t index = f.Index;
      f = record;
      f.Index = index;
      replaced_at = static_cast<std::int64_t>(i);
      ++replaced;
    }
    if (replaced == 0) {
      // The limit applies to insertions alone; a listed file can still be replaced when the list
      // is full.
      if (next->files.size() >= options_.max_files_for_tests)
        return Fail("shared-file limit reached");
      File inserted = record;
      // With indexes 1, 2 and 7 in use the new file gets 8; in an empty list it gets 1.
      inserted.Index = max_index + 1;
      // updateSearchIndexForKnownFile accepts an insertion at position 0 and nowhere else without
      // a full rebuild.
      next->files.insert(next->files.begin(), std::move(inserted));
      replaced_at = 0;
    }
    // Must follow the insertion, which shifts the position of every older file.
    detail::buildLookups(*next);
    next->rescanned = base->rescanned;
    next->folder_stats = detail::summarizeFolders(folders, next->files);
    // The incremental update handles one changed entry, so several replaced records need a full
    // build.
    next->index = replaced > 1 ? detail::buildSearchIndex(next->files)
                               : detail::updateSearchIndexForKnownFile(next->files, base->index,
                                                                       replaced_at, replaced == 0);
    result = next->files[static_cast<std::size_t>(replaced_at)];
    WriterMutexLock lock(mu_);
    // Comparing pointers is enough: base holds a reference, so its address cannot be reused by a
    // newer state. Changed folders also force a retry, because folder_stats was computed from the
    // old ones.
    if (state_ != base || folders_ != folders) continue;
    state_ = next;
    installed = std::move(next);
    break;
  }

  AddedFile out{std::move(result), std::nullopt};
  // A failed save does not undo the insertion. add_mu_ is still held, so two additions cannot
  // write their cache files in the wrong order.
  if (auto saved = detail::saveCache(cache_path_, installed->files); !saved)
    out.cache_error = saved.error();
  return out;
}

}  // namespace marlix::sharing
