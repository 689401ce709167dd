// The hosted leaves' route tables as query routing reads them: for each table size and
// slot, the set of leaves whose table matches that slot at TTL 1 (the only TTL queries go
// to leaves with). A query's leaves then come from a few rows, its keys' slots, rather
// than from a look-up in every leaf's table: with a hundred leaves that was a cache miss
// per leaf and key on every query.
//
// A table of 2^b slots gives its leaf a column among the tables of that size; a column is
// one bit of every row of the size, and a column no leaf holds is clear in every row.
// The server keeps the index in step with every leaf's table (Server::publishLeafTable,
// Server::releaseLeafTable), so what it answers is what matching each table would.
//
// Thread-safety: every method is safe from any thread. mu_ guards the rows and every
// leaf's place (leafPeer::routeBits, routeColumn). A leaf's qrpMu may be held when it is
// taken; nothing is taken under it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "gnutella/qrp_hash.h"
#include "gnutella/qrp_table.h"
#include "gnutella/qrp_update.h"
#include "ultrapeer/server.h"

namespace marlix::ultrapeer::detail {

class LeafRouteIndex {
 public:
  // Makes `table` the leaf's in the index, in place of the one it had there; a table that
  // is not ready takes the leaf out.
  void Set(leafPeer& leaf, const gnutella::QRPTable& table) EXCLUDES(mu_);
  // Takes the leaf out: it matches no query until its next Set.
  void Remove(leafPeer& leaf) EXCLUDES(mu_);

  // What a run of queries reaches among a list of leaves, read at one moment.
  class RunMatches {
   public:
    // Whether the table of leaf `leaf` (its position in the list) matches query `query`
    // (its position in the run) at TTL 1; false for a leaf without a ready table.
    bool Matched(std::size_t leaf, std::size_t query) const {
      const std::int32_t bit = leaves_[leaf].bit;
      if (bit < 0) return false;
      const std::uint8_t byte = bits_[query * stride_ + static_cast<std::size_t>(bit) / 8];
      return (byte >> (bit % 8) & 1) != 0;
    }
    // The leaf's dense-table pass percentage (QRPTable::DensePassPercent) as matched.
    int PassPercent(std::size_t leaf) const { return leaves_[leaf].pass; }

   private:
    friend class LeafRouteIndex;
    struct leafAt {
      std::int32_t bit = -1;  // its column's bit in a query's bits; -1: no ready table
      int pass = 0;
    };
    std::vector<std::uint8_t> bits_;  // per query, `stride_` bytes: the columns of every size
    std::size_t stride_ = 0;
    std::vector<leafAt> leaves_;
  };
  // Fills `out` (whatever it held, keeping its storage) for `queries` and `leaves`.
  void Match(std::span<const std::shared_ptr<leafPeer>> leaves,
             std::span<const gnutella::QueryRoutingHashes* const> queries, RunMatches& out) const
      EXCLUDES(mu_);

  // Columns in use among tables of 2^bits slots (tests).
  int Columns(unsigned bits) const EXCLUDES(mu_);

 private:
  static constexpr unsigned kMaxBits = 20;
  static_assert(gnutella::kMaxQRPSize == 1u << kMaxBits);

  // The tables of one size: 2^bits rows of `stride` bytes; column c is bit c % 8 of byte
  // c / 8.
  struct sizeRows {
    std::size_t stride = 0;
    std::vector<std::uint8_t> rows;
    std::vector<std::uint8_t> present;  // `stride` bytes: columns with a present slot
    std::vector<std::uint8_t> pass;     // per column, its pass percentage
    std::vector<bool> used;             // per column
    int inUse = 0;
  };

  void removeLocked(leafPeer& leaf) REQUIRES(mu_);
  // A free column of the size, widening its rows when every column is taken.
  static std::size_t takeColumn(sizeRows& s, unsigned bits);
  // The bits of the columns of `s` (of 2^bits slots) that the query matches, into `out`
  // (`s.stride` bytes).
  static void matchSize(const sizeRows& s, unsigned bits, const gnutella::QueryRoutingHashes& keys,
                        std::uint8_t* out);

  mutable SharedMutex mu_;
  std::array<sizeRows, kMaxBits + 1> sizes_ GUARDED_BY(mu_);
};

}  // namespace marlix::ultrapeer::detail
