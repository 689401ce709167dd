// The host store's file: opening (with the repair of what a crash or a damaged disk left
// behind) and the writer that carries changes to peers.json behind them.
#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/files.h"
#include "base/mutex.h"
#include "base/text.h"
#include "base/thread_name.h"
#include "peers/host_store.h"

namespace marlix::peers {
namespace fs = std::filesystem;

namespace {

Result<> writeStoreFile(const fs::path& path, ByteView data) {
  if (const fs::path dir = path.parent_path(); !dir.empty()) {
    if (auto r = EnsureDir(dir); !r) return Fail("create peer store directory", r.error());
  }
  // The old file is replaced by a rename over it, never removed first: a crash at any
  // point leaves the old or the new store on disk, not none.
  if (auto r = WriteFileAtomic(path, data); !r) return Fail("write peer store", r.error());
  return {};
}

}  // namespace

Store::Store(fs::path path, StoreOptions options)
    : path_(std::move(path)),
      clock_(options.clock ? options.clock : &SystemClock()),
      is_address_banned_(std::move(options.is_address_banned)),
      logger_(std::move(options.logger)),
      flush_interval_(options.flush_interval > Duration::zero() ? options.flush_interval
                                                                : Duration(kStoreFlushInterval)),
      write_file_(std::move(options.write_file)) {}

Store::~Store() {
  // Only an opened store writes: one whose opening failed leaves the file as it found it.
  if (!writer_.joinable()) return;
  {
    MutexLock lock(mu_);
    stop_writer_ = true;
  }
  writer_cv_.notify_all();
  writer_.join();
  // A failure is logged by the write itself.
  (void)writePending();
}

Result<std::unique_ptr<Store>> OpenStore(const fs::path& path, std::span<const std::string> seeds,
                                         StoreOptions options) {
  if (TrimSpace(path.native()).empty()) return Fail("peer store path is empty");
  auto store = std::make_unique<Store>(path, std::move(options));
  if (auto r = store->open(seeds); !r) return Fail(r.error());
  return store;
}

Result<> Store::open(std::span<const std::string> seeds) {
  // Leftovers of writes a crash interrupted.
  LogStaleTempFileSweep(logger_, "peer store", path_, RemoveStaleTempFiles(path_));
  {
    MutexLock lock(mu_);
    if (auto r = load(); !r) return r;
    if (auto r = addSeedsLocked(seeds); !r) return r;
    pruneLocked();
    // Written even when nothing changed: a store that cannot write fails here, at start,
    // where the user sees it.
    dirty_ = true;
  }
  if (auto r = writePending(/*retried=*/false); !r) return r;
  try {
    writer_ = std::thread([this] {
      SetCurrentThreadName("hosts-writer");
      writerLoop();
    });
  } catch (const std::system_error& e) {
    return Fail(fmt::format("start peer store writer: {}", e.what()));
  }
  return {};
}

Result<> Store::load() {
  auto text = ReadFileText(path_, kMaxPeerStoreFileBytes);
  if (!text && text.error().Is(ErrorCode::kNotExist)) return {};
  if (!text && !text.error().Is(ErrFileTooLarge())) {
    // Out of descriptors, no permission, a disk error: the file may be fine. Starting
    // empty would write over it, so the start fails instead.
    return Fail("read peer store", text.error());
  }
  Result<std::vector<Record>> records =
      text ? decodePeerStore(*text) : Fail("decode peer store", text.error());
  if (!records && records.error().Is(ErrNewerPeerStore())) {
    // A later program's file, not a damaged one: left for that program, as it is.
    return Fail(records.error());
  }
  if (!records) {
    // A damaged file must not keep the node from starting, nor be lost: it stays beside
    // the new store for inspection or repair, and the node starts from its seeds.
    auto aside = SetAsideUnreadableFile(logger_, path_, records.error(),
                                        {.what = "peer store",
                                         .outcome = "starting from the seeds",
                                         .lost = "every remembered host and its history",
                                         .outcome_if_kept = "the start fails"},
                                        now());
    // Starting empty would write over the file it could not move.
    if (!aside) return Fail(Error::Join({records.error(), aside.error()}));
    return {};
  }
  for (Record& r : *records) {
    // A record that no longer normalises (hand-edited, or from an older rule) is dropped
    // and leaves the file with the next write.
    auto address = normalizeAddress(r.Address, false);
    if (!address) continue;
    r.Address = std::move(*address);
    if (r.AddressFamily.empty()) r.AddressFamily = addressFamily(r.Address);
    std::string key = r.Address;
    records_.insert_or_assign(std::move(key), std::move(r));
  }
  return {};
}

void Store::markDirtyLocked() {
  if (dirty_) return;
  dirty_ = true;
  writer_cv_.notify_one();
}

void Store::writerLoop() {
  MutexLock lock(mu_);
  for (;;) {
    writer_cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return stop_writer_ || dirty_; });
    if (stop_writer_) return;
    // The interval counts from the start of the last write, so a steady stream of changes
    // is written once per interval and a change after a quiet spell at once.
    const SteadyTime due = last_write_start_ + flush_interval_;
    if (clock_->WaitUntil(writer_cv_, lock.Native(), due, {},
                          [this]() REQUIRES(mu_) { return stop_writer_; }))
      return;
    lock.Unlock();
    (void)writePending();
    lock.Lock();
  }
}

Result<> Store::Flush() { return writePending(); }

StoreWriteStatus Store::WriteStatus() const {
  MutexLock lock(mu_);
  StoreWriteStatus s = write_status_;
  s.Pending = dirty_ || writing_;
  return s;
}

Result<> Store::writePending(bool retried) {
  MutexLock write_lock(write_mu_);
  {
    MutexLock lock(mu_);
    if (!dirty_) return {};
    encodePersistStateLocked();
    dirty_ = false;
    writing_ = true;
    last_write_start_ = clock_->SteadyNow();
  }
  Result<> written = writeFile(AsBytes(persist_buffer_));
  noteWriteResult(written, retried);
  return written;
}

Result<> Store::writeFile(ByteView data) const {
  return write_file_ ? write_file_(path_, data) : writeStoreFile(path_, data);
}

void Store::noteWriteResult(const Result<>& written, bool retried) {
  bool first_failure = false, recovered = false;
  {
    MutexLock lock(mu_);
    writing_ = false;
    if (written) {
      ++write_status_.Writes;
      recovered = !write_status_.LastError.empty();
      write_status_.LastError.clear();
      write_status_.LastErrorAt = kZeroTime;
    } else {
      ++write_status_.Failures;
      // The records are still in memory: the writer tries again one interval later.
      markDirtyLocked();
      first_failure = write_status_.LastError != written.error().message();
      write_status_.LastError = written.error().message();
      write_status_.LastErrorAt = now();
    }
  }
  // Logged when the failure starts or changes, not on every retry of a full disk.
  if (first_failure && retried) {
    logger_.Error(
        "peer store could not be written; retrying",
        {{"path", path_.string()}, {"error", written.error()}, {"retry_in", flush_interval_}});
  } else if (recovered) {
    logger_.Info("peer store written again", {{"path", path_.string()}});
  }
}

void Store::encodePersistStateLocked() {
  persist_peers_.clear();
  for (const auto& [key, record] : records_) persist_peers_.push_back(&record);
  std::sort(persist_peers_.begin(), persist_peers_.end(),
            [](const Record* a, const Record* b) { return a->Address < b->Address; });
  if (!persist_peers_.empty()) persisted_a_record_ = true;
  encodePeerStore(persist_buffer_, std::span<const Record* const>(persist_peers_),
                  !persisted_a_record_);
  persist_peers_.clear();  // the pointers die with the next change to records_
}

}  // namespace marlix::peers
