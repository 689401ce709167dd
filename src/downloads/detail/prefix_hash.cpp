#include "downloads/detail/prefix_hash.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"
#include "base/mutex.h"

namespace marlix::downloads::detail {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

}  // namespace

PrefixHasher::PrefixHasher(int fd, std::int64_t size, std::int64_t chunk_size,
                           std::vector<bool> present)
    : fd_(fd), size_(size), chunk_size_(chunk_size), marks_(present.size(), Mark::kMissing) {
  for (std::size_t i = 0; i < present.size(); ++i)
    if (present[i]) marks_[i] = Mark::kOnDisk;
  while (written_prefix_ < std::ssize(marks_) && marks_[written_prefix_] != Mark::kMissing)
    ++written_prefix_;
}

void PrefixHasher::MarkWritten(int chunk) {
  MutexLock lock(mu_);
  if (chunk < 0 || chunk >= std::ssize(marks_)) return;
  marks_[chunk] = Mark::kOnDisk;
  while (written_prefix_ < std::ssize(marks_) && marks_[written_prefix_] != Mark::kMissing)
    ++written_prefix_;
}

void PrefixHasher::MarkWritten(int chunk, ByteView bytes) {
  if (chunk < 0) return;
  const std::int64_t start = static_cast<std::int64_t>(chunk) * chunk_size_;
  const std::int64_t length = std::min(chunk_size_, size_ - start);
  const bool whole = static_cast<std::int64_t>(bytes.size()) == length;
  {
    MutexLock lock(mu_);
    if (chunk >= std::ssize(marks_)) return;
    marks_[chunk] = Mark::kOnDisk;
    while (written_prefix_ < std::ssize(marks_) && marks_[written_prefix_] != Mark::kMissing)
      ++written_prefix_;
    // With a chunk before it still missing, nobody knows when the prefix comes here: it is
    // read back then.
    if (!whole || written_prefix_ <= chunk) return;
    marks_[chunk] = Mark::kInHand;
  }
  MutexLock hashing(hash_mu_);
  for (;;) {
    if (failed_ || next_ > chunk) break;
    if (next_ == chunk) {
      hasher_.Update(bytes);
      hashed_ = start + length;
      next_ = chunk + 1;
      hashed_cv_.notify_all();
      return;
    }
    Mark at;
    {
      MutexLock lock(mu_);
      at = marks_[next_];
    }
    if (at == Mark::kInHand) {
      // Its writer hashes it from memory; this chunk follows.
      hashed_cv_.wait(hashing.Native());
      continue;
    }
    if (!hashOnDiskRun()) break;
  }
  // Not hashed here (a read failed): whoever hashes next reads it back.
  MutexLock lock(mu_);
  marks_[chunk] = Mark::kOnDisk;
}

int PrefixHasher::onDiskRunEnd(int from) const {
  int end = from;
  while (end < std::ssize(marks_) && marks_[end] == Mark::kOnDisk) ++end;
  return end;
}

bool PrefixHasher::hashOnDiskRun() {
  int end;
  {
    MutexLock lock(mu_);
    end = onDiskRunEnd(next_);
  }
  if (end == next_) return true;
  const std::int64_t to = std::min(static_cast<std::int64_t>(end) * chunk_size_, size_);
  if (!hashRange(hashed_, to)) {
    failed_ = true;
    hashed_cv_.notify_all();
    return false;
  }
  next_ = end;
  hashed_cv_.notify_all();
  return true;
}

void PrefixHasher::Advance() {
  MutexLock hashing(hash_mu_, std::defer_lock);
  if (!hashing.TryLock() || failed_) return;
  for (;;) {
    const int from = next_;
    if (!hashOnDiskRun() || next_ == from) return;
  }
}

Result<FileHash> PrefixHasher::Finish() {
  MutexLock hashing(hash_mu_);
  if (failed_) {
    hasher_ = Sha1Hasher();
    hashed_ = 0;
    failed_ = false;
  }
  if (auto r = hashRange(hashed_, -1); !r) return Fail(r.error());
  return FileHash{EncodeBase32(hasher_.Final()), hashed_};
}

Result<> PrefixHasher::hashRange(std::int64_t from, std::int64_t to) {
  // Made once and never cleared: each read overwrites what it hands to the hasher.
  if (!buf_) buf_ = std::make_unique_for_overwrite<std::uint8_t[]>(kReadBlock);
  std::int64_t at = from;
  while (to < 0 || at < to) {
    std::size_t want = kReadBlock;
    if (to >= 0) want = static_cast<std::size_t>(std::min<std::int64_t>(want, to - at));
    const ssize_t n = ::pread(fd_, buf_.get(), want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno));
    }
    if (n == 0) {
      if (to >= 0) return Fail("part file ends before its written chunks");
      break;
    }
    hasher_.Update({buf_.get(), static_cast<std::size_t>(n)});
    at += n;
  }
  hashed_ = at;
  return {};
}

}  // namespace marlix::downloads::detail
