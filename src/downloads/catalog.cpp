/*
 * Remembers content seen in search results, keyed by "SHA1:size", in memory and in one file.
 * OpenCatalog loads the file; RememberMany merges jobs and writes the file, while
 * RememberManyTransient merges only and marks the state dirty for a later write. Both merge
 * through rememberManyLocked, whose count of changes decides whether a write is needed.
 * persistLocked replaces the file as a whole and records where each entry's text landed, so the
 * next write can draw on the old file. One reader-writer lock guards the entries, and lookups
 * return copies.
 */
#include "downloads/catalog.h"

#include <algorithm>
#include <mutex>
#include <unordered_set>

#include "base/files.h"
#include "base/mutex.h"
#include "base/text.h"
#include "downloads/detail/catalog_file.h"
#include "downloads/detail/sha1_text.h"
#include "downloads/detail/sources.h"
#include "net/endpoint.h"
#include "net/ip.h"

namespace marlix::downloads {
namespace {

using detail::CatalogEntry;
using detail::CatalogState;

// Rename attempts of one write; after failed attempt n the writer pauses n units.
constexpr int kCatalogRenameTries = 8;

// A field left out here could change without causing a write. Endpoint lists are compared by
// position, so the same endpoints in another order count as a change, while a difference in letter
// case does not.
bool sourcesEquivalent(const Source& a, const Source& b) {
  if (a.Endpoint != b.Endpoint || a.Vendor != b.Vendor || a.Nickname != b.Nickname ||
      a.Index != b.Index || a.ServentID != b.ServentID || a.SpeedKbps != b.SpeedKbps ||
      a.MeshGood != b.MeshGood || a.Endpoints.size() != b.Endpoints.size())
    return false;
  for (std::size_t i = 0; i < a.Endpoints.size(); ++i) {
    if (!EqualFold(a.Endpoints[i], b.Endpoints[i])) return false;
  }
  return true;
}

// Whether merging produced anything a write should carry.
bool jobsEquivalent(const Job& a, const Job& b) {
  if (a.Name != b.Name || a.Size != b.Size || !EqualFold(a.SHA1, b.SHA1) ||
      a.Sources.size() != b.Sources.size())
    return false;
  for (std::size_t i = 0; i < a.Sources.size(); ++i) {
    if (!sourcesEquivalent(a.Sources[i], b.Sources[i])) return false;
  }
  return true;
}

// An entry's recorded file range belongs to the job revision it was written with. When the counter
// wraps to 0 it restarts at 1 and the persisted revision is cleared; otherwise an old persisted 1
// would match the new 1 and pass outdated text off as current.
void raiseRevision(CatalogEntry& e) {
  if (++e.job_revision == 0) {
    e.job_revision = 1;
    e.persist_revision = 0;
  }
}

// The first key of `sha1` (upper case) in key order, if any: every size of one SHA-1
// stands in one run of keys "SHA1:...".
detail::CatalogEntries::const_iterator firstOfSHA1(const detail::CatalogEntries& entries,
                                                   std::string_view sha1) {
  const std::string prefix = std::string(sha1) + ":";
  // lower_bound may land on the next SHA-1's key when this one has none, hence the prefix check.
  auto it = entries.lower_bound(prefix);
  if (it != entries.end() && it->first.starts_with(prefix)) return it;
  return entries.end();
}

// Returns how many entries were added or changed in a way worth writing. Jobs that fail
// normalization are skipped without an error and without stopping the batch.
int rememberManyLocked(CatalogState& s, const std::vector<Job>& jobs) REQUIRES(s.mu) {
  if (jobs.empty()) return 0;
  const Time now = s.clock->Now();
  int changes = 0;
  for (const Job& incoming : jobs) {
    auto job = detail::normalizeJob(incoming, s.max_file_size, /*allow_private=*/false);
    if (!job) continue;
    std::string key = ContentIDOf(*job).String();
    if (auto it = s.entries.find(key); it != s.entries.end()) {
      CatalogEntry& e = it->second;
      // The newest name wins, while size and SHA-1 stay the entry's own and the sources are
      // merged. A known file arriving under another name is therefore a change even with the same
      // sources.
      Job merged{job->Name, e.job.Size, e.job.SHA1,
                 detail::mergeSources(e.job.Sources, job->Sources)};
      // The merged job goes through the same rules as a new one; if it fails them, the entry stays
      // as it was.
      auto normal = detail::normalizeJob(merged, s.max_file_size, /*allow_private=*/false);
      if (!normal) continue;
      // Compared before the move on the next line overwrites the old job.
      const bool same = jobsEquivalent(e.job, *normal);
      e.job = std::move(*normal);
      // Moves forward even when nothing else changed, but is not counted, so a repeated sighting
      // alone causes no write.
      e.last_seen = now;
      // An entry read without either time is first seen now: reading the file back would
      // take its last_seen for it, so memory and the file it writes must say the same.
      if (IsZero(e.first_seen)) e.first_seen = now;
      if (!same) {
        ++changes;
        raiseRevision(e);
        s.writer.Forget(key);
      }
      continue;
    }
    // The first known size of a SHA-1 wins: with "X:100" stored, an incoming "X:200" is ignored.
    if (firstOfSHA1(s.entries, job->SHA1) != s.entries.end()) continue;
    // Has to come before the emplace, which moves `key` away.
    s.writer.Forget(key);
    s.entries.emplace(std::move(key), CatalogEntry{std::move(*job), now, now});
    ++changes;
  }
  return changes;
}

// Writes all entries to a temporary file and puts it in place of the catalog. Entries take over
// their new offsets only after that has worked; until then the old file is the one on disk and
// their old offsets describe it.
Result<> persistLocked(CatalogState& s) REQUIRES(s.mu) {
  const std::filesystem::path dir =
      s.path.has_parent_path() ? s.path.parent_path() : std::filesystem::path(".");
  if (auto r = EnsureDir(dir); !r) return Fail("create content catalog directory", r.error());

  // Opened on the old file before it is replaced. If that gives nothing, the writer gets null and
  // works without a source for reuse.
  auto reuse = detail::CatalogReuseSource::Open(s.path, s.stamp, s.reuse_window);
  AtomicWriteOptions options;
  options.temp_prefix = ".content-catalog-";
  options.rename_tries = kCatalogRenameTries;
  options.retry_pause = s.options.retry_pause;
  options.rename = s.options.rename;
  options.step_names.create = "create temporary content catalog";
  options.step_names.sync = "sync temporary content catalog";
  options.step_names.close = "close temporary content catalog";
  options.step_names.replace = "replace content catalog";
  std::int64_t written = 0;
  auto replaced = WriteFileAtomicStream(
      s.path,
      [&](Writer& out) REQUIRES(s.mu) -> Result<> {
        // The byte count is kept to compare with the size of the published file below.
        auto n = s.writer.Write(out, s.entries, reuse ? &*reuse : nullptr, s.ranges);
        if (!n) return Fail(n.error());
        written = *n;
        return {};
      },
      options);
  reuse.reset();
  if (!replaced) {
    s.ranges.clear();
    return Fail(replaced.error());
  }
  // A failure here is reported although the new file is already in place. RememberMany then sets
  // the dirty flag, so the next call writes again.
  auto stamp = detail::statCatalogFile(s.path);
  if (!stamp) {
    s.ranges.clear();
    return Fail("stat published content catalog", stamp.error());
  }
  // The lock is held since the document was written, so every entry still has the
  // revision its range was recorded with.
  for (const detail::CatalogPersistRange& r : s.ranges) {
    if (r.entry->job_revision != r.revision) continue;
    r.entry->persist_revision = r.revision;
    r.entry->persist_offset = r.offset;
    r.entry->persist_length = r.length;
  }
  // Only a file this write made is trusted as the next reuse source.
  s.stamp = stamp->size == written ? *stamp : detail::CatalogFileStamp{};
  s.ranges.clear();
  s.writer.DropCache();
  return {};
}

// The address part of a requester text ("ip:port", "[ipv6]:port" or a bare address).
std::optional<net::IpAddr> requesterAddress(std::string_view requester) {
  // Tries "host:port" first; a text without a port falls through, and its brackets, if any, are
  // stripped before parsing. A host name gives no address.
  if (auto split = net::SplitHostPort(requester)) return net::IpAddr::Parse(split->host);
  if (requester.size() >= 2 && requester.front() == '[' && requester.back() == ']')
    requester = requester.substr(1, requester.size() - 2);
  return net::IpAddr::Parse(requester);
}

}  // namespace

Catalog::Catalog(std::unique_ptr<detail::CatalogState> state) : state_(std::move(state)) {}
Catalog::~Catalog() = default;

int Catalog::Len() const {
  ReaderMutexLock lock(state_->mu);
  return static_cast<int>(state_->entries.size());
}

Result<std::vector<Job>> Catalog::FindBySHA1(std::string_view sha1) const {
  auto normal = NormalizeSHA1(sha1);
  if (!normal) return Fail(normal.error());
  std::vector<Job> out;
  {
    ReaderMutexLock lock(state_->mu);
    // Walks the run of keys that share the hash. Merging adds no second size, but a loaded file
    // can hold several, so more than one job may come back.
    for (auto it = firstOfSHA1(state_->entries, *normal);
         it != state_->entries.end() && it->first.starts_with(*normal + ":"); ++it) {
      out.push_back(it->second.job);
    }
  }
  // Sorted after the lock is released, as these are copies: smaller sizes first, then names
  // regardless of case.
  std::sort(out.begin(), out.end(), [](const Job& a, const Job& b) {
    if (a.Size != b.Size) return a.Size < b.Size;
    return ToLower(a.Name) < ToLower(b.Name);
  });
  return out;
}

std::optional<Job> Catalog::Lookup(const ContentID& id) const {
  // An invalid ID is treated like an unknown one; the caller cannot tell the two apart.
  if (!id.Validate()) return std::nullopt;
  const std::string key = id.String();
  ReaderMutexLock lock(state_->mu);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return std::nullopt;
  return it->second.job;
}

Result<int> Catalog::RememberMany(const std::vector<Job>& jobs) {
  // Held through the disk write, so lookups wait for it, and no entry can change between being
  // written and having its offset recorded.
  WriterMutexLock lock(state_->mu);
  const int changes = rememberManyLocked(*state_, jobs);
  // A dirty state is written even when this call changes nothing. After a transient merge of three
  // new jobs, a call with an empty list writes them and returns 0, since the count covers this
  // call's changes only.
  if (changes == 0 && !state_->dirty) return 0;
  if (auto r = persistLocked(*state_); !r) {
    // The merged changes are only in memory now: the next call must write them.
    state_->dirty = true;
    return Fail(r.error());
  }
  state_->dirty = false;
  return changes;
}

int Catalog::RememberManyTransient(const std::vector<Job>& jobs) {
  if (jobs.empty()) return 0;
  WriterMutexLock lock(state_->mu);
  const int changes = rememberManyLocked(*state_, jobs);
  // Only ever sets the flag: a call without changes must not clear what an earlier one left
  // unwritten.
  if (changes > 0) state_->dirty = true;
  return changes;
}

// Lists sources marked good that a requester can be told about, in stored order, leaving out the
// requester itself. An invalid or unknown ID, or a limit below 1, gives an empty list.
std::vector<std::string> Catalog::MeshEndpoints(const ContentID& id, std::string_view requester,
                                                int limit) const {
  std::vector<std::string> out;
  if (!id.Validate() || limit <= 0) return out;
  requester = TrimSpace(requester);
  const std::string requester_key = AsciiToLower(requester);
  const std::optional<net::IpAddr> requester_ip = requesterAddress(requester);
  limit = std::min(limit, kMaxMeshEndpoints);

  const std::string key = id.String();
  ReaderMutexLock lock(state_->mu);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return out;
  std::unordered_set<std::string> taken;
  for (const Source& s : it->second.job.Sources) {
    if (!s.MeshGood) continue;
    const std::string_view endpoint = TrimSpace(s.Endpoint);
    if (endpoint.empty()) continue;
    std::string lower = AsciiToLower(endpoint);
    if (lower == requester_key) continue;
    // Also leaves out other ports on the requester's address, which the text comparison above
    // would let through.
    if (requester_ip) {
      if (auto ip = requesterAddress(endpoint); ip && *ip == *requester_ip) continue;
    }
    // Endpoints differing only in letter case count once; the first spelling is the one returned.
    if (!taken.insert(std::move(lower)).second) continue;
    out.emplace_back(endpoint);
    if (static_cast<int>(out.size()) >= limit) break;
  }
  return out;
}

Result<std::unique_ptr<Catalog>> OpenCatalog(std::string_view path, std::int64_t max_file_size,
                                             CatalogOptions options) {
  path = TrimSpace(path);
  if (path.empty()) return Fail("content catalog path is empty");
  if (max_file_size < 1 || max_file_size > kMaxCatalogFileSize)
    return Fail("content catalog maximum file size is outside the supported range");
  auto state = std::make_unique<CatalogState>();
  state->path = std::filesystem::path(path);
  state->max_file_size = max_file_size;
  // Falls back to the system clock. The pointer is read before `options` is moved into the state.
  state->clock = options.clock != nullptr ? options.clock : &SystemClock();
  state->options = std::move(options);

  auto text = ReadFileText(state->path, kMaxCatalogBytes);
  // A missing file means an empty start, and an oversized one is set aside below. Other read
  // errors fail the open; starting empty after them would let the next write replace a catalog
  // that may be intact.
  if (!text && !text.error().Is(ErrorCode::kNotExist) && !text.error().Is(ErrFileTooLarge()))
    return Fail("read content catalog", text.error());
  auto setAside = [&](const Error& cause) {
    (void)SetAsideUnreadableFile(state->options.logger, state->path, cause,
                                 {.what = "content catalog",
                                  .outcome = "starting empty",
                                  .lost = "every remembered search result and its sources"},
                                 state->clock->Now());
  };
  if (text) {
    auto decoded = detail::decodeCatalogFile(*text);
    if (!decoded) {
      setAside(decoded.error());
    } else {
      // No other thread sees the catalog yet; the lock only satisfies the analysis.
      WriterMutexLock lock(state->mu);
      for (detail::CatalogFileEntry& f : *decoded) {
        // Loaded jobs pass the same rules as new ones, with the size limit of this run; those
        // refused are left out.
        auto job = detail::normalizeJob(f.job, max_file_size, /*allow_private=*/false);
        if (!job) continue;
        // Each missing time is filled from the other. With both missing they stay zero until the
        // job is next seen.
        if (IsZero(f.first_seen)) f.first_seen = f.last_seen;
        if (IsZero(f.last_seen)) f.last_seen = f.first_seen;
        std::string key = ContentIDOf(*job).String();
        // If two records in the file have the same key, the later one replaces the earlier.
        state->entries.insert_or_assign(std::move(key),
                                        CatalogEntry{std::move(*job), f.first_seen, f.last_seen});
      }
    }
  } else if (text.error().Is(ErrFileTooLarge())) {
    setAside(text.error());
  }
  return std::make_unique<Catalog>(std::move(state));
}

}  // namespace marlix::downloads
