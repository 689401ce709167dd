// Digests and the secure random source.
//
// SHA-1 names every file on the network and SHA-256 each verified chunk of a partial
// file; files of many GiB are hashed in pieces through the streaming hashers. Random
// bytes for message IDs, node IDs and session identifiers come from the operating
// system's secure source through OpenSSL.
//
// A failure inside the digest library (out of memory, no default provider) cannot be
// handled meaningfully by a caller and aborts the process with a message.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/io.h"

// OpenSSL's digest context, defined in <openssl/evp.h>.
struct evp_md_ctx_st;

namespace marlix {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;

// One-shot digests. Safe from any thread.
Sha1Digest Sha1(ByteView data);
Sha256Digest Sha256(ByteView data);

namespace detail {
struct EvpMdCtxDeleter {
  void operator()(evp_md_ctx_st* ctx) const;
};
using EvpMdCtxPtr = std::unique_ptr<evp_md_ctx_st, EvpMdCtxDeleter>;
}  // namespace detail

// A streaming SHA-1: Update with the data in any number of pieces, then Final. Final
// starts a fresh digest, so one hasher can serve many files in turn.
// Thread-safety: one hasher is used by one thread at a time.
// A moved-from hasher may only be assigned to or destroyed.
class Sha1Hasher {
 public:
  Sha1Hasher();
  Sha1Hasher(Sha1Hasher&&) noexcept = default;
  Sha1Hasher& operator=(Sha1Hasher&&) noexcept = default;

  void Update(ByteView data);
  Sha1Digest Final();

 private:
  detail::EvpMdCtxPtr ctx_;
};

// The SHA-256 counterpart of Sha1Hasher, with the same contract.
class Sha256Hasher {
 public:
  Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept = default;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept = default;

  void Update(ByteView data);
  Sha256Digest Final();

 private:
  detail::EvpMdCtxPtr ctx_;
};

// Fills `buf` from the secure random source. A failing source is an error value, never
// weak randomness. Safe from any thread.
Result<> FillRandom(std::span<std::uint8_t> buf);
// `n` bytes from the secure random source.
Result<Bytes> RandomBytes(std::size_t n);

}  // namespace marlix
