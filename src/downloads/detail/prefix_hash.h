// The whole-file SHA-1 of a part file, computed while its chunks arrive: a chunk that
// continues the hashed prefix is hashed from the bytes just written, and chunks that
// arrived ahead of it are read back and hashed once the prefix reaches them, so the check at
// the end of a download reads only what is left instead of the whole file.
//
// Thread-safety: every method is safe from any thread. mu_ guards the written marks and is
// never held while hashing; hash_mu_ serialises the hashing itself.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/crypto.h"
#include "base/error.h"
#include "downloads/detail/part_files.h"

namespace marlix::downloads::detail {

class PrefixHasher {
 public:
  // `present`: the chunks already on disk when the download starts.
  PrefixHasher(int fd, std::int64_t size, std::int64_t chunk_size, std::vector<bool> present);

  // The chunk's bytes are in the part file.
  void MarkWritten(int chunk);
  // The same, with the bytes written (all of the chunk's): when the chunk continues the
  // hashed prefix and no other thread is hashing, they are hashed from memory rather than
  // read back.
  void MarkWritten(int chunk, ByteView bytes);
  // Hashes the written chunks that follow the prefix. Returns at once when another thread is
  // already hashing (it takes the new chunks along, or the next call does).
  void Advance();
  // Hashes the rest of the file to its end, whatever is marked, and returns the SHA-1 and
  // the number of bytes hashed. Call once, when no write is under way.
  Result<FileHash> Finish();

 private:
  Result<> hashRange(std::int64_t from, std::int64_t to);  // [from, to); to < 0: to the end

  const int fd_;
  const std::int64_t size_;
  const std::int64_t chunk_size_;
  std::mutex mu_;
  std::vector<bool> written_;  // guarded by mu_
  std::mutex hash_mu_;
  Sha1Hasher hasher_;                    // guarded by hash_mu_
  int next_ = 0;                         // guarded by hash_mu_: the first chunk not hashed
  std::int64_t hashed_ = 0;              // guarded by hash_mu_
  bool failed_ = false;                  // guarded by hash_mu_: a read failed; Finish starts over
  std::unique_ptr<std::uint8_t[]> buf_;  // guarded by hash_mu_: the read buffer
};

}  // namespace marlix::downloads::detail
