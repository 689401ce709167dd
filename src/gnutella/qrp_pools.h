// The two process-wide buffer pools behind neighbours' route tables.
//
// Every connection holds a route table, and nearly all of them have the same size (65536
// slots for a leaf), so a table that is rebuilt or dropped hands its storage to the next
// one instead of to the allocator. Inflating a compressed patch needs a scratch buffer of
// the table's decoded size; a small queue of those serves all tables.
//
// Both pools are bounded: buffers that would push them past their limits are freed, and
// taking from an empty pool allocates, so the pools never fail and never wait.
//
// Thread-safety: every function is safe from any thread. The table-buffer pool takes its
// own mutex for bookkeeping only; the decode-buffer pool is a non-blocking bounded queue.
#pragma once

#include <cstddef>

#include "base/io.h"

namespace marlix::gnutella {

// A table buffer larger than this is freed rather than pooled (a 2^20-slot value table).
inline constexpr std::size_t kQRPTableBufferMaxBytes = 1048576;
// The table-buffer pool holds at most this many bytes in total.
inline constexpr std::size_t kQRPTableBufferPoolMaxBytes = 8388608;
// Idle decode buffers kept at most.
inline constexpr std::size_t kQRPDecodeBufferPoolCapacity = 8;
// A decode buffer larger than this is freed rather than pooled: the largest decoded patch
// (2^20 one-byte entries) plus some slack.
inline constexpr std::size_t kQRPDecodeBufferMaxBytes = 1049600;

// --- Exposed for the route table and its tests. ---

// A buffer of exactly `n` bytes: the most recently pooled one whose capacity is exactly
// `n` (with its old contents, which the caller overwrites), or `n` new zero bytes.
Bytes acquireQRPTableBuffer(std::size_t n);

// Pools `buffer` when its capacity is 1 to kQRPTableBufferMaxBytes and the pool stays
// within kQRPTableBufferPoolMaxBytes; frees it otherwise.
void releaseQRPTableBuffer(Bytes buffer);

// A buffer of `n` bytes (contents unspecified): an idle pooled one when its capacity is at
// least `n`, else a new one. Never waits.
Bytes acquireQRPDecodeBuffer(std::size_t n);

// Pools `buffer` unless the queue is full or its capacity is 0 or exceeds
// kQRPDecodeBufferMaxBytes.
// Never waits.
void releaseQRPDecodeBuffer(Bytes buffer);

// Bytes held by the table-buffer pool, and buffers held by the decode pool (for tests).
std::size_t qrpTableBufferPoolBytes();
std::size_t qrpDecodeBufferPoolSize();

// Frees every pooled buffer of both pools, so a test starts from empty pools.
void clearQRPPoolsForTest();

}  // namespace marlix::gnutella
