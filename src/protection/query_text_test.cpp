#include "protection/query_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace marlix::protection {
namespace {

TEST(NormalizeQuery, Table) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case kCases[] = {
      {"Free Music", "free music"},
      {"  free   music  ", "free music"},
      {"free_music", "free music"},
      {"FREE-MUSIC", "free music"},
      {"free.music/mp3", "free music mp3"},
      {"a+b:c\\d|e", "a b c d e"},
      {"a _-. b", "a b"},
      {"tab\tand\nnewline", "tab and newline"},
      // Zero-width characters vanish without splitting the word they sit in.
      {"mu\u200Bsic", "music"},
      {"mu\u200C\u200Dsic\uFEFF", "music"},
      {"\u200B free \u200B", "free"},
      // Compatibility forms fold: full-width letters, the "fi" ligature, superscripts.
      {"\uFF26\uFF32\uFF25\uFF25", "free"},
      {"\uFB01le", "file"},
      {"x\u00B2", "x2"},
      // Non-ASCII letters are lowered too; no-break space is white space.
      {"\u00C9T\u00C9\u00A0Song", "\u00E9t\u00E9 song"},
      {"___", ""},
      {"", ""},
      {"\u200B", ""},
  };
  for (const Case& c : kCases) EXPECT_EQ(normalizeQuery(c.in), c.want) << c.in;
}

// All-ASCII text takes a shorter way; a trailing zero-width character (removed) sends the
// same text the general way, and both must agree for every ASCII byte.
TEST(NormalizeQuery, ASCIITextAsTheGeneralWay) {
  for (int c = 0; c < 0x80; ++c) {
    for (const std::string& text :
         {std::string(1, static_cast<char>(c)), "Ab" + std::string(1, static_cast<char>(c)) + "Cd",
          std::string(1, static_cast<char>(c)) + " X " + std::string(1, static_cast<char>(c))}) {
      EXPECT_EQ(normalizeQuery(text), normalizeQuery(text + "\u200B")) << "byte " << c;
    }
  }
}

// The buffer a caller reuses holds the new text only, whichever way the text goes.
TEST(NormalizeQuery, IntoReplacesWhatTheBufferHeld) {
  for (std::string_view text : {"Free Music", "\u00C9T\u00C9 Song", "___", "", "\u200B"}) {
    std::string out = "a stale text from an earlier query";
    normalizeQueryInto(text, out);
    EXPECT_EQ(out, normalizeQuery(text)) << text;
  }
}

TEST(NormalizeQuery, VariantsOfOneTextAreOneText) {
  const std::string_view kVariants[] = {"Some Song",   "some_song", "SOME-SONG",
                                        "some   song", "some.song", " some|song "};
  for (std::string_view v : kVariants) {
    EXPECT_EQ(queryHash(normalizeQuery(v)), queryHash("some song")) << v;
  }
}

TEST(QueryHash, PublishedFNV1a64Vectors) {
  struct Case {
    std::string_view in;
    std::uint64_t want;
  };
  const Case kCases[] = {
      {"", 0xcbf29ce484222325ULL},
      {"a", 0xaf63dc4c8601ec8cULL},
      {"foobar", 0x85944171f73967e8ULL},
  };
  for (const Case& c : kCases) EXPECT_EQ(queryHash(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace marlix::protection
