#include "ultrapeer/detail/leaf_route_index.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

namespace marlix::ultrapeer::detail {

namespace {

// `n` (1..8) bytes of a row as a word whose bit k is the k-th column from the first byte's
// first, whatever the machine's byte order.
std::uint64_t loadColumns(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  std::memcpy(&v, p, n);
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  return v;
}

void storeColumns(std::uint8_t* p, std::size_t n, std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
  std::memcpy(p, &v, n);
}

// The columns set in at least `need` (1 or more) of the `count` words `word(0..count-1)`:
// each column's count kept in bit planes (plane j holds bit j of every column's count), so
// the words cost a few operations each whatever the number of columns that hold them.
template <class Word>
std::uint64_t atLeast(std::size_t count, std::size_t need, Word&& word) {
  std::array<std::uint64_t, 64> planes{};
  std::size_t used = 0;  // planes that can hold a set bit
  for (std::size_t w = 0; w < count; ++w) {
    std::uint64_t carry = word(w);
    for (std::size_t j = 0; carry != 0; ++j) {
      const std::uint64_t next = planes[j] & carry;
      planes[j] ^= carry;
      carry = next;
      used = std::max(used, j + 1);
    }
  }
  // count >= need, plane by plane from the most significant: `greater` where the count is
  // already above, `equal` where it has matched so far.
  std::uint64_t greater = 0, equal = ~std::uint64_t{0};
  const std::size_t top = std::max<std::size_t>(used, std::bit_width(need));
  for (std::size_t j = top; j-- > 0;) {
    if ((need >> j & 1) != 0) {
      equal &= planes[j];
    } else {
      greater |= equal & planes[j];
      equal &= ~planes[j];
    }
  }
  return greater | equal;
}

}  // namespace

void LeafRouteIndex::Set(leafPeer& leaf, const gnutella::QRPTable& table) {
  if (!table.Ready()) {
    Remove(leaf);
    return;
  }
  const auto bits =
      static_cast<unsigned>(std::countr_zero(static_cast<std::uint32_t>(table.Size())));
  const std::size_t slots = std::size_t{1} << bits;
  const ByteView near = table.NearSlots();
  WriterMutexLock lock(mu_);
  removeLocked(leaf);
  sizeRows& s = sizes_[bits];
  const std::size_t column = takeColumn(s, bits);
  const std::size_t byte = column / 8;
  const auto mask = static_cast<std::uint8_t>(1u << (column % 8));
  // A free column is clear in every row: only the table's set slots need writing.
  for (std::size_t b = 0; b < near.size(); ++b) {
    if (near[b] == 0) continue;
    for (std::size_t k = 0; k < 8; ++k) {
      const std::size_t slot = b * 8 + k;
      if (slot < slots && (near[b] & (0x80u >> k)) != 0) s.rows[slot * s.stride + byte] |= mask;
    }
  }
  if (table.PresentSlots() > 0) s.present[byte] |= mask;
  s.pass[column] = static_cast<std::uint8_t>(table.DensePassPercent());
  leaf.routeBits = static_cast<int>(bits);
  leaf.routeColumn = static_cast<int>(column);
}

void LeafRouteIndex::Remove(leafPeer& leaf) {
  WriterMutexLock lock(mu_);
  removeLocked(leaf);
}

void LeafRouteIndex::removeLocked(leafPeer& leaf) {
  if (leaf.routeBits < 0) return;
  sizeRows& s = sizes_[static_cast<std::size_t>(leaf.routeBits)];
  const auto column = static_cast<std::size_t>(leaf.routeColumn);
  leaf.routeBits = leaf.routeColumn = -1;
  if (--s.inUse == 0) {
    // The size's last table: its rows go with it.
    s = sizeRows();
    return;
  }
  const std::size_t byte = column / 8;
  const auto keep = static_cast<std::uint8_t>(~(1u << (column % 8)));
  for (std::size_t at = byte; at < s.rows.size(); at += s.stride) s.rows[at] &= keep;
  s.present[byte] &= keep;
  s.used[column] = false;
}

std::size_t LeafRouteIndex::takeColumn(sizeRows& s, unsigned bits) {
  ++s.inUse;
  const auto free = std::find(s.used.begin(), s.used.end(), false);
  if (free != s.used.end()) {
    *free = true;
    return static_cast<std::size_t>(free - s.used.begin());
  }
  const std::size_t column = s.used.size();
  s.used.push_back(true);
  s.pass.push_back(0);
  if (column / 8 >= s.stride) {
    // One byte more per row: rows stay as narrow as the columns in use.
    const std::size_t stride = s.stride + 1;
    const std::size_t slots = std::size_t{1} << bits;
    std::vector<std::uint8_t> rows(slots * stride, 0);
    for (std::size_t slot = 0; s.stride > 0 && slot < slots; ++slot)
      std::memcpy(&rows[slot * stride], &s.rows[slot * s.stride], s.stride);
    s.rows = std::move(rows);
    s.present.resize(stride, 0);
    s.stride = stride;
  }
  return column;
}

void LeafRouteIndex::matchSize(const sizeRows& s, unsigned bits,
                               const gnutella::QueryRoutingHashes& keys, std::uint8_t* out) {
  if (keys.WhatsNew) {
    std::memcpy(out, s.present.data(), s.stride);
    return;
  }
  const std::size_t words = keys.WordCodes.size();
  const std::uint8_t* rows = s.rows.data();
  auto row = [&](std::uint32_t code) { return rows + gnutella::qrpSlot(code, bits) * s.stride; };
  // Eight bytes of columns at a time; the rule is QRPTable::MatchRoutingHashes'.
  for (std::size_t at = 0; at < s.stride; at += 8) {
    const std::size_t n = std::min<std::size_t>(8, s.stride - at);
    std::uint64_t hit = 0;
    for (std::uint32_t code : keys.URNCodes) hit |= loadColumns(row(code) + at, n);
    if (words == 1) {
      hit |= loadColumns(row(keys.WordCodes[0]) + at, n);
    } else if (words == 2) {
      hit |=
          loadColumns(row(keys.WordCodes[0]) + at, n) & loadColumns(row(keys.WordCodes[1]) + at, n);
    } else if (words > 2) {
      hit |= atLeast(words, (words * 2 + 2) / 3,
                     [&](std::size_t w) { return loadColumns(row(keys.WordCodes[w]) + at, n); });
    }
    storeColumns(out + at, n, hit);
  }
}

void LeafRouteIndex::Match(std::span<const std::shared_ptr<leafPeer>> leaves,
                           std::span<const gnutella::QueryRoutingHashes* const> queries,
                           RunMatches& out) const {
  ReaderMutexLock lock(mu_);
  std::array<std::size_t, kMaxBits + 1> offset{};
  std::array<unsigned, kMaxBits + 1> held{};  // the sizes some table has
  std::size_t sizes = 0, stride = 0;
  for (unsigned b = 0; b <= kMaxBits; ++b) {
    offset[b] = stride;
    stride += sizes_[b].stride;
    if (sizes_[b].stride > 0) held[sizes++] = b;
  }
  out.stride_ = stride;
  out.bits_.resize(queries.size() * stride);
  for (std::size_t q = 0; q < queries.size(); ++q) {
    for (std::size_t i = 0; i < sizes; ++i) {
      const unsigned b = held[i];
      matchSize(sizes_[b], b, *queries[q], &out.bits_[q * stride + offset[b]]);
    }
  }
  out.leaves_.resize(leaves.size());
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    const leafPeer& leaf = *leaves[i];
    RunMatches::leafAt& at = out.leaves_[i];
    if (leaf.routeBits < 0) {
      at = {};
      continue;
    }
    const auto b = static_cast<std::size_t>(leaf.routeBits);
    const auto column = static_cast<std::size_t>(leaf.routeColumn);
    at.bit = static_cast<std::int32_t>(offset[b] * 8 + column);
    at.pass = sizes_[b].pass[column];
  }
}

int LeafRouteIndex::Columns(unsigned bits) const {
  ReaderMutexLock lock(mu_);
  return bits <= kMaxBits ? sizes_[bits].inUse : 0;
}

}  // namespace marlix::ultrapeer::detail
