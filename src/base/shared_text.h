// An immutable text that copies share: copying it copies a pointer, so the results of one
// query hit can carry their responder's endpoint, vendor and route label without a string
// each. It reads as a `const std::string&` or a `std::string_view`, compares equal to any
// text with the same bytes, orders as its bytes, and is made implicitly from strings,
// literals and arena texts.
//
// Thread-safety: a value is immutable; copies may be made and read from any thread.
#pragma once

#include <compare>
#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include "base/arena_text.h"

namespace marlix {

class SharedText {
 public:
  SharedText() = default;
  SharedText(const char* text) : SharedText(std::string_view(text)) {}
  SharedText(std::string_view text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(text)) {}
  SharedText(const std::string& text) : SharedText(std::string_view(text)) {}
  SharedText(std::string&& text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const ArenaText& text) : SharedText(text.view()) {}
  // `text`, which lives as long as `owner` does: the texts one owner holds share its count,
  // so copying several of them together touches one place.
  SharedText(std::shared_ptr<const void> owner, const std::string& text)
      : text_(text.empty() ? nullptr
                           : std::shared_ptr<const std::string>(std::move(owner), &text)) {}

  const std::string& str() const { return text_ ? *text_ : emptyString(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }

  bool empty() const { return text_ == nullptr; }
  // Makes this value the empty text; copies keep theirs.
  void clear() { text_.reset(); }
  std::size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.text_ == b.text_ || a.str() == b.str();
  }
  friend bool operator==(const SharedText& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const SharedText& a, const char* b) { return a.str() == b; }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    return a.str() <=> b.str();
  }
  friend std::ostream& operator<<(std::ostream& out, const SharedText& text);

 private:
  static const std::string& emptyString();

  // Null for the empty text, so that an empty field costs nothing.
  std::shared_ptr<const std::string> text_;
};

}  // namespace marlix
