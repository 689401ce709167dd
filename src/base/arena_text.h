// Immutable texts that many values can hold without a string each.
//
// An ArenaText holds a short text (up to 16 bytes) in place and a longer one as a view of
// a block of bytes it shares with other texts; the block lives while any text refers to
// it. A TextArena writes the texts of one piece of work (all the names and values of one
// query hit, say) into a few such blocks, so that piece needs one allocation for all its
// texts instead of one per text.
//
// An ArenaText reads as a `std::string_view` (and converts to a `std::string`), compares
// equal to any text with the same bytes, and is made implicitly from strings and literals,
// which copies the text into a block of its own when it is long.
//
// Thread-safety: a text is immutable; copies may be made, read and dropped from any thread.
// A TextArena is used by one thread at a time.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace marlix {

namespace detail {

// One block of a TextArena. The arena's first block counts the references of every text
// written into any of its blocks and frees the whole chain when the count drops to zero.
struct TextBlock {
  std::atomic<std::size_t> refs;
  TextBlock* next;  // the arena's further blocks, freed with this one
  std::size_t capacity;
  std::size_t used;

  char* bytes() { return reinterpret_cast<char*>(this + 1); }
  // A block with room for `capacity` bytes and `refs` references; never null.
  static TextBlock* make(std::size_t capacity, std::size_t refs);
  // Drops one reference; frees the chain with the last.
  static void release(TextBlock* head) noexcept {
    if (head->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) freeChain(head);
  }
  static void freeChain(TextBlock* head) noexcept;
  // Drops `n` references at once; frees the chain when none is left.
  static void releaseMany(TextBlock* head, std::size_t n) noexcept;
};

}  // namespace detail

class ArenaText {
 public:
  static constexpr std::size_t kInlineBytes = 16;

  ArenaText() noexcept : size_(0) {}
  ArenaText(const char* text) : ArenaText(std::string_view(text)) {}
  ArenaText(std::string_view text) : size_(text.size()) {
    if (isInline()) {
      setInline(text);
    } else {
      makeBlock(text);
    }
  }
  ArenaText(const std::string& text) : ArenaText(std::string_view(text)) {}

  ArenaText(const ArenaText& other) noexcept : size_(other.size_) {
    copyPayload(other);
    if (!isInline()) far_.owner->refs.fetch_add(1, std::memory_order_relaxed);
  }
  ArenaText(ArenaText&& other) noexcept : size_(other.size_) {
    copyPayload(other);
    other.size_ = 0;
  }
  ArenaText& operator=(const ArenaText& other) noexcept {
    if (this != &other) {
      ArenaText copy(other);
      swap(copy);
    }
    return *this;
  }
  ArenaText& operator=(ArenaText&& other) noexcept {
    if (this != &other) {
      ArenaText moved(std::move(other));
      swap(moved);
    }
    return *this;
  }
  ~ArenaText() {
    if (!isInline()) detail::TextBlock::release(far_.owner);
  }

  std::string_view view() const { return {data(), size_}; }
  operator std::string_view() const { return view(); }
  operator std::string() const { return std::string(view()); }
  std::string str() const { return std::string(view()); }

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  const char* data() const { return isInline() ? inline_ : far_.data; }
  const char* begin() const { return data(); }
  const char* end() const { return data() + size_; }
  char operator[](std::size_t i) const { return data()[i]; }
  char front() const { return data()[0]; }
  char back() const { return data()[size_ - 1]; }
  std::size_t length() const { return size_; }

  // The reading members of a string, over the text's bytes.
  static constexpr std::size_t npos = std::string::npos;
  bool starts_with(std::string_view s) const { return view().starts_with(s); }
  bool starts_with(char c) const { return view().starts_with(c); }
  bool ends_with(std::string_view s) const { return view().ends_with(s); }
  bool ends_with(char c) const { return view().ends_with(c); }
  bool contains(std::string_view s) const { return view().find(s) != npos; }
  bool contains(char c) const { return view().find(c) != npos; }
  std::size_t find(std::string_view s, std::size_t pos = 0) const { return view().find(s, pos); }
  std::size_t find(char c, std::size_t pos = 0) const { return view().find(c, pos); }
  std::size_t rfind(std::string_view s, std::size_t pos = npos) const {
    return view().rfind(s, pos);
  }
  std::size_t rfind(char c, std::size_t pos = npos) const { return view().rfind(c, pos); }
  int compare(std::string_view s) const { return view().compare(s); }
  std::string substr(std::size_t pos = 0, std::size_t n = npos) const {
    return std::string(view().substr(pos, n));
  }

  // The text `part`, which lies within this one's bytes, sharing this one's block.
  ArenaText slice(std::string_view part) const;

  void swap(ArenaText& other) noexcept {
    std::swap(size_, other.size_);
    std::swap(words_[0], other.words_[0]);
    std::swap(words_[1], other.words_[1]);
  }

  friend bool operator==(const ArenaText& a, const ArenaText& b) { return a.view() == b.view(); }
  friend bool operator==(const ArenaText& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const ArenaText& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const ArenaText& a, const char* b) { return a.view() == b; }
  friend auto operator<=>(const ArenaText& a, const ArenaText& b) { return a.view() <=> b.view(); }
  friend auto operator<=>(const ArenaText& a, std::string_view b) { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& out, const ArenaText& text);

 private:
  friend class TextArena;
  struct Far {
    const char* data;
    detail::TextBlock* owner;
  };

  // A long text at `data` whose reference on `owner` the caller hands over.
  ArenaText(const char* data, std::size_t size, detail::TextBlock* owner) noexcept : size_(size) {
    far_ = {data, owner};
  }

  void makeBlock(std::string_view text);
  bool isInline() const { return size_ <= kInlineBytes; }
  // The payload moves as two words, each read as it was written: a copy made right after
  // the text would otherwise wait for the bytes written one by one to reach memory.
  void copyPayload(const ArenaText& other) noexcept {
    words_[0] = other.words_[0];
    words_[1] = other.words_[1];
  }
  void setInline(std::string_view text) noexcept {
    const char* p = text.data();
    const std::size_t n = text.size();
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    if (n >= 8) {
      std::memcpy(&low, p, 8);
      std::uint64_t last;  // the last eight bytes, holding bytes 8 to n-1 at their top
      std::memcpy(&last, p + n - 8, 8);
      if (n > 8) high = last >> (8 * (16 - n));
    } else if (n >= 4) {
      std::uint32_t first;
      std::uint32_t last;  // overlaps `first` in the bytes both hold
      std::memcpy(&first, p, 4);
      std::memcpy(&last, p + n - 4, 4);
      low = first | std::uint64_t{last} << (8 * (n - 4));
    } else if (n > 0) {
      const auto byte = [&](std::size_t i) {
        return std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
      };
      low = byte(0) | byte(n / 2) | byte(n - 1);
    }
    words_[0] = low;
    words_[1] = high;
  }

#if defined(__SSE2__)
  // setInline of a `text` from whose start 16 bytes can be read.
  void setInlineReadingAhead(std::string_view text) noexcept {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data()));
    const __m128i places = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m128i within = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(text.size())), places);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(words_), _mm_and_si128(bytes, within));
    size_ = text.size();
  }
#endif

  std::size_t size_;
  union {
    char inline_[kInlineBytes];
    std::uint64_t words_[2];
    Far far_;
  };
};
static_assert(sizeof(ArenaText) == 24);
// setInline places bytes in words by their value.
static_assert(std::endian::native == std::endian::little);

// Writes texts into blocks of its own and hands out ArenaTexts viewing them. Texts keep
// their blocks alive after the arena is gone.
class TextArena {
 public:
  // `capacity`: the bytes the first block holds; more blocks come as needed.
  explicit TextArena(std::size_t capacity);
  TextArena(const TextArena&) = delete;
  TextArena& operator=(const TextArena&) = delete;
  ~TextArena();

  // `text` as an ArenaText: in place when short, else copied into the arena.
  ArenaText copy(std::string_view text) {
    if (text.size() <= ArenaText::kInlineBytes) return ArenaText(text);
    return copyLong(text);
  }

  // copy() made right in `text`, which it replaces: filling a list's texts where they
  // stand spares reading back a text just made.
  void copyInto(ArenaText& text, std::string_view value) {
    text.~ArenaText();
    if (value.size() <= ArenaText::kInlineBytes) {
      new (&text) ArenaText(value);
    } else {
      new (&text) ArenaText(writeLong(value), value.size(), takeReference());
    }
  }

  // copyInto for a `value` from whose start 16 bytes can be read: a short one is copied as
  // one masked word, with no branch on its size.
  void copyIntoReadingAhead(ArenaText& text, std::string_view value) {
#if defined(__SSE2__)
    if (value.size() <= ArenaText::kInlineBytes) {
      text.~ArenaText();
      new (&text) ArenaText();
      text.setInlineReadingAhead(value);
      return;
    }
#endif
    copyInto(text, value);
  }

  // Makes the current block hold at least `bytes` more without another block.
  void reserve(std::size_t bytes);

 private:
  // References the arena took ahead on its first block: handing out a text then costs no
  // atomic operation. What is left of them is dropped with the arena.
  static constexpr std::size_t kReferencesAhead = std::size_t{1} << 20;

  ArenaText copyLong(std::string_view text) {
    const char* at = writeLong(text);
    return ArenaText(at, text.size(), takeReference());
  }
  // `text` written into the current block (a new one when it is full); where it went.
  const char* writeLong(std::string_view text);
  // One of the references taken ahead, for a text about to be handed out.
  detail::TextBlock* takeReference();

  detail::TextBlock* head_;
  detail::TextBlock* current_;
  std::size_t references_left_ = kReferencesAhead;
};

}  // namespace marlix
