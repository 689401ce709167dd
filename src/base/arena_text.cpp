#include "base/arena_text.h"

#include <algorithm>
#include <new>
#include <ostream>

namespace marlix {

namespace detail {

TextBlock* TextBlock::make(std::size_t capacity, std::size_t refs) {
  void* memory = ::operator new(sizeof(TextBlock) + capacity);
  return new (memory) TextBlock{{refs}, nullptr, capacity, 0};
}

void TextBlock::releaseMany(TextBlock* head, std::size_t n) noexcept {
  if (n != 0 && head->refs.fetch_sub(n, std::memory_order_acq_rel) == n) freeChain(head);
}

void TextBlock::freeChain(TextBlock* head) noexcept {
  while (head != nullptr) {
    TextBlock* next = head->next;
    head->~TextBlock();
    ::operator delete(static_cast<void*>(head));
    head = next;
  }
}

}  // namespace detail

void ArenaText::makeBlock(std::string_view text) {
  detail::TextBlock* block = detail::TextBlock::make(text.size(), 1);
  std::memcpy(block->bytes(), text.data(), text.size());
  block->used = text.size();
  far_ = {block->bytes(), block};
}

ArenaText ArenaText::slice(std::string_view part) const {
  if (part.size() <= kInlineBytes || isInline()) return ArenaText(part);
  far_.owner->refs.fetch_add(1, std::memory_order_relaxed);
  return ArenaText(part.data(), part.size(), far_.owner);
}

std::ostream& operator<<(std::ostream& out, const ArenaText& text) { return out << text.view(); }

TextArena::TextArena(std::size_t capacity)
    : head_(detail::TextBlock::make(capacity, kReferencesAhead)), current_(head_) {}

TextArena::~TextArena() { detail::TextBlock::releaseMany(head_, references_left_); }

void TextArena::reserve(std::size_t bytes) {
  if (current_->capacity - current_->used >= bytes) return;
  // Blocks at least double, so a long run of texts needs few of them.
  detail::TextBlock* block =
      detail::TextBlock::make(std::max(bytes, 2 * current_->capacity), /*refs=*/0);
  // The chain hangs off the first block, which frees it; a later block goes in right
  // behind the first.
  block->next = head_->next;
  head_->next = block;
  current_ = block;
}

const char* TextArena::writeLong(std::string_view text) {
  reserve(text.size());
  char* at = current_->bytes() + current_->used;
  std::memcpy(at, text.data(), text.size());
  current_->used += text.size();
  return at;
}

detail::TextBlock* TextArena::takeReference() {
  // Topped up before the last one goes: an arena holding none of its own would let its
  // texts free the blocks it still writes into.
  if (references_left_ == 1) {
    head_->refs.fetch_add(kReferencesAhead, std::memory_order_relaxed);
    references_left_ += kReferencesAhead;
  }
  --references_left_;
  return head_;
}

}  // namespace marlix
