/*
 * Checks SharedText as a value: how it reads and compares, how it orders, and what its copies
 * share. The last test lets the arena, or the local pointer to the owner, go out of scope before
 * reading the saved text, so those reads rest on what the SharedText itself keeps alive.
 */
#include "base/shared_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace marlix {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

TEST(SharedText, ReadsAndComparesAsItsBytes) {
  struct Case {
    SharedText text;
    std::string want;
  };
  const Case kCases[] = {
      {{}, ""},
      {"", ""},
      {"203.0.113.9:6346", "203.0.113.9:6346"},
      {"a\0b"sv, "a\0b"s},  // a zero byte is kept, not an end
      {std::string(600, 'x'), std::string(600, 'x')},
  };
  for (const Case& c : kCases) {
    // Binds through the conversion operator to the string held inside, without a copy.
    const std::string& as_string = c.text;
    const std::string_view as_view = c.text;
    EXPECT_EQ(as_string, c.want);
    EXPECT_EQ(as_view, c.want);
    EXPECT_EQ(c.text.size(), c.want.size());
    EXPECT_EQ(c.text.empty(), c.want.empty());
    EXPECT_TRUE(c.text == c.want && c.want == c.text);
    EXPECT_TRUE(c.text == std::string_view(c.want) && c.text == SharedText(c.want));
    EXPECT_FALSE(c.text == c.want + "!" || c.text == SharedText(c.want + "!"));
    std::ostringstream out;
    out << c.text;
    EXPECT_EQ(out.str(), c.want);
  }
  EXPECT_TRUE(SharedText("LIME") == "LIME");
  EXPECT_FALSE(SharedText("LIME") == "LIMEX");
  EXPECT_FALSE(SharedText("a\0b"sv) == SharedText("a\0c"sv));
}

TEST(SharedText, CopiesShareOneText) {
  std::string source = "leaf:[2001:db8::1]:6346";
  const SharedText text(std::move(source));
  const SharedText copy = text;
  // Equal addresses prove the sharing; comparing contents alone would also pass for a deep copy.
  EXPECT_EQ(copy.data(), text.data());
  EXPECT_EQ(copy, text);
  SharedText assigned;
  assigned = copy;
  EXPECT_EQ(assigned.c_str(), text.c_str());
  // Resets only this value's pointer, so `copy` still reads the text.
  assigned.clear();
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(copy, text);
}

TEST(SharedText, OrdersAsItsBytes) {
  // Must stay strictly ascending, as the loops expect text order to match index order. A prefix
  // sorts first: "a" comes before "a" with a zero byte, which comes before "ab".
  const SharedText kInOrder[] = {{}, "A", "B", "a", "a\0"s, "ab", std::string(40, 'b')};
  for (std::size_t i = 0; i < std::size(kInOrder); ++i) {
    for (std::size_t j = 0; j < std::size(kInOrder); ++j) {
      EXPECT_EQ(kInOrder[i] < kInOrder[j], i < j) << i << " " << j;
      EXPECT_EQ(kInOrder[i] == kInOrder[j], i == j) << i << " " << j;
    }
  }
}

// Texts made from an arena text hold their own copy; texts of one owner live as long as it
// does, through any copy of any of them.
TEST(SharedText, MadeFromArenaTextsAndFromAnOwnersTexts) {
  SharedText from_arena;
  {
    TextArena arena(64);
    const ArenaText long_text = arena.copy("a text longer than sixteen bytes");
    from_arena = long_text;
    EXPECT_EQ(SharedText(ArenaText("short")), "short");
  }
  EXPECT_EQ(from_arena, "a text longer than sixteen bytes");

  struct Texts {
    std::string key, name;
  };
  SharedText key_copy;
  {
    auto owner = std::make_shared<const Texts>(Texts{"sha1:ABC:7", std::string(30, 'n')});
    const SharedText key(owner, owner->key);
    const SharedText name(owner, owner->name);
    // The temporary string is gone after this line, which is fine only because it is empty: the
    // constructor then stores null and keeps no pointer to it.
    const SharedText none(owner, std::string());
    // The same address shows that the text points into the owner's member instead of copying it.
    EXPECT_EQ(key.data(), owner->key.data());
    EXPECT_EQ(name, std::string(30, 'n'));
    EXPECT_TRUE(none.empty());
    // This copy holds a share of the owner's count, so the whole Texts object outlives the block.
    key_copy = key;
  }
  EXPECT_EQ(key_copy, "sha1:ABC:7");
}

}  // namespace
}  // namespace marlix
