// The shared library's hash cache, shared-library-cache.json, as a scan reads it. The
// input is the cache file with "$ROOT" standing for the shared folder, which holds three
// files of fixed content and modification time, so the fuzzer can reach entries that
// match them.
//
// Whatever the file holds, the scan lists exactly the files on disk at their real sizes;
// a file's SHA-1 is its real one unless a cache entry of its path, size and modification
// time names another valid SHA-1 (which is what the cache is for); every SHA-1 is 32
// upper-case Base32 characters and the metadata is in normal form, within the limits the
// query hits and the route table assume. The cache the scan writes loads as the list it
// holds, and a second scan lists the same files without writing anything else. What the
// reader loads, written by the writer, loads as itself, in the same bytes each time.
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/project_root.h"
#include "base/text.h"
#include "fuzz_support.h"
#include "sharing/detail/library_state.h"
#include "sharing/library.h"
#include "sharing/metadata.h"

using namespace marlix;
using namespace marlix::sharing;
using namespace marlix::sharing::detail;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRootMark = "$ROOT";

struct SharedFile {
  std::string name;  // under the shared folder
  std::string content;
  std::int64_t modified_ns;
};

// An ID3v1-tagged MP3 name (its metadata comes from the file), a text file and one in a
// subfolder.
const std::vector<SharedFile>& sharedFiles() {
  static const std::vector<SharedFile> files = [] {
    std::string tag(128, '\0');
    tag.replace(0, 3, "TAG");
    tag.replace(3, 4, "Song");
    tag.replace(33, 6, "Singer");
    return std::vector<SharedFile>{{"a.txt", "alpha\n", 1700000000000000001},
                                   {"b.mp3", std::string(200, 'x') + tag, 1700000000500000000},
                                   {"sub/c.bin", std::string(5000, 'c'), 1600000000000000000}};
  }();
  return files;
}

void makeSharedFolder(fuzz::ScratchDir& dir, const fs::path& shared) {
  fs::create_directories(shared / "sub");
  for (const SharedFile& f : sharedFiles()) {
    const fs::path p = dir.Write("shared/" + f.name, AsBytes(f.content));
    const timespec times[2] = {{f.modified_ns / 1000000000, f.modified_ns % 1000000000},
                               {f.modified_ns / 1000000000, f.modified_ns % 1000000000}};
    MARLIX_FUZZ_CHECK(::utimensat(AT_FDCWD, p.c_str(), times, 0) == 0);
  }
}

std::string withRoot(std::string_view text, const std::string& shared) {
  std::string out;
  for (std::size_t pos = 0;;) {
    const std::size_t mark = text.find(kRootMark, pos);
    out.append(text.substr(pos, mark - pos));
    if (mark == std::string_view::npos) return out;
    out.append(shared);
    pos = mark + kRootMark.size();
  }
}

std::vector<File> asFiles(const std::vector<CacheEntry>& entries) {
  std::vector<File> files;
  for (const CacheEntry& e : entries) {
    File f;
    f.Path = e.path;
    f.Size = e.size;
    f.Modified = Time(Duration(e.modified_unix_ns));
    f.SHA1 = e.sha1;
    f.Metadata = e.metadata;
    files.push_back(std::move(f));
  }
  return files;
}

bool sameEntries(const std::vector<CacheEntry>& a, const std::vector<CacheEntry>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.path == y.path && x.size == y.size && x.modified_unix_ns == y.modified_unix_ns &&
           x.sha1 == y.sha1 && x.metadata == y.metadata;
  });
}

// The reader's entries written by the writer load as themselves, in the same bytes again.
void checkRoundTrip(const std::vector<CacheEntry>& entries, fuzz::ScratchDir& dir) {
  const fs::path path = dir.Write("round-trip.json", {});
  MARLIX_FUZZ_CHECK(saveCache(path, asFiles(entries)).has_value());
  const std::string written = fuzz::ScratchDir::ReadBack(path);
  auto again = loadCache(path, Logger(), Time{});
  MARLIX_FUZZ_CHECK(again.has_value() && sameEntries(*again, entries));
  MARLIX_FUZZ_CHECK(saveCache(path, asFiles(*again)).has_value());
  MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(path) == written);
}

// The SHA-1 and metadata a listed file may carry: its own, or a matching cache entry's.
bool fromMatchingEntry(const File& f, const std::vector<CacheEntry>& entries) {
  const std::string key = pathKey(f.Path);
  for (const CacheEntry& e : entries) {
    if (pathKey(CleanPath(e.path).string()) == key && e.size == f.Size &&
        e.modified_unix_ns == f.Modified.time_since_epoch().count() && validSHA1(e.sha1) &&
        ToUpper(TrimSpace(e.sha1)) == f.SHA1)
      return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::ScratchDir dir;
  static const FakeClock clock;
  const fs::path& root = dir.Fresh();
  const fs::path shared = root / "shared";
  makeSharedFolder(dir, shared);
  static const std::map<std::string, std::string> real_sha1 = [&] {
    std::map<std::string, std::string> out;
    for (const SharedFile& f : sharedFiles()) {
      auto sha1 = hashFileSHA1(shared / f.name);
      MARLIX_FUZZ_CHECK(sha1.has_value());
      out[(shared / f.name).string()] = *sha1;
    }
    return out;
  }();

  const std::string text = withRoot(AsText({data, size}), shared.string());
  // The reader on a copy: the scan sets a damaged cache aside.
  const auto entries = loadCache(dir.Write("copy.json", AsBytes(text)), Logger(), clock.Now());
  if (entries) checkRoundTrip(*entries, dir);
  const std::vector<CacheEntry> none;
  const std::vector<CacheEntry>& cached = entries ? *entries : none;

  const fs::path cache = dir.Write("shared-library-cache.json", AsBytes(text));
  auto library = Library::NewLibrary(cache, std::vector<std::string>{shared.string()},
                                     {.hash_threads = 1, .clock = &clock});
  MARLIX_FUZZ_CHECK(library.has_value());
  MARLIX_FUZZ_CHECK((*library)->Rescan().has_value());
  const LibrarySnapshot listed = (*library)->Snapshot();

  MARLIX_FUZZ_CHECK(listed.files.size() == sharedFiles().size());
  for (const File& f : listed.files) {
    const auto real = real_sha1.find(f.Path);
    MARLIX_FUZZ_CHECK(real != real_sha1.end());
    MARLIX_FUZZ_CHECK(f.Size == static_cast<std::int64_t>(fs::file_size(f.Path)));
    MARLIX_FUZZ_CHECK(validSHA1(f.SHA1) && f.SHA1 == ToUpper(f.SHA1));
    const bool own = f.SHA1 == real->second && f.Metadata == extractMetadata(f.Path, f.Size);
    MARLIX_FUZZ_CHECK(own || fromMatchingEntry(f, cached));
    MARLIX_FUZZ_CHECK(f.Metadata.size() <= kMaxMetadataFields);
    MARLIX_FUZZ_CHECK(normalizeFields(f.Metadata) == f.Metadata);
    const auto found = (*library)->LookupSHA1(f.SHA1);
    MARLIX_FUZZ_CHECK(found.has_value() && found->SHA1 == f.SHA1);
    MARLIX_FUZZ_CHECK((*library)->HasCurrentCopy(f.SHA1, f.Size));
  }

  // The cache written holds the list; a second scan finds it as written and keeps it.
  const std::string written = fuzz::ScratchDir::ReadBack(cache);
  auto reloaded = loadCache(cache, Logger(), clock.Now());
  MARLIX_FUZZ_CHECK(reloaded.has_value() && reloaded->size() == listed.files.size());
  for (std::size_t i = 0; i < listed.files.size(); ++i) {
    const File& f = listed.files[i];
    const CacheEntry& e = (*reloaded)[i];
    MARLIX_FUZZ_CHECK(e.path == f.Path && e.size == f.Size && e.sha1 == f.SHA1 &&
                      e.modified_unix_ns == f.Modified.time_since_epoch().count() &&
                      e.metadata == f.Metadata);
  }
  MARLIX_FUZZ_CHECK((*library)->Rescan().has_value());
  MARLIX_FUZZ_CHECK((*library)->Snapshot().files == listed.files);
  MARLIX_FUZZ_CHECK(fuzz::ScratchDir::ReadBack(cache) == written);
  return 0;
}
