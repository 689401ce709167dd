// The full scan: walking the shared folders without following links, reusing cached
// digests, hashing the rest on a pool of threads, and installing the new list.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/cpus.h"
#include "base/mutex.h"
#include "base/project_root.h"
#include "base/task_group.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "sharing/detail/file_hash.h"
#include "sharing/detail/library_state.h"
#include "sharing/detail/metadata_parsers.h"

namespace marlix::sharing {
namespace fs = std::filesystem;
using detail::CacheEntry;
using detail::LibraryState;

namespace {

// A regular file the walk found, with the identity of the inode it saw, so the file later
// opened by name can be checked to be that same file.
struct WalkedFile {
  std::string path;
  std::string name;
  std::int64_t size = 0;
  Time modified{};
  dev_t dev = 0;
  ino_t ino = 0;
};

// Depth-first walk of one shared folder, entries of each directory in byte order of their
// names. Directories are opened relative to their parent's descriptor and never through a
// link, so the walk cannot leave the folder even when a directory is swapped for a link
// while it runs. A shared folder that is itself a link yields nothing.
class Walker {
 public:
  explicit Walker(const std::string& root) {
    const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) enter(fd, root);
  }
  ~Walker() {
    for (Dir& d : stack_) ::close(d.fd);
  }
  Walker(const Walker&) = delete;
  Walker& operator=(const Walker&) = delete;

  // The next file worth listing, or nothing at the end of the walk.
  std::optional<WalkedFile> Next() {
    while (!stack_.empty()) {
      Dir& dir = stack_.back();
      if (dir.next == dir.names.size()) {
        ::close(dir.fd);
        stack_.pop_back();
        continue;
      }
      const std::string& name = dir.names[dir.next++];
      struct stat st {};
      // An entry that vanished or cannot be examined is passed over.
      if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      std::string path = dir.path == "/" ? "/" + name : dir.path + "/" + name;
      if (S_ISDIR(st.st_mode)) {
        if (name.starts_with('.')) continue;
        const int fd =
            ::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) enter(fd, std::move(path));  // an unreadable directory is skipped whole
        continue;
      }
      if (isInternalPartialFileName(name)) continue;
      if (!S_ISREG(st.st_mode) || st.st_size < 1 || st.st_size > kMaxSharedFileSize) continue;
      return WalkedFile{std::move(path),
                        name,
                        static_cast<std::int64_t>(st.st_size),
                        detail::modificationTime(st),
                        st.st_dev,
                        st.st_ino};
    }
    return std::nullopt;
  }

 private:
  struct Dir {
    int fd;
    std::string path;
    std::vector<std::string> names;
    std::size_t next = 0;
  };

  // Takes `fd` and pushes its directory with its names sorted; closes it when unreadable.
  void enter(int fd, std::string path) {
    const int list_fd = ::dup(fd);
    DIR* d = list_fd >= 0 ? ::fdopendir(list_fd) : nullptr;
    if (d == nullptr) {
      if (list_fd >= 0) ::close(list_fd);
      ::close(fd);
      return;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
      const std::string_view n = e->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    stack_.push_back({fd, std::move(path), std::move(names), 0});
  }

  std::vector<Dir> stack_;
};

// Work for the pool: a file to hash (and read for metadata), or one whose cached digest
// stands but whose metadata is read again.
struct Job {
  std::size_t position;  // in the scan's list
  bool hash;
  dev_t dev;
  ino_t ino;
};

// Opens the listed file by name, without following a link, and checks it is the file the
// walk saw (same inode, still regular). -1 otherwise.
int openWalked(const File& f, const Job& job) {
  const int fd = ::open(f.Path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != job.dev ||
      st.st_ino != job.ino) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Runs the jobs on up to `threads` threads; a job that fails marks its file in `failed`.
void runJobs(std::vector<File>& files, std::vector<Job>& jobs, std::vector<char>& failed,
             int threads) {
  if (jobs.empty()) return;
  // Largest first: a long file started last would otherwise leave the other threads idle.
  std::stable_sort(jobs.begin(), jobs.end(), [&](const Job& a, const Job& b) {
    if (a.hash != b.hash) return a.hash;
    return files[a.position].Size > files[b.position].Size;
  });
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    std::vector<std::uint8_t> buffer;
    Sha1Hasher hasher;
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      const Job& job = jobs[i];
      File& f = files[job.position];
      const int fd = openWalked(f, job);
      if (fd < 0) {
        // A cached digest still stands when only the metadata cannot be read again.
        if (job.hash) failed[job.position] = 1;
        continue;
      }
      if (job.hash) {
        if (buffer.empty()) buffer.resize(detail::kHashReadBytes);
        auto digest = detail::hashOpenFile(fd, buffer, hasher);
        // A file that changed size while it was read has no digest of the recorded size.
        if (!digest || digest->bytes != static_cast<std::uint64_t>(f.Size)) {
          failed[job.position] = 1;
          ::close(fd);
          continue;
        }
        f.SHA1 = std::move(digest->sha1);
      }
      FileMetadataSource source(fd);
      f.Metadata = extractMetadataFrom(source, f.Path, f.Size);
      ::close(fd);
    }
  };
  const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(threads), jobs.size());
  {
    TaskGroup pool;
    for (std::size_t t = 1; t < wanted; ++t)
      if (!pool.Go([&work] {
            SetCurrentThreadName("library-hash");
            work();
          }))
        break;  // the threads that did start, and this one, do it all
    work();
  }
  jobs.clear();
}

// Drops the files whose jobs failed, keeping the order of the rest.
void dropFailed(std::vector<File>& files, std::vector<char>& failed) {
  std::size_t out = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (failed[i]) continue;
    if (out != i) files[out] = std::move(files[i]);
    ++out;
  }
  files.resize(out);
  failed.assign(out, 0);
}

// True when the cache file holds exactly the entries `files` would be written as.
bool sameAsCache(const std::vector<CacheEntry>& cache, const std::vector<File>& files) {
  if (cache.size() != files.size()) return false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const CacheEntry& e = cache[i];
    const File& f = files[i];
    if (e.path != f.Path || e.size != f.Size ||
        e.modified_unix_ns != f.Modified.time_since_epoch().count() || e.sha1 != f.SHA1 ||
        e.metadata != f.Metadata)
      return false;
  }
  return true;
}

}  // namespace

Result<> Library::Rescan() {
  const std::vector<std::string> folders = Folders();
  const std::size_t max_files = options_.max_files_for_tests;

  const std::optional<std::vector<CacheEntry>> loaded =
      detail::loadCache(cache_path_, options_.logger,
                        options_.clock != nullptr ? options_.clock->Now() : SystemClock().Now());
  const std::vector<CacheEntry> no_entries;
  const std::vector<CacheEntry>& cache = loaded ? *loaded : no_entries;
  std::unordered_map<std::string, const CacheEntry*> cached;
  cached.reserve(cache.size());
  for (const CacheEntry& e : cache) {
    // Cache paths were written clean; cleaning them again would cost more than the rest
    // of a rescan of unchanged files.
    const bool clean = detail::isCleanAbsolutePath(e.path);
    cached[detail::pathKey(clean ? e.path : CleanPath(e.path).string())] = &e;
  }

  int threads = options_.hash_threads;
  if (threads <= 0) threads = AllowedCpuCount();

  std::vector<File> files;
  files.reserve(std::min(cache.size() + 128, max_files));
  std::vector<char> failed;
  std::vector<Job> jobs;
  std::unordered_set<std::string> seen;
  bool capped = false;
  for (const std::string& folder : folders) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    Walker walker(folder);
    for (;;) {
      if (files.size() >= max_files) {
        // Files waiting for their digest count as listed until one fails to hash; then
        // the walk goes on to fill the free places.
        runJobs(files, jobs, failed, threads);
        dropFailed(files, failed);
        if (files.size() >= max_files) {
          capped = true;
          break;
        }
      }
      std::optional<WalkedFile> w = walker.Next();
      if (!w) break;
      std::string key = detail::pathKey(w->path);
      if (!seen.insert(key).second) continue;  // met before under a nested shared folder

      File f;
      f.Path = std::move(w->path);
      f.Root = folder;
      f.Name = std::move(w->name);
      f.Size = w->size;
      f.Modified = w->modified;
      const Job job{files.size(), true, w->dev, w->ino};
      auto hit = IsValidUTF8(f.Path) ? cached.find(key) : cached.end();
      if (hit != cached.end() && hit->second->size == f.Size &&
          hit->second->modified_unix_ns == f.Modified.time_since_epoch().count() &&
          validSHA1(hit->second->sha1)) {
        f.SHA1 = ToUpper(TrimSpace(hit->second->sha1));
        // The cache is a file anyone may have edited: its fields are held to the bounds and
        // the distinct names that query hits and route tables rely on, as read fields are.
        const std::vector<MetadataField>& fields = hit->second->metadata;
        f.Metadata = inNormalForm(fields) ? fields : normalizeFields(fields);
        if (f.Metadata.empty() && supportsMetadataExtraction(f.Path))
          jobs.push_back({job.position, false, job.dev, job.ino});
      } else {
        jobs.push_back(job);
      }
      files.push_back(std::move(f));
      failed.push_back(0);
    }
    if (capped) break;
  }
  runJobs(files, jobs, failed, threads);
  dropFailed(files, failed);

  detail::sortFiles(files);
  for (std::size_t i = 0; i < files.size(); ++i) files[i].Index = static_cast<std::uint32_t>(i + 1);
  auto next = std::make_shared<LibraryState>();
  next->files = std::move(files);
  detail::buildLookups(*next);
  next->folder_stats = detail::summarizeFolders(folders, next->files);
  next->index = detail::buildSearchIndex(next->files);
  {
    WriterMutexLock lock(mu_);
    next->rescanned = options_.clock->Now();
    state_ = next;
  }
  // A rescan that found every file as the cache holds it would write the same document
  // again: skipping that spares encoding and flushing it (most of an unchanged rescan).
  if (loaded && sameAsCache(*loaded, next->files)) return {};
  return detail::saveCache(cache_path_, next->files);
}

}  // namespace marlix::sharing
