#include "downloads/detail/prefix_hash.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/encoding.h"

namespace marlix::downloads::detail {
namespace {

constexpr std::size_t kReadBlock = 1 << 20;

}  // namespace

PrefixHasher::PrefixHasher(int fd, std::int64_t size, std::int64_t chunk_size,
                           std::vector<bool> present)
    : fd_(fd), size_(size), chunk_size_(chunk_size), written_(std::move(present)) {}

void PrefixHasher::MarkWritten(int chunk) {
  std::lock_guard lock(mu_);
  if (chunk >= 0 && chunk < std::ssize(written_)) written_[chunk] = true;
}

void PrefixHasher::MarkWritten(int chunk, ByteView bytes) {
  MarkWritten(chunk);
  std::unique_lock hashing(hash_mu_, std::try_to_lock);
  // Whoever holds the lock reads the chunk back with the others.
  if (!hashing.owns_lock() || failed_ || chunk != next_) return;
  const std::int64_t start = static_cast<std::int64_t>(chunk) * chunk_size_;
  const std::int64_t length = std::min(chunk_size_, size_ - start);
  if (hashed_ != start || static_cast<std::int64_t>(bytes.size()) != length) return;
  hasher_.Update(bytes);
  hashed_ = start + length;
  next_ = chunk + 1;
}

void PrefixHasher::Advance() {
  std::unique_lock hashing(hash_mu_, std::try_to_lock);
  if (!hashing.owns_lock() || failed_) return;
  for (;;) {
    int end = next_;
    {
      std::lock_guard lock(mu_);
      while (end < std::ssize(written_) && written_[end]) ++end;
    }
    if (end == next_) return;
    const std::int64_t to = std::min(static_cast<std::int64_t>(end) * chunk_size_, size_);
    if (!hashRange(hashed_, to)) {
      failed_ = true;
      return;
    }
    next_ = end;
  }
}

Result<FileHash> PrefixHasher::Finish() {
  std::lock_guard hashing(hash_mu_);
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
