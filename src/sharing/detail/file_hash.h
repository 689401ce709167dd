// Whole-file SHA-1 with large sequential reads, shared by the scan's hashing pool and
// hashFileSHA1.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "base/crypto.h"
#include "base/error.h"

namespace marlix::sharing::detail {

// Bytes per read while hashing: large enough that the system call and read-ahead costs
// vanish against the digest, small enough to stay in a core's L2 cache while the digest
// runs over it.
inline constexpr std::size_t kHashReadBytes = 256 << 10;

struct FileDigest {
  std::string sha1;  // 32 upper-case Base32 characters
  std::uint64_t bytes = 0;
};

// Reads the open file `fd` from its start to its end through `buffer` (tells the kernel
// the reads are sequential) and digests it with `hasher`.
Result<FileDigest> hashOpenFile(int fd, std::span<std::uint8_t> buffer, Sha1Hasher& hasher);

}  // namespace marlix::sharing::detail
