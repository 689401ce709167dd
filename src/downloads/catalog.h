// The content catalog: the durable memory of every downloadable content the node has seen
// in search results, in the sources its downloads learned and in the alternate locations
// peers announced. Per content identity it keeps one job with its sources and the times
// the content was first and last seen; it only grows.
//
// It lives in "content-catalog.json", written compactly by hand and incrementally: the
// JSON of a job that did not change since the last write is copied from the file on disk
// instead of being encoded again, as long as the file is the one the last write left
// (same size, modification time and inode).
//
// Everything stored passed the job normaliser with public addresses only, so what peers
// announce never brings a private, local or malformed address (nor more than
// kMaxJobSources sources, nor a name over kMaxJobNameBytes) into the file.
//
// Thread-safety: every operation is safe from any thread. One reader-writer lock guards
// the catalog; RememberMany holds it for writing through its whole file write (readers
// wait meanwhile). No other lock is taken and no callback is called.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/log.h"
#include "downloads/content_id.h"
#include "downloads/job.h"

namespace marlix::downloads {

namespace detail {
struct CatalogState;
}

inline constexpr std::string_view kCatalogFileName = "content-catalog.json";
// Largest job size a catalog may be opened with.
inline constexpr std::int64_t kMaxCatalogFileSize = std::int64_t{64} << 30;
// Most alternate locations MeshEndpoints hands out at once.
inline constexpr int kMaxMeshEndpoints = 10;
// A catalog file above this is not read (it is moved aside like an undecodable one): at
// some thousand bytes an entry it is millions of contents, far past what searches bring.
inline constexpr std::size_t kMaxCatalogBytes = std::size_t{1} << 30;

struct CatalogOptions {
  // Source of the first- and last-seen times and of the ".corrupt-" suffix; the system
  // clock when unset. Must outlive the catalog.
  const Clock* clock = nullptr;
  // Pause unit between the attempts to replace the file (attempt n waits n units).
  Duration retry_pause = std::chrono::milliseconds(10);
  // Stands in for rename(2) when set; lets tests make the replace fail.
  std::function<Result<>(const std::filesystem::path&, const std::filesystem::path&)> rename;
  // Where an unreadable file set aside at opening is reported.
  Logger logger{};
};

class Catalog {
 public:
  explicit Catalog(std::unique_ptr<detail::CatalogState> state);
  ~Catalog();
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  // Number of entries.
  int Len() const;

  // Every job whose SHA-1 is the given one (any form NormalizeSHA1 takes, whose error is
  // returned), ordered by size, then by lower-cased name.
  Result<std::vector<Job>> FindBySHA1(std::string_view sha1) const;

  // The job of that identity (SHA-1 in any letter case); nothing for an invalid identity.
  std::optional<Job> Lookup(const ContentID& id) const;

  // Merges the jobs (see RememberManyTransient) and writes the file when anything changed
  // or earlier changes are pending. Returns the number of changes, or the write's error;
  // after a failed write the changes stay in memory and are written by the next call.
  Result<int> RememberMany(const std::vector<Job>& jobs);

  // Merges the jobs in memory only, for bursts (search progress) that should cost no
  // write; the next RememberMany carries the changes to the file. A job the normaliser
  // refuses is skipped; a known identity takes the new name and the merged sources; a new
  // identity whose SHA-1 is already stored with another size is skipped, so the first
  // size recorded for a SHA-1 stays the only one. Returns the number of changes (a job
  // seen again unchanged only moves its last-seen time and counts none).
  int RememberManyTransient(const std::vector<Job>& jobs);

  // Alternate locations of that identity to offer `requester` (its address, with or
  // without a port): the primary endpoints of the sources that have delivered data, in
  // stored order, each once (ignoring letter case), at most min(limit, kMaxMeshEndpoints).
  // An endpoint at the requester's own address (any port, any spelling of the address) is
  // never offered: a peer asking for the file gains nothing from being pointed at itself.
  std::vector<std::string> MeshEndpoints(const ContentID& id, std::string_view requester,
                                         int limit) const;

 private:
  std::unique_ptr<detail::CatalogState> state_;
};

// Opens the catalog at `path` (trimmed). A missing file gives an empty catalog (no file is
// created until the first change); an undecodable file, one of another version or one over
// kMaxCatalogBytes is moved to "<path>.corrupt-<Unix ns>" (a WARN record names the copy) and
// the catalog starts empty.
// Entries whose job the normaliser refuses are dropped. `max_file_size` (1 .. 64 GiB) is the
// largest job size accepted.
Result<std::unique_ptr<Catalog>> OpenCatalog(std::string_view path, std::int64_t max_file_size,
                                             CatalogOptions options = {});

}  // namespace marlix::downloads
