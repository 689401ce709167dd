// The sources of a search result (Source) and the list a result keeps them in (SourceList).
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "base/shared_text.h"
#include "gnutella/message.h"
#include "search/hit_metadata.h"

namespace marlix::search {

// One host offering a group's file. Its texts are shared with the hit it came in and with
// every copy of it, so copying a source copies pointers and its metadata.
struct Source {
  SharedText Endpoint;  // endpoint text of the host
  std::uint32_t Index = 0;
  gnutella::MessageID ServentID{};
  SharedText RoutePeer;  // the connection or UDP sender the hit came by
  std::uint32_t SpeedKbps = 0;
  SharedText Vendor;
  SharedText Nickname;
  std::vector<MetadataField> Metadata;

  friend bool operator==(const Source&, const Source&) = default;
};

// Sources in order, read as a vector of them. Copies share their parts: a copy of a list
// of thousands of sources copies one pointer, and adding a source to a list that a copy
// shares copies nothing as long as no copy added one past it first (then it copies the
// sources of one chunk, at most kMaxChunk, and a pointer per chunk). Changing a source
// copies its chunk and the chunk pointers when they are shared.
//
// The sources live in chunks of growing size (2, 4, ... kMaxChunk), listed in a directory.
// Chunks and directories are written only past what every list holding them reads, after
// a list claims the next place with an atomic step, or when the list is their only holder.
//
// Thread-safety: as a std::vector of sources: a list may be read from several threads at
// once, and written by one thread while no other reads that list. Copies are separate
// lists, whatever they share, so copies may be read and written on different threads.
// A reference to a source taken through a non-const accessor is the list's own until the
// list is next copied; read and write through it before.
class SourceList {
 public:
  // Chunks hold kFirstChunk sources, then twice as many as the one before up to kMaxChunk.
  static constexpr std::size_t kFirstChunk = 2;
  static constexpr std::size_t kMaxChunk = 64;

  class const_iterator;
  class iterator;

  using value_type = Source;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Source&;
  using const_reference = const Source&;

  SourceList() = default;
  SourceList(std::initializer_list<Source> sources);
  SourceList(const std::vector<Source>& sources);
  SourceList(std::vector<Source>&& sources);
  SourceList(const SourceList& other) noexcept;
  SourceList(SourceList&& other) noexcept
      : dir_(std::exchange(other.dir_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  SourceList& operator=(const SourceList& other) noexcept;
  SourceList& operator=(SourceList&& other) noexcept;
  ~SourceList();

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // REQUIRES: i < size().
  const Source& operator[](std::size_t i) const { return slot(i); }
  const Source& front() const { return slot(0); }
  const Source& back() const { return slot(size_ - 1); }
  const_iterator begin() const;
  const_iterator end() const;
  const_iterator cbegin() const;
  const_iterator cend() const;

  // The writing accessors copy first what the list shares: one chunk for a source, every
  // shared chunk for an iterator.
  // REQUIRES: i < size().
  Source& operator[](std::size_t i) { return writable(i); }
  Source& front() { return writable(0); }
  Source& back() { return writable(size_ - 1); }
  iterator begin();
  iterator end();

  void push_back(const Source& source) { push_back(Source(source)); }
  void push_back(Source&& source);
  template <class... Args>
  Source& emplace_back(Args&&... args) {
    push_back(Source(std::forward<Args>(args)...));
    return writable(size_ - 1);
  }
  void clear();

  friend bool operator==(const SourceList& a, const SourceList& b);
  friend bool operator==(const SourceList& a, const std::vector<Source>& b);

 private:
  struct Chunk;
  struct Dir;
  // The chunks that grow, and the sources they hold together.
  static constexpr std::size_t kGrowingChunks = std::bit_width(kMaxChunk / kFirstChunk);
  static constexpr std::size_t kGrowingSources = 2 * kMaxChunk - kFirstChunk;
  static_assert(std::has_single_bit(kFirstChunk) && std::has_single_bit(kMaxChunk) &&
                kFirstChunk < kMaxChunk);

  struct Place {
    std::size_t chunk;
    std::size_t offset;
  };

  // Where source `i` lives.
  static Place locate(std::size_t i);
  // The first source of chunk `c`, and the chunk's capacity.
  static std::size_t chunkStart(std::size_t c);
  static std::size_t chunkCapacity(std::size_t c);
  // The chunks holding `n` sources.
  static std::size_t chunksFor(std::size_t n);

  const Source& slot(std::size_t i) const;
  Source& ownSlot(std::size_t i);  // REQUIRES: the list is the chunk's only reader
  Source& writable(std::size_t i);
  // Makes the directory the list's own (a copy when shared).
  void ownDir();
  // Makes chunk `c` the list's own (a copy of its sources when shared). REQUIRES: ownDir().
  void ownChunk(std::size_t c);
  // Puts `chunk` (a reference handed over) in place `c` of the list's directory.
  void attachChunk(std::size_t c, Chunk* chunk);
  void setChunk(std::size_t c, Chunk* chunk);

  Dir* dir_ = nullptr;  // null when empty
  std::size_t size_ = 0;
};

class SourceList::const_iterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Source;
  using difference_type = std::ptrdiff_t;
  using pointer = const Source*;
  using reference = const Source&;

  const_iterator() = default;
  const_iterator(const SourceList* list, std::size_t at) : list_(list), at_(at) {}

  reference operator*() const { return (*list_)[at_]; }
  pointer operator->() const { return &(*list_)[at_]; }
  reference operator[](difference_type n) const {
    return (*list_)[static_cast<std::size_t>(static_cast<difference_type>(at_) + n)];
  }
  const_iterator& operator++() { return ++at_, *this; }
  const_iterator operator++(int) { return const_iterator(list_, at_++); }
  const_iterator& operator--() { return --at_, *this; }
  const_iterator operator--(int) { return const_iterator(list_, at_--); }
  const_iterator& operator+=(difference_type n) {
    at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + n);
    return *this;
  }
  const_iterator& operator-=(difference_type n) { return *this += -n; }
  friend const_iterator operator+(const_iterator i, difference_type n) { return i += n; }
  friend const_iterator operator+(difference_type n, const_iterator i) { return i += n; }
  friend const_iterator operator-(const_iterator i, difference_type n) { return i -= n; }
  friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
    return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
  }
  friend bool operator==(const const_iterator& a, const const_iterator& b) {
    return a.at_ == b.at_;
  }
  friend auto operator<=>(const const_iterator& a, const const_iterator& b) {
    return a.at_ <=> b.at_;
  }

 private:
  const SourceList* list_ = nullptr;
  std::size_t at_ = 0;
};

// An iterator of a list made its own: every chunk it reads is the list's only.
class SourceList::iterator {
 public:
  using iterator_category = std::random_access_iterator_tag;
  using value_type = Source;
  using difference_type = std::ptrdiff_t;
  using pointer = Source*;
  using reference = Source&;

  iterator() = default;
  iterator(SourceList* list, std::size_t at) : list_(list), at_(at) {}
  operator const_iterator() const { return const_iterator(list_, at_); }

  reference operator*() const { return list_->ownSlot(at_); }
  pointer operator->() const { return &list_->ownSlot(at_); }
  reference operator[](difference_type n) const {
    return list_->ownSlot(static_cast<std::size_t>(static_cast<difference_type>(at_) + n));
  }
  iterator& operator++() { return ++at_, *this; }
  iterator operator++(int) { return iterator(list_, at_++); }
  iterator& operator--() { return --at_, *this; }
  iterator operator--(int) { return iterator(list_, at_--); }
  iterator& operator+=(difference_type n) {
    at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + n);
    return *this;
  }
  iterator& operator-=(difference_type n) { return *this += -n; }
  friend iterator operator+(iterator i, difference_type n) { return i += n; }
  friend iterator operator+(difference_type n, iterator i) { return i += n; }
  friend iterator operator-(iterator i, difference_type n) { return i -= n; }
  friend difference_type operator-(const iterator& a, const iterator& b) {
    return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
  }
  friend bool operator==(const iterator& a, const iterator& b) { return a.at_ == b.at_; }
  friend auto operator<=>(const iterator& a, const iterator& b) { return a.at_ <=> b.at_; }

 private:
  SourceList* list_ = nullptr;
  std::size_t at_ = 0;
};

// A chunk's counts, then `capacity` places for sources; the first `used` are taken.
struct alignas(Source) SourceList::Chunk {
  std::atomic<std::uint32_t> refs;  // directories holding it
  std::atomic<std::uint32_t> used;
  std::uint32_t capacity;
  Source* slots() { return std::launder(reinterpret_cast<Source*>(this + 1)); }

  // A chunk with room for `capacity` sources, none taken, held once.
  static Chunk* make(std::size_t capacity);
  // A chunk holding copies of the first `count` sources of `from`.
  static Chunk* copyOf(Chunk* from, std::size_t count, std::size_t capacity);
  // Drops a reference; the last frees the chunk and its sources. Null is ignored.
  static void release(Chunk* chunk) noexcept;
};

// A directory's counts, then `capacity` places for chunks; the first `used` are taken.
struct alignas(void*) SourceList::Dir {
  std::atomic<std::uint32_t> refs;  // lists holding it
  std::atomic<std::uint32_t> used;
  std::uint32_t capacity;
  Chunk** chunks() { return reinterpret_cast<Chunk**>(this + 1); }

  // A directory with room for `capacity` chunks, none taken, held once.
  static Dir* make(std::size_t capacity);
  // A directory holding the first `count` chunks of `from`.
  static Dir* copyOf(Dir* from, std::size_t count, std::size_t capacity);
  // Drops a reference; the last frees the directory and drops its chunks. Null is ignored.
  static void release(Dir* dir) noexcept;
};

inline SourceList::Place SourceList::locate(std::size_t i) {
  if (i < kGrowingSources) {
    const auto c =
        static_cast<std::size_t>(std::bit_width(i + kFirstChunk) - std::bit_width(kFirstChunk));
    return {c, i + kFirstChunk - (kFirstChunk << c)};
  }
  return {kGrowingChunks + (i - kGrowingSources) / kMaxChunk, (i - kGrowingSources) % kMaxChunk};
}

inline std::size_t SourceList::chunkStart(std::size_t c) {
  return c < kGrowingChunks ? (kFirstChunk << c) - kFirstChunk
                            : kGrowingSources + (c - kGrowingChunks) * kMaxChunk;
}

inline std::size_t SourceList::chunkCapacity(std::size_t c) {
  return c < kGrowingChunks ? kFirstChunk << c : kMaxChunk;
}

inline std::size_t SourceList::chunksFor(std::size_t n) {
  return n == 0 ? 0 : locate(n - 1).chunk + 1;
}

inline const Source& SourceList::slot(std::size_t i) const {
  const Place p = locate(i);
  return dir_->chunks()[p.chunk]->slots()[p.offset];
}

inline Source& SourceList::ownSlot(std::size_t i) {
  const Place p = locate(i);
  return dir_->chunks()[p.chunk]->slots()[p.offset];
}

inline SourceList::const_iterator SourceList::begin() const { return {this, 0}; }
inline SourceList::const_iterator SourceList::end() const { return {this, size_}; }
inline SourceList::const_iterator SourceList::cbegin() const { return {this, 0}; }
inline SourceList::const_iterator SourceList::cend() const { return {this, size_}; }

}  // namespace marlix::search
