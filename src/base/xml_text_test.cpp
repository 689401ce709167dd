#include "base/xml_text.h"

#include <gtest/gtest.h>

namespace marlix {
namespace {

TEST(XMLText, EscapesMarkupControlsAndInvalidText) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"a&b<c>d", "a&amp;b&lt;c&gt;d"},
      {"\"quoted\" 'single'", "&#34;quoted&#34; &#39;single&#39;"},
      {"tab\tlf\ncr\r", "tab&#x9;lf&#xA;cr&#xD;"},
      {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // valid UTF-8 kept
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},                          // a real U+FFFD kept
      {"a\xFF\xFE"
       "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},                                           // one U+FFFD per bad byte
      {std::string("nul\0x", 5), "nul\xEF\xBF\xBDx"},  // not an XML character
      {"\x01\x1F", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},  // U+FFFE is not allowed in XML
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeXMLText(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace marlix
