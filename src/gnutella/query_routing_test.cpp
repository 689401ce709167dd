#include "gnutella/query_routing.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <ranges>

#include "base/text.h"

namespace marlix::gnutella {
namespace {

using Words = std::vector<std::string>;
using namespace std::string_literals;

TEST(CanonicalToken, TrimsLowerCasesAndComposes) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"  Café\t", "café"},
      {"CAFE\u0301", "caf\u00e9"},    // lower-cased, then the mark composed
      {"\u00a0ÀB\u3000", "\u00e0b"},  // Unicode blanks trimmed too
      {"a\xFF"
       "b",
       "a\uFFFDb"},  // invalid bytes count as U+FFFD
      {"URN:SHA1:ABC", "urn:sha1:abc"},
      {"ΣΑΣ", "σασ"},  // simple mapping: no final-sigma rule
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalQRPToken(c.in), c.want) << Quote(c.in);
}

TEST(WordSplitter, GeneralSplitterCases) {
  struct Case {
    std::string_view text;
    Words words;
    bool has_unicode;
  };
  const Case cases[] = {
      {"The Beatles - Let It Be", {"the", "beatles", "let"}, false},
      {"Café au lait", {"caf\u00e9", "lait"}, true},
      {"Cafe\u0301 au lait", {"caf\u00e9", "lait"}, true},  // NFC composes the mark
      {"mp3 2024", {"mp3", "2024"}, false},
      {"a.b.c", {}, false},
      {"abc  def", {"abc", "def"}, false},
      {"ABC", {"abc"}, false},
      {"日本 ab", {"日本"}, true},         // two 3-byte characters are kept, two letters are not
      {"\u0301abc", {"abc"}, true},        // a mark cannot start a word
      {"ab\u0301c", {"ab\u0301c"}, true},  // no precomposed b with acute: the mark stays
      {"12\u20dd3", {"12\u20dd3"}, true},  // an enclosing mark after digits joins them
      {"abc\xFF"
       "def",
       {"abc", "def"},
       true},  // U+FFFD separates and is non-ASCII
      {"x\xC3", {}, true},
      {"ΑΒΓ-δεζ", {"αβγ", "δεζ"}, true},
      {"\u216b", {"\u217b"}, true},         // a letter-like number (Nl), lower-cased
      {"\u00a0abc\u00a0", {"abc"}, false},  // trimmed blanks are not walked
      {"abc\u00a0def", {"abc", "def"}, true},
      {"Привет мир", {"привет", "мир"}, true},
      {"١٢٣", {"١٢٣"}, true},  // Arabic-Indic digits
      {"abcdefghijklmnopqrstuvwxyzabcdefg", {"abcdefghijklmnopqrstuvwxyzabcdefg"}, false},
      {"", {}, false},
  };
  for (const Case& c : cases) {
    QRPWords got = qrpWordsCanonicalLegacy(c.text);
    EXPECT_EQ(got.words, c.words) << Quote(c.text);
    EXPECT_EQ(got.has_unicode, c.has_unicode) << Quote(c.text);
    EXPECT_EQ(qrpWordsCanonical(c.text), got) << Quote(c.text);
  }
}

// The splitter's ASCII shortcut must agree with the Unicode character classes.
TEST(WordSplitter, AsciiWordCharactersFollowUnicodeClasses) {
  for (int c = 0x01; c < 0x80; ++c) {
    std::string text = "ab";
    text.push_back(static_cast<char>(c));
    text += "cd";
    const char32_t lower = (c >= 'A' && c <= 'Z') ? c + 32 : c;
    const bool word = IsLetter(static_cast<char32_t>(c)) || IsNumber(static_cast<char32_t>(c));
    Words want;
    if (word) want.push_back(std::string("ab") + static_cast<char>(lower) + "cd");
    EXPECT_EQ(qrpWordsCanonicalLegacy(text).words, want) << "byte " << c;
  }
}

TEST(WordSplitter, FastPathAppliesOnlyToPlainLowerCaseWords) {
  const std::string w32(32, 'q');
  std::string eight;  // 8 words of 32 letters: the right shape but 263 bytes
  for (int i = 0; i < 8; ++i) eight += (i ? " " : "") + w32;
  std::string at_limit;  // 7 x 32 + 25 letters + 7 blanks = 256 bytes
  for (int i = 0; i < 7; ++i) at_limit += w32 + " ";
  at_limit += std::string(25, 'z');
  ASSERT_EQ(at_limit.size(), 256u);

  struct Case {
    std::string text;
    bool applies;
  };
  const Case cases[] = {
      {"abc", true},
      {"abc def", true},
      {"one two three four five six seven eight", true},
      {"one two three four five six seven eight nine", false},
      {w32, true},
      {w32 + "q", false},
      {at_limit, true},
      {at_limit + "z", false},
      {eight, false},
      {"ab", false},
      {"abc ab", false},
      {"abc  def", false},
      {" abc", false},
      {"abc ", false},
      {"abc\tdef", false},
      {"abc-def", false},
      {"Abc", false},
      {"abc1", false},
      {"caf\u00e9", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto fast = qrpWordsCanonicalASCIIFast(c.text);
    EXPECT_EQ(fast.has_value(), c.applies) << Quote(c.text);
    if (!fast) continue;
    EXPECT_EQ(*fast, qrpWordsCanonicalLegacy(c.text).words) << Quote(c.text);
    QRPWords via = qrpWordsCanonical(c.text);
    EXPECT_EQ(via.words, *fast);
    EXPECT_FALSE(via.has_unicode);
  }
  // Where the fast path does not apply, the general splitter still keeps every word.
  EXPECT_EQ(qrpWordsCanonical(w32 + "q").words, Words{w32 + "q"});
  EXPECT_EQ(qrpWordsCanonical("one two three four five six seven eight nine").words.size(), 9u);
}

// The fast path's shape, stated independently of its scanner: 3 to 256 bytes that split at
// every blank into 1 to 8 pieces of 3 to 32 letters a-z.
bool hasFastShape(std::string_view text) {
  if (text.size() < 3 || text.size() > 256) return false;
  std::size_t pieces = 0;
  for (auto piece : text | std::views::split(' ')) {
    std::string_view p(piece.begin(), piece.end());
    if (++pieces > 8 || p.size() < 3 || p.size() > 32) return false;
    if (!std::ranges::all_of(p, [](char c) { return c >= 'a' && c <= 'z'; })) return false;
  }
  return true;
}

// A corpus of mixed text: wherever the fast path applies it must give the general
// splitter's words, and it must apply exactly to texts of the documented shape.
TEST(WordSplitter, FastPathAgreesWithGeneralSplitterOnCorpus) {
  const std::vector<std::string> pieces = {
      " ", " ",    " ",    "  ",       "\t",           "-",        ".",       ",",    "'",   "_",
      "(", ")",    "/",    "\u00a0",   "\u3000",       "é",        "e\u0301", "É",    "ñ",   "ß",
      "Ω", "ǅ",    "日本", "Привет",   "١٢٣",          "\u0301",   "\u20dd",  "2024", "mp3", "ⅻ",
      "😀", "\xFF", "\xC3", "\xE2\x82", "\xED\xA0\x80", "\xC0\xAF", "ABC",     "Mixed"};
  std::mt19937 rng(20240611);  // fixed seed: the same corpus on every run
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n)(rng); };
  auto lowerWord = [&](std::size_t len) {
    std::string w;
    for (std::size_t i = 0; i < len; ++i) w.push_back(static_cast<char>('a' + pick(25)));
    return w;
  };

  int fast_count = 0;
  constexpr int kTexts = 20000;
  for (int n = 0; n < kTexts; ++n) {
    std::string text;
    if (n % 2 == 0) {
      // Mostly the fast path's shape, with an occasional flaw.
      const std::size_t words = 1 + pick(9);
      for (std::size_t i = 0; i < words; ++i) {
        if (i) text += " ";
        text += lowerWord(1 + pick(35));
      }
      if (pick(3) == 0) text.insert(pick(text.size()), pieces[pick(pieces.size() - 1)]);
    } else {
      const std::size_t parts = pick(12);
      for (std::size_t i = 0; i < parts; ++i) {
        text += pick(2) == 0 ? lowerWord(1 + pick(10)) : pieces[pick(pieces.size() - 1)];
      }
    }
    const auto fast = qrpWordsCanonicalASCIIFast(text);
    const QRPWords general = qrpWordsCanonicalLegacy(text);
    const bool want_fast = hasFastShape(text);
    ASSERT_EQ(fast.has_value(), want_fast) << Quote(text);
    if (fast) {
      ++fast_count;
      ASSERT_EQ(*fast, general.words) << Quote(text);
      ASSERT_FALSE(general.has_unicode) << Quote(text);
      ASSERT_EQ(qrpWordsCanonical(text), (QRPWords{*fast, false})) << Quote(text);
    } else {
      ASSERT_EQ(qrpWordsCanonical(text), general) << Quote(text);
    }
  }
  // Guard against a corpus that never exercises the comparison.
  EXPECT_GT(fast_count, kTexts / 10);
}

TEST(RoutingURN, Validity) {
  struct Case {
    std::string_view urn;
    bool valid;
  };
  const Case cases[] = {
      {"urn:sha1:abc", true},  {"urn:a:b", false},                          // 7 bytes
      {"urn:ab:cd", true},     {"urn:x", false},    {"urn:abcdef", false},  // one colon
      {"urn:::::", false},     {"urn::::::", true}, {"xurn:sha1:abc", false},
      {"URN:SHA1:ABC", false},  // not canonical
  };
  for (const Case& c : cases) EXPECT_EQ(validRoutingURN(c.urn), c.valid) << c.urn;
}

TEST(RoutingURN, ExtractionFromExtensionArea) {
  const std::string long_hash(300, 'A');
  const std::string cut = "urn:sha1:" + std::string(192 - 9, 'a');
  struct Case {
    std::string bytes;
    Words want;
  };
  const Case cases[] = {
      {"URN:SHA1:ABC\x1Curn:sha1:abc", {"urn:sha1:abc"}},
      {"urn:x\x1Curn:abc", {}},
      {"urn:abc urn:sha1:xyz", {"urn:sha1:xyz"}},
      {"\xC3\x82urn:bitprint:ABC.DEF-1_2\x00tail"s, {"urn:bitprint:abc.def-1_2"}},
      {"urn:sha1:aaa\x1Curn:btih:bbb\x1Curn:sha1:AAA", {"urn:sha1:aaa", "urn:btih:bbb"}},
      {"urn:urn:sha1:abc", {"urn:urn:sha1:abc"}},  // the run is taken whole
      {"urn:sha1:" + long_hash, {cut}},            // cut at 192 bytes
      {"urn:", {}},
      {"urn", {}},
      {"", {}},
      {"urn:\xFF"
       "sha1:abc",
       {}},  // the URN bytes end at the invalid byte
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractQueryURNs(AsBytes(c.bytes)), c.want) << Quote(c.bytes);
  }
}

TEST(QueryRoutingFromCriteria, FillsEveryFieldButURNs) {
  struct Case {
    std::string_view text;
    QueryRouting want;
  };
  const Case cases[] = {
      {"abc def", {"abc def", {"abc", "def"}, {}, false, false}},
      {"  whatisnewxoxo ", {"whatisnewxoxo", {"whatisnewxoxo"}, {}, true, false}},
      {"WhatIsNewXOXO", {"WhatIsNewXOXO", {"whatisnewxoxo"}, {}, true, false}},
      {"WhatIsNew", {"WhatIsNew", {"whatisnew"}, {}, false, false}},
      {" Café au lait", {"Café au lait", {"caf\u00e9", "lait"}, {}, false, true}},
      {"urn:sha1:abcdefgh", {"urn:sha1:abcdefgh", {"urn", "sha1", "abcdefgh"}, {}, false, false}},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryRoutingFromCriteria(c.text), c.want) << c.text;
}

// Flags word, criteria, 0x00, extension area.
Bytes queryPayload(std::string_view criteria, std::string_view ext, std::uint16_t flags = 0xE000) {
  Bytes b{static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags)};
  b.insert(b.end(), criteria.begin(), criteria.end());
  b.push_back(0x00);
  b.insert(b.end(), ext.begin(), ext.end());
  return b;
}

TEST(ParseQueryRouting, ReadsCriteriaWordsAndExtensionURNs) {
  const std::string hash = "PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB";
  std::string lower_hash = hash;
  for (char& c : lower_hash) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    Bytes payload;
    QueryRouting want;
  };
  const Case cases[] = {
      {"text with URNs in the extension area",
       queryPayload("Beatles Let It Be", "urn:sha1:ABCD\x1Curn:btih:XYZ\x1Curn:SHA1:abcd"),
       {"Beatles Let It Be", {"beatles", "let"}, {"urn:sha1:abcd", "urn:btih:xyz"}, false, false}},
      {"exact-hash query",
       queryPayload("\\", "urn:sha1:" + hash),
       {"\\", {}, {"urn:sha1:" + lower_hash}, false, false}},
      // The flags word holds zero bytes, and the criteria's own URN is not a routing URN.
      {"criteria is not scanned for URNs",
       queryPayload("urn:sha1:abcdefgh", "", 0x0000),
       {"urn:sha1:abcdefgh", {"urn", "sha1", "abcdefgh"}, {}, false, false}},
      {"what's new",
       queryPayload("WhatIsNewXOXO", "\xC3\x82WHA\x01"),
       {"WhatIsNewXOXO", {"whatisnewxoxo"}, {}, true, false}},
      {"padded accented criteria",
       queryPayload(" Caf\u00e9 au lait\t", ""),
       {"Caf\u00e9 au lait", {"caf\u00e9", "lait"}, {}, false, true}},
      {"fast path", queryPayload("abc def", "tail"), {"abc def", {"abc", "def"}, {}, false, false}},
  };
  for (const Case& c : cases) {
    auto got = ParseQueryRouting(c.payload);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

TEST(ParseQueryRouting, PassesOnThePayloadReadersErrors) {
  struct Case {
    Bytes payload;
    std::string_view want;
  };
  const Case cases[] = {
      {{0xE0, 0x00}, "query payload is too short"},
      {{0xE0, 0x00, 0x41}, "query criteria is not NUL terminated"},
      {{0xE0, 0x00, 0xFF, 0x00}, "query criteria is not valid UTF-8"},
      {{0xE0, 0x00, 0x20, 0x00}, "query criteria is empty"},
  };
  for (const Case& c : cases) {
    auto got = ParseQueryRouting(c.payload);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// The keys one message's consumers share are exactly what each of them parsed for itself,
// errors included, and asking again returns the same parse.
TEST(LazyQueryRouting, SharesExactlyWhatEachConsumerParsed) {
  std::string many_urns, many_words;
  for (int i = 0; i < 12; ++i) many_urns += fmt::format("urn:sha1:{:08}\x1C", i);
  for (int i = 0; i < 20; ++i) many_words += fmt::format("word{} ", i);
  const Bytes payloads[] = {
      queryPayload("Beatles Let It Be", "urn:sha1:ABCD\x1Curn:btih:XYZ\x1Curn:SHA1:abcd"),
      queryPayload("\\", "urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB"),
      queryPayload("whatisnewxoxo", "", 0x0000),
      queryPayload(" Caf\u00e9 au lait\t", ""),
      queryPayload("abc def", "tail"),
      queryPayload("nothing", many_urns),
      queryPayload(many_words, ""),
      queryPayload("ab", "urn:x"),
      {0xE0, 0x00},
      {0xE0, 0x00, 0x41},
      {0xE0, 0x00, 0xFF, 0x00},
      {0xE0, 0x00, 0x20, 0x00},
      {},
  };
  for (const Bytes& payload : payloads) {
    SCOPED_TRACE(Quote(AsText(payload)));
    const Result<QueryRouting> want = ParseQueryRouting(payload);
    const LazyQueryRouting lazy(payload);
    const Result<QueryRouting>& got = lazy.Get();
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
    EXPECT_EQ(&lazy.Get(), &got);

    // The fields alone, asked before or after the keys, are the plain parse's.
    const Result<QueryPayloadView> want_fields = ParseQueryPayloadView(payload);
    const LazyQueryRouting fields_first(payload);
    for (const LazyQueryRouting* l : {&lazy, &fields_first}) {
      const Result<QueryPayloadView>& fields = l->Fields();
      ASSERT_EQ(fields.has_value(), want_fields.has_value());
      if (want_fields) {
        EXPECT_EQ(fields->Criteria, want_fields->Criteria);
        EXPECT_EQ(fields->Flags, want_fields->Flags);
        // A view into the message's bytes, as the plain parse gives.
        EXPECT_EQ(fields->Criteria.data(), want_fields->Criteria.data());
      } else {
        EXPECT_EQ(fields.error().message(), want_fields.error().message());
      }
      EXPECT_EQ(&l->Fields(), &fields);
    }
    EXPECT_EQ(fields_first.Get().has_value(), want.has_value());
  }
}

// One thread's messages, one after another: each message's keys are made in the room the
// one before left (more or fewer words, the general splitter after the fast path, URNs
// after none), and while one message's keys are in use another message's parse leaves
// them alone. Every one equals a parse of its own.
TEST(LazyQueryRouting, KeysOfOneMessageAfterAnotherAreEachTheirOwn) {
  const Bytes sequence[] = {
      queryPayload("harbour lantern moon tide quiet meadow", ""),
      queryPayload("moon tide", ""),
      queryPayload("harbour", "urn:sha1:PLSTHIPQGSSZTS5FJUPAKUZWUGYQYPFB"),
      queryPayload("lantern", ""),
      queryPayload(" Caf\u00e9 au lait\t", ""),
      queryPayload("whatisnewxoxo", "", 0x0000),
      {0xE0, 0x00, 0x20, 0x00},
      queryPayload("Beatles Let It Be", "urn:btih:XYZ"),
      queryPayload("tide moon harbour", ""),
      queryPayload("ab", ""),
      queryPayload("quiet meadow", ""),
  };
  auto expectOwn = [](const Bytes& payload, const Result<QueryRouting>& got) {
    SCOPED_TRACE(Quote(AsText(payload)));
    const Result<QueryRouting> want = ParseQueryRouting(payload);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(*got, *want);
    } else {
      EXPECT_EQ(got.error().message(), want.error().message());
    }
  };
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < std::size(sequence); ++i) {
      const LazyQueryRouting held(sequence[i]);
      // Either consumer may come first.
      if ((i + round) % 2 == 0) (void)held.Fields();
      const Result<QueryRouting>& keys = held.Get();
      {
        const Bytes& next = sequence[(i + 1) % std::size(sequence)];
        const LazyQueryRouting nested(next);
        expectOwn(next, nested.Get());
      }
      expectOwn(sequence[i], keys);
    }
  }
}

// Arbitrary payloads, rich in URN fragments: parsing never reads out of bounds (the
// sanitizers watch) and what comes back keeps the routing keys' invariants.
TEST(ParseQueryRouting, RandomPayloadsKeepInvariants) {
  const std::vector<std::string> fragments = {"urn:",  "URN:", "sha1:", ":",    "abc", "Z9",
                                              "\x00"s, "\x1C", "\xC3",  "\xA9", " ",   ".-_"};
  std::mt19937 rng(1234);
  auto randomText = [&](bool raw_bytes) {
    std::string out;
    for (std::size_t i = 0, parts = rng() % 30; i < parts; ++i) {
      if (raw_bytes && rng() % 4 == 0) {
        out.push_back(static_cast<char>(rng()));
      } else {
        out += fragments[rng() % fragments.size()];
      }
    }
    return out;
  };
  int parsed = 0;
  std::size_t urns_seen = 0;
  for (int n = 0; n < 3000; ++n) {
    std::string raw = {static_cast<char>(rng()), static_cast<char>(rng())};
    raw += randomText(false);
    raw.push_back('\0');
    raw += randomText(true);
    auto got = ParseQueryRouting(AsBytes(raw));
    if (!got) continue;
    ++parsed;
    EXPECT_EQ(got->Criteria, TrimSpace(got->Criteria)) << Quote(raw);
    EXPECT_FALSE(got->Criteria.empty());
    for (const std::string& w : got->Words) EXPECT_GE(w.size(), kMinQRPWordBytes) << Quote(raw);
    std::vector<std::string> urns = got->URNs;
    urns_seen += urns.size();
    for (const std::string& u : urns) {
      EXPECT_TRUE(validRoutingURN(u)) << Quote(raw);
      EXPECT_LE(u.size(), kMaxQueryURNBytes);
      EXPECT_EQ(u, canonicalQRPToken(u));
    }
    std::sort(urns.begin(), urns.end());
    EXPECT_EQ(std::adjacent_find(urns.begin(), urns.end()), urns.end()) << Quote(raw);
  }
  // Guard against a generator that never reaches the interesting paths.
  EXPECT_GT(parsed, 500);
  EXPECT_GT(urns_seen, 100u);
}

}  // namespace
}  // namespace marlix::gnutella
