#include "base/arena_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace marlix {
namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;

// Texts on both sides of the in-place limit, a zero byte and a long one.
const std::string kTexts[] = {
    "",
    "Title",
    std::string(ArenaText::kInlineBytes, 's'),
    std::string(ArenaText::kInlineBytes + 1, 'l'),
    "a\0b and some more bytes past the limit"s,
    std::string(5000, 'x'),
};

TEST(ArenaText, ReadsAndComparesAsItsBytesHoweverMade) {
  TextArena arena(8);  // too small for any long text: each needs a block of its own
  for (const std::string& want : kTexts) {
    const ArenaText made[] = {ArenaText(want), ArenaText(std::string_view(want)), arena.copy(want)};
    for (const ArenaText& text : made) {
      const std::string_view as_view = text;
      const std::string as_string = text;
      EXPECT_EQ(as_view, want);
      EXPECT_EQ(as_string, want);
      EXPECT_EQ(text.str(), want);
      EXPECT_EQ(text.size(), want.size());
      EXPECT_EQ(text.empty(), want.empty());
      EXPECT_EQ(std::string(text.begin(), text.end()), want);
      EXPECT_TRUE(text == want && want == text && text == std::string_view(want));
      EXPECT_TRUE(text == ArenaText(want));
      EXPECT_FALSE(text == want + "!" || text == ArenaText(want + "!"));
      std::ostringstream out;
      out << text;
      EXPECT_EQ(out.str(), want);
    }
  }
  EXPECT_TRUE(ArenaText("LIME") == "LIME");
  EXPECT_FALSE(ArenaText("LIME") == "LIMEX");
  EXPECT_FALSE(ArenaText("a\0b"sv) == ArenaText("a\0c"sv));
}

// A text copied from a buffer that can be read past its end is the same text as one copied
// without, short or long, and a long text it replaces lets go of its block.
TEST(ArenaText, CopiedReadingAheadIsTheSameText) {
  TextArena arena(64);
  for (std::size_t n = 0; n <= 2 * ArenaText::kInlineBytes + 1; ++n) {
    std::string buffer(n + 16, '\xFF');
    for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + i % 26);
    const std::string_view value(buffer.data(), n);
    ArenaText read_ahead = arena.copy(std::string(40, 'o'));
    arena.copyIntoReadingAhead(read_ahead, value);
    ArenaText plain;
    arena.copyInto(plain, value);
    SCOPED_TRACE(n);
    EXPECT_EQ(read_ahead, value);
    EXPECT_EQ(read_ahead.size(), n);
    EXPECT_TRUE(read_ahead == plain);
    const ArenaText copied = read_ahead;
    EXPECT_EQ(copied, std::string(value));
  }
}

// Every text is read after the arena and all but one copy are gone: a block freed too early
// is a use after free under the address sanitizer, one never freed a leak.
TEST(ArenaText, TextsKeepTheirBlocksAfterTheArena) {
  std::vector<ArenaText> texts;
  std::vector<std::string> wants;
  {
    TextArena arena(64);
    for (int i = 0; i < 300; ++i) {
      wants.push_back(
          std::string(static_cast<std::size_t>(17 + i % 90), static_cast<char>('a' + i % 26)) +
          std::to_string(i));
      texts.push_back(arena.copy(wants.back()));
    }
    arena.reserve(100000);
    wants.push_back(std::string(70000, 'z'));
    texts.push_back(arena.copy(wants.back()));
  }
  ASSERT_EQ(texts.size(), wants.size());
  for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i], wants[i]) << i;

  // Copies, moves and assignments, each dropping the source before reading the result.
  std::optional<ArenaText> source(texts[5]);
  ArenaText copied(*source);
  source.reset();
  ArenaText moved(std::move(copied));
  EXPECT_TRUE(copied.empty());
  ArenaText assigned = "short";
  assigned = moved;
  moved = ArenaText("another text that is long enough");
  ArenaText& same = assigned;
  assigned = same;
  EXPECT_EQ(assigned, wants[5]);
  EXPECT_EQ(moved, "another text that is long enough");
  texts.erase(texts.begin(), texts.begin() + 200);
  EXPECT_EQ(texts.back(), wants.back());
  EXPECT_EQ(assigned, wants[5]);
}

// An arena hands out more texts than the references it takes at a time, and every one of
// them is dropped while it still writes: its blocks must outlive them.
TEST(ArenaText, ArenaOutlivesMoreTextsThanItsReferencesAhead) {
  TextArena arena(64);
  const std::string text(ArenaText::kInlineBytes + 1, 'x');
  for (std::size_t i = 0; i < (std::size_t{1} << 20) + 2; ++i) (void)arena.copy(text);
  const ArenaText last = arena.copy(text + "y");
  EXPECT_EQ(last, text + "y");
}

TEST(ArenaText, CopiesAndSlicesShareTheBytes) {
  TextArena arena(256);
  const ArenaText text = arena.copy("  Blue Sky Variations in seven parts  ");
  const ArenaText copy = text;
  EXPECT_EQ(copy.data(), text.data());
  const std::string_view inner = std::string_view(text).substr(2, 34);
  const ArenaText slice = text.slice(inner);
  EXPECT_EQ(slice.data(), inner.data());
  EXPECT_EQ(slice, "Blue Sky Variations in seven parts");
  const ArenaText short_slice = text.slice(inner.substr(0, 4));
  EXPECT_EQ(short_slice, "Blue");
  EXPECT_NE(short_slice.data(), inner.data());  // in place: no reference on the block
}

// Copies dropped on several threads at once: the last one frees the block, once.
TEST(ArenaText, CopiesDroppedOnManyThreads) {
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> threads;
    {
      TextArena arena(128);
      const ArenaText text = arena.copy("a text shared by every thread of the round");
      for (int t = 0; t < 4; ++t) {
        threads.emplace_back([copy = text] {
          std::vector<ArenaText> more(50, copy);
          for (const ArenaText& m : more) ASSERT_EQ(m.size(), copy.size());
        });
      }
    }
    for (std::thread& t : threads) t.join();
  }
}

}  // namespace
}  // namespace marlix
