/*
 * Implements a copy-on-write list of sources kept in reference-counted chunks, which a
 * reference-counted directory lists. Copying a list takes one more reference to its directory, and
 * an append claims the next free place by raising a `used` count, copying only when another list
 * claimed that place first. Changing a source already in the list instead requires sole ownership,
 * of the directory first and then of the chunk. Each list trusts its own `size_` for what it may
 * read, since `used` may also count places taken by other lists.
 */
#include "search/source_list.h"

#include <algorithm>
#include <memory>

namespace marlix::search {

namespace {

// Chunk places in a list's first directory: room for 30 sources.
constexpr std::size_t kFirstDir = 4;

}  // namespace

SourceList::Chunk* SourceList::Chunk::make(std::size_t capacity) {
  // One allocation holds the header and the raw places behind it; no Source exists there until one
  // is constructed in place.
  void* memory = ::operator new(sizeof(Chunk) + capacity * sizeof(Source));
  auto* chunk = new (memory) Chunk;
  chunk->refs.store(1, std::memory_order_relaxed);
  chunk->used.store(0, std::memory_order_relaxed);
  chunk->capacity = static_cast<std::uint32_t>(capacity);
  return chunk;
}

SourceList::Chunk* SourceList::Chunk::copyOf(Chunk* from, std::size_t count, std::size_t capacity) {
  Chunk* chunk = make(capacity);
  try {
    // If a copy throws, uninitialized_copy_n destroys those already made, and `used` is still 0,
    // so release() frees the memory without destroying anything twice.
    std::uninitialized_copy_n(from->slots(), count, chunk->slots());
  } catch (...) {
    release(chunk);
    throw;
  }
  chunk->used.store(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
  return chunk;
}

void SourceList::Chunk::release(Chunk* chunk) noexcept {
  if (chunk == nullptr || chunk->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // Destroys by `used`, not by a list's length: the chunk may hold sources appended by a list that
  // is already gone.
  std::destroy_n(chunk->slots(), chunk->used.load(std::memory_order_relaxed));
  chunk->~Chunk();
  ::operator delete(chunk);
}

SourceList::Dir* SourceList::Dir::make(std::size_t capacity) {
  void* memory = ::operator new(sizeof(Dir) + capacity * sizeof(Chunk*));
  auto* dir = new (memory) Dir;
  dir->refs.store(1, std::memory_order_relaxed);
  dir->used.store(0, std::memory_order_relaxed);
  dir->capacity = static_cast<std::uint32_t>(capacity);
  std::fill_n(dir->chunks(), capacity, nullptr);
  return dir;
}

SourceList::Dir* SourceList::Dir::copyOf(Dir* from, std::size_t count, std::size_t capacity) {
  Dir* dir = make(capacity);
  for (std::size_t c = 0; c < count; ++c) {
    Chunk* chunk = from->chunks()[c];
    // Each directory counts as one holder of a chunk, however many lists share that directory.
    chunk->refs.fetch_add(1, std::memory_order_relaxed);
    dir->chunks()[c] = chunk;
  }
  dir->used.store(static_cast<std::uint32_t>(count), std::memory_order_relaxed);
  return dir;
}

void SourceList::Dir::release(Dir* dir) noexcept {
  if (dir == nullptr || dir->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // A place taken is filled by the list that took it before any other list can read it,
  // and that list holds the directory meanwhile: every taken place holds a chunk now.
  const std::size_t used = dir->used.load(std::memory_order_relaxed);
  for (std::size_t c = 0; c < used; ++c) Chunk::release(dir->chunks()[c]);
  dir->~Dir();
  ::operator delete(dir);
}

SourceList::SourceList(std::initializer_list<Source> sources) {
  for (const Source& s : sources) push_back(s);
}

SourceList::SourceList(const std::vector<Source>& sources) {
  for (const Source& s : sources) push_back(s);
}

SourceList::SourceList(std::vector<Source>&& sources) {
  for (Source& s : sources) push_back(std::move(s));
}

SourceList::SourceList(const SourceList& other) noexcept : dir_(other.dir_), size_(other.size_) {
  if (dir_ != nullptr) dir_->refs.fetch_add(1, std::memory_order_relaxed);
}

SourceList& SourceList::operator=(const SourceList& other) noexcept {
  // The temporary takes its reference before the move assignment drops the old directory.
  if (this != &other) *this = SourceList(other);
  return *this;
}

SourceList& SourceList::operator=(SourceList&& other) noexcept {
  if (this != &other) {
    Dir::release(dir_);
    dir_ = std::exchange(other.dir_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SourceList::~SourceList() { Dir::release(dir_); }

void SourceList::clear() {
  Dir::release(std::exchange(dir_, nullptr));
  size_ = 0;
}

void SourceList::push_back(Source&& source) {
  // An offset of 0 means the size falls on a chunk bound. With 6 sources, 6 + 2 = 8 gives chunk 2,
  // offset 0, so a new chunk is needed; with 5 the place is chunk 1, offset 3, its last.
  const Place p = locate(size_);
  if (p.offset == 0) {
    Chunk* chunk = Chunk::make(chunkCapacity(p.chunk));
    new (chunk->slots()) Source(std::move(source));
    chunk->used.store(1, std::memory_order_relaxed);
    attachChunk(p.chunk, chunk);
  } else {
    Chunk* chunk = dir_->chunks()[p.chunk];
    // Every list holding this chunk reads at most its first `used` sources: the place past
    // them is this list's once it takes it. A list of the same sources that took it first
    // (a copy, or the list this one was copied from) leaves this one a copy to add to.
    auto expected = static_cast<std::uint32_t>(p.offset);
    if (chunk->used.compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel)) {
      new (&chunk->slots()[p.offset]) Source(std::move(source));
    } else {
      Chunk* copy = Chunk::copyOf(chunk, p.offset, chunkCapacity(p.chunk));
      new (&copy->slots()[p.offset]) Source(std::move(source));
      copy->used.store(static_cast<std::uint32_t>(p.offset + 1), std::memory_order_relaxed);
      setChunk(p.chunk, copy);
    }
  }
  // Grows last, so an allocation that throws above leaves the list at its old length.
  ++size_;
}

void SourceList::attachChunk(std::size_t c, Chunk* chunk) {
  try {
    if (dir_ == nullptr) dir_ = Dir::make(kFirstDir);
    auto expected = static_cast<std::uint32_t>(c);
    // The capacity test must come first: in a full directory `used` equals `c`, and the claim
    // would succeed on a place past the end. Source 30 opens chunk 4, which a first directory of 4
    // cannot hold, so it is copied into one of 8.
    if (c < dir_->capacity &&
        dir_->used.compare_exchange_strong(expected, expected + 1, std::memory_order_acq_rel)) {
      dir_->chunks()[c] = chunk;
      return;
    }
    // Full, or another list took the place: a directory of this list's own.
    Dir* copy = Dir::copyOf(dir_, c, c < dir_->capacity ? dir_->capacity : 2 * dir_->capacity);
    copy->chunks()[c] = chunk;
    copy->used.store(static_cast<std::uint32_t>(c + 1), std::memory_order_relaxed);
    Dir::release(dir_);
    dir_ = copy;
  } catch (...) {
    Chunk::release(chunk);
    throw;
  }
}

// Replaces a place that other lists may be reading, so unlike attachChunk() it cannot just claim
// one and needs a directory of its own. Takes over the caller's reference to `chunk`, and drops it
// if copying the directory throws.
void SourceList::setChunk(std::size_t c, Chunk* chunk) {
  if (dir_->refs.load(std::memory_order_acquire) != 1) {
    Dir* copy;
    try {
      copy = Dir::copyOf(dir_, std::max(chunksFor(size_), c + 1), dir_->capacity);
    } catch (...) {
      Chunk::release(chunk);
      throw;
    }
    Dir::release(dir_);
    dir_ = copy;
  }
  // Drops this directory's reference to the replaced chunk; other directories holding it keep it
  // alive.
  Chunk::release(dir_->chunks()[c]);
  dir_->chunks()[c] = chunk;
}

void SourceList::ownDir() {
  if (dir_->refs.load(std::memory_order_acquire) == 1) return;
  Dir* copy = Dir::copyOf(dir_, chunksFor(size_), dir_->capacity);
  Dir::release(dir_);
  dir_ = copy;
}

void SourceList::ownChunk(std::size_t c) {
  Chunk* chunk = dir_->chunks()[c];
  // This count is of directories, so 1 proves sole use only once ownDir() has run; two lists
  // sharing one directory would both see 1.
  if (chunk->refs.load(std::memory_order_acquire) == 1) return;
  // Copies only what this list reads. With 200 sources, chunk 7 starts at 190, so 10 are copied
  // even if another list has added more.
  const std::size_t count = std::min(chunkCapacity(c), size_ - chunkStart(c));
  dir_->chunks()[c] = Chunk::copyOf(chunk, count, chunkCapacity(c));
  Chunk::release(chunk);
}

Source& SourceList::writable(std::size_t i) {
  ownDir();
  ownChunk(locate(i).chunk);
  return ownSlot(i);
}

// Takes over every chunk up front because the iterators write through ownSlot(), which checks no
// counts.
SourceList::iterator SourceList::begin() {
  if (dir_ != nullptr) {
    ownDir();
    for (std::size_t c = 0; c < chunksFor(size_); ++c) ownChunk(c);
  }
  return {this, 0};
}

SourceList::iterator SourceList::end() {
  // Either end may be asked for first, and a position reached back from end() is writable too.
  // Once the list owns its chunks, a repeated call copies nothing, so earlier iterators and
  // references stay valid.
  begin();
  return {this, size_};
}

bool operator==(const SourceList& a, const SourceList& b) {
  // Must precede the directory comparison, as lists sharing a directory can differ in length after
  // one of them appends.
  if (a.size_ != b.size_) return false;
  // One directory read to the same length is the same sources.
  return a.dir_ == b.dir_ || std::equal(a.cbegin(), a.cend(), b.cbegin());
}

bool operator==(const SourceList& a, const std::vector<Source>& b) {
  return a.size() == b.size() && std::equal(a.cbegin(), a.cend(), b.begin());
}

}  // namespace marlix::search
