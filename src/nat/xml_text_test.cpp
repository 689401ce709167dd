/*
 * Checks the XML helpers, for the greater part against tables that pair an input with the exact
 * result wanted. Rows do not depend on each other, and a failing one prints its name or input, so
 * a new edge case needs just a new row. The malformed inputs fix how much text outlives a fault.
 */
#include "nat/xml_text.h"

#include <gtest/gtest.h>

namespace marlix::nat {
namespace {

TEST(CompactXMLText, JoinsTrimmedTextPieces) {
  struct Case {
    std::string name;
    std::string xml;
    std::string want;
  };
  // A document that merely breaks off still gives up its last text, so "also" counts, but text
  // behind a wrong end tag is lost, as "second" is. Text outside an element, as in "Internal
  // Server Error", is dropped.
  const Case cases[] = {
      {"fault",
       "<?xml version=\"1.0\"?>\r\n<s:Envelope "
       "xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<s:Body>\r\n<s:Fault>\r\n<faultcode>s:Client</faultcode>\r\n<faultstring>UPnPError"
       "</faultstring>\r\n<detail><UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">"
       "<errorCode>718</errorCode><errorDescription>ConflictInMappingEntry</errorDescription>"
       "</UPnPError></detail></s:Fault></s:Body></s:Envelope>",
       "s:Client UPnPError 718 ConflictInMappingEntry"},
      {"entities and cdata", "<a> x &amp; y <b><![CDATA[ <raw> ]]></b>tail</a>",
       "x & y <raw> tail"},
      {"mixed content kept in order", "<a>one<b>two</b>three<c/>four</a>", "one two three four"},
      {"blank pieces dropped", "<a>  <b>\n\t</b>  </a>", ""},
      {"truncated keeps what came first", "<a><b>kept</b><c>also", "kept also"},
      {"mismatch keeps what came first", "<a>first</b>second</a>", "first"},
      {"not xml", "Internal Server Error", ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(compactXMLText(c.xml), c.want) << c.name;
}

TEST(CompactXMLText, CutsToLimitInBytes) {
  std::string xml = "<a>";
  for (int i = 0; i < 100; ++i) xml += "<w>word" + std::to_string(i) + "</w>";
  xml += "</a>";
  std::string got = compactXMLText(xml);
  // The cut may split a word. With their spaces word0 to word9 take 6 bytes each and word10 to
  // word34 take 7, together 60 + 175 = 235, so the last 5 bytes are the "word3" of word35.
  ASSERT_EQ(got.size(), kFaultTextLimit);
  EXPECT_TRUE(got.starts_with("word0 word1 word2 "));

  // A piece that is exactly the limit is kept whole.
  std::string exact(kFaultTextLimit, 'x');
  EXPECT_EQ(compactXMLText("<a>" + exact + "</a>"), exact);
}

TEST(ParseSOAPValues, ReadsTextUnderItsElementName) {
  struct Case {
    std::string name;
    std::string xml;
    SOAPValues want;
  };
  // An empty child counts as an element that ended, which is why "after" belongs to nobody. In the
  // broken row b keeps its 2 although its end tag is wrong, since the text came before the fault;
  // d comes too late.
  const Case cases[] = {
      {"external address",
       "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\">"
       "<s:Body><u:GetExternalIPAddressResponse xmlns:u=\"urn:x\"><NewExternalIPAddress> "
       "203.0.113.7 </NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body>"
       "</s:Envelope>",
       {{"NewExternalIPAddress", "203.0.113.7"}}},
      {"prefix dropped, later wins", "<r><u:V>1</u:V><x:V>2</x:V></r>", {{"V", "2"}}},
      {"text after a child ended is not the parent's", "<r><a>in<b/>after</a></r>", {{"a", "in"}}},
      {"text after own end is not kept", "<r><a>x</a>loose</r>", {{"a", "x"}}},
      {"blank text ignored", "<r><a>  </a><b>y</b></r>", {{"b", "y"}}},
      {"broken document keeps what came before",
       "<r><a>1</a><b>2</c><d>3</d></r>",
       {{"a", "1"}, {"b", "2"}}},
      {"nothing", "not xml at all", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseSOAPValues(c.xml), c.want) << c.name;
}

TEST(XmlLocalName, StripsOnePrefix) {
  struct Case {
    std::string_view in, want;
  };
  for (Case c : {Case{"s:Body", "Body"}, Case{"Body", "Body"}, Case{":Body", ":Body"},
                 Case{"s:", "s:"}, Case{"a:b:c", "a:b:c"}})
    EXPECT_EQ(xmlLocalName(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace marlix::nat
