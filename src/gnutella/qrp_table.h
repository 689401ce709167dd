// The route table a neighbour announced with its route-table update messages (type 0x30):
// a RESET that sizes it, then PATCH sequences that fill it. Its owner (a backbone link or a
// hosted leaf) feeds every update to Apply, asks MatchRouting before sending a query that
// way, and reads its fill for dense-table throttling and snapshots.
//
// A table holds either one distance value per slot (4- and 8-bit patches; the RESET's
// infinity means absent) or one presence bit per slot (1-bit patches). Its storage comes
// from the process-wide pools of qrp_pools.h and goes back there on Release.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/io.h"
#include "gnutella/message.h"
#include "gnutella/qrp_hash.h"

namespace marlix::gnutella {

// A default-constructed table is ready for use: it has no RESET yet, is not complete, and
// lets every query pass until a first patch sequence completes.
//
// Thread-safety: not safe for concurrent use, and it has no lock of its own: the owner
// holds its own lock around every call.
class QRPTable {
 public:
  // Applies one route-table update: a RESET or one PATCH chunk. A failed chunk leaves a
  // complete table's contents as they were (after a RESET the values may already be all
  // infinity); a new sequence starting at chunk 1 recovers. The owner decides whether to
  // drop the link.
  Result<> Apply(const Message& m);

  // May a query with these routing keys (and this TTL) go to the neighbour? True for a
  // table without a completed patch sequence and for TTL 0. What's New passes when any
  // slot is present; else a URN whose slot matches passes at once, and the words pass
  // when all of one or two match, or at least two thirds of three or more. A slot matches
  // when its bit is set, or its value is below infinity and at most `ttl`.
  bool MatchRouting(const QueryRouting& keys, std::uint8_t ttl) const;
  // The same with the keys hashed once (HashQueryRouting), for a query matched against
  // many tables.
  bool MatchRoutingHashes(const QueryRoutingHashes& keys, std::uint8_t ttl) const;
  // MatchRouting of the routing keys of a bare criteria text (no URNs).
  bool MatchQuery(std::string_view criteria, std::uint8_t ttl) const;

  // The slots a query at TTL 1 matches (MatchRoutingHashes with `ttl` 1), one bit per slot,
  // most significant bit first; empty when the table is not ready. For whoever keeps the
  // tables of many neighbours in one index.
  ByteView NearSlots() const;
  // Present slots (what a What's New query asks for); 0 when the table is not ready.
  int PresentSlots() const { return Ready() ? set_count_ : 0; }

  // Complete, sized, and the contents have their full size.
  bool Ready() const;
  // Slots announced by the last RESET; 0 before any.
  int Size() const { return entries_; }
  // Present slots in percent of all slots for a ready table, else 0.
  double FillPercent() const;
  // The share (0..100) of matching queries to pass to a neighbour: all of them up to 5 %
  // fill, then fewer as the table gets denser (a table that claims everything says little).
  int DensePassPercent() const;
  // The table resampled to `size` slots (a power of two from 8 to 2^20) as a presence
  // bitmap, most significant bit first; nullopt when the table is not ready or the size is
  // out of range. A larger target repeats each slot, a smaller one folds slots together.
  std::optional<Bytes> PresenceBitmap(std::size_t size) const;
  // Hands both content buffers to the pool and returns the table to its initial state.
  void Release();

 private:
  Result<> applyReset(ByteView payload);
  Result<> applyPatch(ByteView payload);
  // Runs the decoded patch of a completed sequence into the contents.
  Result<> completeSequence();
  bool slotMatches(std::uint32_t slot, std::uint8_t ttl) const;
  bool slotPresent(std::uint32_t slot) const;
  // Refills near_ from values_.
  void buildNearBits();
  // Empties the gathered patch data, keeping its storage only while it is small.
  void resetPatchBuffer();
  // `buffer` resized to `n` bytes, reusing its storage when it is large enough, else
  // replaced by a pool buffer (the old one going back to the pool).
  static void sizeBuffer(Bytes& buffer, std::size_t n);

  Bytes values_;    // one distance per slot (value tables)
  Bytes presence_;  // one bit per slot, MSB first (1-bit tables)
  // Value tables: one bit per slot, MSB first, set where the slot matches at TTL 1. Queries
  // go to leaves at TTL 1 only, and a bit per slot is an eighth of the memory a hundred
  // leaf tables drag through the cache for every query.
  Bytes near_;
  int entries_ = 0;              // slots of the last RESET; 0 = no RESET yet
  bool reset_pending_ = false;   // a RESET arrived and no sequence completed since
  std::uint8_t infinity_ = 0;    // the RESET's "absent" value, 1..127
  bool complete_ = false;        // a sequence completed since the last RESET
  std::uint8_t seq_size_ = 0;    // chunks of the sequence in progress; 0 = none
  std::uint8_t next_seq_ = 0;    // chunk number expected next
  std::uint8_t compressor_ = 0;  // of the sequence in progress
  std::uint8_t entry_bits_ = 0;  // of the sequence in progress
  Bytes patch_buffer_;           // chunk data gathered in this sequence
  bool one_bit_ = false;         // contents are presence_ (true) or values_ (false)
  int set_count_ = 0;            // present slots

  friend struct QRPTableTestPeer;
};

// --- Exposed for tests and sibling code. ---

// Decoded bytes of a patch of `entries` slots at `width` bits per entry.
std::size_t qrpDecodedSize(int entries, std::uint8_t width);

// A decoded patch: `data` points into `buffer` (a decode-pool buffer) when `pooled`, else
// into the gathered data it was decoded from.
struct DecodedQRPData {
  ByteView data;
  Bytes buffer;
  bool pooled = false;  // hand `buffer` back with releaseQRPDecodeBuffer after use
};

// Compressor 0: `data` itself (its size is checked by the caller). Compressor 1: `data`
// inflated as one zlib stream that must yield exactly qrpDecodedSize(entries, width)
// bytes; the inflater stops one byte past that size. On failure any decode buffer is
// already back in its pool.
Result<DecodedQRPData> decodeQRPDataReusable(ByteView data, std::uint8_t compressor, int entries,
                                             std::uint8_t width);

// Adds the signed deltas of `data` (`width` 4 or 8 bits, high nibble first) to `values`,
// clamping each to 0..infinity, and returns how many slots end below `infinity`. Fails,
// leaving `values` untouched, when `data` does not hold exactly one entry per slot.
Result<int> applyQRPPatchValues(std::span<std::uint8_t> values, std::uint8_t infinity,
                                ByteView data, std::uint8_t width);

// A nibble (0..15) read as signed 4-bit two's complement (-8..7).
inline int signedNibble(std::uint8_t nibble) { return ((nibble & 0x0F) ^ 8) - 8; }

}  // namespace marlix::gnutella
