/*
 * Writes the content catalog as one JSON document and reads it back. While writing, it notes the
 * byte range of each job, so a later write can copy the bytes of an unchanged job out of the
 * earlier file instead of encoding it again. CatalogReuseSource opens that earlier file only if it
 * still matches its recorded stamp, and CatalogWriter falls back to a cache of encoded jobs or a
 * fresh encoding. The ranges are valid only for the file they were written to, so ranges and stamp
 * must be kept together. Decoding takes in entries one at a time during the parse.
 */
#include "downloads/detail/catalog_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/json_fields.h"
#include "base/json_writer.h"
#include "base/timefmt.h"

namespace marlix::downloads::detail {
namespace {

using nlohmann::json;

// These pieces are joined by hand around the job bytes, so they must add up to valid JSON that
// decodeCatalogFile accepts. Changing the length of one moves the job offsets, which is harmless
// because Write computes them from what it has really put out.
constexpr std::string_view kHeader = R"({"version":1,"entries":[)";
constexpr std::string_view kJobPrefix = R"({"job":)";
constexpr std::string_view kFirstSeenPrefix = R"(,"first_seen":")";
constexpr std::string_view kLastSeenPrefix = R"(","last_seen":")";
constexpr std::string_view kEntrySuffix = R"("})";
constexpr std::string_view kFooter = "]}\n";

const Error& errInvalidRange() {
  static const Error e("invalid persisted catalog job range");
  return e;
}

// Seconds and nanoseconds are merged into one number: 2 s and 5 ns give 2000000005.
std::int64_t modNanos(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// A null element gives a default entry and a missing "job" leaves the default job, while an
// element of another type is an error.
Result<CatalogFileEntry> entryFromJson(const json& value) {
  CatalogFileEntry entry;
  if (value.is_null()) return entry;
  if (!value.is_object()) return Fail(JsonWantError("entry", "an object"));
  if (auto it = value.find("job"); it != value.end()) {
    auto job = JobFromJson(*it);
    if (!job) return Fail(job.error());
    entry.job = std::move(*job);
  }
  if (auto r = ReadJsonTime(value, "first_seen", entry.first_seen); !r) return Fail(r.error());
  if (auto r = ReadJsonTime(value, "last_seen", entry.last_seen); !r) return Fail(r.error());
  return entry;
}

}  // namespace

Result<CatalogFileStamp> statCatalogFile(const std::filesystem::path& path) {
  struct stat st {};
  // lstat describes a symbolic link itself and not its target, in line with Open, which refuses to
  // follow one.
  if (::lstat(path.c_str(), &st) != 0)
    return Fail(Error::FromErrno(fmt::format("stat {}", path.string()), errno));
  return CatalogFileStamp{static_cast<std::int64_t>(st.st_size), modNanos(st),
                          static_cast<std::uint64_t>(st.st_dev),
                          static_cast<std::uint64_t>(st.st_ino)};
}

// ---- reuse source ------------------------------------------------------------------------

CatalogReuseSource::CatalogReuseSource(int fd, std::int64_t size, std::vector<char>& window)
    : fd_(fd), size_(size), window_(&window) {}

CatalogReuseSource::CatalogReuseSource(CatalogReuseSource&& other) noexcept
    : fd_(other.fd_),
      size_(other.size_),
      window_(other.window_),
      window_start_(other.window_start_),
      window_len_(other.window_len_) {
  // The moved-from object gives up the descriptor, otherwise both destructors would close it. The
  // window is only borrowed and needs no such step.
  other.fd_ = -1;
}

CatalogReuseSource::~CatalogReuseSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<CatalogReuseSource> CatalogReuseSource::Open(const std::filesystem::path& path,
                                                           const CatalogFileStamp& expected,
                                                           std::vector<char>& window) {
  // A stamp without a size or time cannot identify a file, so it counts as nothing to reuse.
  if (expected.size <= 0 || expected.mod_nano == 0) return std::nullopt;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  // The check runs on the open descriptor and not on the path, so it covers the very file that
  // will be read even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      CatalogFileStamp{static_cast<std::int64_t>(st.st_size), modNanos(st),
                       static_cast<std::uint64_t>(st.st_dev),
                       static_cast<std::uint64_t>(st.st_ino)} != expected) {
    ::close(fd);
    return std::nullopt;
  }
  // The buffer belongs to the caller, must outlive the source and must serve one source at a time,
  // since each source keeps its own record of what the buffer holds.
  if (window.size() < kCatalogReuseWindow) window.resize(kCatalogReuseWindow);
  return CatalogReuseSource(fd, expected.size, window);
}

// Appends the range to out, reading through the window so that neighbouring small ranges share one
// read. On failure out may already hold part of the range.
Result<> CatalogReuseSource::CopyRange(std::string& out, std::int64_t offset, std::int64_t length) {
  if (fd_ < 0 || offset < 0 || length <= 0 || window_->empty()) return Fail(errInvalidRange());
  while (length > 0) {
    if (offset >= window_start_ &&
        offset < window_start_ + static_cast<std::int64_t>(window_len_)) {
      const auto at = static_cast<std::size_t>(offset - window_start_);
      // Takes what the window still has. With a window at 100 holding 50 bytes, a request for 30
      // bytes at 140 gets 10 here, then the loop reads again at 150 for the other 20.
      const std::size_t n = std::min(window_len_ - at, static_cast<std::size_t>(length));
      out.append(window_->data() + at, n);
      offset += static_cast<std::int64_t>(n);
      length -= static_cast<std::int64_t>(n);
      continue;
    }
    ssize_t n;
    do {
      n = ::pread(fd_, window_->data(), window_->size(), offset);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Error::FromErrno(errno));
    // The file ended before the range did, so going on would loop forever without progress.
    if (n == 0) return Fail(ErrUnexpectedEnd());
    window_start_ = offset;
    window_len_ = static_cast<std::size_t>(n);
  }
  return {};
}

// ---- writer ------------------------------------------------------------------------------

void CatalogWriter::Forget(std::string_view key) {
  // Cached bytes are found by key alone, with no revision check, so a key must be forgotten when
  // its job changes or the old encoding would be written again.
  auto it = cache_.find(key);
  if (it == cache_.end()) return;
  cache_bytes_ -= it->second.size();
  cache_.erase(it);
}

void CatalogWriter::DropCache() {
  cache_.clear();
  cache_bytes_ = 0;
}

Result<> CatalogWriter::flush(Writer& out, std::string_view step) {
  if (buf_.empty()) return {};
  if (auto r = out.Write(AsBytes(buf_)); !r) return Fail(std::string(step), r.error());
  // Counted only after a successful write, because job offsets are computed from this total.
  written_ += static_cast<std::int64_t>(buf_.size());
  buf_.clear();
  return {};
}

Result<> CatalogWriter::flushIfFull(Writer& out, std::string_view step) {
  if (buf_.size() < kCatalogWriteBuffer) return {};
  return flush(out, step);
}

// The returned view points into the cache or into scratch_, so it must be used before that entry
// is dropped or the next call refills scratch_.
Result<std::string_view> CatalogWriter::encodedJob(const std::string& key, const Job& job) {
  if (auto it = cache_.find(key); it != cache_.end()) return std::string_view(it->second);
  JsonWriter w;
  WriteJob(w, job);
  if (w.error()) return Fail("encode content catalog job", *w.error());
  std::string bytes = w.Take();
  // Nothing is evicted to make room: once the budget is used up, further jobs are encoded on each
  // call that needs them.
  if (bytes.size() <= kCatalogJobCacheBytes &&
      cache_bytes_ + bytes.size() <= kCatalogJobCacheBytes) {
    cache_bytes_ += bytes.size();
    auto [it, _] = cache_.insert_or_assign(key, std::move(bytes));
    return std::string_view(it->second);
  }
  scratch_ = std::move(bytes);
  return std::string_view(scratch_);
}

// Returns the number of bytes written and fills ranges with one record per entry. Offsets count
// from the first byte of this call, so out must start at the beginning of its file. On an error
// both out and ranges are incomplete. Each range points at its entry, which must stay alive while
// the range is used.
Result<std::int64_t> CatalogWriter::Write(Writer& out, CatalogEntries& entries,
                                          CatalogReuseSource* reuse,
                                          std::vector<CatalogPersistRange>& ranges) {
  buf_.clear();
  if (buf_.capacity() < kCatalogWriteBuffer * 2) buf_.reserve(kCatalogWriteBuffer * 2);
  written_ = 0;
  ranges.clear();
  ranges.reserve(entries.size());
  const std::int64_t reuse_size = reuse != nullptr ? reuse->size() : 0;

  buf_.append(kHeader);
  if (auto r = flushIfFull(out, "encode content catalog header"); !r) return Fail(r.error());
  bool first = true;
  for (auto& [key, e] : entries) {
    if (!first) buf_.push_back(',');
    first = false;
    buf_.append(kJobPrefix);
    if (auto r = flushIfFull(out, "encode content catalog job prefix"); !r) return Fail(r.error());

    // Bytes already flushed plus bytes still buffered give the position in the file. For the first
    // entry that is 24 for the header and 7 for the job prefix, so its job starts at 31.
    const std::int64_t offset = written_ + static_cast<std::int64_t>(buf_.size());
    std::int64_t length = 0;
    // Old bytes are copied only if the job has not changed since they were written and the range
    // lies inside the old file. An offset of 31 with length 100 needs 131 bytes, so a file of 130
    // leads to a fresh encoding. Without a source reuse_size is 0, which also keeps the null
    // pointer from being used.
    if (reuse_size > 0 && e.persist_length >= 1 && e.persist_revision == e.job_revision &&
        e.persist_offset >= 0 && e.persist_offset + e.persist_length <= reuse_size) {
      if (auto r = reuse->CopyRange(buf_, e.persist_offset, e.persist_length); !r)
        return Fail("reuse persisted content catalog job", r.error());
      length = e.persist_length;
    } else {
      auto bytes = encodedJob(key, e.job);
      if (!bytes) return Fail(bytes.error());
      buf_.append(*bytes);
      length = static_cast<std::int64_t>(bytes->size());
    }
    if (auto r = flushIfFull(out, "write content catalog job"); !r) return Fail(r.error());
    // The new place goes into ranges and not into the entry, whose own persist fields still
    // describe the old file.
    ranges.push_back({&e, offset, length, e.job_revision});

    // The newline and both times lie outside the recorded range, so a changed last_seen does not
    // stop the job bytes from being reused.
    buf_.push_back('\n');
    buf_.append(kFirstSeenPrefix);
    AppendRFC3339(buf_, e.first_seen);
    buf_.append(kLastSeenPrefix);
    AppendRFC3339(buf_, e.last_seen);
    buf_.append(kEntrySuffix);
    if (auto r = flushIfFull(out, "encode content catalog entry suffix"); !r)
      return Fail(r.error());
  }
  buf_.append(kFooter);
  if (auto r = flush(out, "flush content catalog"); !r) return Fail(r.error());
  // Keep the buffer's capacity, but not a whole large job's worth of it.
  if (buf_.capacity() > kCatalogWriteBuffer * 4) buf_.shrink_to_fit();
  scratch_.clear();
  // Clearing alone would keep the capacity, and one very large job would hold its memory until the
  // next write.
  scratch_.shrink_to_fit();
  return written_;
}

// ---- reader ------------------------------------------------------------------------------

Result<std::vector<CatalogFileEntry>> decodeCatalogFile(std::string_view text) {
  // Each element of "entries" is converted as soon as it is parsed and then dropped from
  // the document, so reading a large catalog never holds more than one entry's tree.
  std::vector<CatalogFileEntry> entries;
  // Only the first bad entry is kept, and parsing goes on, so a syntax error further down is still
  // found and takes precedence.
  std::optional<Error> failure;
  std::string key;  // the current key of the top-level object
  bool in_entries = false;
  auto callback = [&](int depth, json::parse_event_t event, json& parsed) -> bool {
    using E = json::parse_event_t;
    if (depth == 1 && event == E::key) {
      key = parsed.get<std::string>();
      // A repeated key replaces what came before it.
      if (key == "entries") entries.clear();
      return true;
    }
    if (depth == 1 && event == E::array_start) {
      // Depth 2 also occurs inside other top-level values, so this flag marks the elements that
      // really belong to "entries".
      in_entries = key == "entries";
      return true;
    }
    if (depth == 1 && (event == E::array_end || event == E::object_end || event == E::value)) {
      // "entries" is kept, though emptied of its elements, so that its type can be checked after
      // the parse.
      if (event == E::array_end) in_entries = false;
      // Values of unknown keys are not needed.
      return key == "version" || key == "entries";
    }
    if (depth == 2 && in_entries &&
        (event == E::object_end || event == E::array_end || event == E::value)) {
      if (!failure) {
        auto entry = entryFromJson(parsed);
        if (entry) {
          entries.push_back(std::move(*entry));
        } else {
          failure = entry.error();
        }
      }
      return false;
    }
    return true;
  };
  json doc = json::parse(text, callback, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return Fail("decode content catalog: not a JSON document");
  if (failure) return Fail("decode content catalog", *failure);
  if (!doc.is_object()) return Fail("decode content catalog: not an object");
  int version = 0;
  if (auto r = ReadJsonInt(doc, "version", version); !r) return Fail(r.error());
  // A missing or null "entries" passes and gives an empty catalog.
  if (auto it = doc.find("entries"); it != doc.end() && !it->is_null() && !it->is_array())
    return Fail(JsonWantError("entries", "an array"));
  // The version is judged only after the whole parse, because it may stand after the entries in
  // the text.
  if (version != 1)
    return Fail(fmt::format("content catalog version {} is not supported", version));
  return entries;
}

}  // namespace marlix::downloads::detail
