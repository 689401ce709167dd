// The whole-file SHA-1 of a part file, computed while its chunks arrive: a chunk that
// continues the hashed prefix is hashed from the bytes just written, and chunks that
// arrived ahead of it are read back and hashed once the prefix reaches them, so the check at
// the end of a download reads only what is left instead of the whole file.
//
// Chunks of one source arrive in order but are written by several threads at once (the
// next chunk is fetched while the last one is written): a chunk handed over with its bytes
// whose every predecessor is already written waits for the threads holding those
// predecessors' bytes, so each is hashed from memory and in order, and nothing is read back.
//
// Thread-safety: every method is safe from any thread. mu_ guards the marks and is never
// held while hashing; hash_mu_ serialises the hashing itself (and is the lock of hashed_cv_).
// Lock order: hash_mu_ before mu_. A thread waits only for the holders of lower chunks, so
// the waits end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "base/mutex.h"
#include "downloads/detail/part_files.h"

namespace marlix::downloads::detail {

class PrefixHasher {
 public:
  // `present`: the chunks already on disk when the download starts.
  PrefixHasher(int fd, std::int64_t size, std::int64_t chunk_size, std::vector<bool> present);

  // The chunk's bytes are in the part file.
  void MarkWritten(int chunk);
  // The same, with the bytes written (all of the chunk's): when every chunk before it is
  // written, waits until the prefix reaches it (reading back the chunks before it that are
  // only on disk) and hashes the bytes from memory; otherwise it is read back once the
  // prefix reaches it.
  void MarkWritten(int chunk, ByteView bytes);
  // Hashes the written chunks that follow the prefix, up to one whose bytes another thread
  // is about to hash from memory. Returns at once when another thread is already hashing
  // (it takes the new chunks along, or the next call does).
  void Advance();
  // Hashes the rest of the file to its end, whatever is marked, and returns the SHA-1 and
  // the number of bytes hashed. Call once, when no write is under way.
  Result<FileHash> Finish();

 private:
  enum class Mark : std::uint8_t {
    kMissing,
    kOnDisk,  // written; read back when the prefix reaches it
    kInHand,  // written; the thread that wrote it hashes it from memory
  };

  // [from, to); to < 0: to the end
  Result<> hashRange(std::int64_t from, std::int64_t to) REQUIRES(hash_mu_);
  // The end of the run of chunks from `from` that are marked kOnDisk.
  int onDiskRunEnd(int from) const REQUIRES(mu_);
  // Hashes the on-disk run from next_; false when a read failed.
  bool hashOnDiskRun() REQUIRES(hash_mu_);

  const int fd_;
  const std::int64_t size_;
  const std::int64_t chunk_size_;
  Mutex mu_;
  std::vector<Mark> marks_ GUARDED_BY(mu_);
  int written_prefix_ GUARDED_BY(mu_) = 0;  // the first chunk still missing
  Mutex hash_mu_;
  std::condition_variable hashed_cv_;    // next_ moved or failed_ was set
  Sha1Hasher hasher_ GUARDED_BY(hash_mu_);
  int next_ GUARDED_BY(hash_mu_) = 0;  // the first chunk not hashed
  std::int64_t hashed_ GUARDED_BY(hash_mu_) = 0;
  bool failed_ GUARDED_BY(hash_mu_) = false;                  // a read failed; Finish starts over
  std::unique_ptr<std::uint8_t[]> buf_ GUARDED_BY(hash_mu_);  // the read buffer
};

}  // namespace marlix::downloads::detail
