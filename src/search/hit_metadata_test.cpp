/*
 * Checks how raw hit metadata becomes display fields, from cleaning one name or value up to
 * reading a whole query-hit trailer. Most tests walk a table of literal inputs and expected
 * results and print the input or a label when a row fails. Two compare against a reference
 * instead: sample rates against printf, and the reused decompressor against Inflate. Small helpers
 * build compressed blocks and put a "{name}" header in front, so the decoding tests and the
 * trailer test feed the same kinds of bytes. The tests share no fixture, but the decompressor kept
 * by the thread outlives single calls, which is why one test repeats its cases in several orders.
 */
#include "search/hit_metadata.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "base/compress.h"
#include "search/hit_metadata_detail.h"
#include "search/query_hit_testing.h"

namespace marlix::search {
namespace {

using Fields = std::vector<MetadataField>;

// The count is of copies, not bytes: 300 copies of a two-byte character make 600 bytes, which the
// cut-off cases rely on.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// One gzip member of `text`, written with zlib's own gzip wrapper.
Bytes gzipOf(std::string_view text) {
  // Zeroing the struct leaves the allocator callbacks null, which makes zlib use its default ones.
  z_stream z{};
  // Adding 16 to the window bits selects the gzip wrapper instead of the zlib one; 15 is the
  // largest window, 32 KiB.
  EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + 15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The bound depends on the parameters set above, so it is asked for only after the
  // initialisation. The output has to fit in one go, because deflate is called just once.
  Bytes out(deflateBound(&z, text.size()) + 32);
  // The cast only satisfies zlib's non-const input pointer; deflate reads these bytes and does not
  // write them.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  // Z_STREAM_END means that all input was taken and the gzip trailer written. Z_OK here would mean
  // that the output buffer ran out first.
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  // Drops the unused tail of the buffer, which would otherwise follow the member as stray zero
  // bytes.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Joins the two as they are: braces, blanks and letter case in the header reach the decoder
// untouched, so malformed headers can be built too.
Bytes withHeader(std::string_view header, const Bytes& body) {
  Bytes out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The result is in zlib format, with a checksum at the end. The tests read it back as kZlib and
// expect a failure when it is labelled gzip.
Bytes deflated(std::string_view text) { return Deflate(AsBytes(text)).value(); }

TEST(MetadataNameTest, Table) {
  struct Case {
    std::string attribute;
    std::string want;
  };
  // The rows fall into groups: prefixes ending in a colon or a double underscore are dropped;
  // synonyms share one name ("seconds" and "length" both give "Duration"); case and separators do
  // not matter for known names. Unknown names are split into capitalised words, as in "my-field"
  // to "My Field". The rows wanting an empty string are attributes that are not shown, or names
  // with nothing left after trimming.
  const std::vector<Case> cases = {
      {"title", "Title"},
      {"  TITLE ", "Title"},
      {"audios__artist", "Artist"},
      {"audios__audio__author", "Artist"},
      {"ns:Album", "Album"},
      {"a:b:genre", "Genre"},
      {"_year_", "Year"},
      {"seconds", "Duration"},
      {"length", "Duration"},
      {"sampleRate", "Sample rate"},
      {"sample rate", "Sample rate"},
      {"Sample-Rate", "Sample rate"},
      {"sample_rate", "Sample rate"},
      {"LicenseType", "License"},
      {"license-type", "License"},
      {"bits_per_sample", "Bits Per Sample"},
      {"my-field", "My Field"},
      {"x___title", "Title"},
      {"audio__ __", "Audio"},
      {"ünïcode", "Ünïcode"},
      {"index", ""},
      {"INDEX", ""},
      {"xmlns", ""},
      {"comments", ""},
      {"schema", ""},
      {"action", ""},
      {"version", ""},
      {"identifier", ""},
      {"xsi:noNamespaceSchemaLocation", ""},
      {"", ""},
      {"   ", ""},
      {"___", ""},
      {"ns:", ""},
      {"-", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(metadataName(c.attribute), c.want) << c.attribute;
}

TEST(NormalizeMetadataValueTest, Table) {
  struct Case {
    std::string name;
    std::string raw;
    std::string want;
  };
  // A number is formatted only if the whole value parses: "3725" is 1 hour, 2 minutes and 5
  // seconds, so "1:02:05", while "3:45" and "192k" stay as written. A negative duration and a zero
  // sample rate are also left alone, though a negative bitrate still gets its unit. For 999999 the
  // tenths round up from 9999 to 10000, which carries into "1000.0 kHz". In the two-byte case 'a'
  // plus 255 characters makes 511 bytes, as a 256th would end at byte 513.
  const std::vector<Case> cases = {
      {"Title", "  Blue   Sky \t", "Blue Sky"},
      {"Title", "line\none", "line one"},
      {"Title", "bad\xFF\xFEvalue", "bad\uFFFDvalue"},
      {"Title", "   ", ""},
      {"Title", "", ""},
      {"Duration", "245", "4:05"},
      {"Duration", "0", "0:00"},
      {"Duration", "3599", "59:59"},
      {"Duration", "3600", "1:00:00"},
      {"Duration", "3725", "1:02:05"},
      {"Duration", "+61", "1:01"},
      {"Duration", "-5", "-5"},
      {"Duration", "3:45", "3:45"},
      {"Duration", "99999999999999999999", "99999999999999999999"},  // beyond 64 bits
      {"Bitrate", "192", "192 kbps"},
      {"Bitrate", "192k", "192k"},
      {"Bitrate", "-1", "-1 kbps"},
      {"Sample rate", "44100", "44.1 kHz"},
      {"Sample rate", "48000", "48 kHz"},
      {"Sample rate", "800", "800 Hz"},
      {"Sample rate", "22050", "22.1 kHz"},
      {"Sample rate", "0", "0"},
      {"Sample rate", "44.1kHz", "44.1kHz"},
      {"Sample rate", "1250", "1.2 kHz"},  // halves round to even, as printf rounds
      {"Sample rate", "1750", "1.8 kHz"},
      {"Sample rate", "999999", "1000.0 kHz"},
      {"Bitrate", std::string(600, '0'), std::string(512, '0')},  // cut after formatting
      {"Year", "1999", "1999"},  // only the three named fields are formatted
      {"Title", std::string(600, 'a'), std::string(512, 'a')},
      // 'a' then 2-byte characters: byte 512 is the second byte of one, which is dropped.
      {"Title", "a" + repeat("\xC3\xA9", 300), "a" + repeat("\xC3\xA9", 255)},
      // A cut just after a blank leaves no blank at the end.
      {"Title", std::string(511, 'a') + " bc", std::string(511, 'a')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(normalizeMetadataValue(c.name, c.raw), c.want) << c.name << " " << c.raw;
  }
}

// Sample rates in kHz against printf's own "%.1f" of the quotient: every remainder of a
// hundred (ties included), carries into the next whole kHz, and rates too large for the
// quotient to be near its double.
TEST(NormalizeMetadataValueTest, SampleRateTenthsAsPrintfRoundsThem) {
  std::vector<std::int64_t> rates;
  // Starts above 1000 because lower rates are shown in Hz. The range includes carries such as
  // 1999, where 19 tenths and a remainder of 99 give "2.0 kHz".
  for (std::int64_t r = 1001; r < 3000; ++r) rates.push_back(r);
  // A step of 7 shares no factor with 100, so the remainders of a hundred all still occur without
  // testing each rate.
  for (std::int64_t r = 44000; r < 46000; r += 7) rates.push_back(r);
  // 2^40 is where thousandthsOneDecimal stops using whole-number rounding, so the offsets probe
  // both sides of that switch. From 2^53 on, a double can no longer hold every integer.
  for (std::int64_t base : {std::int64_t{1} << 40, std::int64_t{1} << 53, std::int64_t{1} << 62}) {
    for (std::int64_t d = -1100; d <= 1100; d += 50) rates.push_back(base + d);
  }
  // Added on its own, since offsets around 2^63 would overflow the signed type.
  rates.push_back(INT64_MAX);
  for (std::int64_t r : rates) {
    // Whole kHz are printed without a decimal, "48 kHz" rather than "48.0 kHz", so printf's text
    // would not match.
    if (r % 1000 == 0) continue;
    char want[64];
    std::snprintf(want, sizeof want, "%.1f kHz", static_cast<double>(r) / 1000);
    EXPECT_EQ(normalizeMetadataValue("Sample rate", std::to_string(r)), want) << r;
  }
}

TEST(TruncateUTF8Test, Table) {
  EXPECT_EQ(truncateUTF8("  short  ", 512), "  short  ");  // within the limit: unchanged
  // The euro sign takes bytes 2 to 4, so a limit of 4 would keep only two of its three bytes; the
  // whole character goes instead.
  EXPECT_EQ(truncateUTF8("ab\xE2\x82\xAC", 4), "ab");      // euro sign straddles the cut
  EXPECT_EQ(truncateUTF8("ab\xE2\x82\xAC", 5), "ab\xE2\x82\xAC");
  // The literal is split because a hex escape takes every hex digit that follows, and 'c' would
  // become part of "\xAC".
  EXPECT_EQ(truncateUTF8("ab\xE2\x82\xAC"
                         "c",
                         5),
            "ab\xE2\x82\xAC");
  // The cut leaves "ab " and the blank is then trimmed. Trimming happens only when something was
  // cut, as the first check shows.
  EXPECT_EQ(truncateUTF8("ab cd", 3), "ab");
}

TEST(MergeMetadataFieldsTest, Rules) {
  // "title" loses to the "Title" already there, and the kept field retains both its spelling and
  // its value.
  EXPECT_EQ(mergeMetadataFields({{"Title", "A"}}, {{"title", "B"}, {"Artist", "C"}}),
            (Fields{{"Title", "A"}, {"Artist", "C"}}));
  EXPECT_EQ(mergeMetadataFields({{" Title ", " A "}, {"", "x"}, {"Year", "  "}}, {}),
            (Fields{{"Title", "A"}}));
  // Repeats inside the first list are dropped too.
  EXPECT_EQ(mergeMetadataFields({{"Genre", "Rock"}, {"GENRE", "Pop"}}, {}),
            (Fields{{"Genre", "Rock"}}));

  // Forty distinct names overfill the list from the first source alone. Fields 0 to 31 stay, and
  // "Late" from the second source finds no room.
  Fields forty;
  for (int i = 0; i < 40; ++i) forty.push_back({"Field " + std::to_string(i), "v"});
  Fields merged = mergeMetadataFields(forty, {{"Late", "x"}});
  ASSERT_EQ(merged.size(), kMaxMetadataFields);
  EXPECT_EQ(merged.front().Name, "Field 0");
  EXPECT_EQ(merged.back().Name, "Field 31");
}

TEST(ExtractResultMetadataTest, Parts) {
  const std::string urn = "urn:sha1:QLFYWY2RI5WZCTEP6MJKR5CAFGP7FQ5X";
  // Doubled blanks and bare numbers show that attribute values pass through the same cleaning as
  // normalizeMetadataValue.
  const std::string audio =
      R"(<audio title="  Blue   Sky  " seconds="245" bitrate="192" sampleRate="44100"/>)";
  struct Case {
    std::string what;
    std::string block;
    Fields want;
  };
  // Byte 0x1C separates the parts of a block. Plain text is always named "Details", so a second
  // text part loses to the first as a duplicate name. The 2048-byte limit decides whether a text
  // is taken at all, and the 512-byte limit then cuts it: 2048 bytes give 512, while 2049 give
  // nothing. Some literals are split so that a following letter such as the 'd' of "desc" is not
  // read as part of the hex escape.
  const std::vector<Case> cases = {
      {"URN then text", urn + "\x1C" + "Live at the Club", {{"Details", "Live at the Club"}}},
      {"audio example",
       audio,
       {{"Title", "Blue Sky"},
        {"Duration", "4:05"},
        {"Bitrate", "192 kbps"},
        {"Sample rate", "44.1 kHz"}}},
      {"XML with declaration and namespaces",
       R"(<?xml version="1.0"?><audios xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" )"
       R"(xsi:noNamespaceSchemaLocation="http://example.com/audio.xsd">)"
       R"(<audio ns:title="A" comments="c" index="0" artist="B"/></audios>)",
       {{"Title", "A"}, {"Artist", "B"}}},
      {"bitprint URN skipped",
       "URN:BITPRINT:ABC.DEF\x1C"
       "Notes",
       {{"Details", "Notes"}}},
      {"GGEP part skipped",
       std::string("\xC3\x82"
                   "AB\x41"
                   "xyz"),
       {}},
      {"control character", "bell\x07here", {}},
      {"2048 printable bytes", std::string(2048, 'p'), {{"Details", std::string(512, 'p')}}},
      {"2049 bytes", std::string(2049, 'p'), {}},
      {"600 bytes cut at a character",
       "a" + repeat("\xC3\xA9", 300),
       {{"Details", "a" + repeat("\xC3\xA9", 255)}}},
      {"blanks collapsed", "  two\t\tblanks \r\n here ", {{"Details", "two blanks here"}}},
      {"invalid UTF-8 replaced", "caf\xE9 noir", {{"Details", "caf\uFFFD noir"}}},
      {"second Details ignored", "one\x1Ctwo", {{"Details", "one"}}},
      {"XML before text",
       R"(<a title="T"/>)"
       "\x1C"
       "desc",
       {{"Title", "T"}, {"Details", "desc"}}},
      {"empty parts", "\x1C\x1C  \x1C", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractResultMetadata(AsBytes(c.block)), c.want) << c.what;
  }
}

TEST(DecodeLimeXMLTest, Table) {
  const std::string doc = R"(<audios><audio index="0" title="A"/></audios>)";
  // The limit applies to the expanded size; a run of one letter compresses to far less, so only
  // the expansion can trip it.
  const Bytes at_limit = deflated(std::string(kMaxLimeXMLBytes, 'x'));
  const Bytes over_limit = deflated(std::string(kMaxLimeXMLBytes + 1, 'x'));
  Bytes corrupt = deflated(doc);
  corrupt[corrupt.size() / 2] ^= 0x55;
  corrupt.back() ^= 0x55;  // the checksum at least no longer matches
  struct Case {
    std::string what;
    Bytes block;
    std::string want;        // decoded text when want_error is empty
    std::string want_error;  // "*" for any error
  };
  // With 31 letters the closing brace sits at offset 32 and the header is still read, so the error
  // is about the unknown name. One letter more puts it at 33, and the header itself is refused.
  const std::vector<Case> cases = {
      {"plain", Bytes(doc.begin(), doc.end()), doc, ""},
      {"empty", Bytes{}, "", ""},
      {"empty header is plain", withHeader("{}", Bytes(doc.begin(), doc.end())), doc, ""},
      {"plaintext header", withHeader("{ PlainText }", Bytes(doc.begin(), doc.end())), doc, ""},
      {"deflate", withHeader("{deflate}", deflated(doc)), doc, ""},
      {"deflate, name trimmed and lowered", withHeader("{ DEFLATE }", deflated(doc)), doc, ""},
      {"gzip", withHeader("{gzip}", gzipOf(doc)), doc, ""},
      {"expands to the limit", withHeader("{deflate}", at_limit),
       std::string(kMaxLimeXMLBytes, 'x'), ""},
      {"expands beyond the limit", withHeader("{deflate}", over_limit), "",
       "expanded LimeXML exceeds limit"},
      {"lzma", withHeader("{lzma}", deflated(doc)), "",
       R"(unsupported LimeXML compression "lzma")"},
      {"no closing brace", withHeader("{deflate", deflated(doc)), "",
       "invalid LimeXML compression header"},
      {"closing brace too far", withHeader("{" + std::string(32, 'x') + "}", Bytes{1}), "",
       "invalid LimeXML compression header"},
      {"brace at offset 32", withHeader("{" + std::string(31, 'x') + "}", Bytes{1}), "",
       R"(unsupported LimeXML compression ")" + std::string(31, 'x') + "\""},
      {"corrupt deflate", withHeader("{deflate}", corrupt), "", "*"},
      {"deflate data read as gzip", withHeader("{gzip}", deflated(doc)), "", "*"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = decodeLimeXML(c.block);
    if (c.want_error.empty()) {
      // A fatal check, because the next line dereferences the result. It ends the whole test, so
      // later rows do not run after such a failure.
      ASSERT_TRUE(got) << c.what << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      if (c.want_error != "*") {
        EXPECT_EQ(got.error().message(), c.want_error) << c.what;
      }
    }
  }
}

// The thread's kept decompressor gives what a fresh one gives, call after call: the same
// bytes where Inflate succeeds, nothing where it fails, whatever the calls before it left
// behind (a failure midway, a large output, the other format).
TEST(InflateReusedTest, AgreesWithInflateCallAfterCall) {
  const std::string doc = R"(<audios><audio index="0" title="A"/></audios>)";
  // 5000 copies of 35 bytes make 175000 bytes, large yet below the 262144-byte limit used in most
  // cases.
  const std::string large = repeat("<audio title=\"Blue Sky\" index=\"7\"/>", 5000);
  Bytes two_members = gzipOf(doc);
  const Bytes second = gzipOf(large);
  two_members.insert(two_members.end(), second.begin(), second.end());
  Bytes gzip_then_junk = gzipOf(doc);
  gzip_then_junk.push_back(0x42);
  Bytes zlib_then_junk = deflated(doc);
  zlib_then_junk.push_back(0x42);
  Bytes corrupt = deflated(large);
  corrupt[corrupt.size() / 2] ^= 0x55;
  const Bytes whole = deflated(large);
  struct Case {
    std::string what;
    Bytes data;
    InflateFormat format;
    std::size_t limit;
  };
  // No expected output is listed, since Inflate supplies it. Cutting 2 bytes leaves the compressed
  // data whole but its 4-byte checksum incomplete, while cutting 40 reaches into the data. The
  // pair around large.size() pins the limit as inclusive.
  const std::vector<Case> cases = {
      {"zlib", deflated(doc), InflateFormat::kZlib, kMaxLimeXMLBytes},
      {"gzip", gzipOf(doc), InflateFormat::kGzip, kMaxLimeXMLBytes},
      {"large zlib", whole, InflateFormat::kZlib, kMaxLimeXMLBytes},
      {"two gzip members", two_members, InflateFormat::kGzip, kMaxLimeXMLBytes},
      {"gzip, then a stray byte", gzip_then_junk, InflateFormat::kGzip, kMaxLimeXMLBytes},
      {"zlib, then a stray byte", zlib_then_junk, InflateFormat::kZlib, kMaxLimeXMLBytes},
      {"zlib read as gzip", deflated(doc), InflateFormat::kGzip, kMaxLimeXMLBytes},
      {"gzip read as zlib", gzipOf(doc), InflateFormat::kZlib, kMaxLimeXMLBytes},
      {"cut short", Bytes(whole.begin(), whole.end() - 40), InflateFormat::kZlib, kMaxLimeXMLBytes},
      {"checksum cut off", Bytes(whole.begin(), whole.end() - 2), InflateFormat::kZlib,
       kMaxLimeXMLBytes},
      {"corrupt", corrupt, InflateFormat::kZlib, kMaxLimeXMLBytes},
      {"empty", Bytes{}, InflateFormat::kZlib, kMaxLimeXMLBytes},
      {"exactly the limit", whole, InflateFormat::kZlib, large.size()},
      {"one byte over the limit", whole, InflateFormat::kZlib, large.size() - 1},
      {"raw is not taken", deflated(doc), InflateFormat::kRaw, kMaxLimeXMLBytes},
  };
  auto check = [](const Case& c) {
    Result<Bytes> want = Inflate(c.data, c.format, c.limit);
    std::optional<std::string_view> got = inflateReused(c.data, c.format, c.limit);
    // Raw data is outside what inflateReused accepts, so its result is not compared with
    // Inflate's.
    if (c.format == InflateFormat::kRaw) {
      EXPECT_FALSE(got) << c.what;
      return;
    }
    // A fatal check inside the lambda leaves only the lambda, so the remaining cases still run.
    ASSERT_EQ(got.has_value(), want.has_value()) << c.what;
    if (got) {
      // The view points into the thread's buffer and must be compared before the next
      // inflateReused call overwrites it.
      EXPECT_EQ(*got, AsText(*want)) << c.what;
    }
  };
  for (const Case& c : cases) check(c);
  for (auto c = cases.rbegin(); c != cases.rend(); ++c) check(*c);
  // 7 and the 15 cases share no factor, so every case runs once more in the order 0, 7, 14, 6, 13
  // and so on, giving each new neighbours.
  for (std::size_t i = 0; i < cases.size(); ++i) check(cases[(i * 7) % cases.size()]);
}

TEST(ExtractQHDMetadataTest, DeflatedTrailerBlock) {
  const std::string doc =
      R"(<?xml version="1.0"?><audios xsi:noNamespaceSchemaLocation="http://x/audio.xsd">)"
      R"(<audio index="1" title="B"/><audio index="0" title="A"/>)"
      R"(<audio index="2" title="C"/></audios>)";
  testutil::TestTrailer t;
  t.xml = withHeader("{deflate}", deflated(doc));
  // Lists are placed by the "index" attribute, not by document order: "B" comes first in the XML
  // but lands in the second list. Index 2 is out of range for two results and is dropped.
  EXPECT_EQ(extractQHDMetadata(testutil::BuildTrailer(t), 2),
            (std::vector<Fields>{{{"Title", "A"}}, {{"Title", "B"}}}));

  t.xml = withHeader("{gzip}", gzipOf(doc));
  EXPECT_EQ(extractQHDMetadata(testutil::BuildTrailer(t), 3),
            (std::vector<Fields>{{{"Title", "A"}}, {{"Title", "B"}}, {{"Title", "C"}}}));

  t.xml = withHeader("{lzma}", deflated(doc));
  // An unsupported compression does not surface as an error; the caller still gets one empty list
  // per result.
  EXPECT_EQ(extractQHDMetadata(testutil::BuildTrailer(t), 2), (std::vector<Fields>(2)));

  // Zero results: nothing to attach fields to.
  t.xml = Bytes(doc.begin(), doc.end());
  EXPECT_EQ(extractQHDMetadata(testutil::BuildTrailer(t), 0), (std::vector<Fields>{}));
  // No vendor code: no XML block at all.
  t.vendor = "L ME";
  // The XML set above is still in the trailer and would be readable, so the empty lists come from
  // the changed vendor alone.
  EXPECT_EQ(extractQHDMetadata(testutil::BuildTrailer(t), 2), (std::vector<Fields>(2)));
}

}  // namespace
}  // namespace marlix::search
