#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/hit_metadata.h"
#include "search/hit_metadata_detail.h"

namespace marlix::search {
namespace {

using Fields = std::vector<MetadataField>;

// The "title" attribute of every element the lenient reader visits, in order ("-" for an
// element without one).
std::vector<std::string> titlesOf(std::string_view doc) {
  std::vector<std::string> titles;
  forEachXMLElement(doc, [&](const std::vector<XMLAttribute>& attrs) {
    std::string title = "-";
    for (const XMLAttribute& a : attrs) {
      if (a.Name == "title") title = std::string(a.Value);
    }
    titles.push_back(title);
  });
  return titles;
}

TEST(SplitXMLDocumentsTest, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \n\t ", {}},
      {"  <a/>  ", {"<a/>"}},
      {"junk <?xml v?><a/>", {"<?xml v?><a/>"}},
      {"<?xml 1?><a/>\n <?xml 2?> <b/> ", {"<?xml 1?><a/>", "<?xml 2?> <b/>"}},
      {"<?xml 1?><?xml 2?>", {"<?xml 1?>", "<?xml 2?>"}},
      {"<?XML upper?><a/>", {"<?XML upper?><a/>"}},  // only the lower-case form splits
  };
  for (const Case& c : cases) EXPECT_EQ(splitXMLDocuments(c.text), c.want) << c.text;
}

TEST(LenientXMLTest, ElementsFoundInSloppyDocuments) {
  struct Case {
    std::string what;
    std::string doc;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"well formed", R"(<r><a title="1"/><b title="2"></b></r>)", {"-", "1", "2"}},
      {"end tags missing at the end", R"(<r><a title="1"><b title="2">)", {"-", "1", "2"}},
      {"forgotten end tag inside",
       R"(<r><a title="1"><b title="2"></r><c title="3"/>)",
       {"-", "1", "2", "3"}},
      {"stray end tag", R"(<a title="1"/></x><b title="2"/>)", {"1", "2"}},
      {"several roots and text", R"(text <a title="1"/> more <b title="2"/>)", {"1", "2"}},
      {"unknown entity kept", R"(<a title="Tom &foo; Jerry"/>)", {"Tom &foo; Jerry"}},
      {"malformed entities kept", R"(<a title="A &amp B &#xZZ; C"/>)", {"A &amp B &#xZZ; C"}},
      {"known entities decoded",
       R"(<a title="&lt;R&amp;B&gt; &#233;&#x20AC;"/>)",
       {"<R&B> \u00e9\u20ac"}},
      {"comment, CDATA and doctype",
       R"(<!DOCTYPE r><r><!-- <x title="no"/> --><![CDATA[<y title="no"/>]]><a title="1"/></r>)",
       {"-", "1"}},
      {"single quotes", R"(<a title='it"s'/>)", {"it\"s"}},
      // Reading stops at a real error; what came before stays.
      {"broken comment", R"(<a title="1"/><!-- open <b title="2"/>)", {"1"}},
      {"bad tag", R"(<a title="1"/><1b title="2"/><c title="3"/>)", {"1"}},
      // An element whose start tag breaks off is not read half.
      {"start tag cut", R"(<a title="1"/><b title="Hello Wor)", {"1"}},
      {"unquoted value", R"(<a title="1"/><b title=2/><c title="3"/>)", {"1"}},
      {"start tag unterminated", R"(<a title="1"/><b title="2")", {"1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(titlesOf(c.doc), c.want) << c.what;
}

TEST(LenientXMLTest, ResumptionsAreBounded) {
  // Every stray end tag costs a resumption; past the bound the rest is not read.
  std::string doc;
  for (int i = 0; i < kMaxXMLResumptions; ++i) doc += "<a title=\"x\"/></z>";
  doc += "<b title=\"last\"/></z><c title=\"beyond\"/>";
  std::vector<std::string> titles = titlesOf(doc);
  ASSERT_EQ(titles.size(), static_cast<std::size_t>(kMaxXMLResumptions) + 1);
  EXPECT_EQ(titles.back(), "last");
}

TEST(LenientXMLTest, DeepNestingDoesNotRecurse) {
  // Expanded metadata may hold 256 KiB: as many nested elements as that allows must neither
  // exhaust the stack in the parser nor in the walk over the tree.
  std::string doc;
  for (int i = 0; i < 60000; ++i) doc += "<a>";
  doc += R"(<b title="deep"/>)";
  std::vector<std::string> titles = titlesOf(doc);
  ASSERT_EQ(titles.size(), 60001u);
  EXPECT_EQ(titles.back(), "deep");
}

TEST(ParseIndexedXMLMetadataTest, IndexRules) {
  const std::string doc =
      R"(<audios><audio index="1" title="B"/><audio INDEX=" 0 " title="A"/>)"
      R"(<audio ns:index="+1" artist="Art"/><audio index="2" title="Out of range"/>)"
      R"(<audio index="-1" title="Negative"/><audio index="x" title="Text"/>)"
      R"(<audio title="No index"/><audio index="0" title="A again" genre="Pop"/></audios>)";
  auto got = parseIndexedXMLMetadata(doc, 2);
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (Fields{{"Title", "A"}, {"Genre", "Pop"}}));
  EXPECT_EQ(got[1], (Fields{{"Title", "B"}, {"Artist", "Art"}}));
}

TEST(ParseIndexedXMLMetadataTest, DocumentsAndChildren) {
  // A parent without a usable index is skipped but its children are read; a broken first
  // document does not hide the second.
  const std::string xml =
      R"(<?xml version="1.0"?><audios title="Parent"><audio index="0" title="A"/>)"
      R"(<!-- broken)"
      R"(<?xml version="1.0"?><videos><video index="1" title="V" director="D"/></videos>)";
  auto got = parseIndexedXMLMetadata(xml, 2);
  EXPECT_EQ(got[0], (Fields{{"Title", "A"}}));
  EXPECT_EQ(got[1], (Fields{{"Title", "V"}, {"Director", "D"}}));
}

// Elements of one document that name their attributes apart, at the same positions or at
// others: each element's fields come from its own names.
TEST(ParseIndexedXMLMetadataTest, ElementsNameTheirAttributesApart) {
  const std::string doc =
      R"(<audios><audio index="0" title="A" year="2001"/><audio year="1999" index="1" title="B"/>)"
      R"(<audio title="C" INDEX="2" xmlns:t="http://x" t:genre="Pop"/>)"
      R"(<audio index="3" xmlns="http://y" my_field="m" seconds="61"/>)"
      R"(<audio index="4" Title="D" title="E" index="0"/><audio index="0" genre="Rock" title="F"/>)"
      R"(</audios>)";
  auto got = parseIndexedXMLMetadata(doc, 5);
  EXPECT_EQ(got[0], (Fields{{"Title", "A"}, {"Year", "2001"}, {"Genre", "Rock"}}));
  EXPECT_EQ(got[1], (Fields{{"Year", "1999"}, {"Title", "B"}}));
  EXPECT_EQ(got[2], (Fields{{"Title", "C"}, {"Genre", "Pop"}}));
  EXPECT_EQ(got[3], (Fields{{"My Field", "m"}, {"Duration", "1:01"}}));
  EXPECT_EQ(got[4], (Fields{{"Title", "D"}}));
  EXPECT_EQ(parseUnindexedXMLMetadata(doc), (Fields{{"Title", "A"},
                                                    {"Year", "2001"},
                                                    {"Genre", "Pop"},
                                                    {"My Field", "m"},
                                                    {"Duration", "1:01"}}));
}

// Hit after hit the same positions hold other names, and an element with more attributes
// than are kept between hits comes before a usual one: each document's fields come from
// its own names.
TEST(ParseIndexedXMLMetadataTest, EachDocumentUsesItsOwnNames) {
  EXPECT_EQ(parseIndexedXMLMetadata(R"(<a index="0" title="T" seconds="61"/>)", 1)[0],
            (Fields{{"Title", "T"}, {"Duration", "1:01"}}));
  EXPECT_EQ(parseIndexedXMLMetadata(R"(<a index="0" seconds="T" title="61"/>)", 1)[0],
            (Fields{{"Duration", "T"}, {"Title", "61"}}));
  EXPECT_EQ(parseIndexedXMLMetadata(R"(<a index="0" ns:title="X" Bitrate="128"/>)", 1)[0],
            (Fields{{"Title", "X"}, {"Bitrate", "128 kbps"}}));
  std::string wide = R"(<a index="0")";
  for (int i = 0; i < 100; ++i) wide += " f" + std::to_string(i) + "=\"" + std::to_string(i) + "\"";
  wide += "/>";
  EXPECT_EQ(parseIndexedXMLMetadata(wide, 1)[0].size(), kMaxMetadataFields);
  EXPECT_EQ(parseIndexedXMLMetadata(R"(<a index="0" year="1999" f1="x"/>)", 1)[0],
            (Fields{{"Year", "1999"}, {"F1", "x"}}));
}

// A name that begins with the name resolved before it at its position, or that it begins
// with, is another name; names are compared sixteen bytes at a time below 16 bytes.
TEST(ParseIndexedXMLMetadataTest, NamesThatBeginWithTheNameBefore) {
  for (const auto& [doc, want] : std::vector<std::pair<std::string, Fields>>{
           {R"(<a index="0" title="T"/>)", {{"Title", "T"}}},
           {R"(<a index="0" titles="U"/>)", {{"Titles", "U"}}},
           {R"(<a index="0" tit="V"/>)", {{"Tit", "V"}}},
           {R"(<a index="0" title="W"/>)", {{"Title", "W"}}},
           {R"(<a index="0" a_fifteen_bytes="X"/>)", {{"A Fifteen Bytes", "X"}}},
           {R"(<a index="0" a_fifteen_bytesx="Y"/>)", {{"A Fifteen Bytesx", "Y"}}},
       }) {
    EXPECT_EQ(parseIndexedXMLMetadata(doc, 1)[0], want) << doc;
  }
}

// A value read from the trailer's XML comes out as normalizeMetadataValue makes it, for
// values that are shown as they came and for those that need cleaning or formatting.
TEST(ParseIndexedXMLMetadataTest, ValuesCleanedAsNormalizeMetadataValue) {
  const std::vector<std::string> raws = {"Blue Sky",
                                         "Blue",
                                         " Blue",
                                         "Blue ",
                                         "Blue  Sky",
                                         "B",
                                         "caf\xC3\xA9",
                                         "bad \xFF byte",
                                         "0",
                                         "7",
                                         "61",
                                         "0061",
                                         "+61",
                                         "-61",
                                         "3600",
                                         "44100",
                                         "44150",
                                         "800",
                                         "6 1",
                                         "61x",
                                         "123456789012345678",
                                         "1234567890123456789",
                                         "12345678901234567890",
                                         "",
                                         "  ",
                                         std::string(511, 'a'),
                                         std::string(512, 'b'),
                                         std::string(513, 'c'),
                                         std::string(600, '9')};
  for (const char* attribute : {"title", "seconds", "bitrate", "sampleRate"}) {
    const std::string name = metadataName(attribute);
    for (const std::string& raw : raws) {
      const std::string doc = std::string(R"(<a index="0" )") + attribute + "=\"" + raw + "\"/>";
      const std::string want = normalizeMetadataValue(name, raw);
      auto got = parseIndexedXMLMetadata(doc, 1);
      if (want.empty()) {
        EXPECT_EQ(got.count(0), 0u) << attribute << "=" << raw;
      } else {
        EXPECT_EQ(got[0], (Fields{{name, want}})) << attribute << "=" << raw;
      }
    }
  }
}

TEST(ParseUnindexedXMLMetadataTest, FieldsInDocumentOrder) {
  const std::string doc =
      R"(<audios xmlns="http://x" xmlns:xsi="http://y"><audio title="T" year="2001" )"
      R"(version="2" action="http://a" identifier="id"/><audio title="Other" album="Al"/></audios>)";
  EXPECT_EQ(parseUnindexedXMLMetadata(doc),
            (Fields{{"Title", "T"}, {"Year", "2001"}, {"Album", "Al"}}));
}

TEST(MetadataFieldsFromAttributesTest, StopsAt32) {
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i) names.push_back("field" + std::to_string(i));
  std::vector<XMLAttribute> attrs;
  attrs.push_back({"title", "  "});  // empty after cleaning: skipped, takes no slot
  for (const std::string& n : names) attrs.push_back({n, "v"});
  Fields got = metadataFieldsFromAttributes(attrs);
  ASSERT_EQ(got.size(), kMaxMetadataFields);
  EXPECT_EQ(got.front(), (MetadataField{"Field0", "v"}));
  EXPECT_EQ(got.back(), (MetadataField{"Field31", "v"}));
}

// A name is kept once ignoring case, whether the name table gives it or it is made from
// the attribute: keys that share a display name, and a made name equal to a table name
// ignoring case ("sample  rate" is not a key of the table and reads "Sample Rate").
TEST(MetadataFieldsFromAttributesTest, FirstNameWinsIgnoringCase) {
  const std::vector<XMLAttribute> attrs = {
      {"title", "A"},    {"TITLE", "B"},    {"sample  rate", "44100"}, {"samplerate", "48000"},
      {"author", "X"},   {"artist", "Y"},   {"Length", "245"},         {"x:duration", "1"},
      {"My_Field", "m"}, {"my field", "n"},
  };
  EXPECT_EQ(metadataFieldsFromAttributes(attrs), (Fields{{"Title", "A"},
                                                         {"Sample Rate", "44100"},
                                                         {"Artist", "X"},
                                                         {"Duration", "4:05"},
                                                         {"My Field", "m"}}));
}

// Values are read sixteen bytes at a time: blanks, a byte beyond ASCII and a control byte
// on either side of each place where one word ends and the next begins come out as
// normalizeMetadataValue makes them.
TEST(ParseIndexedXMLMetadataTest, ValuesAcrossSixteenByteWords) {
  for (std::size_t size : {15, 16, 17, 31, 32, 33}) {
    for (std::size_t at = 13; at < size; ++at) {
      for (std::string_view odd : {"  ", " ", "\xC3\xA9", "\x01"}) {
        std::string raw(size, '5');
        raw.replace(at, odd.size(), odd);
        raw.resize(size);
        for (const char* attribute : {"title", "seconds"}) {
          const std::string name = metadataName(attribute);
          const std::string want = normalizeMetadataValue(name, raw);
          const std::string doc =
              std::string(R"(<a index="0" )") + attribute + "=\"" + raw + "\"/>";
          const auto got = parseIndexedXMLMetadata(doc, 1);
          const Fields none;
          const Fields expected = want.empty() ? none : Fields{{name, want}};
          EXPECT_EQ(got.count(0) != 0 ? got.at(0) : none, expected) << attribute << "=" << raw;
        }
      }
    }
  }
}

}  // namespace
}  // namespace marlix::search
